/*
 * Sends ICMP echo requests to one host, matches the replies and reports each step to a weakly held
 * delegate. start() resolves the host name with getaddrinfo on a detached thread and posts the
 * result back through a queued call on context_. resolved() then picks the first address that
 * addressStyle_ allows. openSocket() opens a non-blocking ICMP datagram socket, or a raw one,
 * watches it with a QSocketNotifier and announces the address. sendPingWithData() needs the
 * socket_ and hostAddress_ that only exist after that announcement, and readData() checks each
 * datagram against identifier_ and the sequence counter. stop() and didFail() tear everything
 * down, and start() can begin again.
 */
#include "HVFramework/HVNetworking/HVSimplePing.h"

#include "platform/foundation/weak_callback.h"

#include <QObject>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

using platform::Bytes;
using platform::ErrorRef;
using platform::Value;

namespace {

// ICMP echo request and reply type values for ICMPv4 and ICMPv6, as the ICMP standards define
// them. The echo header is 8 bytes: type, code, checksum, identifier and sequence number.
constexpr std::uint8_t kEchoRequest4 = 8;
constexpr std::uint8_t kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128;
constexpr std::uint8_t kEchoReply6 = 129;
constexpr std::size_t kICMPHeaderSize = 8;
// This is the size of a sockaddr_in. A shorter byte string cannot be a usable address and reads as
// AF_UNSPEC.
constexpr std::size_t kMinimalSocketAddressSize = 16;

ErrorRef posixError(int code)
{
    // Wraps an errno value, with its strerror text, in the ping's POSIX error domain.
    return platform::Error::make(std::string(kHVSimplePingPOSIXErrorDomain), code, std::string(std::strerror(code)));
}

std::uint16_t readBigEndian16(const std::uint8_t* p)
{
    // ICMP fields are in network byte order, with the most significant byte first.
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void writeBigEndian16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value & 0xff);
}

int openNonBlocking(int family, int type, int protocol)
{
    // Non-blocking, so readData's recvfrom returns EAGAIN instead of waiting. Close-on-exec, so
    // child processes do not inherit the descriptor.
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

} // namespace

// One name resolution in flight. The helper thread posts its result to `receiver` (on the
// pinger's thread) under the lock; stop() clears the receiver under the same lock before the
// object goes, so a late result is dropped.
struct HVSimplePing::Resolution {
    std::mutex mutex;
    QObject* receiver = nullptr;
    int status = 0; // getaddrinfo's result
    std::vector<Bytes> addresses;
};

std::shared_ptr<HVSimplePing> HVSimplePing::create(std::string hostName)
{
    auto ping = platform::makeObject<HVSimplePing>();
    ping->hostName_ = std::move(hostName);
    std::random_device random;
    // A random 16-bit echo identifier. On a datagram socket, openSocket may replace it with the
    // port the kernel assigns.
    ping->identifier_ = static_cast<std::uint16_t>(random() & 0xffff);
    return ping;
}

HVSimplePing::~HVSimplePing()
{
    stop();
}

std::uint8_t HVSimplePing::hostAddressFamily() const
{
    // hostAddress_ is empty before resolution and after stop, so both states report AF_UNSPEC.
    if (hostAddress_.size() < kMinimalSocketAddressSize)
        return AF_UNSPEC;
    sa_family_t family;
    // memcpy rather than a cast, because the bytes in a Bytes buffer need not be aligned for
    // sockaddr.
    std::memcpy(&family, hostAddress_.data() + offsetof(sockaddr, sa_family), sizeof family);
    return static_cast<std::uint8_t>(family);
}

// ---- resolution

