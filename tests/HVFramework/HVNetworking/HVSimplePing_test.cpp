/*
 * Exercises HVSimplePing in two ways: its pure helpers (payload text, checksum, packet building,
 * locating the ICMP header, validating replies) are called directly, and whole runs go through
 * start, sends and stop with the event loop pumped until the delegate hears back.
 * RecordingDelegate keeps what each callback passed, so a test sets it before start or a send and
 * reads its fields afterwards. Sequence-number tests need no network, because a send on a pinger
 * that was never started fails yet still advances the counter. Loopback runs need an ICMP socket
 * and skip themselves when the system refuses one.
 */
#include "HVFramework/HVNetworking/HVSimplePing.h"

#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

using platform::Bytes;

namespace {

// Each callback overwrites its "last" field, so only the latest packet or error survives. Sent
// sequences are kept in order because sends are reported synchronously, while replies go into a
// set because they may arrive in any order.
class RecordingDelegate : public HVSimplePingDelegate {
public:
    void simplePingDidStartWithAddress(HVSimplePing&, const Bytes& address) override { startedWith = address; }
    void simplePingDidFailWithError(HVSimplePing&, const platform::ErrorRef& e) override { error = e; }
    void simplePingDidSendPacket(HVSimplePing&, const Bytes& packet, std::uint16_t sequence) override
    {
        sent.push_back(sequence);
        lastSent = packet;
    }
    void simplePingDidFailToSendPacket(HVSimplePing&, const Bytes&, std::uint16_t sequence, const platform::ErrorRef& e) override
    {
        ++failedSends;
        lastFailedSequence = sequence;
        sendError = e;
    }
    void simplePingDidReceivePingResponsePacket(HVSimplePing&, const Bytes& packet, std::uint16_t sequence) override
    {
        replies.insert(sequence);
        lastReply = packet;
    }
    void simplePingDidReceiveUnexpectedPacket(HVSimplePing&, const Bytes&) override { ++unexpected; }

    Bytes startedWith;
    platform::ErrorRef error;
    std::vector<std::uint16_t> sent;
    Bytes lastSent;
    int failedSends = 0;
    std::uint16_t lastFailedSequence = 0;
    platform::ErrorRef sendError;
    std::set<std::uint16_t> replies;
    Bytes lastReply;
    int unexpected = 0;
};

// An echo reply as a raw IPv4 socket delivers it: a 20-byte IP header, then the ICMP message.
Bytes ipv4Reply(std::uint16_t identifier, std::uint16_t sequence, std::uint8_t type = 0, std::uint8_t code = 0)
{
    // There are 32 bytes: a 20-byte IP header, an 8-byte ICMP header and 4 payload bytes, which
    // are "pin" followed by a zero byte.
    Bytes packet(20 + 8 + 4, 0);
    // The high nibble 4 is the IP version and the low nibble 5 is the header length in 32-bit
    // words, so 5 * 4 = 20 bytes.
    packet[0] = 0x45;
    packet[9] = IPPROTO_ICMP;
    std::uint8_t* icmp = packet.data() + 20;
    icmp[0] = type;
    icmp[1] = code;
    // The identifier and sequence are stored big-endian at ICMP bytes 4 to 7, where makePingPacket
    // puts them too.
    icmp[4] = static_cast<std::uint8_t>(identifier >> 8);
    icmp[5] = static_cast<std::uint8_t>(identifier);
    icmp[6] = static_cast<std::uint8_t>(sequence >> 8);
    icmp[7] = static_cast<std::uint8_t>(sequence);
    icmp[8] = 'p';
    icmp[9] = 'i';
    icmp[10] = 'n';
    // The checksum is taken over the 12 ICMP bytes while its own field is still zero, then stored
    // big-endian, so summing the finished message gives 0.
    const std::uint16_t sum = HVSimplePing::internetChecksum(icmp, 12);
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    return packet;
}

// No delegate is set, so the failures go unreported. This is a cheap way to bring the 16-bit
// counter to any value without sockets.
std::shared_ptr<HVSimplePing> pingerAfterSends(int sends)
{
    auto ping = HVSimplePing::create("127.0.0.1");
    for (int i = 0; i < sends; ++i)
        ping->sendPingWithData(Bytes{}); // not started: each send fails, the counter still moves
    return ping;
}

} // namespace

