/*
 * Encodes bytes as standard Base64 three bytes at a time and decodes the text back through a
 * compile-time table built from the same alphabet. The decoder packs six-bit values four at a time
 * into three bytes and finishes a shorter last group separately.
 */
#include "HVFramework/HVFoundation/HVBase64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks bytes outside the alphabet; it lies above 63, so it never collides with a real six-bit
// value.
constexpr std::uint8_t kInvalid = 127;

// Built at compile time rather than on first use, so that the first two decodes racing on two
// threads cannot see a half-filled table.
constexpr std::array<std::uint8_t, 256> makeDecodingTable()
{
    std::array<std::uint8_t, 256> table {};
    for (auto& entry : table)
        entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr auto kDecodingTable = makeDecodingTable();

bool isWhiteSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::string HVBase64::base64Encoding(const platform::Bytes& data)
{
    std::string out;
    // Each started group of three bytes gives four characters, so 4 bytes give (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes become one 24-bit number, cut into four six-bit indexes: "Man" is 77, 97,
        // 110, which gives 19, 22, 5, 46 and so "TWFu".
        std::uint32_t group = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t(data[i]) << 16;
        if (rest == 2)
            group |= std::uint32_t(data[i + 1]) << 8;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        // One leftover byte makes two characters and "==", and two make three and "=": "M" gives
        // "TQ==" and "Ma" gives "TWE=".
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<platform::Bytes> HVBase64::dataWithBase64EncodedString(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    platform::Bytes out;
    out.reserve((text->size() + 3) / 4 * 3);
    std::uint8_t group[4];
    int count = 0;
    for (unsigned char c : *text) {
        if (c >= 0x80)
            return std::nullopt;
        if (c == '=' || isWhiteSpace(c))
            continue;
        const std::uint8_t value = kDecodingTable[c];
        if (value == kInvalid)
            return std::nullopt;
        group[count++] = value;
        if (count == 4) {
            out.push_back(std::uint8_t((group[0] << 2) | (group[1] >> 4)));
            out.push_back(std::uint8_t((group[1] << 4) | (group[2] >> 2)));
            out.push_back(std::uint8_t((group[2] << 6) | group[3]));
            count = 0;
        }
    }
    // The characters left over from an unpadded or padded tail: two carry one byte ("TQ" gives
    // "M") and three carry two, and the spare low bits are dropped.
    switch (count) {
    case 0:
        break;
    case 1:
        // Six bits cannot make a byte: the text was cut.
        return std::nullopt;
    case 2:
        out.push_back(std::uint8_t((group[0] << 2) | (group[1] >> 4)));
        break;
    case 3:
        out.push_back(std::uint8_t((group[0] << 2) | (group[1] >> 4)));
        out.push_back(std::uint8_t((group[1] << 4) | (group[2] >> 2)));
        break;
    }
    return out;
}