void HVSimplePing::start()
{
    stop(); // a second start begins afresh
    // The queued result is delivered to this object. Destroying it in stop lets Qt discard a
    // result still waiting in the event queue.
    context_ = std::make_unique<QObject>();
    auto resolution = std::make_shared<Resolution>();
    resolution->receiver = context_.get();
    resolving_ = resolution;

    // The thread holds only a weak reference and a copy of the host name, so it never keeps the
    // pinger alive and never reads its members.
    std::weak_ptr<HVSimplePing> weakSelf = weakFromThis<HVSimplePing>();
    std::thread([resolution, weakSelf, host = hostName_] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM; // one entry per address
        addrinfo* list = nullptr;
        const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
        std::vector<Bytes> addresses;
        // When getaddrinfo fails, the list is not walked and only the status is posted.
        for (addrinfo* entry = list; status == 0 && entry; entry = entry->ai_next) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->ai_addr);
            addresses.emplace_back(bytes, bytes + entry->ai_addrlen);
        }
        if (list)
            ::freeaddrinfo(list);
        // Checking receiver and posting under the lock that stopResolution also takes means a stop
        // lands either before the check, so nothing is posted, or after the post, so resolved()
        // sees a stale resolution.
        std::lock_guard lock(resolution->mutex);
        resolution->status = status;
        resolution->addresses = std::move(addresses);
        if (!resolution->receiver)
            return;
        QMetaObject::invokeMethod(
            resolution->receiver,
            platform::whileAlive(weakSelf, [resolution](HVSimplePing& self) { self.resolved(resolution); }),
            Qt::QueuedConnection);
    }).detach();
}

void HVSimplePing::resolved(const std::shared_ptr<Resolution>& resolution)
{
    // Only the resolution stored in resolving_ counts. One left over from an earlier start, or
    // arriving after stop, is ignored.
    if (resolution != resolving_)
        return; // stopped or restarted meanwhile
    if (resolution->status != 0) {
        auto info = platform::Dictionary::make();
        info->set(Value(kHVSimplePingAddressLookupFailureKey), Value(static_cast<std::int64_t>(resolution->status)));
        // The failure carries getaddrinfo's code under kHVSimplePingAddressLookupFailureKey and
        // gai_strerror's text as the description.
        info->set(Value(platform::ErrorKey::localizedDescription), Value(std::string(::gai_strerror(resolution->status))));
        didFail(platform::Error::make(std::string(kHVSimplePingHostErrorDomain), kHVSimplePingHostUnknown, info));
        return;
    }
    Bytes chosen;
    for (const Bytes& address : resolution->addresses) {
        if (address.size() < kMinimalSocketAddressSize)
            continue;
        sa_family_t family;
        std::memcpy(&family, address.data() + offsetof(sockaddr, sa_family), sizeof family);
        // AF_INET6 is taken unless the style is ICMPv4 only, and AF_INET unless it is ICMPv6 only;
        // other families are skipped. Given addresses [IPv4, IPv6], ICMPv6 style chooses the IPv6
        // one, and any other style chooses the IPv4 one because it comes first.
        if ((family == AF_INET6 && addressStyle_ != AddressStyleICMPv4) || (family == AF_INET && addressStyle_ != AddressStyleICMPv6)) {
            chosen = address;
            break;
        }
    }
    // Cleared before didFail or openSocket, so the delegate never sees a resolution still in
    // flight.
    stopResolution();
    if (chosen.empty()) {
        didFail(platform::Error::make(std::string(kHVSimplePingHostErrorDomain), kHVSimplePingHostNotFound,
                                      "No address of " + hostName_ + " suits the address style"));
        return;
    }
    hostAddress_ = std::move(chosen);
    openSocket();
}

void HVSimplePing::stopResolution()
{
    if (!resolving_)
        return;
    std::lock_guard lock(resolving_->mutex);
    resolving_->receiver = nullptr;
    resolving_.reset();
}

// ---- socket

