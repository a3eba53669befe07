// How many threads libx264 gets: from the picture size and rate, never more than the processors
// the thread that opens the session may run on.

#include "platform/videotoolbox/compression_session.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

TEST(SoftwareEncoderThreads, SizedToThePictureRateAndProcessors)
{
    struct Case {
        const char* what;
        int width, height;
        double rate;
        int processors;
        int threads;
    };
    // Each row passes its own processor count, so the expected result does not depend on the test
    // machine. For example, 4K at 30 fps gets 8 threads with 8 processors but 3 threads with 3.
    const Case cases[] = {
        {"the broadcast's largest row needs one", 1280, 720, 30, 8, 1},
        {"the row at its own 25 fps", 1280, 720, 25, 8, 1},
        {"a small row", 640, 360, 25, 8, 1},
        {"full HD at 30 fps takes two", 1920, 1080, 30, 8, 2},
        {"full HD at 60 fps takes four", 1920, 1080, 60, 8, 4},
        {"4K at 30 fps takes eight", 3840, 2160, 30, 8, 8},
        {"never more than the processors", 3840, 2160, 30, 3, 3},
        {"one processor: one thread", 1920, 1080, 60, 1, 1},
        {"no processor known counts as one", 1920, 1080, 30, 0, 1},
        {"an unknown rate counts as 30 fps", 1920, 1080, 0, 8, 2},
        {"no picture still gets a thread", 0, 0, 30, 8, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::softwareEncoderThreads(c.width, c.height, c.rate, c.processors), c.threads) << c.what;
}

TEST(SoftwareEncoderThreads, ProcessorsAreThoseTheThreadMayRunOn)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    // The count must equal the calling thread's affinity mask, not the total number of processors
    // the machine has.
    EXPECT_EQ(platform::usableProcessors(), CPU_COUNT(&all));
    int first = -1;
    // Finds the lowest-numbered processor this thread may run on, so a new thread can be bound to
    // it.
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
        if (CPU_ISSET(cpu, &all))
            first = cpu;
    ASSERT_GE(first, 0);
    // As under taskset: a thread bound to one processor sees one.
    int seen = 0;
    // Binding is done on a separate thread, because sched_setaffinity with pid 0 changes only the
    // calling thread, and the test's own mask stays untouched.
    std::thread bound([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // If binding fails, seen stays 0 and the expectation below fails.
        if (sched_setaffinity(0, sizeof(one), &one) == 0)
            seen = platform::usableProcessors();
    });
    bound.join();
    EXPECT_EQ(seen, 1);
}
