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
    for (const std::string& message : messages)
        appLog("early", 7, message);
    std::vector<std::string> expected;
    for (const std::string& message : messages)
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
    HVLogger::defaultLogger()->deregistreHandler(handler);
}
