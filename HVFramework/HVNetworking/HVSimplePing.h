#pragma once
// Sends ICMP echo requests to one host over IPv4 or IPv6 and reports the replies to a delegate.
// The caller decides when to send and measures times itself.
//
//   auto ping = HVSimplePing::create("127.0.0.1");
//   ping->setDelegate(delegate);       // held weakly
//   ping->start();                     // resolves, opens the socket, then simplePingDidStartWithAddress
//   ping->sendPingWithData();          // in or after simplePingDidStartWithAddress
//
// Sockets: an unprivileged ICMP datagram socket where the system allows it
// (net.ipv4.ping_group_range), else a raw ICMP socket (needs CAP_NET_RAW). A datagram socket's
// echo identifier is its local port: the pinger binds it to `identifier()`, or adopts the port
// the kernel gives when that one is taken. IPv4 raw sockets deliver the IP header with each reply;
// datagram sockets deliver the ICMP message alone; the checks on the message are the same.
//
// Threads: everything runs on the Qt event loop of the thread that calls start(); name
// resolution runs on a helper thread and reports back there; the delegate is called there.

#include "platform/foundation/bytes.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class HVSimplePing;
class QObject;
class QSocketNotifier;

// The error domain of host-name resolution and its codes.
inline constexpr std::string_view kHVSimplePingHostErrorDomain = "NetworkHostErrorDomain";
inline constexpr std::int64_t kHVSimplePingHostNotFound = 1;
inline constexpr std::int64_t kHVSimplePingHostUnknown = 2;
// User-info key of the resolver's failure code (getaddrinfo's EAI_* value).
inline constexpr std::string_view kHVSimplePingAddressLookupFailureKey = "AddressLookupFailure";
// Socket and send failures carry the errno value in this domain.
inline constexpr std::string_view kHVSimplePingPOSIXErrorDomain = "POSIXErrorDomain";

// Every event of a pinger; all optional.
class HVSimplePingDelegate {
public:
    virtual ~HVSimplePingDelegate() = default;
    virtual void simplePingDidStartWithAddress(HVSimplePing&, const platform::Bytes& /*address*/) {}
    virtual void simplePingDidFailWithError(HVSimplePing&, const platform::ErrorRef&) {}
    virtual void simplePingDidSendPacket(HVSimplePing&, const platform::Bytes& /*packet*/, std::uint16_t /*sequenceNumber*/) {}
    virtual void simplePingDidFailToSendPacket(HVSimplePing&, const platform::Bytes& /*packet*/, std::uint16_t /*sequenceNumber*/,
                                               const platform::ErrorRef&)
    {
    }
    // The ICMP message without IP header.
    virtual void simplePingDidReceivePingResponsePacket(HVSimplePing&, const platform::Bytes& /*packet*/,
                                                        std::uint16_t /*sequenceNumber*/)
    {
    }
    virtual void simplePingDidReceiveUnexpectedPacket(HVSimplePing&, const platform::Bytes& /*packet*/) {}
};

class HVSimplePing : public platform::Object {
    PLATFORM_OBJECT(HVSimplePing, platform::Object)
public:
    enum AddressStyle : std::int64_t { AddressStyleAny = 0, AddressStyleICMPv4 = 1, AddressStyleICMPv6 = 2 };
    static constexpr std::int64_t kNotFound = INT64_MAX;

    static std::shared_ptr<HVSimplePing> create(std::string hostName);
    ~HVSimplePing() override;

    const std::string& hostName() const { return hostName_; }
    std::shared_ptr<HVSimplePingDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<HVSimplePingDelegate>& delegate) { delegate_ = delegate; }
    std::int64_t addressStyle() const { return addressStyle_; }
    void setAddressStyle(std::int64_t style) { addressStyle_ = style; }
    // The chosen socket address; empty until resolved and after stop().
    const platform::Bytes& hostAddress() const { return hostAddress_; }
    void setHostAddress(platform::Bytes address) { hostAddress_ = std::move(address); }
    // AF_INET or AF_INET6 of hostAddress(), 0 while it holds no whole socket address.
    std::uint8_t hostAddressFamily() const;
    std::uint16_t identifier() const { return identifier_; }
    std::uint16_t nextSequenceNumber() const { return nextSequenceNumber_; }
    bool nextSequenceNumberHasWrapped() const { return nextSequenceNumberHasWrapped_; }
    bool isResolving() const { return resolving_ != nullptr; }
    bool isStarted() const { return socket_ >= 0; }
    // True when the open socket delivers IPv4 replies with their IP header (raw sockets).
    bool socketIncludesIPHeader() const { return socketIncludesIPHeader_; }

    // Begins resolution on this thread's loop; once per pinger until stop().
    void start();
    // One echo request with the payload, or the default payload when none is given.
    void sendPingWithData(const std::optional<platform::Bytes>& data = std::nullopt);
    // Ends resolution, closes the socket, forgets the host address. Any state.
    void stop();

    // The offset of the ICMP message in a received IPv4 packet, or kNotFound.
    static std::int64_t icmpHeaderOffsetInIPv4Packet(const platform::Bytes& packet);
    // RFC 1071 over the bytes (big-endian words, an odd byte padded with zero).
    static std::uint16_t internetChecksum(const std::uint8_t* bytes, std::size_t length);
    // "%28zd bottles of beer on the wall" filled with 99 - (sequence mod 100): 56 bytes.
    static platform::Bytes defaultPayload(std::uint16_t sequenceNumber);
    // The echo request as sent for this pinger's family.
    platform::Bytes makePingPacket(const platform::Bytes& payload, std::uint16_t sequenceNumber, bool ipv6) const;

    // Reply checks: true for a reply to one of our requests; the IPv4 check strips the IP header
    // (when the packet has one) from `packet` and both report the sequence number.
    bool validatePing4ResponsePacket(platform::Bytes& packet, std::uint16_t& sequenceNumber, bool includesIPHeader = true) const;
    bool validatePing6ResponsePacket(const platform::Bytes& packet, std::uint16_t& sequenceNumber) const;
    bool validateSequenceNumber(std::uint16_t sequenceNumber) const;

private:
    HVSimplePing() = default;
    struct Resolution;

    void resolved(const std::shared_ptr<Resolution>& resolution);
    void openSocket();
    void readData();
    void didFail(const platform::ErrorRef& error);
    void stopResolution();
    void closeSocket();

    std::string hostName_;
    std::weak_ptr<HVSimplePingDelegate> delegate_;
    std::int64_t addressStyle_ = AddressStyleAny;
    platform::Bytes hostAddress_;
    std::uint16_t identifier_ = 0;
    std::uint16_t nextSequenceNumber_ = 0;
    bool nextSequenceNumberHasWrapped_ = false;

    std::shared_ptr<Resolution> resolving_;
    std::unique_ptr<QObject> context_; // lives on the starting thread; owns the notifier
    QSocketNotifier* notifier_ = nullptr;
    int socket_ = -1;
    bool socketIncludesIPHeader_ = false;
};
