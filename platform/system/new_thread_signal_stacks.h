#pragma once
// Every thread the program creates gets an alternate signal stack before its own code runs, so a
// crash handler still runs when the thread overflows its stack: threads the application starts
// (std::thread, QThread) and threads libraries start alike. The program defines pthread_create
// itself, as sanitizer runtimes do; the dynamic loader finds the executable's definition first,
// so calls from every library land here too. Each call wraps the thread's start routine: the
// wrapper makes a ThreadSignalStack (64 KiB and a guard page, mapped for the thread and removed
// when the routine returns or the thread exits by pthread_exit or cancellation) and then runs
// the routine, which otherwise is unchanged. The real pthread_create is the next definition in
// the loader's order (libc, or a sanitizer runtime loaded before it).
//
// Not covered: threads glibc starts through its internal entry (timer_create's SIGEV_THREAD
// helper, thrd_create), and code that runs after the routine returns (pthread key destructors).
// In a sanitizer build (address, thread, memory) the runtime defines pthread_create itself, so
// nothing here is compiled in; AddressSanitizer's runtime gives every thread it starts an
// alternate stack of its own (and owns the crash signals there anyway).
//
// Threads: any.

namespace platform {

// Whether threads created from now on get a signal stack: the program's own pthread_create is
// the one the loader resolves. Referring to this function is what links the definition into a
// program; the crash kit does so when it starts.
bool newThreadsGetSignalStacks();

} // namespace platform
