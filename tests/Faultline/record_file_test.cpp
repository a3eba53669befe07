// The record writer's bytes, the reader's tolerance of damaged lines, the write loop, the
// guarded memory and the safe read.

#include "faultline_test_support.h"

#include "Faultline/Capture/allocator.h"
#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace faultline_test;

namespace {

// Opens a fresh file in a temporary directory, lets the writer fill it, closes it and returns its
// text. The text is read before the directory and its file are removed.
std::string writeWith(const std::function<void(FLTFile*)>& writer, bool buffered = false)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("record.fltrecord");
    FLTFile file;
    EXPECT_TRUE(FLTFileOpenAppending(&file, path.c_str(), buffered));
    writer(&file);
    FLTFileClose(&file);
    return readText(path);
}

} // namespace

TEST(RecordWriter, LinesAreReadBackExactly)
{
    const std::string text = writeWith([](FLTFile* file) {
        FLTFileBeginSection(file, "values");
        FLTFileBeginObject(file);
        FLTFilePutUInt(file, "zero", 0);
        FLTFilePutUInt(file, "largest", 18446744073709551615ull);
        FLTFilePutInt(file, "negative", -5);
        FLTFilePutInt(file, "smallest", INT64_MIN);
        FLTFilePutBool(file, "yes", true);
        // A null string and a null hex string are both written as JSON null.
        FLTFilePutString(file, "missing", nullptr);
        FLTFilePutHexString(file, "missing_hex", nullptr);
        FLTFilePutString(file, "escaped", "quote\" backslash\\ newline\n tab\t bell\x07");
        // Each byte that starts no valid UTF-8 sequence becomes U+FFFD (EF BF BD): \xe9 before a
        // space gives one, \xff\xfe give two, and the valid \xc3\xa9 is kept.
        FLTFilePutString(file, "not_utf8", "caf\xe9 \xff\xfe ok \xc3\xa9");
        // Hex strings hold the bytes as lowercase hex: 'A' becomes 41 and 0xff becomes ff.
        FLTFilePutHexString(file, "hex", "A\xff");
        FLTFilePutKey(file, "nested");
        FLTFileBeginObject(file);
        FLTFilePutKey(file, "list");
        FLTFileBeginArray(file);
        FLTFileAppendUInt(file, 1);
        FLTFileAppendUInt(file, 2);
        FLTFileEndArray(file);
        FLTFileEndObject(file);
        FLTFilePutBool(file, "after", false);
        FLTFileEndObject(file);
        FLTFileEndSection(file);
    });
    EXPECT_EQ(text,
        "{\"values\":{\"zero\":0,\"largest\":18446744073709551615,\"negative\":-5,\"smallest\":-9223372036854775808,"
        "\"yes\":true,\"missing\":null,\"missing_hex\":null,"
        "\"escaped\":\"quote\\\" backslash\\\\ newline\\n tab\\t bell\\u0007\","
        "\"not_utf8\":\"caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd ok \xc3\xa9\",\"hex\":\"41ff\","
        "\"nested\":{\"list\":[1,2]},\"after\":false}}\n");

    TemporaryDirectory directory;
    const std::string path = directory.file("values.fltrecord");
    // The written text goes back to disk as is and through the reader, checking that the 64-bit
    // extremes and escapes survive the round trip.
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    const std::vector<platform::Value> lines = readRecord(path);
    ASSERT_EQ(lines.size(), 1u);
    const platform::Value values = sectionBody(lines[0]);
    EXPECT_EQ(unsignedValue(member(values, "largest")), 18446744073709551615ull);
    EXPECT_EQ(member(values, "smallest").longLongValue(), INT64_MIN);
    EXPECT_EQ(member(values, "negative").longLongValue(), -5);
    EXPECT_TRUE(member(values, "missing").isNull());
    EXPECT_EQ(member(values, "escaped").string(), "quote\" backslash\\ newline\n tab\t bell\x07");
    EXPECT_EQ(hexDecoded(member(values, "hex")), "A\xff");
}

TEST(RecordWriter, ABufferedFileHoldsAtMost999Bytes)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("buffered.fltrecord");
    FLTFile file;
    ASSERT_TRUE(FLTFileOpenAppending(&file, path.c_str(), true));
    // 998 bytes stay in the buffer, and the next assert shows nothing has reached the file yet.
    const std::string kept(998, 'a');
    FLTFileEmit(&file, kept.data(), kept.size());
    EXPECT_EQ(file.bufferFill, 998u);
    EXPECT_EQ(readText(path).size(), 0u);
    // 998 + 2 would fill 1000 bytes: 999 go to the file and 1 stays buffered, so the buffer never
    // holds more than 999.
    FLTFileEmit(&file, "bc", 2);
    EXPECT_EQ(readText(path).size(), 999u);
    EXPECT_EQ(file.bufferFill, 1u);
    std::size_t offset = 0;
    // Closing writes the last buffered byte and reports the file's final size, 1000.
    FLTFileCloseWithOffset(&file, &offset);
    EXPECT_EQ(offset, 1000u);
    EXPECT_EQ(readText(path).size(), 1000u);
}

