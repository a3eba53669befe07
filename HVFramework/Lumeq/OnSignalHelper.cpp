/*
 * Runs a block on each value of one signal until a second signal delivers or closes. The helper
 * keeps itself alive through the closures of its own subscriptions. The holders made in the
 * constructor double as a not-disposed flag: setBlock checks them after each subscribe, and
 * dispose empties them. A thread-local slot lets one call park a helper and a later call on the
 * same thread give it its block.
 */
#include "HVFramework/Lumeq/OnSignalHelper.h"

namespace {
thread_local std::shared_ptr<OnSignalHelper> pendingHelper;
}

OnSignalHelper::OnSignalHelper(LQSignalRef signal, LQSignalRef disposeSignal)
    : signal_(std::move(signal)),
      disposeSignal_(std::move(disposeSignal)),
      signalHandler_(AutoDisposable::disposableWithDisposable()),
      disposeSignalHandler_(AutoDisposable::disposableWithDisposable())
{
}

std::shared_ptr<OnSignalHelper> OnSignalHelper::triggerWithSignal(LQSignalRef signal, LQSignalRef disposeSignal)
{
    return platform::makeObject<OnSignalHelper>(std::move(signal), std::move(disposeSignal));
}

std::shared_ptr<OnSignalHelper> OnSignalHelper::on(LQSignalRef signal, LQSignalRef disposeSignal, Block block)
{
    auto helper = triggerWithSignal(std::move(signal), std::move(disposeSignal));
    helper->setBlock(std::move(block));
    return helper;
}

void OnSignalHelper::setBlock(Block block)
{
    auto self = sharedFromThis<OnSignalHelper>();
    auto end = [self] { self->dispose(); };
    // Held locally: the replay of S may already dispose this helper and clear the fields.
    LQSignalRef signal = signal_;
    LQSignalRef disposeSignal = disposeSignal_;
    auto subscription = LQ::subscribe(signal, std::move(block), end);
    // A null holder means the replay of S already ended the helper, either because S closed and
    // ran end or because the block disposed it.
    if (signalHandler_)
        signalHandler_->setDisposable(subscription);
    else if (subscription)
        subscription->dispose(); // disposed during the replay: do not stay subscribed
    if (!signalHandler_ || !disposeSignal_)
        return;
    // D closing also ends the helper, through end. If D already has a value, its replay disposes
    // the helper, and the branch below drops this subscription.
    auto disposeSubscription = LQ::subscribe(disposeSignal, [self](const platform::Value&) { self->dispose(); }, end);
    if (disposeSignalHandler_)
        disposeSignalHandler_->setDisposable(disposeSubscription);
    else if (disposeSubscription)
        disposeSubscription->dispose();
}

void OnSignalHelper::dispose()
{
    // Our subscriptions' handlers hold the last references to us: stay whole until we return.
    auto keepAlive = weak_from_this().lock();
    // The fields are emptied before disposing, so a re-entrant dispose from a handler finds
    // nothing left to do.
    auto signalHandler = std::exchange(signalHandler_, nullptr);
    auto disposeSignalHandler = std::exchange(disposeSignalHandler_, nullptr);
    if (signalHandler)
        signalHandler->dispose();
    if (disposeSignalHandler)
        disposeSignalHandler->dispose();
    auto signal = std::exchange(signal_, nullptr);
    auto disposeSignal = std::exchange(disposeSignal_, nullptr);
}

std::shared_ptr<OnSignalHelper> OnSignalHelper::currentHelper()
{
    return pendingHelper;
}

void OnSignalHelper::setCurrentHelper(std::shared_ptr<OnSignalHelper> helper)
{
    pendingHelper = std::move(helper);
}

void OnSignalHelper::setCurrentHelperBlock(Block block)
{
    auto helper = std::exchange(pendingHelper, nullptr);
    if (helper)
        helper->setBlock(std::move(block));
}
