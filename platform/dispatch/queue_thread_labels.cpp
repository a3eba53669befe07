#include "platform/dispatch/queue_thread_labels.h"

#include <algorithm>
#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::size_t kSlots = 512;
constexpr std::size_t kLabelBytes = 64;
constexpr pid_t kClaimed = -1;

// A fixed table, so that a signal handler can read it: no lock, no allocation. A slot's tid is
// published after its label is written and withdrawn before the slot is reused; a reader checks
// the tid again after copying, so it never reports a label half-overwritten by a new owner.
struct Slot {
    std::atomic<pid_t> tid {0};
    std::atomic<char> label[kLabelBytes] {};
};

Slot g_slots[kSlots];

} // namespace

QueueThreadLabel::QueueThreadLabel(const std::string& label)
    : slot_(-1)
{
    const pid_t tid = pid_t(::syscall(SYS_gettid));
    for (std::size_t i = 0; i < kSlots; ++i) {
        pid_t expected = 0;
        if (!g_slots[i].tid.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire))
            continue;
        const std::size_t length = std::min(label.size(), kLabelBytes - 1);
        for (std::size_t c = 0; c < kLabelBytes; ++c)
            g_slots[i].label[c].store(c < length ? label[c] : '\0', std::memory_order_relaxed);
        g_slots[i].tid.store(tid, std::memory_order_release);
        slot_ = int(i);
        return;
    }
}

QueueThreadLabel::~QueueThreadLabel()
{
    if (slot_ >= 0)
        g_slots[slot_].tid.store(0, std::memory_order_release);
}

bool queueLabelOfThread(pid_t tid, char* buffer, std::size_t size)
{
    if (size == 0)
        return false;
    buffer[0] = '\0';
    if (tid <= 0)
        return false;
    for (auto& slot : g_slots) {
        if (slot.tid.load(std::memory_order_acquire) != tid)
            continue;
        std::size_t c = 0;
        for (; c + 1 < size && c < kLabelBytes; ++c) {
            // Acquire loads keep the check of the tid below from moving ahead of them.
            char ch = slot.label[c].load(std::memory_order_acquire);
            if (ch == '\0')
                break;
            buffer[c] = ch;
        }
        buffer[c] = '\0';
        if (slot.tid.load(std::memory_order_acquire) == tid)
            return true;
        buffer[0] = '\0';
        return false;
    }
    return false;
}

} // namespace platform
