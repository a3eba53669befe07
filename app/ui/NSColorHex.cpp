/*
 * Turns a hex colour string into a QColor in two steps. scanHexColorNumber reads the string as an
 * unsigned 32-bit number, and colorWithHexColorString splits that number into 8-bit red, green and
 * blue channels, scales each to 0..1 and adds the alpha.
 */
#include "app/ui/NSColorHex.h"

#include "platform/foundation/bytes.h"

#include <cstdint>

unsigned int scanHexColorNumber(std::string_view hex)
{
    std::size_t i = 0;
    while (i < hex.size() && (hex[i] == ' ' || hex[i] == '\t' || hex[i] == '\n' || hex[i] == '\r'))
        ++i;
    constexpr auto digit = platform::hexDigitValue;
    // "0x" with nothing after it reads 0 either way.
    if (i + 1 < hex.size() && hex[i] == '0' && (hex[i + 1] == 'x' || hex[i + 1] == 'X'))
        i += 2;
    std::uint64_t value = 0;
    bool overflow = false;
    // Digits add up in 64 bits, so one more digit past 0xFFFFFFFF cannot wrap before the check.
    // Once over, the value is pinned and the flag gives 0xFFFFFFFF; nine digits "1ffffffff" read
    // 0xFFFFFFFF.
    for (; i < hex.size() && digit(hex[i]) >= 0; ++i) {
        value = value * 16 + std::uint64_t(digit(hex[i]));
        if (value > 0xFFFFFFFFull)
            overflow = true, value = 0xFFFFFFFFull;
    }
    return overflow ? 0xFFFFFFFFu : static_cast<unsigned int>(value);
}

QColor colorWithHexColorString(const std::optional<std::string_view>& hex, double alpha)
{
    const unsigned int number = hex ? scanHexColorNumber(*hex) : 0;
    QColor colour;
    colour.setRgbF(float(((number >> 16) & 0xFF) / 255.0), float(((number >> 8) & 0xFF) / 255.0),
                   float((number & 0xFF) / 255.0), float(alpha));
    return colour;
}
