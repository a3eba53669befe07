// The application's log line: to the framework logger before the crash kit has started, through the
// kit's log (the launch's "log_a.fltrecord") after, with its text kept byte for byte.

#include "app/model/AppLog.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "tests/Faultline/faultline_test_support.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

class Collecting : public HVLogHandler {
    PLATFORM_OBJECT(Collecting, HVLogHandler)
public:
    static std::shared_ptr<Collecting> make() { return platform::makeObject<Collecting>(); }
    void handleLogRecord(const HVLogRecordRef& record) override
    {
        std::lock_guard lock(mutex);
        messages.push_back(record->module() + ": " + record->message());
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return messages;
    }

private:
    Collecting() = default;
    std::mutex mutex;
    std::vector<std::string> messages;
};

// The decoded messages of the launch's log file.
std::vector<std::string> kitLogLines(const std::string& directory)
{
    std::vector<std::string> lines;
    for (const platform::Value& line : faultline_test::readRecord(directory + "/log_a.fltrecord"))
        lines.push_back(faultline_test::hexDecoded(faultline_test::member(faultline_test::sectionBody(line), "msg")));
    return lines;
}

} // namespace

// One test: the kit starts once per process.
TEST(AppLog, FrameworkLoggerAlwaysAndTheKitsLogOnceItStarts)
{
    auto handler = Collecting::make();
    HVLogger::defaultLogger()->registerHandler(handler);

    const std::vector<std::string> messages = {"plain", "100% done %@ %d %s", "two\nlines", "caf\xc3\xa9"};
    // The framework logger continues a record's second line indented (no text starts a line at
    // the margin); the kit's log keeps the message as it was written.
    const std::vector<std::string> framework = {"plain", "100% done %@ %d %s", "two\n    lines", "caf\xc3\xa9"};
    for (const std::string& message : messages)
        appLog("early", 7, message);
    std::vector<std::string> expected;
    for (const std::string& message : framework)
        expected.push_back("Tessarine: early line 7 $ " + message);
    EXPECT_EQ(handler->taken(), expected);

    const std::string& directory = faultline_test::startedKitDirectory();
    EXPECT_TRUE(kitLogLines(directory).empty());
    for (const std::string& message : messages)
        appLog("later", 9, message);
    expected.clear();
    for (const std::string& message : messages)
        expected.push_back("later line 9 $ " + message);
    EXPECT_EQ(kitLogLines(directory), expected);
    EXPECT_EQ(handler->taken().size(), 2 * messages.size()) << "the framework logger still hears every line";
    EXPECT_EQ(handler->taken().back(), "Tessarine: " + expected.back());

    // A warning reaches the terminal through the framework logger: its message alone there, no
    // function name or line number; the kit's log keeps them.
    appWarning("cutTheEnding", 409, "The quit waited 1.5 s for the broadcast");
    EXPECT_EQ(handler->taken().back(), "Tessarine: The quit waited 1.5 s for the broadcast");
    EXPECT_EQ(kitLogLines(directory).back(), "cutTheEnding line 409 $ The quit waited 1.5 s for the broadcast");
    HVLogger::defaultLogger()->deregistreHandler(handler);
}

// The program's standard-error echo leaves out only the sender's line for each frame sent; the
// sender's other lines, other sources' lines that happen to read alike and everything up to
// level 5 still show.
TEST(AppLog, ProgramStderrHandlerLeavesOutOnlyTheSendersPerFrameLines)
{
    struct Case {
        const char* module;
        const char* source;
        std::int64_t level;
        const char* message;
        bool shown;
    };
    const Case cases[] = {
        {"HVFramework/HVBroadcaster", "BCRtmpSender", 5, "pushFrame:[1234] video - 23", false},
        {"HVFramework/HVBroadcaster", "BCRtmpSender", 5, "pushFrame:[1234] audio", false},
        {"HVFramework/HVBroadcaster", "BCRtmpSender", 5, "stream published again: configurations resent at 9", true},
        {"HVFramework/HVBroadcaster", "BCRtmpSender", 2, "connection lost", true},
        {"HVFramework/HVBroadcaster", "RtmpManager", 5, "pushFrame:[1234] video - 23", true},
        {"Tessarine", "BCRtmpSender", 5, "pushFrame:[1234] audio", true},
        {"HVFramework/HVBroadcaster", "", 5, "pushFrame:[1234] audio", true},
        {"HVFramework/HVBroadcaster", "BCRtmpSender", 5, "a pushFrame:[1] inside", true},
        {"Tessarine", "", 5, "applicationDidFinishLaunching line 3 $ started", true},
        {"Tessarine", "", 6, "too fine for standard error", false},
    };
    const auto handler = makeProgramStderrHandler();
    for (const Case& c : cases) {
        const auto record = HVLogRecord::create(
            c.module, *c.source ? HVLogSource(platform::Value(std::string(c.source))) : HVLogSource(), 0, c.message,
            c.level);
        EXPECT_EQ(handler->acceptsLogRecord(*record), c.shown) << c.module << " / " << c.source << ": " << c.message;
    }
}
