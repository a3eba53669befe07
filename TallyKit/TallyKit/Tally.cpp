/*
 * Implements the analytics kit's entry points. A static initializer registers the kit's class
 * record with the registry. Starting creates one controller under the instance mutex. Every log
 * call builds its event on the caller's thread and hands it to that controller. Each log path
 * reads the controller through tallyController(), so events sent before start or after
 * resetForTesting() are dropped without a message.
 */
#include "TallyKit/TallyKit/Tally.h"

#include "TallyKit/TallyKit/TLYSupport.h"

#include "Trellis/TRLLog.h"

Tally& Tally::sharedInstance()
{
    // Allocated once and never deleted, so the returned reference stays valid for the rest of the
    // process, even while other statics are being destroyed.
    static Tally* instance = new Tally();
    return *instance;
}

const TRLKitClass& Tally::kitClass()
{
    // Built once on first use; registerClass receives the address of this same static object, so
    // the pointer it keeps stays valid for the whole process.
    static const TRLKitClass kit{"Tally", true, &Tally::bundleIdentifier, &Tally::kitDisplayVersion, &Tally::kitBuildVersion,
                                 &Tally::initializeIfNeeded, {}};
    return kit;
}

namespace {
// Linking the kit makes it known to the registry.
const bool registered = [] {
    // Runs when this unit's statics are initialized; the lambda's bool result only gives the
    // registration call somewhere to run.
    TRLKitClass::registerClass(&Tally::kitClass());
    return true;
}();
} // namespace

void Tally::initializeIfNeeded()
{
    // When the crash kit is registered with a start hook, that hook runs and this function returns
    // without starting this kit itself; otherwise this kit starts with no beta token.
    const TRLKitClass* crashKit = TRLKitClass::classNamed("Faultline");
    if (crashKit && crashKit->adoptsTRLKit && crashKit->initializeIfNeeded) {
        crashKit->initializeIfNeeded();
        return;
    }
    sharedInstance().startWithBetaToken(std::nullopt);
}

void Tally::startWithBetaToken(const std::optional<std::string>& betaToken)
{
    // started_ and controller_ are set under the same lock, so a concurrent second call returns at
    // once, and tallyController() waits until the controller exists.
    std::lock_guard lock(mutex_);
    if (started_)
        return;
    started_ = true;
    // Debug mode is read from Trellis once, at start; later changes there are not picked up here.
    TLYLogger::sharedLogger().setDebugMode(Trellis::isDebugEnabled());
    TLYLog("Initialized");
    controller_ = TLYTallyController::create(betaToken);
}

std::shared_ptr<TLYTallyController> Tally::tallyController() const
{
    std::lock_guard lock(mutex_);
    return controller_;
}

void Tally::resetForTesting()
{
    // The controller is moved into this local so that, if it is the last owner, it is destroyed at
    // the end of the function, after mutex_ is released.
    std::shared_ptr<TLYTallyController> controller;
    {
        auto& self = sharedInstance();
        std::lock_guard lock(self.mutex_);
        self.started_ = false;
        controller = std::move(self.controller_);
    }
}

void Tally::log(std::shared_ptr<TLYEvent> event)
{
    // The copied shared pointer keeps the controller alive for this call, even if
    // resetForTesting() runs meanwhile.
    if (auto controller = sharedInstance().tallyController())
        controller->logEvent(std::move(event));
}

void Tally::logCustomEventWithName(const std::string& name, Attributes customAttributes)
{
    // The controller is checked before the name, so before start an empty name is dropped without
    // the log line.
    auto controller = sharedInstance().tallyController();
    if (!controller)
        return;
    if (name.empty()) {
        TRLLog("[Tally] A custom event needs a name; the event is dropped.");
        return;
    }
    controller->logEvent(std::make_shared<TLYCustomEvent>(name, customAttributes));
}

void Tally::logSignUpWithMethod(Value method, Value success, Attributes custom)
{
    // Every predefined event goes through log(), so before start it is dropped silently, like a
    // custom event.
    log(TLYPredefinedEvent::signUp(method, success, custom));
}
void Tally::logLoginWithMethod(Value method, Value success, Attributes custom)
{
    log(TLYPredefinedEvent::login(method, success, custom));
}
void Tally::logShareWithMethod(Value method, Value contentName, Value contentType, Value contentId, Attributes custom)
{
    log(TLYPredefinedEvent::share(method, contentName, contentType, contentId, custom));
}
void Tally::logInviteWithMethod(Value method, Attributes custom)
{
    log(TLYPredefinedEvent::invite(method, custom));
}
void Tally::logPurchaseWithPrice(Value price, Value currency, Value success, Value itemName, Value itemType, Value itemId,
                                 Attributes custom)
{
    log(TLYPredefinedEvent::purchase(price, currency, success, itemName, itemType, itemId, custom));
}
void Tally::logLevelStart(Value levelName, Attributes custom)
{
    log(TLYPredefinedEvent::levelStart(levelName, custom));
}
void Tally::logLevelEnd(Value levelName, Value score, Value success, Attributes custom)
{
    log(TLYPredefinedEvent::levelEnd(levelName, score, success, custom));
}
void Tally::logAddToCartWithPrice(Value price, Value currency, Value itemName, Value itemType, Value itemId, Attributes custom)
{
    log(TLYPredefinedEvent::addToCart(price, currency, itemName, itemType, itemId, custom));
}
void Tally::logStartCheckoutWithPrice(Value price, Value currency, Value itemCount, Attributes custom)
{
    log(TLYPredefinedEvent::startCheckout(price, currency, itemCount, custom));
}
void Tally::logRating(Value rating, Value contentName, Value contentType, Value contentId, Attributes custom)
{
    log(TLYPredefinedEvent::rating(rating, contentName, contentType, contentId, custom));
}
void Tally::logContentViewWithName(Value contentName, Value contentType, Value contentId, Attributes custom)
{
    log(TLYPredefinedEvent::contentView(contentName, contentType, contentId, custom));
}
void Tally::logSearchWithQuery(Value query, Attributes custom)
{
    log(TLYPredefinedEvent::search(query, custom));
}

void Tally::logPreviousSessionCrashedOnDate(std::optional<platform::Date> date)
{
    // A missing date drops the report even after start; unlike the other reports, this one goes to
    // logCrashEvent rather than logEvent.
    if (!date)
        return;
    if (auto controller = sharedInstance().tallyController())
        controller->logCrashEvent(std::make_shared<TLYCrashEvent>(*date, 0));
}
