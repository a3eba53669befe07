// Logs, key/value pairs and errors kept beside the report: rotation by size and by count, cuts
// on character boundaries, compaction and its crash safety.

#include "faultline_test_support.h"

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/kit_helpers.h"
#include "Faultline/Capture/profiling.h"
#include "Faultline/Capture/sdk_log.h"
#include "Faultline/Capture/user_logging.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace faultline_test;

namespace {

// Runs an empty block synchronously on the logging queue, so every write queued before it has
// finished when the files are read.
void drainLoggingQueue()
{
    FLTLoggingQueue()->sync([] {});
}

// Hex-decodes the field of each line with the given section name, in file order.
std::vector<std::string> decodedSectionField(const std::string& path, const char* section, const char* field)
{
    std::vector<std::string> values;
    for (const platform::Value& line : readRecord(path)) {
        if (sectionName(line) == section)
            values.push_back(hexDecoded(member(sectionBody(line), field)));
    }
    return values;
}

// Writes one log section, with the text hex-encoded as msg, through the A/B store, which may move
// *current to the other file; then drains the queue so the files are up to date.
void writeEntry(const FLTUserLoggingABStorage* storage, const char** current, const std::string& text)
{
    FLTUserLoggingWriteAndCheckABFiles(storage, current, [&text](FLTFile* file) {
        FLTFileBeginSection(file, "log");
        FLTFileBeginObject(file);
        FLTFilePutHexBytes(file, "msg", text.data(), text.size());
        FLTFileEndObject(file);
        FLTFileEndSection(file);
    });
    drainLoggingQueue();
}

} // namespace

TEST(UserLogging, TheSixteenthEntrySwitchesFiles)
{
    startedKitDirectory();
    TemporaryDirectory directory;
    const std::string a = directory.file("errors_a.fltrecord");
    const std::string b = directory.file("errors_b.fltrecord");
    std::uint32_t entries = 0;
    // No size limit, 16 entries per file, counted in entries.
    const FLTUserLoggingABStorage storage{a.c_str(), b.c_str(), 0, 16, false, &entries};
    const char* current = storage.pathA;
    for (int index = 1; index <= 16; ++index)
        writeEntry(&storage, &current, "entry " + std::to_string(index));
    // After the 16th entry current already points at B, although A holds all 16 entries.
    EXPECT_EQ(current, storage.pathB);
    EXPECT_EQ(decodedSectionField(a, "log", "msg").size(), 16u);
    writeEntry(&storage, &current, "entry 17");
    EXPECT_EQ(decodedSectionField(b, "log", "msg"), std::vector<std::string>{"entry 17"});
    // Sixteen more: the full A file is emptied and refilled with the latest one.
    for (int index = 18; index <= 33; ++index)
        writeEntry(&storage, &current, "entry " + std::to_string(index));
    // Entries 18 to 32 fill B to 16 with entry 17 and switch back to A, which is emptied before
    // entry 33 is written.
    EXPECT_EQ(decodedSectionField(a, "log", "msg"), std::vector<std::string>{"entry 33"});
}

TEST(UserLogging, ASizeLimitedStoreRotatesPastItsLimitAndZeroDisablesIt)
{
    startedKitDirectory();
    TemporaryDirectory directory;
    const std::string a = directory.file("log_a.fltrecord");
    const std::string b = directory.file("log_b.fltrecord");
    // A 100-byte limit and no entry limit.
    const FLTUserLoggingABStorage storage{a.c_str(), b.c_str(), 100, 0, true, nullptr};
    const char* current = storage.pathA;
    writeEntry(&storage, &current, std::string(20, 'x')); // 61 bytes
    EXPECT_EQ(current, storage.pathA);
    // The second 61-byte line takes the file to 122 bytes, past 100, so the next entry goes to B.
    writeEntry(&storage, &current, std::string(20, 'y')); // 122 bytes: past the limit
    EXPECT_EQ(current, storage.pathB);
    writeEntry(&storage, &current, "z");
    EXPECT_EQ(decodedSectionField(b, "log", "msg"), std::vector<std::string>{"z"});

    // With both limits zero nothing is written, so the file that current names is never created.
    const FLTUserLoggingABStorage disabled{a.c_str(), b.c_str(), 0, 0, true, nullptr};
    const std::string c = directory.file("log_c.fltrecord");
    const char* disabledCurrent = c.c_str();
    writeEntry(&disabled, &disabledCurrent, "nothing");
    EXPECT_FALSE(fileExists(c));
}