TEST(RecordReader, DamagedLinesAreSkippedAndTheRestKept)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("cut.fltrecord");
    FILE* file = std::fopen(path.c_str(), "w");
    // Line b is not JSON, line c holds a byte that is not UTF-8 and line e is cut with no newline;
    // only a and d should survive.
    std::fputs("{\"a\":{\"n\":1}}\n"
               "{\"b\":not json}\n"
               "{\"c\":{\"text\":\"\xff\"}}\n"
               "{\"d\":{\"n\":2}}\n"
               "{\"e\":{\"n\":3,\"cut", file);
    std::fclose(file);
    const std::vector<platform::Value> lines = readRecord(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(sectionName(lines[0]), "a");
    EXPECT_EQ(sectionName(lines[1]), "d");
    // A file that does not exist reads as nil, not as an empty list.
    EXPECT_TRUE(FLTFileReadSections(directory.file("absent").c_str(), false).isNil());
}

// A writer killed inside a section left it cut at the end: the next writer's open cuts it off,
// so the next section is a whole line rather than the end of a damaged one (which would lose it).
TEST(RecordWriter, ACutLineIsCutOffWhenTheFileIsOpenedAgain)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("cut.fltrecord");
    FILE* cut = std::fopen(path.c_str(), "w");
    // The second line stops mid-value with no newline, as a writer killed while writing would
    // leave it.
    std::fputs("{\"a\":{\"n\":1}}\n{\"b\":{\"n\":2,\"cu", cut);
    std::fclose(cut);
    FLTFile file;
    ASSERT_TRUE(FLTFileOpenAppending(&file, path.c_str(), false));
    FLTFileBeginSection(&file, "c");
    FLTFileBeginObject(&file);
    FLTFilePutUInt(&file, "n", 3);
    FLTFileEndObject(&file);
    FLTFileEndSection(&file);
    std::size_t offset = 0;
    FLTFileCloseWithOffset(&file, &offset);
    // The cut tail is gone and c starts on a fresh line right after a.
    EXPECT_EQ(readText(path), "{\"a\":{\"n\":1}}\n{\"c\":{\"n\":3}}\n");
    // The reported offset is the file's size after the cut and the new section.
    EXPECT_EQ(offset, readText(path).size());
    const std::vector<platform::Value> lines = readRecord(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(sectionName(lines[1]), "c");
}

namespace {

// A script for the write callback: results are handed out in order, then repeat on every later
// call; calls counts every invocation.
struct ScriptedStep {
    std::vector<ssize_t> results;
    std::size_t calls = 0;
    ssize_t repeat = -1; // returned once the script runs out
};

// Has the write callback's shape; it ignores the bytes and returns the next scripted result.
ssize_t scriptedWrite(const char*, std::size_t length, void* user)
{
    auto* script = static_cast<ScriptedStep*>(user);
    const ssize_t result = script->calls < script->results.size() ? script->results[script->calls] : script->repeat;
    ++script->calls;
    return result < 0 || static_cast<std::size_t>(result) <= length ? result : result;
}

} // namespace

TEST(WriteLoop, RetriesShortWritesUpToFiftyAttempts)
{
    const char bytes[64] = {};
    struct Case {
        std::size_t length;
        std::vector<ssize_t> results;
        ssize_t repeat;
        bool succeeds;
        std::size_t calls;
    } cases[] = {
        {0, {}, -1, true, 0},          // nothing to write: no call at all
        {10, {0}, 0, false, 1},        // a zero-byte write ends the loop at once
        {10, {-1}, -1, false, 1},      // so does an error
        {10, {4, 6}, -1, true, 2},     // a short write is continued
        {10, {11}, -1, false, 1},      // more than asked for is refused
        {40, {}, 1, true, 40},         // one byte at a time still finishes 40 bytes
        {60, {}, 1, false, 50},        // but not 60: the 50th attempt is the last
    };
    // Each case checks both the outcome and the call count: 40 bytes one at a time take 40 calls,
    // inside the limit, while 60 bytes stop after the 50th call.
    for (const Case& entry : cases) {
        ScriptedStep script{entry.results, 0, entry.repeat};
        EXPECT_EQ(FLTFileLoopWithWriteBlock(bytes, entry.length, scriptedWrite, &script), entry.succeeds) << entry.length;
        EXPECT_EQ(script.calls, entry.calls) << entry.length;
    }
}