void HVSimplePing::openSocket()
{
    const std::uint8_t family = hostAddressFamily();
    int fd = -1;
    int error = 0;
    bool raw = false;
    if (family == AF_INET || family == AF_INET6) {
        const int protocol = family == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
        // An unprivileged datagram ICMP socket is tried first, and the raw socket is only a
        // fallback.
        fd = openNonBlocking(family, SOCK_DGRAM, protocol);
        if (fd < 0) {
            // Not in net.ipv4.ping_group_range: a raw socket, when we may have one.
            fd = openNonBlocking(family, SOCK_RAW, protocol);
            raw = fd >= 0;
        }
        if (fd < 0)
            error = errno;
    } else {
        // hostAddressFamily gave neither IPv4 nor IPv6.
        error = EPROTONOSUPPORT;
    }
    if (fd < 0) {
        didFail(posixError(error));
        return;
    }

    // Raw sockets keep the identifier_ chosen in create.
    if (!raw) {
        // A datagram ICMP socket's echo identifier is its port: ask for ours, else take the kernel's.
        sockaddr_storage local{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&local);
            a->sin_family = AF_INET;
            a->sin_port = htons(identifier_);
            length = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&local);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(identifier_);
            length = sizeof(sockaddr_in6);
        }
        // If the wanted port is taken, the socket binds to port 0 and reads back the port the
        // kernel chose. Packets and reply checks then use the identifier the kernel will actually
        // write. If getsockname fails, identifier_ stays as it was.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
            if (family == AF_INET)
                reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
            else
                reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), length);
            socklen_t got = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &got) == 0)
                identifier_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
    }

    socket_ = fd;
    // Only raw IPv4 sockets deliver the IP header with each datagram, which
    // validatePing4ResponsePacket must then skip.
    socketIncludesIPHeader_ = raw && family == AF_INET;
    if (!context_)
        context_ = std::make_unique<QObject>();
    // Parented to context_, so destroying context_ would also delete it. closeSocket deletes it
    // first and clears the pointer.
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, context_.get());
    QObject::connect(notifier_, &QSocketNotifier::activated, context_.get(),
                     platform::whileAlive(weakFromThis<HVSimplePing>(), &HVSimplePing::readData));

    // Copied because the delegate may call stop during the callback, which clears hostAddress_.
    const Bytes address = hostAddress_;
    if (auto delegate = delegate_.lock())
        delegate->simplePingDidStartWithAddress(*this, address);
}

void HVSimplePing::closeSocket()
{
    if (notifier_) {
        // Disabled and deleted before the descriptor closes, so the notifier never watches a
        // closed or reused descriptor.
        notifier_->setEnabled(false);
        delete notifier_;
        notifier_ = nullptr;
    }
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    socketIncludesIPHeader_ = false;
}

void HVSimplePing::stop()
{
    // Afterwards sending fails with EBADF and hostAddressFamily reports AF_UNSPEC.
    stopResolution();
    closeSocket();
    context_.reset();
    hostAddress_.clear();
}

void HVSimplePing::didFail(const ErrorRef& error)
{
    // The delegate may drop its last reference to us in the callback.
    auto keepAlive = sharedFromThis<HVSimplePing>();
    // The ping is stopped before the delegate hears of the failure, so the delegate may call start
    // again from the callback.
    stop();
    if (auto delegate = delegate_.lock())
        delegate->simplePingDidFailWithError(*this, error);
}

// ---- sending

Bytes HVSimplePing::defaultPayload(std::uint16_t sequenceNumber)
{
    char text[64];
    // The count runs down with the sequence number modulo 100, padded to 28 characters: sequence 0
    // gives 99 and sequence 103 gives 96.
    std::snprintf(text, sizeof text, "%28d bottles of beer on the wall", 99 - static_cast<int>(sequenceNumber % 100));
    return platform::bytesFromString(text);
}

