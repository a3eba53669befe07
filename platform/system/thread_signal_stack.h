#pragma once
// A signal alternate stack for the calling thread, so that a crash handler still runs when the
// thread overflowed its own stack. Threads the platform starts (queue threads, timers) make one
// at start and drop it at their end; the crash kit gives the starting thread its own.
//
//   platform::ThreadSignalStack stack;   // first thing in the thread's body
//
// The stack is 64 KiB with an inaccessible guard page below it, mapped for this thread only.
// A thread that already has an alternate stack keeps it (the object then does nothing); one the
// thread's code installs in place of this one is left installed when the object goes.
//
// Threads: create and destroy on the same thread.

#include <cstddef>

namespace platform {

class ThreadSignalStack {
public:
    static constexpr std::size_t kSize = 64 * 1024;

    ThreadSignalStack();
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    bool isInstalled() const { return mapping_ != nullptr; }

private:
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
};

} // namespace platform