TEST(HVSimplePing, DefaultPayload)
{
    // The payload is always 56 bytes: the text is right-aligned and padded with spaces. The count
    // is 99 minus (n mod 100), so 0 gives 99, 101 gives 98 and 99 gives 0; 26 spaces plus 30
    // characters make 56.
    EXPECT_EQ(platform::stringFromBytes(HVSimplePing::defaultPayload(0)), std::string(26, ' ') + "99 bottles of beer on the wall");
    EXPECT_EQ(platform::stringFromBytes(HVSimplePing::defaultPayload(101)), std::string(26, ' ') + "98 bottles of beer on the wall");
    EXPECT_EQ(platform::stringFromBytes(HVSimplePing::defaultPayload(99)), std::string(27, ' ') + "0 bottles of beer on the wall");
    EXPECT_EQ(HVSimplePing::defaultPayload(65535).size(), 56u);
}

TEST(HVSimplePing, ChecksumAndPacketLayout)
{
    // The worked example of RFC 1071.
    const std::uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(HVSimplePing::internetChecksum(words, sizeof words), 0x220d);
    const std::uint8_t odd[] = {0x01};
    // An odd trailing byte is padded as 0x0100, and the one's complement of that is 0xfeff.
    EXPECT_EQ(HVSimplePing::internetChecksum(odd, 1), 0xfeff);

    auto ping = HVSimplePing::create("127.0.0.1");
    // The packet is an 8-byte header plus the 3 payload bytes. Type 8 marks an echo request, and
    // the sequence 0x0102 appears big-endian in bytes 6 and 7.
    const Bytes v4 = ping->makePingPacket(platform::bytesFromString("abc"), 0x0102, false);
    ASSERT_EQ(v4.size(), 11u);
    EXPECT_EQ(v4[0], 8);
    EXPECT_EQ(v4[1], 0);
    EXPECT_EQ((v4[4] << 8) | v4[5], ping->identifier());
    EXPECT_EQ(v4[6], 0x01);
    EXPECT_EQ(v4[7], 0x02);
    EXPECT_EQ(HVSimplePing::internetChecksum(v4.data(), v4.size()), 0); // a whole message sums to zero
    // For IPv6 the type is 128 and the checksum bytes are left as zero.
    const Bytes v6 = ping->makePingPacket(platform::bytesFromString("abc"), 7, true);
    EXPECT_EQ(v6[0], 128);
    EXPECT_EQ(v6[2], 0);
    EXPECT_EQ(v6[3], 0);
}

// The header length is the low nibble times 4: 0x46 gives 24 and 0x4f gives 60. Any header past
// the packet's end, a version other than 4, a protocol other than ICMP, or fewer than 20 + 8 bytes
// all give kNotFound.
TEST(HVSimplePing, ICMPOffsetInIPv4Packets)
{
    Bytes options = ipv4Reply(1, 0);
    // This leaves exactly 8 bytes after offset 24, just enough for the ICMP header.
    options[0] = 0x46; // 24-byte header: the 32-byte packet still holds the ICMP header at 24
    Bytes tooShortForOptions = ipv4Reply(1, 0);
    tooShortForOptions[0] = 0x4f; // 60-byte header in a 32-byte packet
    Bytes version6 = ipv4Reply(1, 0);
    version6[0] = 0x65;
    Bytes tcp = ipv4Reply(1, 0);
    tcp[9] = IPPROTO_TCP;
    Bytes truncated = ipv4Reply(1, 0);
    truncated.resize(27);
    struct Case {
        const char* name;
        Bytes packet;
        std::int64_t offset;
    };
    const std::vector<Case> cases = {
        {"plain", ipv4Reply(1, 0), 20},
        {"options", options, 24},
        {"header longer than packet", tooShortForOptions, HVSimplePing::kNotFound},
        {"not IPv4", version6, HVSimplePing::kNotFound},
        {"not ICMP", tcp, HVSimplePing::kNotFound},
        {"27 bytes", truncated, HVSimplePing::kNotFound},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HVSimplePing::icmpHeaderOffsetInIPv4Packet(c.packet), c.offset) << c.name;
}

