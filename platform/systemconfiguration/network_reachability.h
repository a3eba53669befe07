#pragma once
// Whether a host name or an address can be reached, and a callback when that may have changed.
//
// A target counts as reachable when the kernel has a route to it (a connected UDP socket to the
// address succeeds without sending anything) through an interface that is up with its link
// (carrier); a host name is resolved first, and a name that does not resolve is not reachable.
// Loopback targets and the machine's own addresses are reachable while loopback is up. The
// wildcard address stands for "any network": a default route, or an interface other than loopback
// that is up with its link and an address. Changes are noticed through rtnetlink (links,
// addresses and routes); after each such event the target is probed again and the callback runs
// when its flags differ from the last ones reported.
//
// Threads: probes and resolution run on a private background thread; callbacks are posted to the
// queue given to schedule() (normally the main queue). A scheduled object is held by its watcher
// until unschedule(); destroying the last reference of an unscheduled one is always safe.

#include "platform/dispatch/dispatch_queue.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

namespace ReachabilityFlag {
inline constexpr std::uint32_t TransientConnection = 1u << 0;
inline constexpr std::uint32_t Reachable = 1u << 1;
inline constexpr std::uint32_t ConnectionRequired = 1u << 2;
inline constexpr std::uint32_t ConnectionOnTraffic = 1u << 3;
inline constexpr std::uint32_t InterventionRequired = 1u << 4;
inline constexpr std::uint32_t ConnectionOnDemand = 1u << 5;
inline constexpr std::uint32_t IsLocalAddress = 1u << 16;
inline constexpr std::uint32_t IsDirect = 1u << 17;
// This platform's own: the route leaves through a wireless interface.
inline constexpr std::uint32_t IsWireless = 1u << 20;
} // namespace ReachabilityFlag

class NetworkReachability : public std::enable_shared_from_this<NetworkReachability> {
public:
    using Callback = std::function<void(std::uint32_t flags)>;

    static std::shared_ptr<NetworkReachability> createWithName(std::string hostName);
    // Nothing for an address of an unknown family or length.
    static std::shared_ptr<NetworkReachability> createWithAddress(const sockaddr* address, socklen_t length);
    ~NetworkReachability();

    bool isHostName() const { return !hostName_.empty(); }
    const std::string& hostName() const { return hostName_; }

    // A probe now, on the caller's thread (a host name is resolved, which may take a while).
    std::uint32_t currentFlags() const;

    void setCallback(Callback callback);
    // Starts watching: a host name is resolved and reported once in the background, and every
    // network change is probed again. Scheduling twice has no further effect.
    void schedule(std::shared_ptr<DispatchQueue> queue);
    void unschedule();
    bool isScheduled() const;

private:
    NetworkReachability() = default;
    // force: report even an unchanged result, for the schedule() of that generation only.
    void probeAndReport(bool force, std::uint64_t generation);

    std::string hostName_;
    sockaddr_storage address_{};
    socklen_t addressLength_ = 0;

    mutable std::mutex mutex_;
    Callback callback_;
    std::shared_ptr<DispatchQueue> queue_;
    std::uint64_t generation_ = 0; // one per schedule(), so late probes of an old one are dropped
    std::optional<std::uint32_t> lastReported_;
};

// The flags of one address (no name resolution): Reachable when a route exists through an
// interface with its link, with IsLocalAddress and IsDirect for loopback and the machine's own
// addresses, IsWireless when the interface is wireless; else 0.
std::uint32_t reachabilityFlagsForAddress(const sockaddr* address, socklen_t length);

} // namespace platform
