/*
 * Builds, parses and prints 16-byte identifiers. random() fills the bytes from std::random_device,
 * and nameBased() fills them from the SHA-1 digest of the namespace bytes followed by the name;
 * both then stamp the version nibble in byte 6 and the variant bits in byte 8. fromString() and
 * UUIDString() are inverses over the 8-4-4-4-12 grouping, with dashes after bytes 4, 6, 8 and 10.
 */
#include "HVFramework/HVFoundation/HVUUID.h"

#include "platform/foundation/bytes.h"

#include "HVFramework/HVFoundation/HVCrypto.h"

#include <random>

namespace {

// Offsets of the four dashes in the 36-character text; every other offset starts or ends a hex
// pair.
bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

} // namespace

HVUUID HVUUID::random()
{
    // random_device reads the kernel's generator on Linux; a fresh one per call keeps this free of
    // shared state between threads.
    std::random_device device;
    Bytes bytes;
    // Each draw supplies four bytes, lowest-order byte first, so the 16 bytes take four draws.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const auto word = device();
        for (std::size_t j = 0; j < 4; ++j)
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // The top nibble of byte 6 becomes 4 (0xA7 -> 0x47); byte 8 keeps its low six bits and gets
    // top bits 10 (0xFF -> 0xBF).
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return HVUUID(bytes);
}

std::optional<HVUUID> HVUUID::fromString(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        // With the fixed layout a pair never reaches a dash, and the last pair ends at offset 35,
        // so i + 1 stays inside the text; a non-hex character on either side rejects the whole
        // text.
        const int high = platform::hexDigitValue(text[i]);
        const int low = platform::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1))
            return std::nullopt;
        // 32 hex digits fill exactly the 16 bytes.
        bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return HVUUID(bytes);
}

HVUUID HVUUID::nameBased(const HVUUID& nameSpace, std::string_view name)
{
    std::string input(nameSpace.bytes_.begin(), nameSpace.bytes_.end());
    input.append(name);
    // If the hex digest does not decode, twenty zero bytes stand in, so the result is still
    // stamped as version 5; only the first 16 of the 20 digest bytes are used.
    const auto digest = HVCrypto::deHex(HVCrypto::SHA1ForString(input)).value_or(platform::Bytes(20, 0));
    Bytes bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = digest[i];
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return HVUUID(bytes);
}

std::string HVUUID::UUIDString() const
{
    // Upper-case digits: byte 0x4A prints as "4A".
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kDigits[bytes_[i] >> 4]);
        text.push_back(kDigits[bytes_[i] & 0x0F]);
    }
    return text;
}
