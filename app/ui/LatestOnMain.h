#pragma once
// Widget updates from values that change on any thread: each value is applied on the main thread,
// and a value that comes while an earlier one still waits for its turn replaces it, so a burst of
// changes costs one update with the newest value and an old value never lands after a new one.
//
//     auto level = LatestOnMain<double>::create([weak](const double& v) { ... set the meter ... });
//     level->post(newLevel);   // any thread
//
// On the main thread post() applies at once (and drops a waiting value, which is older).
//
// Ownership: the owner holds it; a value still waiting when the owner lets go is dropped.
//
// Threads: post() from any thread; the block runs on the main thread only.

#include "platform/dispatch/dispatch_queue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

template <class T>
class LatestOnMain : public std::enable_shared_from_this<LatestOnMain<T>> {
public:
    static std::shared_ptr<LatestOnMain> create(std::function<void(const T&)> apply)
    {
        return std::shared_ptr<LatestOnMain>(new LatestOnMain(std::move(apply)));
    }

    void post(T value)
    {
        if (platform::isMainThread()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                waiting_.reset();
            }
            apply_(value);
            return;
        }
        bool schedule = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            schedule = !waiting_.has_value();
            waiting_ = std::move(value);
        }
        if (schedule) {
            platform::DispatchQueue::main()->async([weak = this->weak_from_this()] {
                if (auto self = weak.lock())
                    self->drain();
            });
        }
    }

    // Whether a value waits for the main thread.
    bool isWaiting() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_.has_value();
    }

private:
    explicit LatestOnMain(std::function<void(const T&)> apply) : apply_(std::move(apply)) {}

    void drain()
    {
        std::optional<T> value;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value.swap(waiting_);
        }
        if (value)
            apply_(*value);
    }

    std::function<void(const T&)> apply_;
    mutable std::mutex mutex_;
    std::optional<T> waiting_;
};
