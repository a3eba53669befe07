#pragma once
// The analytics kit's public face: class-level operations that report events from any thread, and
// the kit entry the kit registry starts ("Tally", started after "Faultline"). Until the kit has
// started, events are dropped silently.
//
//   Tally::logCustomEventWithName("broadcast_started", platform::Value::makeDictionary({{"bitrate", 4500}}).dictionary());
//
// Threads: any thread; the event object is built on the caller's thread, the rest runs on the
// controller's event queue. The shared instance and the start are each made once.

#include "TallyKit/TallyKit/TLYEvents.h"
#include "TallyKit/TallyKit/TLYTallyController.h"

#include "Trellis/Trellis.h"

#include <memory>
#include <optional>
#include <string>

class Tally {
public:
    using Value = platform::Value;
    using Attributes = platform::DictionaryRef;

    static Tally& sharedInstance();
    // The kit's entry for the registry (registered under "Tally" when this library is linked).
    static const TRLKitClass& kitClass();
    static std::string bundleIdentifier() { return "com.tessarine.kit.answers.mac"; }
    static std::string kitDisplayVersion() { return "1.3.5"; }
    static std::string kitBuildVersion() { return "28"; }
    // Starts the crash kit when it is registered (which starts this kit), else this kit directly.
    static void initializeIfNeeded();

    // At most once per process; later calls are ignored.
    void startWithBetaToken(const std::optional<std::string>& betaToken);
    std::shared_ptr<TLYTallyController> tallyController() const;

    // An empty name drops the event with a log line.
    static void logCustomEventWithName(const std::string& name, Attributes customAttributes = nullptr);
    static void logSignUpWithMethod(Value method, Value success, Attributes custom = nullptr);
    static void logLoginWithMethod(Value method, Value success, Attributes custom = nullptr);
    static void logShareWithMethod(Value method, Value contentName, Value contentType, Value contentId, Attributes custom = nullptr);
    static void logInviteWithMethod(Value method, Attributes custom = nullptr);
    static void logPurchaseWithPrice(Value price, Value currency, Value success, Value itemName, Value itemType, Value itemId,
                                     Attributes custom = nullptr);
    static void logLevelStart(Value levelName, Attributes custom = nullptr);
    static void logLevelEnd(Value levelName, Value score, Value success, Attributes custom = nullptr);
    static void logAddToCartWithPrice(Value price, Value currency, Value itemName, Value itemType, Value itemId,
                                      Attributes custom = nullptr);
    static void logStartCheckoutWithPrice(Value price, Value currency, Value itemCount, Attributes custom = nullptr);
    static void logRating(Value rating, Value contentName, Value contentType, Value contentId, Attributes custom = nullptr);
    static void logContentViewWithName(Value contentName, Value contentType, Value contentId, Attributes custom = nullptr);
    static void logSearchWithQuery(Value query, Attributes custom = nullptr);
    // Nothing without a date; otherwise a crash of unknown state at that date.
    static void logPreviousSessionCrashedOnDate(std::optional<platform::Date> date);

    // Tests: forget the controller so the next start makes a new one.
    static void resetForTesting();

private:
    Tally() = default;
    static void log(std::shared_ptr<TLYEvent> event);
    mutable std::mutex mutex_;
    bool started_ = false;
    std::shared_ptr<TLYTallyController> controller_;
};
