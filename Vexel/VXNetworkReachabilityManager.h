#pragma once
// Watches whether a host name or an address can be reached and reports each change as a status,
// through a block and the notification VXReachabilityDidChangeNotification.
//
// Threads: create, start and stop on the main thread. The change block, the status block and the
// notification run on the main thread; only the first check of an address manager runs on a
// background queue. Key-value observers of networkReachabilityStatus, reachable,
// reachableViaWWAN and reachableViaWiFi are told of every status change.

#include "platform/foundation/object.h"
#include "platform/systemconfiguration/network_reachability.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum class VXNetworkReachabilityStatus : std::int64_t {
    Unknown = -1,
    NotReachable = 0,
    ReachableViaWWAN = 1,
    ReachableViaWiFi = 2,
};

// What a manager was made for.
enum class VXNetworkReachabilityAssociation : unsigned long {
    ForAddress = 1,
    ForName = 3,
};

extern const std::string VXReachabilityDidChangeNotification;
extern const std::string VXReachabilityNotificationStatusItem;

// The display text of a status ("Unknown" for anything outside the scale).
std::string VXReachabilityStatusDisplayString(std::int64_t status);
// The same, naming what the platform's flags say the way out is for a reachable status: this
// computer itself, a wireless network ("Reachable via WiFi"), or else a wired one.
std::string VXReachabilityStatusDisplayString(std::int64_t status, std::uint32_t flags);
// The status the platform's flags mean.
VXNetworkReachabilityStatus VXReachabilityStatusForFlags(std::uint32_t flags);

class VXNetworkReachabilityManager : public platform::Object {
    PLATFORM_OBJECT(VXNetworkReachabilityManager, platform::Object)
public:
    using StatusBlock = std::function<void(VXNetworkReachabilityStatus)>;

    // One per process, for the IPv4 wildcard address.
    static std::shared_ptr<VXNetworkReachabilityManager> sharedManager();
    static std::shared_ptr<VXNetworkReachabilityManager> managerForDomain(const std::string& domain);
    static std::shared_ptr<VXNetworkReachabilityManager> managerForAddress(const sockaddr* address, socklen_t length);
    // Nothing without a reachability object.
    static std::shared_ptr<VXNetworkReachabilityManager>
    initWithReachability(std::shared_ptr<platform::NetworkReachability> reachability,
                         VXNetworkReachabilityAssociation association);

    static void declareClass(platform::ClassDeclaration<VXNetworkReachabilityManager>& declaration);

    const std::shared_ptr<platform::NetworkReachability>& networkReachability() const { return reachability_; }
    VXNetworkReachabilityAssociation networkReachabilityAssociation() const { return association_; }
    VXNetworkReachabilityStatus networkReachabilityStatus() const { return status_; }
    // The platform's flags behind the status (0 until the first report).
    std::uint32_t networkReachabilityFlags() const { return flags_; }
    bool isReachable() const { return isReachableViaWWAN() || isReachableViaWiFi(); }
    bool isReachableViaWWAN() const { return status_ == VXNetworkReachabilityStatus::ReachableViaWWAN; }
    bool isReachableViaWiFi() const { return status_ == VXNetworkReachabilityStatus::ReachableViaWiFi; }

    void startMonitoring();
    void stopMonitoring();
    void setReachabilityStatusChangeBlock(StatusBlock block) { statusBlock_ = std::move(block); }
    // The status's display text, naming the kind of network the service is reached through.
    std::string localizedNetworkReachabilityStatusString() const;
    std::string description() const override;

protected:
    void willDealloc() override;

private:
    VXNetworkReachabilityManager() = default;
    void setNetworkReachabilityStatus(VXNetworkReachabilityStatus status);
    // Stores the flags and their status and calls the status block (main thread).
    static void changed(const std::weak_ptr<VXNetworkReachabilityManager>& weak, std::uint32_t flags);
    static void postChange(VXNetworkReachabilityStatus status);

    std::shared_ptr<platform::NetworkReachability> reachability_;
    VXNetworkReachabilityAssociation association_ = VXNetworkReachabilityAssociation::ForAddress;
    VXNetworkReachabilityStatus status_ = VXNetworkReachabilityStatus::Unknown;
    std::uint32_t flags_ = 0;
    StatusBlock statusBlock_;
};