TEST(HVSimplePing, SequenceNumbersWrap)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto ping = HVSimplePing::create("127.0.0.1");
    ping->setDelegate(delegate);
    for (int i = 0; i < 3; ++i)
        ping->sendPingWithData();
    // The pinger was never started, so each send fails with EBADF in the POSIX domain, yet the
    // counter still reaches 3.
    EXPECT_EQ(delegate->failedSends, 3);
    ASSERT_TRUE(delegate->sendError);
    EXPECT_EQ(delegate->sendError->domain(), std::string(kHVSimplePingPOSIXErrorDomain));
    EXPECT_EQ(delegate->sendError->code(), EBADF);
    EXPECT_EQ(ping->nextSequenceNumber(), 3);
    // Before any wrap, only numbers below the next one count as sent: 2 does, while 3 and 65530 do
    // not.
    EXPECT_TRUE(ping->validateSequenceNumber(2));
    EXPECT_FALSE(ping->validateSequenceNumber(3));
    EXPECT_FALSE(ping->validateSequenceNumber(65530));

    // After 65541 sends the 16-bit counter has wrapped to 5. Distance is counted modulo 65536, for
    // example 5 + 65536 - 65530 = 11, so small distances pass and large ones fail.
    auto wrapped = pingerAfterSends(65536 + 5);
    EXPECT_TRUE(wrapped->nextSequenceNumberHasWrapped());
    EXPECT_EQ(wrapped->nextSequenceNumber(), 5);
    EXPECT_TRUE(wrapped->validateSequenceNumber(65530)); // 11 behind
    EXPECT_TRUE(wrapped->validateSequenceNumber(4));
    EXPECT_FALSE(wrapped->validateSequenceNumber(100)); // 65441 behind
    EXPECT_FALSE(wrapped->validateSequenceNumber(65400)); // 141 behind

    // The wrap flag stays clear at 65535 and is set by the send that takes the counter to 0.
    auto edge = pingerAfterSends(65535);
    EXPECT_EQ(edge->nextSequenceNumber(), 65535);
    EXPECT_FALSE(edge->nextSequenceNumberHasWrapped());
    edge->sendPingWithData();
    EXPECT_EQ(edge->nextSequenceNumber(), 0);
    EXPECT_TRUE(edge->nextSequenceNumberHasWrapped());
}

TEST(HVSimplePing, ReplyValidation)
{
    auto ping = pingerAfterSends(3);
    const std::uint16_t id = ping->identifier();
    // Byte 22 is 20 + 2, the high byte of the ICMP checksum. badPayload instead flips the trailing
    // zero byte of the payload.
    Bytes badChecksum = ipv4Reply(id, 1);
    badChecksum[22] ^= 0x40;
    Bytes badPayload = ipv4Reply(id, 1);
    badPayload.back() ^= 1;
    struct Case {
        const char* name;
        Bytes packet;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"reply", ipv4Reply(id, 1), true},
        {"wrong checksum", badChecksum, false},
        {"payload changed", badPayload, false},
        {"other identifier", ipv4Reply(static_cast<std::uint16_t>(id + 1), 1), false},
        {"unsent sequence", ipv4Reply(id, 3), false},
        {"echo request", ipv4Reply(id, 1, 8), false},
        {"code 1", ipv4Reply(id, 1, 0, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet = c.packet;
        // Starting the sequence at 99 proves that a valid result really wrote it.
        std::uint16_t sequence = 99;
        EXPECT_EQ(ping->validatePing4ResponsePacket(packet, sequence), c.valid);
        // On success the buffer is cut in place so it starts at the ICMP header. On failure it is
        // left untouched.
        if (c.valid) {
            EXPECT_EQ(sequence, 1);
            EXPECT_EQ(packet, Bytes(c.packet.begin() + 20, c.packet.end())); // IP header removed
        } else {
            EXPECT_EQ(packet, c.packet);
        }
        // As a datagram socket delivers it: the ICMP message alone, same checks.
        Bytes message(c.packet.begin() + 20, c.packet.end());
        EXPECT_EQ(ping->validatePing4ResponsePacket(message, sequence, false), c.valid);
    }

    // Setting type 129 turns the request into a reply. The checksum bytes are still zero and the
    // reply is accepted anyway.
    Bytes v6 = ping->makePingPacket({}, 2, true);
    v6[0] = 129;
    std::uint16_t sequence = 0;
    EXPECT_TRUE(ping->validatePing6ResponsePacket(v6, sequence));
    EXPECT_EQ(sequence, 2);
    EXPECT_FALSE(ping->validatePing6ResponsePacket(ping->makePingPacket({}, 2, true), sequence)); // a request
    // Seven bytes are one short of an ICMP header.
    EXPECT_FALSE(ping->validatePing6ResponsePacket(Bytes(v6.begin(), v6.begin() + 7), sequence));
    // Sequence 3 was never sent, since only 0 to 2 were.
    v6[7] = 3;
    EXPECT_FALSE(ping->validatePing6ResponsePacket(v6, sequence));
}

TEST(HVSimplePing, PingsLoopback)
{
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto ping = HVSimplePing::create(host);
        ping->setDelegate(delegate);
        ping->start();
        // Resolving and opening the socket happen asynchronously, so the test pumps until it sees
        // either outcome.
        ASSERT_TRUE(testing_support::pumpUntil([&] { return !delegate->startedWith.empty() || delegate->error; }));
        if (delegate->error && delegate->error->domain() == kHVSimplePingPOSIXErrorDomain &&
            (delegate->error->code() == EACCES || delegate->error->code() == EPERM))
            GTEST_SKIP() << "neither an ICMP datagram socket (net.ipv4.ping_group_range) nor a raw socket is allowed here";
        ASSERT_FALSE(delegate->error) << delegate->error->description();
        EXPECT_EQ(ping->hostAddressFamily(), std::string(host) == "::1" ? AF_INET6 : AF_INET);
        EXPECT_EQ(delegate->startedWith, ping->hostAddress());

        for (int i = 0; i < 3; ++i)
            ping->sendPingWithData();
        // Sends without data are numbered from 0 and reported as they happen.
        EXPECT_EQ(delegate->sent, (std::vector<std::uint16_t>{0, 1, 2}));
        ASSERT_TRUE(testing_support::pumpUntil([&] { return delegate->replies.size() == 3 || delegate->error; }));
        EXPECT_EQ(delegate->replies, (std::set<std::uint16_t>{0, 1, 2}));
        // The reply holds the 8-byte ICMP header plus the 56-byte default payload.
        ASSERT_GE(delegate->lastReply.size(), 8u + 56u);
        EXPECT_EQ(delegate->lastReply[0], std::string(host) == "::1" ? 129 : 0); // no IP header in front
        // The payload of sequence 2 equals defaultPayload(2), which shows the default data follows
        // the sequence number.
        EXPECT_EQ(Bytes(delegate->lastReply.begin() + 8, delegate->lastReply.end()), HVSimplePing::defaultPayload(2));

        ping->stop();
        EXPECT_TRUE(ping->hostAddress().empty());
        EXPECT_FALSE(ping->isStarted());
        // After stop the address is cleared, so a send fails. The count is 1 because this delegate
        // is new for each host.
        ping->sendPingWithData();
        EXPECT_EQ(delegate->failedSends, 1);
    }
}

