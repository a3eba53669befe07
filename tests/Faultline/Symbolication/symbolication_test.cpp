// Symbolicating stored reports: a real crash of the helper symbolicated by a second run of the
// same executable, demangling, and the resolver's rules on this process's own images.
#include "Faultline/Capture/record_file.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Symbolication/FLTSymbolication.h"
#include "platform/system/build_id.h"

#include "../faultline_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <fstream>

using namespace faultline_test;

namespace {

std::vector<std::string> symbolsOfThread(const platform::Value& threads, std::size_t index)
{
    std::vector<std::string> names;
    if (!threads.isArray() || index >= threads.length())
        return names;
    for (const platform::Value& frame : *(*threads.array())[index].array())
        names.push_back(member(frame, "symbol").isString() ? member(frame, "symbol").string() : "(null)");
    return names;
}

bool containsPrefix(const std::vector<std::string>& names, const std::string& prefix)
{
    for (const std::string& name : names)
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(Symbolication, ASecondRunNamesTheCrashingAndStaticFunctions)
{
    TemporaryDirectory directory;
    const ChildResult crash = runHelper(directory.path(), "null_read");
    ASSERT_TRUE(crash.signaled);
    ASSERT_EQ(crash.signal, SIGSEGV);
    const ChildResult run = runHelper(directory.path(), "symbolicate");
    ASSERT_FALSE(run.signaled);
    ASSERT_EQ(run.exitCode, 0);

    const std::vector<platform::Value> lines = readRecord(directory.file("signal.fltrecord.symbolicated"));
    ASSERT_EQ(lines.size(), 1u) << readText(directory.file("signal.fltrecord.symbolicated"));
    const platform::Value threads = sectionNamed(lines, "threads");
    // The crashing thread comes first: its innermost frame is the helper's crashing function (a
    // static one, found in the executable's .symtab), below it main and libc's start.
    const std::vector<std::string> crashed = symbolsOfThread(threads, 0);
    ASSERT_FALSE(crashed.empty());
    EXPECT_EQ(crashed[0], "(anonymous namespace)::crashNullRead()");
    EXPECT_TRUE(containsPrefix(crashed, "main"));
    const platform::Value first = (*(*threads.array())[0].array())[0];
    EXPECT_EQ(member(first, "library").string(), "faultline_crash_helper");
    EXPECT_EQ(member(first, "raw_symbol").string(), "_ZN12_GLOBAL__N_113crashNullReadEv");
    EXPECT_FALSE(member(first, "offset").isNil());

    // Frames of every thread carry the four fields; unresolved ones a null symbol.
    for (const platform::Value& thread : *threads.array())
        for (const platform::Value& frame : *thread.array())
            EXPECT_TRUE(member(frame, "symbol").isString() || member(frame, "symbol").isNull());
    EXPECT_FALSE(fileExists(directory.file("exception.fltrecord.symbolicated")));
}

TEST(Symbolication, DemanglingTable)
{
    struct Case {
        const char* raw;
        const char* demangled; // nullptr: none
    };
    const Case cases[] = {
        {"_ZN7Tessera6Broker5startEv", "Tessera::Broker::start()"},
        {"__ZN7Tessera6Broker5startEv_block_invoke_2", "Tessera::Broker::start()_block_invoke_2"},
        {"__ZN7Tessera6Broker5startEv_block_invoke", "Tessera::Broker::start()_block_invoke"},
        {"__Z_block_invoke", nullptr},     // the suffix too early
        {"__Zgarbage_block_invoke", nullptr},
        {"_Zgarbage", nullptr},
        {"main", nullptr},
        {"", nullptr},
    };
    for (const Case& test : cases) {
        const auto result = FLTDemangleOperation::demangleSymbol(test.raw);
        if (test.demangled == nullptr) {
            EXPECT_FALSE(result) << test.raw;
        } else {
            EXPECT_EQ(result.value_or("(none)"), test.demangled) << test.raw;
        }
    }
    EXPECT_FALSE(FLTDemangleOperation::demangleSymbol(nullptr));
}

namespace {

extern "C" __attribute__((noinline, used)) void faultline_symbolication_probe() { asm volatile(""); }

// A binary-image file naming this test program's own image at a made-up base, as a crashed run
// of the same build would have recorded it.
std::string writeImages(const TemporaryDirectory& directory, std::uint64_t base, std::uint64_t size, const std::string& uuid)
{
    const std::string path = directory.file("binary_images.fltrecord");
    std::ofstream(path) << R"({"load":{"path":"/opt/old/faultline_symbolication_test","uuid":")" << uuid << R"(","base":)" << base
                        << R"(,"size":)" << size << "}}\n"
                        << R"({"load":{"path":"/nowhere","uuid":"0000","base":4096}})" << "\n";
    return path;
}

} // namespace

TEST(Symbolication, ResolverRebasesAndStepsBackFromASymbolStart)
{
    TemporaryDirectory directory;
    Dl_info self{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&faultline_symbolication_probe), &self), 0);
    const auto here = FLTBinaryImageFindImageForUUID(platform::buildIdOfExecutable());
    ASSERT_TRUE(here);
    const std::uint64_t crashedBase = 0x7f0000000000ull;
    FLTSymbolResolver resolver;
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeImages(directory, crashedBase, 64ull << 20, platform::buildIdOfExecutable())));
    EXPECT_EQ(resolver.binaryImages().size(), 1u); // the line without "size" is left out

    const std::uint64_t probe = reinterpret_cast<std::uint64_t>(&faultline_symbolication_probe) - here->base + crashedBase;
    // Inside the function: its name and the offset.
    auto inside = resolver.frameForAddress(probe + 1);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->symbol.value_or(""), "faultline_symbolication_probe");
    EXPECT_EQ(inside->offset, 1u);
    EXPECT_EQ(inside->library.value_or(""), "faultline_symbolication_test");
    // A return address on a symbol's first byte belongs to the function before it.
    auto start = resolver.frameForAddress(probe);
    ASSERT_TRUE(start);
    EXPECT_NE(start->symbol.value_or(""), "faultline_symbolication_probe");

    // Another build of the image: nothing resolves.
    FLTSymbolResolver other;
    ASSERT_TRUE(other.loadBinaryImagesFromFile(writeImages(directory, crashedBase, 64ull << 20, "feedface")));
    EXPECT_FALSE(other.frameForAddress(probe + 1));
    EXPECT_FALSE(resolver.frameForAddress(0));

    // Unresolved frames keep a null symbol; a plain name gets no raw_symbol field.
    auto threads = std::make_shared<FLTThreadArray>(FLTThreadArray{{FLTStackFrame::stackFrameWithAddress(probe + 1),
        FLTStackFrame::stackFrameWithAddress(0x1234)}});
    FLTSymbolicationOperation(threads, std::make_shared<FLTSymbolResolver>(resolver)).start();
    FLTDemangleOperation(threads).start();
    FLTSerializeSymbolicatedFramesOperation(threads, directory.file("out.symbolicated")).start();
    EXPECT_EQ(readText(directory.file("out.symbolicated")),
        R"({"threads":[[{"symbol":"faultline_symbolication_probe","offset":1,"library":"faultline_symbolication_test"},)"
        R"({"symbol":null,"raw_symbol":null,"offset":0,"library":null}]]})" "\n");
}

