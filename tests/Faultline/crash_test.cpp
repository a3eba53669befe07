// Real crashes of a helper process: each case forks and execs the helper, which starts the kit
// and crashes; the test checks how the child died and the record it left.

#include "faultline_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

using namespace faultline_test;

namespace {

struct CrashCase {
    // Passed to the helper as its second argument, and also used as the suffix of the test name.
    const char* kind;
    // The signal that must have ended the child, as reported by waitpid.
    int signal;
    const char* file;
    // Either "signal" or "exception". It chooses which checks run on the first line, and whether
    // symbolize treats the first stack address as a return address.
    const char* firstSection;
    const char* name;     // signal name, or the exception's type name
    const char* frame;    // a function the crashed thread's stack must show
};

// Each entry becomes one instantiated test. Both exception cases expect SIGABRT, since an uncaught
// C++ exception ends in std::terminate, which aborts by default. Only the two overflow entries
// also get the repeated_pc check.
const CrashCase kCrashCases[] = {
    {"null_read", SIGSEGV, "signal.fltrecord", "signal", "SIGSEGV", "crashNullRead"},
    {"read_only_write", SIGSEGV, "signal.fltrecord", "signal", "SIGSEGV", "crashReadOnlyWrite"},
    {"truncated_mapping", SIGBUS, "signal.fltrecord", "signal", "SIGBUS", "crashTruncatedMapping"},
    {"abort", SIGABRT, "signal.fltrecord", "signal", "SIGABRT", "crashAbort"},
    {"ud2", SIGILL, "signal.fltrecord", "signal", "SIGILL", "crashUndefinedInstruction"},
    {"divide_by_zero", SIGFPE, "signal.fltrecord", "signal", "SIGFPE", "crashDivideByZero"},
    {"int3", SIGTRAP, "signal.fltrecord", "signal", "SIGTRAP", "crashBreakpoint"},
    {"seccomp_trap", SIGSYS, "signal.fltrecord", "signal", "SIGSYS", "crashSeccompTrap"},
    {"kill_segv", SIGSEGV, "signal.fltrecord", "signal", "SIGSEGV", "crashKillSegv"},
    {"overflow_main", SIGSEGV, "signal.fltrecord", "signal", "SIGSEGV", "overflowStack"},
    {"overflow_queue", SIGSEGV, "signal.fltrecord", "signal", "SIGSEGV", "overflowStack"},
    {"runtime_error", SIGABRT, "exception.fltrecord", "exception", "std::runtime_error", "throwRuntimeError"},
    {"throw_int", SIGABRT, "exception.fltrecord", "exception", "int", "throwInteger"},
};

// gtest finds this overload by argument-dependent lookup and uses it in failure messages, so a
// failing case shows its kind instead of a raw byte dump of the struct.
void PrintTo(const CrashCase& crash, std::ostream* stream)
{
    *stream << crash.kind;
}

// The fixture is empty; it exists only so TEST_P can take a CrashCase parameter.
class CrashTable : public ::testing::TestWithParam<CrashCase> {};

// Returns the first thread in the "threads" section whose "crashed" member is a number. It returns
// a null Value when the section is not an array or no thread is marked, so callers must check
// isDictionary.
platform::Value crashedThread(const std::vector<platform::Value>& lines)
{
    const platform::Value threads = sectionNamed(lines, "threads");
    if (!threads.isArray())
        return {};
    for (std::size_t index = 0; index < threads.array()->count(); ++index) {
        const platform::Value thread = (*threads.array())[index];
        if (member(thread, "crashed").isNumber())
            return thread;
    }
    return {};
}

// A missing or non-array "stacktrace" gives an empty vector, and any entry that is not a number
// becomes 0 through unsignedValue.
std::vector<std::uint64_t> stackOf(const platform::Value& thread)
{
    std::vector<std::uint64_t> stack;
    const platform::Value frames = member(thread, "stacktrace");
    for (std::size_t index = 0; frames.isArray() && index < frames.array()->count(); ++index)
        stack.push_back(unsignedValue((*frames.array())[index]));
    return stack;
}

// Matches substrings, not whole names: a frame passes if any symbolized name contains it, so
// "main" would also match a longer name that contains it.
bool contains(const std::vector<std::string>& names, const std::string& name)
{
    for (const std::string& candidate : names) {
        if (candidate.find(name) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

TEST_P(CrashTable, TheChildRecordsItsCrashAndDiesOfItsSignal)
{
    const CrashCase& crash = GetParam();
    TemporaryDirectory directory;
    const ChildResult result = runHelper(directory.path(), crash.kind);
    // This is an ASSERT because everything that follows assumes a crash. If the child exited
    // normally instead, the message shows its exit status.
    ASSERT_TRUE(result.signaled) << "exit code " << result.exitCode;
    EXPECT_EQ(result.signal, crash.signal);

    // Exactly one crash file.
    const std::string other = std::string(crash.file) == "signal.fltrecord" ? "exception.fltrecord" : "signal.fltrecord";
    EXPECT_FALSE(fileExists(directory.file(other)));
    const std::vector<platform::Value> lines = readRecord(directory.file(crash.file));
    // On an empty or unreadable record, the kit's own log is printed to help find the cause.
    ASSERT_FALSE(lines.empty()) << readText(directory.file("sdk.log"));
    // This is an ASSERT because the body checks that follow depend on which kind of first section
    // this is.
    ASSERT_EQ(sectionName(lines.front()), crash.firstSection);
    const platform::Value first = sectionBody(lines.front());
    if (std::string(crash.firstSection) == "signal") {
        EXPECT_EQ(member(first, "name").string(), crash.name);
        EXPECT_EQ(unsignedValue(member(first, "number")), static_cast<std::uint64_t>(crash.signal));
        // Only an abort is expected to carry the code name "ABORT"; for every other signal in the
        // table, code_name must be null.
        if (crash.signal == SIGABRT) {
            EXPECT_EQ(member(first, "code_name").string(), "ABORT");
        } else {
            EXPECT_TRUE(member(first, "code_name").isNull());
        }
    } else {
        // Exception records store the name and the reason hex-encoded, so both are decoded before
        // comparing. Only runtime_error carries a message; throw_int expects an empty reason.
        EXPECT_EQ(member(first, "type").string(), "c++");
        EXPECT_EQ(hexDecoded(member(first, "name")), crash.name);
        EXPECT_EQ(hexDecoded(member(first, "reason")), std::string(crash.kind) == "runtime_error" ? "the helper's runtime error" : "");
    }

    // Every record carries the six sections of the process state, in order.
    std::vector<std::string> names;
    for (const platform::Value& line : lines)
        names.push_back(sectionName(line));
    const std::vector<std::string> expected = {crash.firstSection, "threads", "runtime", "dispatch_queue_names", "thread_names",
        "process_stats", "storage"};
    // The order matters: the first section, followed by the six process-state sections exactly as
    // listed.
    EXPECT_EQ(names, expected);

    const platform::Value crashed = crashedThread(lines);
    // This also catches the null Value that crashedThread returns when no thread is marked as
    // crashed.
    ASSERT_TRUE(crashed.isDictionary());
    const std::vector<std::uint64_t> stack = stackOf(crashed);
    ASSERT_FALSE(stack.empty());
    // For exceptions, true makes symbolize subtract 1 from the first address as well, treating it
    // as a return address. For signals, the first address is the faulting pc and is used as it is.
    const std::vector<std::string> functions = symbolize(directory.path(), stack, std::string(crash.firstSection) == "exception");
    EXPECT_TRUE(contains(functions, crash.frame)) << ::testing::PrintToString(functions);
    // An exception's stack starts at the function that threw, above the kit and the runtime.
    if (std::string(crash.firstSection) == "exception") {
        EXPECT_TRUE(contains({functions.front()}, crash.frame)) << ::testing::PrintToString(functions);
    }
    // For overflow_queue, the crashed thread's stack is not expected to reach main, so this check
    // is skipped.
    if (std::string(crash.kind) != "overflow_queue") {
        EXPECT_TRUE(contains(functions, "main")) << ::testing::PrintToString(functions);
    }
    // rfind with position 0 is a prefix test, so this matches both overflow_main and
    // overflow_queue.
    if (std::string(crash.kind).rfind("overflow", 0) == 0) {
        EXPECT_TRUE(member(crashed, "repeated_pc").isNumber());
    }
}

// The name generator uses kind, giving test names like
// Kinds/CrashTable.TheChildRecordsItsCrashAndDiesOfItsSignal/null_read. Each kind must therefore
// be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, CrashTable, ::testing::ValuesIn(kCrashCases),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.kind); });

TEST(CrashCapture, UnderATracerNothingIsInstalled)
{
    TemporaryDirectory directory;
    // With traced set, runHelper resumes each stop with PTRACE_CONT and hands the stop signal
    // back. The child must still die of SIGSEGV, and it must leave a metadata record but no signal
    // record.
    const ChildResult result = runHelper(directory.path(), "traced", true);
    ASSERT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_FALSE(fileExists(directory.file("signal.fltrecord")));
    EXPECT_TRUE(fileExists(directory.file("metadata.fltrecord")));
}

TEST(CrashCapture, RegistersAndPCOfTheFaultingInstruction)
{
    TemporaryDirectory directory;
    const ChildResult result = runHelper(directory.path(), "registers");
    ASSERT_TRUE(result.signaled);
    // The helper writes the expected pc as decimal text; std::stoull throws, and the test errors,
    // if the file is missing or empty.
    const std::uint64_t label = std::stoull(readText(directory.file("expected.txt")));
    const platform::Value crashed = crashedThread(readRecord(directory.file("signal.fltrecord")));
    const platform::Value registers = member(crashed, "registers");
    EXPECT_EQ(unsignedValue(member(registers, "r12")), 0x1212121212121212u);
    EXPECT_EQ(unsignedValue(member(registers, "r13")), 0x1313131313131313u);
    EXPECT_EQ(unsignedValue(member(registers, "r14")), 0x1414141414141414u);
    EXPECT_EQ(unsignedValue(member(registers, "r15")), 0x1515151515151515u);
    // The recorded rip must equal the helper's label, and so must the first stack entry: a signal
    // stack starts at the faulting pc itself.
    EXPECT_EQ(unsignedValue(member(registers, "rip")), label);
    EXPECT_EQ(unsignedValue(member(registers, "rax")), 0u);
    const std::vector<std::uint64_t> stack = stackOf(crashed);
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.front(), label);
}

TEST(CrashCapture, EveryThreadIsWrittenWhateverItsState)
{
    TemporaryDirectory directory;
    const ChildResult result = runHelper(directory.path(), "many_threads");
    ASSERT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    const std::vector<platform::Value> lines = readRecord(directory.file("signal.fltrecord"));
    const platform::Value threads = sectionNamed(lines, "threads");
    const platform::Value threadNames = sectionNamed(lines, "thread_names");
    const platform::Value queueNames = sectionNamed(lines, "dispatch_queue_names");
    ASSERT_TRUE(threads.isArray());
    ASSERT_TRUE(threadNames.isArray());
    ASSERT_TRUE(queueNames.isArray());
    // The three sections are parallel arrays indexed by thread, so their lengths must match before
    // the loop indexes all three.
    ASSERT_EQ(threads.array()->count(), threadNames.array()->count());
    ASSERT_EQ(threads.array()->count(), queueNames.array()->count());
    std::set<std::string> names;
    std::set<std::string> labels;
    bool sawRecursion = false;
    bool blockerWithoutRegisters = false;
    for (std::size_t index = 0; index < threads.array()->count(); ++index) {
        const platform::Value thread = (*threads.array())[index];
        const std::string name = (*threadNames.array())[index].string();
        names.insert(name);
        labels.insert((*queueNames.array())[index].string());
        // "fault-blocker" must be the one thread written without registers. Every other thread
        // whose name starts with "fault-" must have them, and threads without that prefix are not
        // checked.
        if (name == "fault-blocker") {
            blockerWithoutRegisters = !member(thread, "registers").isDictionary();
        } else if (name.rfind("fault-", 0) == 0) {
            EXPECT_TRUE(member(thread, "registers").isDictionary()) << name;
        }
        if (name == "fault-recursion") {
            sawRecursion = true;
            EXPECT_TRUE(member(thread, "repeated_pc").isNumber());
            // A deep recursion must be collapsed into one repeated pc, with a repeat count of at
            // least 900.
            EXPECT_GE(unsignedValue(member(thread, "repeat_count")), 900u);
            const std::vector<std::string> functions = symbolize(directory.path(), stackOf(thread));
            EXPECT_TRUE(contains(functions, "recurseThenPark"));
        }
    }
    EXPECT_TRUE(sawRecursion);
    EXPECT_TRUE(blockerWithoutRegisters);
    for (const char* expected : {"fault-worker-0", "fault-worker-1", "fault-worker-2", "fault-blocker"})
        EXPECT_TRUE(names.count(expected)) << expected;
    EXPECT_TRUE(labels.count("com.tessarine.test.serial"));
}

TEST(CrashCapture, TwoThreadsFaultingAtOnceLeaveOneRecord)
{
    TemporaryDirectory directory;
    const ChildResult result = runHelper(directory.path(), "two_threads");
    ASSERT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    const std::vector<platform::Value> lines = readRecord(directory.file("signal.fltrecord"));
    // Seven lines means the seven sections were written exactly once, so two threads faulting
    // together produced one record.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(sectionName(lines.front()), "signal");
}

TEST(CrashCapture, TheHandlerAllocatesNothingWhileOthersHoldTheHeap)
{
    TemporaryDirectory directory;
    const ChildResult result = runHelper(directory.path(), "allocating");
    ASSERT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(readRecord(directory.file("signal.fltrecord")).size(), 7u);
    // The helper reports the number of allocations it saw during the crash as text, and that text
    // must be exactly "0".
    EXPECT_EQ(readText(directory.file("allocations.txt")), "0");
}

TEST(CrashCapture, AFaultOfTheRecordingThreadEndsTheProcessWithStatusOne)
{
    TemporaryDirectory directory;
    const ChildResult result = runHelper(directory.path(), "fault_while_recording");
    // Here the child must exit with status 1 rather than die of a signal.
    EXPECT_FALSE(result.signaled);
    EXPECT_EQ(result.exitCode, 1);
    // Everything up to the fault was written.
    const std::vector<platform::Value> lines = readRecord(directory.file("signal.fltrecord"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(sectionName(lines.front()), "signal");
    // The last line is the storage section, the final one in the order checked above.
    EXPECT_EQ(sectionName(lines.back()), "storage");
}
