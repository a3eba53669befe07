/*
 * Tests Diagnostics. Each fact set on it becomes one log record on the default logger and is then
 * passed to every registered recorder. The class-level call formats a printf-style message for the
 * shared instance. A main-thread assert raised from another thread logs the call stack. LogCapture
 * plugs CollectingHandler into the default logger for one test's scope so the records can be read
 * back, while FullRecorder and LinesOnlyRecorder show which recorder methods receive each kind of
 * fact.
 */
#include "HVFramework/HVFoundation/Diagnostics.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/dispatch/dispatch_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

class CollectingHandler : public HVLogHandler {
    PLATFORM_OBJECT(CollectingHandler, HVLogHandler)
public:
    static std::shared_ptr<CollectingHandler> make()
    {
        auto handler = platform::makeObject<CollectingHandler>();
        // The handler keeps only the records its acceptsLogRecord admits at this level, and the
        // level-5 records Diagnostics writes are among them.
        handler->setLevel(6);
        return handler;
    }
    void handleLogRecord(const HVLogRecordRef& record) override
    {
        // Records can arrive from a thread other than the test's, as in the main-thread assert
        // test, so additions are serialized.
        std::lock_guard lock(mutex);
        if (acceptsLogRecord(*record))
            taken.push_back(record);
    }
    std::mutex mutex;
    std::vector<HVLogRecordRef> taken;

private:
    CollectingHandler() = default;
};

// Registers a collecting handler with the default logger for the scope.
struct LogCapture {
    LogCapture() { HVLogger::defaultLogger()->registerHandler(handler); }
    // Deregistering on scope exit keeps one test's handler from collecting another test's records.
    ~LogCapture() { HVLogger::defaultLogger()->deregistreHandler(handler); }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto& record : handler->taken)
            out.push_back(record->message());
        return out;
    }
    std::shared_ptr<CollectingHandler> handler = CollectingHandler::make();
};

class FullRecorder : public DiagnosticRecorder {
public:
    void recordLog(const std::string& message) override { facts.push_back("log " + message); }
    void setObjectValue(const platform::Value& value, const std::string& key) override
    {
        facts.push_back("object " + key + " " + value.description());
    }
    void setIntValue(std::int32_t value, const std::string& key) override
    {
        facts.push_back("int " + key + " " + std::to_string(value));
    }
    void setBoolValue(bool value, const std::string& key) override
    {
        facts.push_back(std::string("bool ") + key + (value ? " yes" : " no"));
    }
    void setFloatValue(float value, const std::string& key) override
    {
        facts.push_back("float " + key + " " + std::to_string(value));
    }
    std::vector<std::string> facts;
};

// It overrides only recordLog, so value facts never reach it and its lines hold just the logged
// messages.
class LinesOnlyRecorder : public DiagnosticRecorder {
public:
    void recordLog(const std::string& message) override { lines.push_back(message); }
    std::vector<std::string> lines;
};

TEST(Diagnostics, EachFactIsLoggedOnceThenHandedToRecordersThatTakeIt)
{
    LogCapture capture;
    auto diagnostics = Diagnostics::create();
    auto full = std::make_shared<FullRecorder>();
    auto linesOnly = std::make_shared<LinesOnlyRecorder>();
    diagnostics->registerDiagnosticRecorder(full);
    diagnostics->registerDiagnosticRecorder(linesOnly);
    // Registering the same recorder twice leaves one entry, so that recorder gets each fact once.
    diagnostics->registerDiagnosticRecorder(full);
    EXPECT_EQ(diagnostics->recorders().size(), 2u);

    diagnostics->recordLog("camera opened");
    diagnostics->setObjectValue(platform::Value("1280x720"), "resolution");
    diagnostics->setIntValue(-3, "retries");
    diagnostics->setBoolValue(false, "muted");
    diagnostics->setBoolValue(true, "live");
    diagnostics->setFloatValue(0.5f, "volume");

    // Each fact is logged as "key = value", with booleans shown as YES or NO and floats with six
    // decimals.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"camera opened", "resolution = 1280x720", "retries = -3",
                                                            "muted = NO", "live = YES", "volume = 0.500000"}));
    for (const auto& record : capture.handler->taken) {
        EXPECT_EQ(record->module(), "HVFramework/HVFoundation");
        EXPECT_EQ(record->source().description(), "Diagnostics");
        EXPECT_EQ(record->level(), 5);
        EXPECT_EQ(record->address(), 0);
    }
    EXPECT_EQ(full->facts, (std::vector<std::string>{"log camera opened", "object resolution 1280x720",
                                                     "int retries -3", "bool muted no", "bool live yes",
                                                     "float volume 0.500000"}));
    EXPECT_EQ(linesOnly->lines, (std::vector<std::string>{"camera opened"}));
}

TEST(Diagnostics, WithoutRecordersAFactIsOneLogRecord)
{
    LogCapture capture;
    auto diagnostics = Diagnostics::create();
    diagnostics->setIntValue(7, "frames");
    ASSERT_EQ(capture.handler->taken.size(), 1u);
    EXPECT_EQ(capture.messages()[0], "frames = 7");
}

TEST(Diagnostics, ClassLevelLogFormatsAndReachesTheSharedInstance)
{
    LogCapture capture;
    EXPECT_EQ(Diagnostics::sharedDiagnostics(), Diagnostics::sharedDiagnostics());
    // %@ takes a Value, while %d and %.1f take numbers; %% prints a single percent sign.
    Diagnostics::recordLog("%@ dropped %d frames (%.1f%%)", {platform::Value("encoder"), 12, 2.5});
    Diagnostics::recordLog("100%% literal", {});
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"encoder dropped 12 frames (2.5%)", "100% literal"}));
}

TEST(Diagnostics, MainThreadAssertCarriesTheCallStack)
{
    LogCapture capture;
    // The assert runs on a new thread, which is not the main thread, so the assert is recorded.
    std::thread([] {
        if (!platform::isMainThread())
            Diagnostics::recordMainThreadAssert();
    }).join();
    ASSERT_EQ(capture.handler->taken.size(), 1u);
    const std::string message = capture.messages()[0];
    EXPECT_EQ(message.rfind("MainThreadAssert: (\n", 0), 0u) << message;
    // The frames are listed, one per line, from the reporting program down to the thread's start.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_NE(message.find("/" + program + "("), std::string::npos) << message;
    EXPECT_NE(message.find("libc.so"), std::string::npos) << message;
    EXPECT_GT(std::count(message.begin(), message.end(), '\n'), 2);
}

} // namespace