// The instruction a signal interrupted is named as it is, even on a function's first byte (a
// stack overflow faults on the push that opens the recursing function); a return address there
// belongs to the function before.
TEST(Symbolication, InterruptedInstructionsAreLookedUpAsTheyAre)
{
    TemporaryDirectory directory;
    const auto here = FLTBinaryImageFindImageForUUID(platform::buildIdOfExecutable());
    ASSERT_TRUE(here);
    const std::uint64_t crashedBase = 0x7f0000000000ull;
    FLTSymbolResolver resolver;
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeImages(directory, crashedBase, 64ull << 20, platform::buildIdOfExecutable())));
    const std::uint64_t probe = reinterpret_cast<std::uint64_t>(&faultline_symbolication_probe) - here->base + crashedBase;
    const struct {
        std::uint64_t address;
        bool isReturnAddress;
        bool probe; // named faultline_symbolication_probe
        std::uint64_t offset;
    } cases[] = {
        {probe, false, true, 0},
        {probe + 1, false, true, 1},
        {probe + 1, true, true, 1},
        {probe, true, false, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << test.address - probe << " return " << test.isReturnAddress);
        FLTStackFrame frame = FLTStackFrame::stackFrameWithAddress(test.address);
        frame.isReturnAddress = test.isReturnAddress;
        ASSERT_TRUE(resolver.updateStackFrame(frame));
        EXPECT_EQ(frame.address, test.address);
        EXPECT_EQ(frame.symbol.value_or("") == "faultline_symbolication_probe", test.probe) << frame.symbol.value_or("(none)");
        if (test.probe) {
            EXPECT_EQ(frame.offset, test.offset);
        }
    }
}

// Which recorded frames are return addresses: all but each thread's first, and on the crashed
// thread of an exception record (which recorded itself) the first too.
TEST(Symbolication, ReturnAddressesOfAStoredRecord)
{
    TemporaryDirectory directory;
    const std::string threads = R"({"threads":[{"stacktrace":[4096,8192,12288],"crashed":true},{"stacktrace":[16384,20480]},{"stacktrace":[]}]})";
    const struct {
        const char* name;
        std::string text;
        bool crashedFirstIsReturn;
    } cases[] = {
        {"signal", R"({"signal":{"number":11}})" "\n" + threads + "\n", false},
        {"exception", R"({"exception":{"type":"c++"}})" "\n" + threads + "\n", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = directory.file(std::string(test.name) + ".fltrecord");
        std::ofstream(path) << test.text;
        const auto array = FLTProcessReportOperation::threadArrayFromFile(path);
        ASSERT_TRUE(array);
        ASSERT_EQ(array->size(), 3u);
        const auto& crashed = (*array)[0];
        ASSERT_EQ(crashed.size(), 3u);
        EXPECT_EQ(crashed[0].isReturnAddress, test.crashedFirstIsReturn);
        EXPECT_TRUE(crashed[1].isReturnAddress && crashed[2].isReturnAddress);
        const auto& stopped = (*array)[1];
        ASSERT_EQ(stopped.size(), 2u);
        EXPECT_FALSE(stopped[0].isReturnAddress);
        EXPECT_TRUE(stopped[1].isReturnAddress);
        EXPECT_TRUE((*array)[2].empty());
    }
}