TEST(UserLogging, CutsNeverSplitACharacter)
{
    // Characters start at bytes 0, 1, 3 and 6: a limit of 2 would split é and gives 1, a limit of
    // 5 gives 3, and a limit of 9 gives 6.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // a é € 😀: 1 + 2 + 3 + 4 bytes
    const struct {
        std::size_t limit;
        std::size_t length;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {64, 10}};
    for (const auto& entry : cases)
        EXPECT_EQ(FLTUTF8PrefixLength(text, entry.limit), entry.length) << entry.limit;
}

TEST(UserLogging, LogLinesCarryTheMessageAndItsTime)
{
    const std::string& directory = startedKitDirectory();
    // Each %@ takes the next value from the list, %d the number, and $ stays literal.
    FLTLog("%@ line %d $ %@", {"testLog", 12, "hello"});
    const std::vector<platform::Value> lines = readRecord(directory + "/log_a.fltrecord");
    ASSERT_FALSE(lines.empty());
    const platform::Value last = sectionBody(lines.back());
    EXPECT_EQ(hexDecoded(member(last, "msg")), "testLog line 12 $ hello");
    // The lower bound rules out a count in seconds; the time is in milliseconds.
    EXPECT_GT(unsignedValue(member(last, "time")), 1500000000000u);
}

// What a crash report carries, its log lines and its recorded errors' details, has no secret whole
// (the streaming key in a publish URL, a redirect's token, a form's password).
TEST(UserLogging, LinesAndErrorDetailsKeepNoSecretWhole)
{
    const std::string& directory = startedKitDirectory();
    FLTLog("%@ line %d $ %@", {"connect", 7, "publishing at rtmp://127.0.20.2:1935/live/run-live-key"});
    auto info = platform::Dictionary::make();
    info->set("url", "https://h/cb#access_token=abcdefghijkl&token_type=bearer");
    info->set("body", "username=caster&password=hunter22");
    FLTUserLoggingRecordError(platform::Error::make("com.tessarine.secrets", 3, info), nullptr);
    const std::vector<platform::Value> lines = readRecord(directory + "/log_a.fltrecord");
    ASSERT_FALSE(lines.empty());
    // Only the stream key's start, "run-", is kept and the rest becomes "***"; the other parts of
    // the URL are unchanged.
    EXPECT_EQ(hexDecoded(member(sectionBody(lines.back()), "msg")), "connect line 7 $ publishing at rtmp://127.0.20.2:1935/live/run-***");
    std::vector<std::string> details;
    for (const platform::Value& line : readRecord(directory + "/errors_a.fltrecord")) {
        const platform::Value error = sectionBody(line);
        // Errors from other tests share the file, so only this test's domain is read.
        if (hexDecoded(member(error, "domain")) != "com.tessarine.secrets")
            continue;
        for (const platform::Value& pair : *member(error, "info").array())
            details.push_back(hexDecoded((*pair.array())[0]) + ": " + hexDecoded((*pair.array())[1]));
    }
    // Sorting keeps the check independent of the order the pairs were written.
    std::sort(details.begin(), details.end());
    EXPECT_EQ(details, (std::vector<std::string>{"body: username=caster&password=hu***",
                                                 "url: https://h/cb#access_token=abcd***&token_type=bearer"}));
}

TEST(UserLogging, ALogBeforeTheKitStartsIsOnlyPrinted)
{
    TemporaryDirectory directory;
    // The helper logs once before starting the kit and once after; only the second line may reach
    // the file.
    const ChildResult result = runHelper(directory.path(), "log_before_start");
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(decodedSectionField(directory.file("log_a.fltrecord"), "log", "msg"), std::vector<std::string>{"after the kit started"});
}

