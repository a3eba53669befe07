#include "platform/systemconfiguration/network_reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace platform {

namespace {

bool isLoopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

bool isWildcard(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

// The same host address (ports and scopes aside).
bool sameAddress(const sockaddr* a, const sockaddr* b)
{
    if (!a || !b || a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                                  &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr);
    return false;
}

// The source address the kernel would send from to reach the address, when it has a route:
// connect() on a UDP socket picks a route and a source without sending anything.
std::optional<sockaddr_storage> routeSource(const sockaddr* address, socklen_t length)
{
    sockaddr_storage target{};
    std::memcpy(&target, address, length);
    if (target.ss_family == AF_INET && reinterpret_cast<sockaddr_in*>(&target)->sin_port == 0)
        reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(9);
    if (target.ss_family == AF_INET6 && reinterpret_cast<sockaddr_in6*>(&target)->sin6_port == 0)
        reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(9);
    const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<sockaddr_storage> source;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0) {
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
            source = local;
    }
    ::close(fd);
    return source;
}

// A wireless interface: the kernel gives it a "wireless" (wireless extensions) or "phy80211"
// (cfg80211) entry.
bool isWirelessInterface(const char* name)
{
    const std::string folder = std::string("/sys/class/net/") + name;
    return ::access((folder + "/wireless").c_str(), F_OK) == 0 || ::access((folder + "/phy80211").c_str(), F_OK) == 0;
}

// An address that says the interface is on a network: not loopback, and not the IPv6 link-local
// address every interface gives itself once up.
bool isNetworkAddress(const sockaddr* address)
{
    if (!address || isLoopback(address))
        return false;
    if (address->sa_family == AF_INET)
        return true;
    if (address->sa_family == AF_INET6)
        return !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

constexpr unsigned kCarrying = IFF_UP | IFF_RUNNING;

// The interfaces and their addresses, read once per probe.
class Interfaces {
public:
    Interfaces()
    {
        if (::getifaddrs(&list_) != 0)
            list_ = nullptr;
    }
    ~Interfaces()
    {
        if (list_)
            ::freeifaddrs(list_);
    }
    Interfaces(const Interfaces&) = delete;
    Interfaces& operator=(const Interfaces&) = delete;

    // The interface that holds the address.
    const ifaddrs* holding(const sockaddr* address) const
    {
        for (const ifaddrs* it = list_; it; it = it->ifa_next)
            if (sameAddress(it->ifa_addr, address))
                return it;
        return nullptr;
    }
    // The loopback interface.
    const ifaddrs* loopback() const
    {
        for (const ifaddrs* it = list_; it; it = it->ifa_next)
            if (it->ifa_flags & IFF_LOOPBACK)
                return it;
        return nullptr;
    }
    // The first interface other than loopback that is up, has its link (carrier) and a network
    // address.
    const ifaddrs* firstOnANetwork() const
    {
        for (const ifaddrs* it = list_; it; it = it->ifa_next)
            if ((it->ifa_flags & kCarrying) == kCarrying && !(it->ifa_flags & IFF_LOOPBACK) && isNetworkAddress(it->ifa_addr))
                return it;
        return nullptr;
    }

private:
    ifaddrs* list_ = nullptr;
};

// The flags for a route that leaves through the interface: reachable only while that interface
// is up with its link (a route stays in the table when the cable is out or the peer is down).
std::uint32_t flagsThrough(const ifaddrs* interface)
{
    if (!interface || (interface->ifa_flags & kCarrying) != kCarrying)
        return 0;
    if (interface->ifa_flags & IFF_LOOPBACK)
        return ReachabilityFlag::Reachable | ReachabilityFlag::IsLocalAddress | ReachabilityFlag::IsDirect;
    return ReachabilityFlag::Reachable | (isWirelessInterface(interface->ifa_name) ? ReachabilityFlag::IsWireless : 0);
}

// What "the wildcard address is reachable" means: the machine is on some network. A default route
// (a documentation address is reached by nothing else) through an interface with its link, or
// else any interface other than loopback that is up with its link and a network address.
std::uint32_t flagsForAnyNetwork(const Interfaces& interfaces)
{
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
    sockaddr_in6 probe6{};
    probe6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &probe6.sin6_addr);
    const std::pair<const sockaddr*, socklen_t> probes[] = {{reinterpret_cast<sockaddr*>(&probe), sizeof probe},
                                                            {reinterpret_cast<sockaddr*>(&probe6), sizeof probe6}};
    for (const auto& [address, length] : probes)
        if (const auto source = routeSource(address, length)) {
            const ifaddrs* interface = interfaces.holding(reinterpret_cast<const sockaddr*>(&*source));
            if (interface && !(interface->ifa_flags & IFF_LOOPBACK))
                if (const std::uint32_t flags = flagsThrough(interface))
                    return flags;
        }
    return flagsThrough(interfaces.firstOnANetwork());
}

// --- the rtnetlink watcher: one thread for every scheduled object ------------------------------

class Watcher {
public:
    static Watcher& instance()
    {
        static Watcher* watcher = new Watcher(); // lives for the process: its thread never ends
        return *watcher;
    }

    void add(std::shared_ptr<NetworkReachability> target, std::function<void()> onChange)
    {
        std::lock_guard lock(mutex_);
        targets_.push_back({std::move(target), std::move(onChange)});
    }
    void remove(const NetworkReachability* target)
    {
        std::lock_guard lock(mutex_);
        std::erase_if(targets_, [&](const Entry& entry) { return entry.target.get() == target; });
    }
    // Runs work on the watcher's thread.
    void post(std::function<void()> work)
    {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    }

private:
    struct Entry {
        std::shared_ptr<NetworkReachability> target;
        std::function<void()> onChange;
    };

