/*
 * Turns the platform's reachability flags for a host name or an address into a
 * VXNetworkReachabilityStatus and announces each change three ways: key-value notices for four
 * properties, the status block, and a posted notification. startMonitoring registers a callback on
 * the reachability object and schedules it on the main queue. Every report goes first through
 * changed, which stores the flags and status on the manager, and then through postChange, which
 * does not need the manager at all. Each block captures only a weak pointer, so a manager that is
 * being monitored can still be released.
 */
#include "Vexel/VXNetworkReachabilityManager.h"

#include "Vexel/VXConstants.h"
#include "platform/dispatch/dispatch_queue.h"
#include <fmt/format.h>
#include "platform/foundation/notification_center.h"

#include <netinet/in.h>

using platform::ReachabilityFlag::ConnectionOnDemand;
using platform::ReachabilityFlag::ConnectionOnTraffic;
using platform::ReachabilityFlag::ConnectionRequired;
using platform::ReachabilityFlag::InterventionRequired;
using platform::ReachabilityFlag::Reachable;

// The notification name and the userInfo key that holds its status, both built with VXName;
// postChange is the only code here that uses them.
const std::string VXReachabilityDidChangeNotification = VXName(".networking.reachability.change");
const std::string VXReachabilityNotificationStatusItem = VXName(".networking.reachability.status");

// Takes the raw integer so callers can pass any value. Only 0, 1 and 2 have their own text, so -1
// (Unknown) and any out-of-range value both give "Unknown".
std::string VXReachabilityStatusDisplayString(std::int64_t status)
{
    switch (status) {
    case 0: return VXLocalizedString("Not Reachable");
    case 1: return VXLocalizedString("Reachable via WWAN");
    case 2: return VXLocalizedString("Reachable via WiFi");
    default: return VXLocalizedString("Unknown");
    }
}

// Only the WiFi status (2) is refined. The local-address bit is tested before the wireless bit, so
// a local address reads "on this computer" even when both bits are set. Example: status 2 with
// neither bit set gives "Reachable via wired network".
std::string VXReachabilityStatusDisplayString(std::int64_t status, std::uint32_t flags)
{
    if (status != std::int64_t(VXNetworkReachabilityStatus::ReachableViaWiFi))
        return VXReachabilityStatusDisplayString(status);
    if (flags & platform::ReachabilityFlag::IsLocalAddress)
        return VXLocalizedString("Reachable on this computer");
    if (flags & platform::ReachabilityFlag::IsWireless)
        return VXLocalizedString("Reachable via WiFi");
    return VXLocalizedString("Reachable via wired network");
}

// Never yields ReachableViaWWAN or Unknown. A reachable target that needs a connection counts only
// if that connection starts by itself with no user step. Example:
// Reachable|ConnectionRequired|ConnectionOnDemand gives ReachableViaWiFi, and adding
// InterventionRequired turns it into NotReachable.
VXNetworkReachabilityStatus VXReachabilityStatusForFlags(std::uint32_t flags)
{
    if (!(flags & Reachable))
        return VXNetworkReachabilityStatus::NotReachable;
    if (!(flags & ConnectionRequired))
        return VXNetworkReachabilityStatus::ReachableViaWiFi;
    const bool automatic = (flags & (ConnectionOnTraffic | ConnectionOnDemand)) && !(flags & InterventionRequired);
    return automatic ? VXNetworkReachabilityStatus::ReachableViaWiFi : VXNetworkReachabilityStatus::NotReachable;
}

std::shared_ptr<VXNetworkReachabilityManager> VXNetworkReachabilityManager::sharedManager()
{
    static std::shared_ptr<VXNetworkReachabilityManager> shared = [] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        return managerForAddress(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }();
    return shared;
}

// A name association also means startMonitoring makes no initial background check, so the first
// status comes only from the platform callback.
std::shared_ptr<VXNetworkReachabilityManager> VXNetworkReachabilityManager::managerForDomain(const std::string& domain)
{
    return initWithReachability(platform::NetworkReachability::createWithName(domain),
                                VXNetworkReachabilityAssociation::ForName);
}

std::shared_ptr<VXNetworkReachabilityManager> VXNetworkReachabilityManager::managerForAddress(const sockaddr* address,
                                                                                             socklen_t length)
{
    return initWithReachability(platform::NetworkReachability::createWithAddress(address, length),
                                VXNetworkReachabilityAssociation::ForAddress);
}

// Goes through makeObject because the constructor is private. A null reachability gives a null
// manager rather than one that cannot monitor.
std::shared_ptr<VXNetworkReachabilityManager>
VXNetworkReachabilityManager::initWithReachability(std::shared_ptr<platform::NetworkReachability> reachability,
                                                   VXNetworkReachabilityAssociation association)
{
    if (!reachability)
        return nullptr;
    auto manager = platform::makeObject<VXNetworkReachabilityManager>();
    manager->reachability_ = std::move(reachability);
    manager->association_ = association;
    return manager;
}