TEST(KeyValues, LastWriteWinsNullRemovesAndCompactionKeepsTheLatestKeys)
{
    startedKitDirectory();
    TemporaryDirectory directory;
    const std::string incremental = directory.file("user_incremental_kv.fltrecord");
    const std::string compacted = directory.file("user_compacted_kv.fltrecord");
    // The 64 and 16 match what the test checks: the 64th write compacts, and 16 keys survive.
    const FLTUserLoggingKVStorage storage{incremental.c_str(), compacted.c_str(), 64, 16};
    std::uint32_t writes = 0;
    FLTUserLoggingRecordKeyValue("colour", "red", &storage, &writes);
    FLTUserLoggingRecordKeyValue("colour", "blue", &storage, &writes);
    FLTUserLoggingRecordKeyValue("size", 3, &storage, &writes);
    FLTUserLoggingRecordKeyValue("gone", "soon", &storage, &writes);
    // A null value removes the key, so "gone" is absent from the compacted entries below.
    FLTUserLoggingRecordKeyValue("gone", platform::Value::null(), &storage, &writes);
    platform::DictionaryRef pairs = FLTUserLoggingGetCompactedKVEntries(&storage, true);
    EXPECT_EQ(pairs->count(), 2u);
    EXPECT_EQ(pairs->get("colour").string(), "blue");
    // A number is read back as its string, "3".
    EXPECT_EQ(pairs->get("size").string(), "3");
    EXPECT_TRUE(pairs->get("gone").isNil());

    // Up to the 64th write: 20 distinct keys, each written again; the 64th compacts.
    for (int index = 5; index < 64; ++index)
        FLTUserLoggingRecordKeyValue("key" + std::to_string(index % 20), std::to_string(index), &storage, &writes);
    drainLoggingQueue();
    // Compaction resets the write count and removes the incremental file.
    EXPECT_EQ(writes, 0u);
    EXPECT_FALSE(fileExists(incremental));
    const std::vector<platform::Value> lines = readRecord(compacted);
    EXPECT_EQ(lines.size(), 16u);
    pairs = FLTUserLoggingGetCompactedKVEntries(&storage, true);
    ASSERT_EQ(pairs->count(), 16u);
    // The sixteen most recently written keys survive: writes 48 to 63.
    for (int index = 48; index < 64; ++index)
        EXPECT_EQ(pairs->get("key" + std::to_string(index % 20)).string(), std::to_string(index)) << index;
}

TEST(KeyValues, AProcessKilledAtTheRenameKeepsTheOldCompactedFile)
{
    TemporaryDirectory directory;
    const ChildResult result = runHelper(directory.path(), "compaction_killed_at_rename");
    // The helper must die by SIGSYS at the rename rather than exit on its own.
    ASSERT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSYS);
    const std::vector<std::string> keys = decodedSectionField(directory.file("user_compacted_kv.fltrecord"), "kv", "key");
    // The compacted file is the old one, still holding its 10 keys.
    EXPECT_EQ(keys.size(), 10u);
    // The pair written since is still in the incremental file.
    EXPECT_EQ(decodedSectionField(directory.file("user_incremental_kv.fltrecord"), "kv", "key"), std::vector<std::string>{"late"});
}