TEST(HVSimplePing, ResolutionFailures)
{
    struct Case {
        const char* host;
        std::int64_t style;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"::1", HVSimplePing::AddressStyleICMPv4, kHVSimplePingHostNotFound},
        {"127.0.0.1", HVSimplePing::AddressStyleICMPv6, kHVSimplePingHostNotFound},
        {"", HVSimplePing::AddressStyleAny, kHVSimplePingHostUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto ping = HVSimplePing::create(c.host);
        ping->setDelegate(delegate);
        ping->setAddressStyle(c.style);
        ping->start();
        // Resolution is still pending right after start, so the error can only come through the
        // pumped loop.
        EXPECT_TRUE(ping->isResolving());
        ASSERT_TRUE(testing_support::pumpUntil([&] { return delegate->error != nullptr; }));
        EXPECT_EQ(delegate->error->domain(), std::string(kHVSimplePingHostErrorDomain));
        EXPECT_EQ(delegate->error->code(), c.code);
        if (c.code == kHVSimplePingHostUnknown) {
            EXPECT_TRUE(delegate->error->userInfo()->contains(platform::Value(kHVSimplePingAddressLookupFailureKey)));
        }
        EXPECT_TRUE(delegate->startedWith.empty());
        EXPECT_FALSE(ping->isResolving());
        EXPECT_FALSE(ping->isStarted());
    }
}

TEST(HVSimplePing, StoppingOrDroppingDuringResolutionReportsNothing)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto stopped = HVSimplePing::create("127.0.0.1");
    stopped->setDelegate(delegate);
    // One pinger is stopped at once, and the other loses its last reference when the block ends.
    // Both share one delegate, which must hear nothing from either.
    stopped->start();
    stopped->stop();
    {
        auto dropped = HVSimplePing::create("127.0.0.1");
        dropped->setDelegate(delegate);
        dropped->start();
    }
    // A third pinger started after them: once it has resolved, the others' results were due too.
    auto witness = HVSimplePing::create("127.0.0.1");
    auto witnessDelegate = std::make_shared<RecordingDelegate>();
    witness->setDelegate(witnessDelegate);
    witness->start();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !witnessDelegate->startedWith.empty(); }));
    // One more pump delivers anything queued alongside the witness's result before the checks run.
    testing_support::pumpEvents();
    EXPECT_TRUE(delegate->startedWith.empty());
    EXPECT_FALSE(delegate->error);
    EXPECT_FALSE(stopped->isStarted());
}
