// The image table and log against the loader, and live walks of this process's own stack.

#include "faultline_test_support.h"

#include "Faultline/Capture/binary_images.h"
#include "Faultline/Capture/context.h"
#include "Faultline/Capture/process.h"
#include "Faultline/Capture/unwind.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <regex>

using namespace faultline_test;

namespace {

// Each test calls this first so the kit is started once for the whole test process, however the
// tests are ordered or filtered.
const std::string& kitDirectory()
{
    return startedKitDirectory();
}

// Runs llvm-readelf-16 on the quoted path and takes the hex digits after "Build ID: ". Returns an
// empty string when the tool is missing, the pipe fails or no note is printed, which the caller
// asserts against.
std::string readelfBuildId(const std::string& path)
{
    FILE* pipe = popen(("llvm-readelf-16 -n '" + path + "' 2>/dev/null").c_str(), "r");
    std::string output;
    char buffer[1024];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    if (pipe != nullptr)
        pclose(pipe);
    std::smatch match;
    static const std::regex buildId(R"(Build ID: ([0-9a-f]+))");
    return std::regex_search(output, match, buildId) ? match[1].str() : std::string();
}

// Keeps the body of the last line whose section matches and whose path ends with pathEnding, so
// the newest load or unload of the plugin wins over earlier ones in the shared record. A
// non-string path counts as empty; with no match the result is a default Value, which fails the
// callers' isDictionary checks.
platform::Value lastImageLine(const std::string& section, const std::string& pathEnding)
{
    platform::Value found;
    for (const platform::Value& line : readRecord(kitDirectory() + "/binary_images.fltrecord")) {
        const std::string path = member(sectionBody(line), "path").isString() ? member(sectionBody(line), "path").string() : "";
        if (sectionName(line) == section && path.size() >= pathEnding.size()
            && path.compare(path.size() - pathEnding.size(), pathEnding.size(), pathEnding) == 0)
            found = sectionBody(line);
    }
    return found;
}

} // namespace

TEST(BinaryImages, LoadAndUnloadLinesCarryTheBuildId)
{
    kitDirectory();
    const std::string plugin = besideTestProgram("libfaultline_test_plugin.so");
    const std::string expected = readelfBuildId(plugin);
    ASSERT_FALSE(expected.empty());

    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* symbol = dlsym(handle, "faultline_test_plugin_answer");
    ASSERT_NE(symbol, nullptr);
    // The rescan makes the table notice the dlopen and log its load line before the record is read
    // back.
    FLTBinaryImageRescan();
    const platform::Value load = lastImageLine("load", "libfaultline_test_plugin.so");
    ASSERT_TRUE(load.isDictionary());
    EXPECT_EQ(member(load, "uuid").string(), expected);
    const std::uint64_t base = unsignedValue(member(load, "base"));
    const std::uint64_t size = unsignedValue(member(load, "size"));
    // The looked-up symbol must fall inside the logged range, from base up to but not including
    // base + size.
    EXPECT_GE(reinterpret_cast<std::uint64_t>(symbol), base);
    EXPECT_LT(reinterpret_cast<std::uint64_t>(symbol), base + size);
    FLTBinaryImageSlot slot;
    // The lookup the crash path uses must agree with the logged line on both base and build id.
    ASSERT_TRUE(FLTBinaryImageSafeFindImageForAddress(reinterpret_cast<std::uintptr_t>(symbol), &slot));
    EXPECT_EQ(slot.base, base);
    EXPECT_STREQ(slot.buildId, expected.c_str());

    ASSERT_EQ(dlclose(handle), 0);
    // After dlclose a second rescan logs the unload, carrying the same build id and base as the
    // load.
    FLTBinaryImageRescan();
    const platform::Value unload = lastImageLine("unload", "libfaultline_test_plugin.so");
    ASSERT_TRUE(unload.isDictionary());
    EXPECT_EQ(member(unload, "uuid").string(), expected);
    EXPECT_EQ(unsignedValue(member(unload, "base")), base);
}

