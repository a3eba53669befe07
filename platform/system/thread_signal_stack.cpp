#include "platform/system/thread_signal_stack.h"

#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

ThreadSignalStack::ThreadSignalStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
        return;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = kSize + page;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    // The guard page sits below the stack (stacks grow down): a handler that overruns it faults
    // instead of writing into whatever is mapped next.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        munmap(mapping, size);
        return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, size);
        return;
    }
    mapping_ = mapping;
    mappingSize_ = size;
}

ThreadSignalStack::~ThreadSignalStack()
{
    if (mapping_ == nullptr)
        return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0)
        return;
    const std::size_t page = mappingSize_ - kSize;
    if (current.ss_sp != static_cast<char*>(mapping_) + page || (current.ss_flags & SS_DISABLE)) {
        // Code of the thread put a stack of its own in place of this one: leave that one alone.
        munmap(mapping_, mappingSize_);
        return;
    }
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    // Only unmap once the kernel no longer points at it; if a handler is still on it (a thread
    // ending inside a handler) the mapping is left behind rather than pulled from under it.
    if (sigaltstack(&disable, nullptr) == 0)
        munmap(mapping_, mappingSize_);
}

} // namespace platform
