/*
 * Provides the analytics kit's support pieces, which share no state except the logger's debug flag
 * and the randomness source. Server settings are read from an optional dictionary, with a default
 * for each absent, malformed or non-finite entry. The event filter drops lifecycle events for some
 * installations by hashing the installation ID. The timer re-arms a one-shot scheduler callback
 * after every tick until it is destroyed. Activity tokens record only whether they have ended. A
 * test hook can replace the randomness source, and a mutex guards that source.
 */
#include "TallyKit/TallyKit/TLYSupport.h"

#include "TallyKit/TallyKit/TLYEvents.h"

#include "Trellis/TRLLog.h"

#include "platform/foundation/bundle.h"

#include <cmath>
#include <cstdlib>
#include <set>

// A function-local static, so the logger is built on first use and every caller shares the one
// debug flag.
TLYLogger& TLYLogger::sharedLogger()
{
    static TLYLogger logger;
    return logger;
}

void TLYLogger::log(const std::string& text)
{
    if (debug_)
        TRLLog("[Tally] " + text);
}

void TLYLogger::logWithLabel(const std::string& label, const std::string& text)
{
    if (debug_)
        TRLLog("[Tally:" + label + "] " + text);
}

void TLYLog(const std::string& text)
{
    TLYLogger::sharedLogger().log(text);
}

void TLYPlainLog(const std::string& line)
{
    TRLLog(line);
}

// ---- settings

platform::Value TLYSettings::entry(const char* section, const char* key) const
{
    // Without a dictionary every entry is absent, so each getter falls back to its default.
    if (!settings_)
        return {};
    platform::Value part = settings_->get(platform::Value(section));
    if (!part.isDictionary())
        return {};
    platform::Value value = part.dictionary()->get(platform::Value(key));
    if (value.isNumber())
        return value;
    // Numeric strings count as their number; anything else as absent.
    if (value.isString()) {
        const std::string& text = value.string();
        if (text == "true" || text == "YES")
            return platform::Value(true);
        if (text == "false" || text == "NO")
            return platform::Value(false);
        // Only a string that strtod consumes completely becomes a number: "12" gives 12.0, while
        // "12abc", "" and "inf" count as absent.
        char* end = nullptr;
        double number = std::strtod(text.c_str(), &end);
        if (!text.empty() && end && *end == 0 && std::isfinite(number))
            return platform::Value(number);
    }
    return {};
}

bool TLYSettings::shouldCollectAnalytics() const
{
    platform::Value value = entry("features", "collect_analytics");
    // An absent or unreadable flag leaves collection on.
    return value.isNil() ? true : value.boolValue();
}

std::string TLYSettings::defaultTallyURL()
{
    return "https://e.tessarine-kit.invalid/spi/v2/events";
}

std::string TLYSettings::tallyURL() const
{
    if (settings_) {
        platform::Value part = settings_->get(platform::Value("analytics"));
        if (part.isDictionary()) {
            platform::Value url = part.dictionary()->get(platform::Value("url"));
            if (url.isString() && !url.string().empty())
                return url.string();
        }
    }
    return defaultTallyURL();
}

namespace {
// A double is truncated toward zero (2.9 becomes 2), and other numbers keep their integer value;
// magnitudes past about 9.2e18 would not fit in int64 and take the fallback instead.
std::int64_t integerOr(const platform::Value& value, std::int64_t fallback)
{
    if (value.isNil())
        return fallback;
    double number = value.doubleValue();
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18)
        return fallback;
    return value.numberType() == platform::Value::NumberType::Double ? std::int64_t(number) : value.integerValue();
}
double doubleOr(const platform::Value& value, double fallback)
{
    if (value.isNil())
        return fallback;
    double number = value.doubleValue();
    return std::isfinite(number) ? number : fallback;
}
} // namespace

// The defaults apply per key, so a settings dictionary may override just some of them; a flush
// interval of 0 means no flush timer.
std::int64_t TLYSettings::maximumPayloadSize() const { return integerOr(entry("analytics", "max_byte_size_per_file"), 8000); }
std::int64_t TLYSettings::maxPendingSendFiles() const { return integerOr(entry("analytics", "max_pending_send_file_count"), 100); }
double TLYSettings::flushInterval() const { return doubleOr(entry("analytics", "flush_interval_secs"), 0); }
std::int64_t TLYSettings::samplingRate() const { return integerOr(entry("analytics", "sampling_rate"), 1); }
double TLYSettings::defaultUploadTimeout() const { return doubleOr(entry("analytics", "upload_timeout_secs"), 21600); }
double TLYSettings::lowPowerUploadTimeout() const { return doubleOr(entry("analytics", "low_power_upload_timeout_secs"), 3600); }

// ---- sampling

bool TLYEventFilter::samplingEnabledForEventType(const std::string& name)
{
    // Only these app lifecycle events are subject to sampling, and every other event type is
    // always kept.
    static const std::set<std::string> sampled = {"app_launched",           "app_terminated",         "app_crashed",
                                                  "app_memory_warning",     "app_entered_background", "app_entered_foreground",
                                                  "app_became_inactive",    "app_became_active"};
    return sampled.count(name) != 0;
}

std::int32_t TLYEventFilter::javaHashCodeForString(const std::string& text)
{
    std::uint32_t hash = 0;
    // The hash runs over UTF-16 code units rather than bytes, so text outside ASCII hashes the
    // same way the 31-based hash does on UTF-16 strings; unsigned arithmetic wraps without
    // undefined behaviour.
    for (char16_t unit : platform::Value(text).utf16())
        hash = 31u * hash + std::uint32_t(unit);
    return std::int32_t(hash);
}