    Watcher()
    {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        netlinkFd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (netlinkFd_ >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
            if (::bind(netlinkFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(netlinkFd_);
                netlinkFd_ = -1;
            }
        }
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        std::vector<char> buffer(16384);
        for (;;) {
            pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {netlinkFd_, POLLIN, 0}};
            const int count = netlinkFd_ >= 0 ? 2 : 1;
            if (::poll(fds, count, -1) < 0)
                continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t value;
                [[maybe_unused]] auto read = ::read(wakeFd_, &value, sizeof value);
                std::vector<std::function<void()>> work;
                {
                    std::lock_guard lock(mutex_);
                    work.swap(work_);
                }
                for (auto& item : work)
                    item();
            }
            if (count == 2 && (fds[1].revents & POLLIN)) {
                bool changed = false;
                while (::recv(netlinkFd_, buffer.data(), buffer.size(), 0) > 0)
                    changed = true;
                if (changed) {
                    std::vector<std::function<void()>> handlers;
                    {
                        std::lock_guard lock(mutex_);
                        for (const auto& entry : targets_)
                            handlers.push_back(entry.onChange);
                    }
                    for (auto& handler : handlers)
                        handler();
                }
            }
        }
    }

    int wakeFd_ = -1;
    int netlinkFd_ = -1;
    std::mutex mutex_;
    std::vector<Entry> targets_;
    std::vector<std::function<void()>> work_;
};

} // namespace

std::uint32_t reachabilityFlagsForAddress(const sockaddr* address, socklen_t length)
{
    const Interfaces interfaces;
    if (isWildcard(address))
        return flagsForAnyNetwork(interfaces);
    const auto source = routeSource(address, length);
    if (!source)
        return 0;
    // An address of this machine (loopback, or one of its interfaces' own) never leaves it: the
    // kernel delivers it through loopback, whose routes stay in the table when it is taken down
    // (packets are then dropped).
    if (isLoopback(address) || interfaces.holding(address))
        return flagsThrough(interfaces.loopback());
    // A source no interface holds (it went away since the route was chosen): the kernel's word.
    const ifaddrs* interface = interfaces.holding(reinterpret_cast<const sockaddr*>(&*source));
    return interface ? flagsThrough(interface) : ReachabilityFlag::Reachable;
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(std::string hostName)
{
    if (hostName.empty())
        return nullptr;
    std::shared_ptr<NetworkReachability> reachability(new NetworkReachability());
    reachability->hostName_ = std::move(hostName);
    return reachability;
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithAddress(const sockaddr* address, socklen_t length)
{
    if (!address)
        return nullptr;
    if (!((address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) ||
          (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))))
        return nullptr;
    std::shared_ptr<NetworkReachability> reachability(new NetworkReachability());
    std::memcpy(&reachability->address_, address, length);
    reachability->addressLength_ = length;
    return reachability;
}

NetworkReachability::~NetworkReachability() = default;

std::uint32_t NetworkReachability::currentFlags() const
{
    if (!isHostName())
        return reachabilityFlagsForAddress(reinterpret_cast<const sockaddr*>(&address_), addressLength_);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(hostName_.c_str(), nullptr, &hints, &results) != 0 || !results)
        return 0;
    std::uint32_t flags = 0;
    for (addrinfo* it = results; it; it = it->ai_next) {
        const std::uint32_t candidate = reachabilityFlagsForAddress(it->ai_addr, it->ai_addrlen);
        if (candidate & ReachabilityFlag::Reachable) {
            flags = candidate;
            break;
        }
    }
    ::freeaddrinfo(results);
    return flags;
}

void NetworkReachability::setCallback(Callback callback)
{
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

bool NetworkReachability::isScheduled() const
{
    std::lock_guard lock(mutex_);
    return queue_ != nullptr;
}

void NetworkReachability::schedule(std::shared_ptr<DispatchQueue> queue)
{
    bool resolveNow;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (queue_)
            return;
        queue_ = std::move(queue);
        ++generation_;
        lastReported_.reset();
        resolveNow = isHostName();
        generation = generation_;
    }
    std::weak_ptr<NetworkReachability> weak = weak_from_this();
    Watcher::instance().add(shared_from_this(), [weak] {
        if (auto self = weak.lock())
            self->probeAndReport(false, 0);
    });
    if (resolveNow)
        Watcher::instance().post([weak, generation] {
            if (auto self = weak.lock())
                self->probeAndReport(true, generation);
        });
}

void NetworkReachability::unschedule()
{
    {
        std::lock_guard lock(mutex_);
        if (!queue_)
            return;
        queue_.reset();
        ++generation_;
    }
    Watcher::instance().remove(this);
}

void NetworkReachability::probeAndReport(bool force, std::uint64_t forGeneration)
{
    const std::uint32_t flags = currentFlags();
    std::shared_ptr<DispatchQueue> queue;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (!queue_ || (force && forGeneration != generation_) || (!force && lastReported_ == flags))
            return;
        lastReported_ = flags;
        queue = queue_;
        generation = generation_;
    }
    std::weak_ptr<NetworkReachability> weak = weak_from_this();
    queue->async([weak, flags, generation] {
        auto self = weak.lock();
        if (!self)
            return;
        Callback callback;
        {
            std::lock_guard lock(self->mutex_);
            if (self->generation_ != generation)
                return;
            callback = self->callback_;
        }
        if (callback)
            callback(flags);
    });
}

} // namespace platform