std::uint16_t HVSimplePing::internetChecksum(const std::uint8_t* bytes, std::size_t length)
{
    std::uint32_t sum = 0;
    std::size_t i = 0;
    // One's-complement sum of big-endian 16-bit words, where an odd last byte counts as a high
    // byte and carries are folded back in. For bytes 01 02 03 the sum is 0x0102 + 0x0300 = 0x0402,
    // and the result is 0xFBFD.
    for (; i + 1 < length; i += 2)
        sum += readBigEndian16(bytes + i);
    if (i < length)
        sum += static_cast<std::uint32_t>(bytes[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

Bytes HVSimplePing::makePingPacket(const Bytes& payload, std::uint16_t sequenceNumber, bool ipv6) const
{
    // Zero-filled, so the checksum field is zero while the checksum is computed over the whole
    // packet.
    Bytes packet(kICMPHeaderSize + payload.size(), 0);
    packet[0] = ipv6 ? kEchoRequest6 : kEchoRequest4;
    packet[1] = 0;
    writeBigEndian16(&packet[4], identifier_);
    writeBigEndian16(&packet[6], sequenceNumber);
    std::copy(payload.begin(), payload.end(), packet.begin() + kICMPHeaderSize);
    if (!ipv6) // the system fills in the ICMPv6 checksum (it covers a pseudo-header)
        writeBigEndian16(&packet[2], internetChecksum(packet.data(), packet.size()));
    return packet;
}

void HVSimplePing::sendPingWithData(const std::optional<Bytes>& data)
{
    auto keepAlive = sharedFromThis<HVSimplePing>(); // the delegate may let go of us
    // The counter's current value is this packet's number, and it advances only after the delegate
    // has been told.
    const std::uint16_t sequenceNumber = nextSequenceNumber_;
    const Bytes payload = data ? *data : defaultPayload(sequenceNumber);
    const Bytes packet = makePingPacket(payload, sequenceNumber, hostAddressFamily() == AF_INET6);

    int error = 0;
    ssize_t sent = -1;
    // There is no socket before openSocket has run, or after stop.
    if (socket_ < 0) {
        error = EBADF;
    } else {
        // MSG_NOSIGNAL keeps a send on a broken socket from raising SIGPIPE.
        sent = ::sendto(socket_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(hostAddress_.data()),
                        static_cast<socklen_t>(hostAddress_.size()));
        error = sent < 0 ? errno : 0;
    }

    auto delegate = delegate_.lock();
    // A short send counts as a failure. When sendto left no errno, the failure is reported as
    // ENOBUFS.
    if (sent > 0 && static_cast<std::size_t>(sent) == packet.size()) {
        if (delegate)
            delegate->simplePingDidSendPacket(*this, packet, sequenceNumber);
    } else {
        if (delegate)
            delegate->simplePingDidFailToSendPacket(*this, packet, sequenceNumber, posixError(error != 0 ? error : ENOBUFS));
    }
    // A failed send moves the counter on too: the next request never reuses a number.
    nextSequenceNumber_ = static_cast<std::uint16_t>(nextSequenceNumber_ + 1);
    // Once the counter passes 65535 back to 0, validateSequenceNumber switches to its window
    // check.
    if (nextSequenceNumber_ == 0)
        nextSequenceNumberHasWrapped_ = true;
}

// ---- receiving

void HVSimplePing::readData()
{
    if (socket_ < 0)
        return;
    // Large enough for any datagram, since an IP datagram is at most 65535 bytes.
    Bytes buffer(65535);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t count = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (count < 0) {
        const int error = errno;
        // The notifier can fire without a datagram ready, so these errors are not failures.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return; // a wake-up without a datagram
        didFail(posixError(error != 0 ? error : EPIPE));
        return;
    }
    // A zero-length read is treated as the socket having closed.
    if (count == 0) {
        didFail(posixError(EPIPE));
        return;
    }
    buffer.resize(static_cast<std::size_t>(count));

    std::uint16_t sequenceNumber = 0;
    // The IPv4 check may strip an IP header from buffer, so in both cases the delegate gets bytes
    // that start at the ICMP header.
    const bool valid = hostAddressFamily() == AF_INET6 ? validatePing6ResponsePacket(buffer, sequenceNumber)
                                                       : validatePing4ResponsePacket(buffer, sequenceNumber, socketIncludesIPHeader_);
    auto keepAlive = sharedFromThis<HVSimplePing>();
    auto delegate = delegate_.lock();
    // With no delegate, the datagram is read and dropped.
    if (!delegate)
        return;
    if (valid)
        delegate->simplePingDidReceivePingResponsePacket(*this, buffer, sequenceNumber);
    else
        delegate->simplePingDidReceiveUnexpectedPacket(*this, buffer);
}

std::int64_t HVSimplePing::icmpHeaderOffsetInIPv4Packet(const Bytes& packet)
{
    // 20 bytes is the smallest IPv4 header. The version nibble must be 4, and the protocol byte at
    // offset 9 must be ICMP.
    if (packet.size() < 20 + kICMPHeaderSize)
        return kNotFound;
    if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_ICMP)
        return kNotFound;
    // Header length counts 32-bit words, so a first byte of 0x45 gives 5 × 4 = 20 and the ICMP
    // header starts at offset 20.
    const std::size_t offset = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (packet.size() < offset + kICMPHeaderSize)
        return kNotFound;
    return static_cast<std::int64_t>(offset);
}

bool HVSimplePing::validateSequenceNumber(std::uint16_t sequenceNumber) const
{
    // Before the wrap, any number below the next one has been sent. After it, a reply passes only
    // if it lies within 120 below the next number, modulo 65536. With next at 5, sequence 65530
    // gives 11 and passes, while 4000 gives 61541 and fails.
    if (nextSequenceNumberHasWrapped_)
        return static_cast<std::uint16_t>(nextSequenceNumber_ - sequenceNumber) < 120;
    return sequenceNumber < nextSequenceNumber_;
}

bool HVSimplePing::validatePing4ResponsePacket(Bytes& packet, std::uint16_t& sequenceNumber, bool includesIPHeader) const
{
    std::size_t offset = 0;
    if (includesIPHeader) {
        const std::int64_t found = icmpHeaderOffsetInIPv4Packet(packet);
        if (found == kNotFound)
            return false;
        offset = static_cast<std::size_t>(found);
    } else if (packet.size() < kICMPHeaderSize) {
        return false;
    }
    std::uint8_t* icmp = packet.data() + offset;
    const std::uint16_t stored = readBigEndian16(icmp + 2);
    // The checksum is recomputed with its field zeroed, then the stored value is written back so
    // the delegate receives the bytes unchanged.
    writeBigEndian16(icmp + 2, 0);
    const std::uint16_t computed = internetChecksum(icmp, packet.size() - offset);
    writeBigEndian16(icmp + 2, stored);
    if (stored != computed)
        return false;
    if (icmp[0] != kEchoReply4 || icmp[1] != 0)
        return false;
    if (readBigEndian16(icmp + 4) != identifier_)
        return false;
    const std::uint16_t sequence = readBigEndian16(icmp + 6);
    if (!validateSequenceNumber(sequence))
        return false;
    // The IP header is stripped only after every check has passed. On any failure, packet and
    // sequenceNumber are left as they were.
    packet.erase(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(offset));
    sequenceNumber = sequence;
    return true;
}

bool HVSimplePing::validatePing6ResponsePacket(const Bytes& packet, std::uint16_t& sequenceNumber) const
{
    // Only type, code, identifier and sequence are checked here, and the packet is passed on as
    // received.
    if (packet.size() < kICMPHeaderSize)
        return false;
    if (packet[0] != kEchoReply6 || packet[1] != 0)
        return false;
    if (readBigEndian16(&packet[4]) != identifier_)
        return false;
    const std::uint16_t sequence = readBigEndian16(&packet[6]);
    if (!validateSequenceNumber(sequence))
        return false;
    sequenceNumber = sequence;
    return true;
}
