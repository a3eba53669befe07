/*
 * Implements proxy signals that subscribe to a source and hand each value to valueReceived, which
 * LQMapSignal, LQFilterSignal and LQSkippableProxySignal override to transform, drop or skip
 * values before setValue. setSourceSignal is the one place where the subscription is made or
 * changed, and a source's close clears the source and closes the proxy.
 */
#include "HVFramework/Lumeq/LQProxySignal.h"

#include "platform/foundation/weak_callback.h"

std::shared_ptr<LQProxySignal> LQProxySignal::signalWithSignal(LQSignalRef source)
{
    auto signal = platform::makeObject<LQProxySignal>();
    signal->setSourceSignal(std::move(source));
    return signal;
}

void LQProxySignal::setSourceSignal(LQSignalRef source)
{
    // Taken out first: disposing may run code that comes back here.
    if (auto previous = std::exchange(signalHandler_, nullptr))
        previous->dispose();
    // The previous source is released only after the new one is in place (it may be the same).
    LQSignalRef previousSource = std::exchange(sourceSignal_, std::move(source));
    // A null source leaves the proxy without a subscription and does not close it.
    if (!sourceSignal_)
        return;
    const auto weakSelf = weakFromThis<LQProxySignal>();
    // Both handlers go through whileAlive on a weak reference, so the source's handlers never keep
    // the proxy alive.
    signalHandler_ = sourceSignal_->addValueHandler(platform::whileAlive(weakSelf, &LQProxySignal::valueReceived),
                                                    platform::whileAlive(weakSelf, [](LQProxySignal& self) {
                                                        // The subscription and source are dropped before
                                                        // closing, so close handlers see a proxy with no
                                                        // source.
                                                        self.setSourceSignal(nullptr);
                                                        self.close();
                                                    }));
}

void LQProxySignal::willDealloc()
{
    LQSignal::willDealloc();
    // Disposes the subscription, so the source stops calling into a proxy that is being destroyed.
    if (auto handler = std::exchange(signalHandler_, nullptr))
        handler->dispose();
}

std::shared_ptr<LQMapSignal> LQMapSignal::signalWithSignal(LQSignalRef source, MapBlock map)
{
    auto signal = platform::makeObject<LQMapSignal>(std::move(map));
    signal->setSourceSignal(std::move(source));
    return signal;
}

void LQMapSignal::valueReceived(const Value& value)
{
    // With no map block, values are dropped.
    if (map_)
        setValue(map_(value));
}

std::string LQMapSignal::description() const
{
    return LQProxySignal::description() + "sourceSignal:" + (sourceSignal() ? sourceSignal()->description() : "(null)");
}

std::shared_ptr<LQFilterSignal> LQFilterSignal::signalWithSignal(LQSignalRef source, FilterBlock filter)
{
    auto signal = platform::makeObject<LQFilterSignal>(std::move(filter));
    signal->setSourceSignal(std::move(source));
    return signal;
}

void LQFilterSignal::valueReceived(const Value& value)
{
    // A value passes unchanged only when the filter answers true; with no filter, nothing passes.
    if (filter_ && filter_(value))
        setValue(value);
}

std::shared_ptr<LQSkippableProxySignal> LQSkippableProxySignal::signalWithSignal(LQSignalRef source, std::uint64_t skipCount)
{
    auto signal = platform::makeObject<LQSkippableProxySignal>(skipCount);
    signal->setSourceSignal(std::move(source));
    return signal;
}

void LQSkippableProxySignal::valueReceived(const Value& value)
{
    // E.g. with skipCount 2 the first two values are dropped, and from the third on each value is
    // set.
    if (skipCount_ > 0) {
        --skipCount_;
        return;
    }
    setValue(value);
}