TEST(RecordedErrors, InfoIsWrittenAsPairsAndLeftOutWhenEmpty)
{
    const std::string& directory = startedKitDirectory();
    auto info = platform::Dictionary::make();
    info->set("reason", "disk full");
    auto extra = platform::Dictionary::make();
    extra->set("attempt", 2);
    FLTUserLoggingRecordError(platform::Error::make("com.tessarine.test", -7, info), extra);
    // An error with an empty info dictionary and no extra info.
    FLTUserLoggingRecordError(platform::Error::make("com.tessarine.empty", 1, platform::Dictionary::make()), nullptr);
    // This test's errors (the kit's directory is shared by the program's tests).
    std::vector<platform::Value> lines = readRecord(directory + "/errors_a.fltrecord");
    // Lines from other domains are dropped, leaving this test's two errors in the order they were
    // written.
    std::erase_if(lines, [](const platform::Value& line) {
        const std::string domain = hexDecoded(member(sectionBody(line), "domain"));
        return domain != "com.tessarine.test" && domain != "com.tessarine.empty";
    });
    ASSERT_EQ(lines.size(), 2u);
    const platform::Value first = sectionBody(lines[0]);
    EXPECT_EQ(hexDecoded(member(first, "domain")), "com.tessarine.test");
    EXPECT_EQ(member(first, "code").longLongValue(), -7);
    EXPECT_FALSE(member(first, "stacktrace").array()->isEmpty());
    const platform::Value pairs = member(first, "info");
    ASSERT_TRUE(pairs.isArray());
    ASSERT_EQ(pairs.array()->count(), 1u);
    // Info is kept as a list of [key, value] pairs, each hex-encoded.
    EXPECT_EQ(hexDecoded((*(*pairs.array())[0].array())[0]), "reason");
    EXPECT_EQ(hexDecoded((*(*pairs.array())[0].array())[1]), "disk full");
    // The number 2 in the extra info is recorded as the string "2".
    EXPECT_EQ(hexDecoded((*(*member(first, "extra_info").array())[0].array())[1]), "2");
    const platform::Value second = sectionBody(lines[1]);
    // Empty info and null extra info leave both fields out of the line.
    EXPECT_TRUE(member(second, "info").isNil());
    EXPECT_TRUE(member(second, "extra_info").isNil());
}

TEST(DiagnosticLog, DebugLinesFollowTheMinimumLevel)
{
    const std::string& directory = startedKitDirectory();
    // At the debug level the debug line is kept; raised to warn, the next debug line is dropped
    // while the warning still appears.
    FLTSDKSetLogLevel(FLTLogDebug);
    FLTLOG_DEBUG("kept %d\n", 1);
    FLTSDKSetLogLevel(FLTLogWarn);
    FLTLOG_DEBUG("dropped %d\n", 2);
    FLTLOG_WARN("warned %s\n", "too");
    // The level goes back to debug so later tests in the process see it as before.
    FLTSDKSetLogLevel(FLTLogDebug);
    const std::string log = readText(directory + "/sdk.log");
    EXPECT_NE(log.find("] kept 1\n"), std::string::npos);
    EXPECT_EQ(log.find("dropped"), std::string::npos);
    // Warning lines carry "WARN  [" and the calling function's name, here TestBody.
    EXPECT_NE(log.find("WARN  [TestBody:"), std::string::npos);
}

TEST(Profiling, MarksFollowTheHostClock)
{
    // While the scope lives, the profiling marks read the manual clock, so advancing it 2500
    // microseconds must read back as exactly 2.5 ms.
    platform::ManualClockScope manual;
    const FLTProfilingMark mark = FLTProfilingMarkNow();
    manual.clock().advance(std::chrono::microseconds(2500));
    EXPECT_DOUBLE_EQ(FLTProfilingMillisecondsSince(mark), 2.5);
}

TEST(KitHelpers, IdentifiersAndDigests)
{
    const std::string uuid = FLTNewUUIDString();
    // 36 characters with hyphens; normalizing leaves 32 lowercase hex digits.
    EXPECT_EQ(uuid.size(), 36u);
    const std::string normalized = FLTNormalizeUUIDString(uuid);
    EXPECT_EQ(normalized.size(), 32u);
    EXPECT_EQ(normalized.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The SHA-1 of "abc" as lowercase hex.
    EXPECT_EQ(FLTSHA1HexString("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(FLTHexStringFromData("\x00\xff", 2), "00ff");
    std::string symbol;
    FLTDladdrSymbolAndImage(reinterpret_cast<const void*>(&FLTNewUUIDString),
        [&symbol](const char* name, const char*) { symbol = name != nullptr ? name : "(none)"; });
    EXPECT_FALSE(symbol.empty());
    bool called = false;
    // Address 16 belongs to no image; the callback must still run, with both names null.
    FLTDladdrSymbolAndImage(reinterpret_cast<const void*>(16), [&called](const char* name, const char* image) {
        called = name == nullptr && image == nullptr;
    });
    EXPECT_TRUE(called);
}