void VXNetworkReachabilityManager::declareClass(platform::ClassDeclaration<VXNetworkReachabilityManager>& d)
{
    // The status is exposed as a plain int64 so that key-value clients see the raw enum value.
    d.property("networkReachabilityStatus",
               [](const VXNetworkReachabilityManager& m) { return platform::Value(static_cast<std::int64_t>(m.status_)); });
    d.property("reachable", &VXNetworkReachabilityManager::isReachable);
    d.property("reachableViaWWAN", &VXNetworkReachabilityManager::isReachableViaWWAN);
    d.property("reachableViaWiFi", &VXNetworkReachabilityManager::isReachableViaWiFi);
}

void VXNetworkReachabilityManager::setNetworkReachabilityStatus(VXNetworkReachabilityStatus status)
{
    // All four keys derive from status_, so every will-change is sent before the store and every
    // did-change after it. Observers of any key can then see both the old value and the new one.
    static const char* const keys[] = {"networkReachabilityStatus", "reachable", "reachableViaWWAN", "reachableViaWiFi"};
    for (const char* key : keys)
        willChangeValueForKey(key);
    status_ = status;
    for (const char* key : keys)
        didChangeValueForKey(key);
}

void VXNetworkReachabilityManager::changed(const std::weak_ptr<VXNetworkReachabilityManager>& weak, std::uint32_t flags)
{
    // Locking the weak pointer lets queued blocks outlive the manager harmlessly; a released
    // manager gets no update.
    auto self = weak.lock();
    if (!self)
        return;
    const auto status = VXReachabilityStatusForFlags(flags);
    // The flags are stored before the status is set, so observers reading networkReachabilityFlags
    // during did-change already see the new flags.
    self->flags_ = flags;
    self->setNetworkReachabilityStatus(status);
    // Calls a copy of the block, so the block may replace statusBlock_ while it runs.
    if (auto block = self->statusBlock_)
        block(status);
}

// Static so the notification is still posted after the manager is gone. The sender is null and the
// status travels as an int64 under VXReachabilityNotificationStatusItem.
void VXNetworkReachabilityManager::postChange(VXNetworkReachabilityStatus status)
{
    auto userInfo = platform::Dictionary::make();
    userInfo->set(platform::Value(VXReachabilityNotificationStatusItem), platform::Value(static_cast<std::int64_t>(status)));
    platform::NotificationCenter::defaultCenter().post(VXReachabilityDidChangeNotification, nullptr, userInfo);
}

void VXNetworkReachabilityManager::startMonitoring()
{
    // Unscheduling first keeps a second startMonitoring call from leaving the reachability object
    // scheduled twice.
    stopMonitoring();
    if (!reachability_)
        return;
    std::weak_ptr<VXNetworkReachabilityManager> weakSelf =
        std::static_pointer_cast<VXNetworkReachabilityManager>(shared_from_this());
    reachability_->setCallback([weakSelf](std::uint32_t flags) {
        changed(weakSelf, flags);
        const auto status = VXReachabilityStatusForFlags(flags);
        // The notification is queued for a later turn of the main queue, so observers get it after
        // the status block has run.
        platform::DispatchQueue::main()->async([status] { postChange(status); });
    });
    reachability_->schedule(platform::DispatchQueue::main());
    if (association_ != VXNetworkReachabilityAssociation::ForName) {
        auto reachability = reachability_;
        // Address managers read the current flags once on a background queue, then apply them on
        // the main queue. The block holds the reachability object strongly so it stays alive for
        // the read, but holds the manager only weakly.
        platform::DispatchQueue::global()->async([reachability, weakSelf] {
            const std::uint32_t flags = reachability->currentFlags();
            platform::DispatchQueue::main()->async([weakSelf, flags] {
                changed(weakSelf, flags);
                postChange(VXReachabilityStatusForFlags(flags));
            });
        });
    }
}

void VXNetworkReachabilityManager::stopMonitoring()
{
    // Only unschedules; the callback stays registered, and any initial-check blocks already queued
    // still run.
    if (reachability_)
        reachability_->unschedule();
}

void VXNetworkReachabilityManager::willDealloc()
{
    // Stops monitoring before the base class teardown.
    stopMonitoring();
    platform::Object::willDealloc();
}

std::string VXNetworkReachabilityManager::localizedNetworkReachabilityStatusString() const
{
    // Before the first report the status is Unknown, so this gives "Unknown" whatever the flags
    // are.
    return VXReachabilityStatusDisplayString(static_cast<std::int64_t>(status_), flags_);
}

std::string VXNetworkReachabilityManager::description() const
{
    // For example "<ClassName: 0x..., status: Not Reachable>", with the address of this object.
    return fmt::format("<{}: {}, status: {}>", className(), static_cast<const void*>(this),
                       localizedNetworkReachabilityStatusString());
}