TEST(GuardedMemory, RegionsAreCarvedAlignedAndFallBackWhenFull)
{
    FLTAllocator* allocator = FLTAllocatorCreate(4096, 100);
    ASSERT_NE(allocator, nullptr);
    // A whole page still gains a page.
    EXPECT_EQ(allocator->writable.size, 8192u);
    void* first = FLTAllocatorSafeAllocate(allocator, 3, FLTAllocationWritable);
    void* second = FLTAllocatorSafeAllocate(allocator, 5, FLTAllocationWritable);
    EXPECT_TRUE(FLTAllocatorOwns(allocator, first));
    // Both allocations start on 16-byte boundaries, so the 5-byte one follows the 3-byte one at
    // the next boundary rather than right after it.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % 16, 0u);
    // 7 is not an allocation kind the allocator accepts, so nothing is returned.
    EXPECT_EQ(FLTAllocatorSafeAllocate(allocator, 8, 7), nullptr);
    // A request larger than the region comes from outside it, which is why it is released with
    // std::free.
    void* tooLarge = FLTAllocatorSafeAllocate(allocator, 9000, FLTAllocationWritable);
    EXPECT_FALSE(FLTAllocatorOwns(allocator, tooLarge));
    std::free(tooLarge);
    void* readOnly = FLTAllocatorSafeAllocate(allocator, 16, FLTAllocationReadOnly);
    EXPECT_TRUE(FLTAllocatorOwns(allocator, readOnly));
    // Once protected, writable requests no longer come from the region and fall back outside it.
    EXPECT_TRUE(FLTAllocatorProtect(allocator));
    void* afterProtection = FLTAllocatorSafeAllocate(allocator, 16, FLTAllocationWritable);
    EXPECT_FALSE(FLTAllocatorOwns(allocator, afterProtection));
    std::free(afterProtection);
}

TEST(GuardedMemory, AGuardPageKillsAToucherAndFailsTheSafeRead)
{
    FLTSafeMemoryPrepare();
    FLTAllocator* allocator = FLTAllocatorCreate(4096, 100);
    ASSERT_NE(allocator, nullptr);
    // The guard page lies right after the end of the writable region.
    auto* guard = reinterpret_cast<volatile char*>(allocator->writable.start + allocator->writable.size);
    char copy = 0;
    EXPECT_FALSE(FLTReadMemorySafely(const_cast<char*>(guard), &copy, 1));
    // A read at the allocator's base fails too, as does one at address 16, while one inside the
    // writable region succeeds.
    EXPECT_FALSE(FLTReadMemorySafely(allocator->base, &copy, 1));
    EXPECT_TRUE(FLTReadMemorySafely(reinterpret_cast<void*>(allocator->writable.start), &copy, 1));
    EXPECT_FALSE(FLTReadMemorySafely(reinterpret_cast<void*>(16), &copy, 1));

    // Only async-signal-safe work between fork and the touch.
    const pid_t child = fork();
    if (child == 0) {
        // With the default action restored, touching the guard page kills the child instead of
        // reaching any handler installed earlier.
        signal(SIGSEGV, SIG_DFL);
        (void)*guard;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must end by SIGSEGV; reaching _exit(0) would mean the guard page was readable.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

namespace {

// Formats into a 512-byte buffer through FLTSDKFormat, so only the conversions FLTSDKFormat
// handles are expanded.
std::string format(const char* text, ...)
{
    char buffer[512];
    va_list arguments;
    va_start(arguments, text);
    FLTSDKFormat(buffer, sizeof buffer, text, arguments);
    va_end(arguments);
    return buffer;
}

} // namespace

TEST(DiagnosticLog, FormatsItsConversionsAndLeavesOthersAsText)
{
    EXPECT_EQ(format("WARN  [%s:%d] Error: SP (%p) isn't a valid pointer\n", "step", 12, nullptr),
        "WARN  [step:12] Error: SP (0x0) isn't a valid pointer\n");
    // An unhandled conversion stays as text and takes no argument, so -3 goes to the %d after it.
    EXPECT_EQ(format("%02x then %d", -3), "%02x then -3");
    // A null %s prints "(null)"; %x and %llx give lowercase hex without a prefix.
    EXPECT_EQ(format("%s %u %x %lld %zu %llx", static_cast<const char*>(nullptr), 4000000000u, 255u, -7ll, std::size_t(9),
                  0xdeadbeefcafeull),
        "(null) 4000000000 ff -7 9 deadbeefcafe");
    // "%%" is not collapsed: both percent signs stay in the output.
    EXPECT_EQ(format("100%% sure"), "100%% sure");
}
