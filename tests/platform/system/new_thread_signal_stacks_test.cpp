// Every thread of a program that links the thread-creation library starts with an alternate
// signal stack, whoever starts it, and gives it back when it ends; a stack the thread's own code
// puts in place is left alone.

#include "platform/system/new_thread_signal_stacks.h"
#include "platform/system/thread_signal_stack.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

struct Seen {
    bool enabled = false;
    std::uintptr_t base = 0;
    std::size_t size = 0;
};

Seen currentStack()
{
    stack_t current{};
    Seen seen;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        seen.enabled = true;
        seen.base = reinterpret_cast<std::uintptr_t>(current.ss_sp);
        seen.size = current.ss_size;
    }
    return seen;
}

// Whether /proc/self/maps has a mapping that starts at `address`.
bool mapped(std::uintptr_t address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == address)
            return true;
    }
    return false;
}

void* recordStack(void* seen)
{
    *static_cast<Seen*>(seen) = currentStack();
    return nullptr;
}

} // namespace

TEST(NewThreadSignalStacks, EveryWayOfStartingAThreadGetsOneAndGivesItBack)
{
    ASSERT_TRUE(platform::newThreadsGetSignalStacks());
    const struct {
        const char* name;
        std::function<void(Seen*)> run;
    } cases[] = {
        {"std::thread", [](Seen* seen) { std::thread([seen] { *seen = currentStack(); }).join(); }},
        {"QThread", [](Seen* seen) {
             QThread* thread = QThread::create([seen] { *seen = currentStack(); });
             thread->start();
             thread->wait();
             delete thread;
         }},
        {"pthread_create, detached", [](Seen* seen) {
             // A detached thread cannot be joined: it says when it has looked.
             struct Shared {
                 Seen* seen;
                 std::atomic<bool> done{false};
             } shared{seen};
             pthread_attr_t attributes;
             pthread_attr_init(&attributes);
             pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
             pthread_t thread;
             ASSERT_EQ(pthread_create(&thread, &attributes, [](void* raw) -> void* {
                 auto* shared = static_cast<Shared*>(raw);
                 *shared->seen = currentStack();
                 shared->done.store(true);
                 return nullptr;
             }, &shared), 0);
             pthread_attr_destroy(&attributes);
             while (!shared.done.load())
                 std::this_thread::yield();
         }},
        {"pthread_create, small stack", [](Seen* seen) {
             pthread_attr_t attributes;
             pthread_attr_init(&attributes);
             pthread_attr_setstacksize(&attributes, PTHREAD_STACK_MIN);
             pthread_t thread;
             ASSERT_EQ(pthread_create(&thread, &attributes, recordStack, seen), 0);
             pthread_attr_destroy(&attributes);
             pthread_join(thread, nullptr);
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Seen seen;
        test.run(&seen);
        ASSERT_TRUE(seen.enabled);
        EXPECT_EQ(seen.size, platform::ThreadSignalStack::kSize);
        // The guard page below the stack starts the mapping; gone once the thread ended (for the
        // detached thread, as soon as its routine returned: wait for that).
        const std::uintptr_t mapping = seen.base - static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        for (int attempt = 0; attempt < 1000 && mapped(mapping); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(mapped(mapping));
    }
}

TEST(NewThreadSignalStacks, AStackTheThreadSetsItselfIsKept)
{
    Seen inside;
    Seen atEnd;
    void* own = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(own, MAP_FAILED);
    std::thread([&] {
        // Made while the wrapper's stack is in place: it does nothing.
        platform::ThreadSignalStack nested;
        EXPECT_FALSE(nested.isInstalled());
        stack_t replacement{};
        replacement.ss_sp = own;
        replacement.ss_size = 1 << 16;
        ASSERT_EQ(sigaltstack(&replacement, nullptr), 0);
        inside = currentStack();
        // A thread_local destructor runs after the routine, when the wrapper has let go.
        struct Probe {
            Seen* seen;
            ~Probe() { *seen = currentStack(); }
        };
        thread_local Probe probe{&atEnd};
        (void)probe;
    }).join();
    EXPECT_EQ(inside.base, reinterpret_cast<std::uintptr_t>(own));
    // The wrapper did not disable the thread's own stack when the routine returned.
    EXPECT_TRUE(atEnd.enabled);
    EXPECT_EQ(atEnd.base, reinterpret_cast<std::uintptr_t>(own));
    munmap(own, 1 << 16);
}
