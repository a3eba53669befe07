#pragma once
// A synchronous task that requests one URL with a plain GET and ignores the answer: a
// fire-and-forget notice that can be archived with its URL (key "url"). It never records an error,
// so it never retries: an unreachable host finishes it like a success. The request runs on the
// worker thread of its queue, which waits for the answer (the URL loader's idle time-out bounds
// the wait).

#include "HVFramework/Ordano/ODOperationTask.h"

#include <string>

class ODURLHitTask : public ODOperationTask {
    PLATFORM_OBJECT(ODURLHitTask, ODOperationTask)
public:
    static std::shared_ptr<ODURLHitTask> taskWithIdentifier(platform::Value identifier, platform::Value title, std::string url);

    void task() override;
    const std::string& url() const { return url_; }
    void setUrl(std::string url) { url_ = std::move(url); }

    void encodeWithCoder(ODCoder& coder) const override;
    void initWithCoder(const ODCoder& coder) override;
    // The task's description followed by " url=<url>".
    std::string description() const override;

protected:
    ODURLHitTask() = default;

private:
    std::string url_;
};
