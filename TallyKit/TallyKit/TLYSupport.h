#pragma once
// The analytics kit's small pieces: its debug log, the analytics part of the server settings,
// per-installation sampling, the repeating timer, activities, and the kit's fixed names.
//
// Threads: everything here may be used from any thread; the logger's only state is its flag.

#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The reverse-DNS prefix of the kit's queue, activity and timer names.
inline constexpr std::string_view TLYLabelPrefix = "com.tessarine.tally";
inline constexpr std::string_view TLYGenerator = "Tally Mac SDK/1.3.5";

// "[Tally] " lines, printed only in debug mode; the attribute dictionary's lines go through
// TLYPlainLog, whatever the mode.
class TLYLogger {
public:
    static TLYLogger& sharedLogger();
    void setDebugMode(bool debug) { debug_ = debug; }
    bool debugMode() const { return debug_; }
    void log(const std::string& text);
    void logWithLabel(const std::string& label, const std::string& text);

private:
    std::atomic<bool> debug_{false};
};
void TLYLog(const std::string& text);
void TLYPlainLog(const std::string& line);

// The analytics part of the downloaded settings, with its defaults.
class TLYSettings {
public:
    explicit TLYSettings(platform::DictionaryRef settings = nullptr) : settings_(std::move(settings)) {}
    bool valid() const { return settings_ != nullptr; }
    const platform::DictionaryRef& settingsDictionary() const { return settings_; }

    bool shouldCollectAnalytics() const;
    std::string tallyURL() const;
    std::int64_t maximumPayloadSize() const;
    std::int64_t maxPendingSendFiles() const;
    double flushInterval() const;
    std::int64_t samplingRate() const;
    double defaultUploadTimeout() const;
    double lowPowerUploadTimeout() const;

    // The events endpoint when the settings name none.
    static std::string defaultTallyURL();

private:
    platform::Value entry(const char* section, const char* key) const;
    platform::DictionaryRef settings_;
};

class TLYEvent;

// Lifecycle events of about one installation in `factor` are dropped, the same ones run after run.
struct TLYEventFilter {
    static bool samplingEnabledForEventType(const std::string& name);
    static bool shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID, std::int64_t factor);
    static bool shouldDiscardEvent(const TLYEvent* event, const std::optional<std::string>& betaToken,
                                   const std::optional<std::string>& installationID, std::int64_t factor);
    // The 31-based hash over UTF-16 units, wrapping in 32 bits ("abc" -> 96354).
    static std::int32_t javaHashCodeForString(const std::string& text);
};

// A repeating timer on platform::scheduler(): every `interval` seconds it adds the block to the
// queue. Dropping the timer stops the ticks.
class TLYTimer {
public:
    TLYTimer(double interval, std::shared_ptr<platform::OperationQueue> queue, std::string identifier,
             std::function<void()> block);
    ~TLYTimer();
    TLYTimer(const TLYTimer&) = delete;
    TLYTimer& operator=(const TLYTimer&) = delete;
    double timeInterval() const { return interval_; }
    double tolerance() const { return interval_ / 10; }
    const std::string& timerIdentifier() const { return identifier_; }
    void executeBlock();

private:
    struct State;
    double interval_;
    std::string identifier_;
    std::shared_ptr<State> state_;
};

// Nothing here can keep the process from being terminated: an activity is a token whose only
// effect is that it can be ended once. The event queue is drained at quit instead.
inline constexpr std::uint64_t TLYActivityOptionsRecordEvent = 0xC000;
inline constexpr std::uint64_t TLYActivityOptionsRotate = 0xC0FF;
class TLYActivity {
public:
    static std::shared_ptr<TLYActivity> beginActivity(std::string reason, std::uint64_t options);
    ~TLYActivity() { end(); }
    // True the first time only.
    bool end();
    bool isActive() const { return active_; }
    const std::string& reason() const { return reason_; }
    std::uint64_t options() const { return options_; }
    std::uint64_t backgroundTaskIdentifier() const { return 0; }

private:
    TLYActivity(std::string reason, std::uint64_t options) : reason_(std::move(reason)), options_(options) {}
    std::string reason_;
    std::uint64_t options_;
    std::atomic<bool> active_{true};
};

// An operation whose activity begins when it is made and ends when it runs.
class TLYActivityOperation : public platform::Operation {
public:
    static std::shared_ptr<TLYActivityOperation> operationByStartingActivityName(std::string reason, std::uint64_t options);
    const std::shared_ptr<TLYActivity>& activity() const { return activity_; }

protected:
    void main() override { activity_->end(); }

private:
    std::shared_ptr<TLYActivity> activity_;
};

// The host program as the kit sees it: an application extension names its extension point in
// Info.plist's "NSExtension" dictionary. Malformed entries are reported and count as absent.
class TLYApplication {
public:
    explicit TLYApplication(platform::DictionaryRef infoPlist) : infoPlistDict_(std::move(infoPlist)) {}
    // Over the main bundle's Info.plist.
    static TLYApplication hostApplication();
    const platform::DictionaryRef& infoPlistDict() const { return infoPlistDict_; }
    platform::DictionaryRef extensionDefinitionDictionary() const;
    std::optional<std::string> extensionPointIdentifier() const;
    bool isExtension() const { return extensionPointIdentifier().has_value(); }

private:
    platform::DictionaryRef infoPlistDict_;
};

// Randomness of the back-off jitter: uniform in [0, 1). Tests install their own.
void TLYSetRandomSourceForTesting(std::function<double()> source);
double TLYRandomDouble();