bool TLYEventFilter::shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID, std::int64_t factor)
{
    // A factor of 0 or 1 (1 is the default sampling rate) keeps every event, as does an unknown
    // installation.
    if (!installationID || factor < 2)
        return false;
    std::int64_t hash = javaHashCodeForString(*installationID);
    // C++ remainder keeps the sign of the hash: with factor 2 a hash of -7 gives -1 and is
    // discarded, while a hash of 0 is kept.
    return hash % factor != 0;
}

bool TLYEventFilter::shouldDiscardEvent(const TLYEvent* event, const std::optional<std::string>& betaToken,
                                        const std::optional<std::string>& installationID, std::int64_t factor)
{
    if (!event)
        return true;
    // Any beta token disables sampling entirely.
    if (betaToken)
        return false;
    if (!samplingEnabledForEventType(event->name()))
        return false;
    return shouldDiscardEventWithInstallationID(installationID, factor);
}

// ---- timer

struct TLYTimer::State {
    std::mutex mutex;
    bool stopped = false;
    platform::Scheduler::TimerId pending = 0;
    std::weak_ptr<platform::OperationQueue> queue;
    std::function<void()> block;
    std::chrono::nanoseconds interval{0};

    // Schedules a single tick. Each tick re-arms itself, so ticks never overlap, and the callback
    // holds only a weak reference, so a released State ends the chain.
    static void arm(const std::shared_ptr<State>& state)
    {
        std::weak_ptr<State> weak = state;
        auto id = platform::scheduler().schedule(state->interval, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard lock(self->mutex);
                // The stopped check under the mutex makes a tick that was already due when the
                // destructor ran do nothing.
                if (self->stopped)
                    return;
            }
            self->fire();
            arm(self);
        });
        std::lock_guard lock(state->mutex);
        // The newest pending ID is stored so that the destructor cancels the tick that is actually
        // waiting.
        state->pending = id;
    }
    void fire()
    {
        // The queue is held weakly: the timer does not keep its queue alive, and ticks after the
        // queue is gone are dropped.
        if (auto target = queue.lock())
            target->addOperation(block);
    }
};

TLYTimer::TLYTimer(double interval, std::shared_ptr<platform::OperationQueue> queue, std::string identifier,
                   std::function<void()> block)
    : interval_(interval), identifier_(std::string(TLYLabelPrefix) + ".TimerActivity." + identifier),
      state_(std::make_shared<State>())
{
    state_->queue = queue;
    state_->block = std::move(block);
    // The interval is clamped to at least 1 ms, so an interval of 0 or less becomes 1,000,000 ns
    // rather than a busy loop.
    state_->interval = std::chrono::nanoseconds(std::int64_t(std::max(interval, 0.001) * 1e9));
    State::arm(state_);
}

TLYTimer::~TLYTimer()
{
    // The ID is read under the lock, but cancel is called after the lock is released, so the
    // scheduler is never called with the mutex held.
    platform::Scheduler::TimerId pending;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        pending = state_->pending;
    }
    platform::scheduler().cancel(pending);
}

void TLYTimer::executeBlock()
{
    // Runs the block through the queue, exactly as a tick would, without waiting for the interval.
    state_->fire();
}

// ---- activities

std::shared_ptr<TLYActivity> TLYActivity::beginActivity(std::string reason, std::uint64_t options)
{
    // One allocation for the activity and its count.
    struct Made : TLYActivity {
        // The derived type exists so that make_shared can reach the private constructor.
        Made(std::string reason, std::uint64_t options) : TLYActivity(std::move(reason), options) {}
    };
    return std::make_shared<Made>(std::move(reason), options);
}

bool TLYActivity::end()
{
    // exchange makes the first caller see true and every later caller, including the destructor,
    // see false.
    return active_.exchange(false);
}

std::shared_ptr<TLYActivityOperation> TLYActivityOperation::operationByStartingActivityName(std::string reason,
                                                                                             std::uint64_t options)
{
    auto operation = std::make_shared<TLYActivityOperation>();
    operation->activity_ = TLYActivity::beginActivity(std::move(reason), options);
    return operation;
}

// ---- host application

TLYApplication TLYApplication::hostApplication()
{
    auto bundle = platform::Bundle::mainBundle();
    // Without a main bundle the application has no Info.plist, so it is never treated as an
    // extension.
    return TLYApplication(bundle ? bundle->infoDictionary() : nullptr);
}

platform::DictionaryRef TLYApplication::extensionDefinitionDictionary() const
{
    if (!infoPlistDict_)
        return nullptr;
    platform::Value entry = infoPlistDict_->get(platform::Value("NSExtension"));
    if (entry.isNil())
        return nullptr;
    // A present but non-dictionary entry is logged and treated as absent.
    if (!entry.isDictionary()) {
        TRLLog("Error: NSExtension Info.plist entry is mal-formed " + entry.description());
        return nullptr;
    }
    return entry.dictionary();
}

std::optional<std::string> TLYApplication::extensionPointIdentifier() const
{
    auto definition = extensionDefinitionDictionary();
    if (!definition)
        return std::nullopt;
    platform::Value identifier = definition->get(platform::Value("NSExtensionPointIdentifier"));
    if (!identifier.isString()) {
        TRLLog("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed");
        return std::nullopt;
    }
    return identifier.string();
}

// ---- randomness

namespace {
std::mutex randomLock;
std::function<double()>& randomSource()
{
    // An empty function means no test source is installed.
    static std::function<double()> source;
    return source;
}
} // namespace

void TLYSetRandomSourceForTesting(std::function<double()> source)
{
    std::lock_guard lock(randomLock);
    randomSource() = std::move(source);
}

double TLYRandomDouble()
{
    std::lock_guard lock(randomLock);
    // Without a test source, values come from drand48.
    if (randomSource())
        return randomSource()();
    return drand48();
}
