/*
 * Creates dealloc signals and attaches one to each object that asks, closed from that object's
 * dealloc handler after delivering nil.
 */
#include "HVFramework/Lumeq/LQDeallocSignal.h"

std::shared_ptr<LQDeallocSignal> LQDeallocSignal::signalWithTarget(const platform::Object* target)
{
    auto signal = platform::makeObject<LQDeallocSignal>();
    signal->target_ = target;
    return signal;
}

void LQDeallocSignal::close()
{
    if (isClosed())
        return;
    // A strong reference held for the whole close, so the signal outlives its own close even if
    // delivering nil drops the last outside owner.
    auto keepAlive = weak_from_this().lock();
    setValue(platform::Value());
    LQSignal::close();
}

namespace LQ {

namespace {
const platform::AssociationKey kDeallocSignalKey("__deallocSignal");
}

std::shared_ptr<LQDeallocSignal> deallocSignal(platform::Object& object)
{
    // A later request answers the signal already stored on the object, so repeated calls share one
    // signal and add no second handler.
    if (auto existing = object.associatedObject(kDeallocSignalKey).objectAs<LQDeallocSignal>())
        return existing;
    auto signal = LQDeallocSignal::signalWithTarget(&object);
    object.setAssociatedObject(kDeallocSignalKey, platform::Value(signal));
    // Dealloc handlers run before associations are released, so the signal is still there.
    object.addDeallocHandler([](platform::Object& dying) {
        if (auto held = dying.associatedObject(kDeallocSignalKey).objectAs<LQDeallocSignal>())
            held->close();
    });
    return signal;
}

} // namespace LQ