TEST(BinaryImages, AnImageTheTableHasNotSeenIsFoundInTheLoadersList)
{
    kitDirectory();
    // No poll from here on: only the crash-time path through the loader's list can find it.
    FLTBinaryImageStopPolling();
    const std::string plugin = besideTestProgram("libfaultline_test_plugin.so");
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* symbol = dlsym(handle, "faultline_test_plugin_answer");
    FLTBinaryImageSlot slot;
    ASSERT_TRUE(FLTBinaryImageSafeFindImageForAddress(reinterpret_cast<std::uintptr_t>(symbol), &slot));
    EXPECT_LE(slot.base, reinterpret_cast<std::uintptr_t>(symbol));
    // A nonzero ehFrameHdr shows the loader-list path also found the image's unwind table, not
    // just its base.
    EXPECT_NE(slot.ehFrameHdr, 0u);
    dlclose(handle);
}

namespace {

// The PCs of the one walk taken from inside the comparator.
std::vector<std::uint64_t> g_walk;
// One return address per function, pushed outermost first: sortWithFramePointer,
// sortWithoutFramePointer, then compareAndWalk.
std::vector<std::uint64_t> g_returnAddresses;

// Starts from the current registers and collects each frame's PC, stopping at 256 frames or when
// the unwinder finds no next frame.
std::vector<std::uint64_t> walkHere()
{
    std::vector<std::uint64_t> frames;
    FLTUnwindContext context;
    FLTUnwindContextInit(&context, FLTProcessCurrentRegisters(), nullptr, true);
    while (frames.size() < 256 && FLTUnwindNextFrame(&context))
        frames.push_back(FLTUnwindGetPC(&context));
    return frames;
}

__attribute__((noinline)) int compareAndWalk(const void* a, const void* b)
{
    // qsort calls the comparator many times; only the first call records and walks, so exactly one
    // address is added here and the total stays three.
    if (g_walk.empty()) {
        g_returnAddresses.push_back(reinterpret_cast<std::uint64_t>(__builtin_return_address(0)));
        g_walk = walkHere();
    }
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// Built without a frame pointer: rbp holds whatever the function leaves there, so only the
// call-frame information leads past it.
__attribute__((noinline, optimize("omit-frame-pointer"))) int sortWithoutFramePointer(int seed)
{
    g_returnAddresses.push_back(reinterpret_cast<std::uint64_t>(__builtin_return_address(0)));
    int values[8];
    for (int index = 0; index < 8; ++index)
        values[index] = (seed * 7 + index * 13) % 17;
    qsort(values, 8, sizeof values[0], compareAndWalk);
    // The barrier after qsort returns keeps the call out of tail position, so this frame is still
    // on the stack during the walk.
    asm volatile("" ::: "memory");
    return values[0];
}

__attribute__((noinline)) int sortWithFramePointer(int seed)
{
    g_returnAddresses.push_back(reinterpret_cast<std::uint64_t>(__builtin_return_address(0)));
    const int result = sortWithoutFramePointer(seed) + 1;
    asm volatile("" ::: "memory");
    return result;
}

} // namespace

TEST(LiveWalk, ThroughQsortWithAndWithoutFramePointers)
{
    kitDirectory();
    g_walk.clear();
    g_returnAddresses.clear();
    EXPECT_GE(sortWithFramePointer(3), 0);
    ASSERT_EQ(g_returnAddresses.size(), 3u);
    // Every recorded return address shows up in the walk, innermost first.
    std::size_t position = 0;
    // Walking the recorded addresses in reverse puts the innermost first; each search starts at
    // the previous match, so the walk must hold them in that order.
    for (auto it = g_returnAddresses.rbegin(); it != g_returnAddresses.rend(); ++it) {
        const auto found = std::find(g_walk.begin() + static_cast<long>(position), g_walk.end(), *it);
        ASSERT_NE(found, g_walk.end()) << std::hex << *it;
        position = static_cast<std::size_t>(found - g_walk.begin());
    }
    // And the walk goes on to the test runner's own frames below this test.
    EXPECT_GT(g_walk.size(), position + 3);
}
