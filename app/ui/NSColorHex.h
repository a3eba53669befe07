#pragma once
// Interface colours written as six-digit hex strings ("539eec"), the one way the kit names its
// colours.
//
// The string is read as an unsigned 32-bit hexadecimal number: leading white space skipped, an
// optional "0x" accepted, reading stops at the first character that is not a hex digit, a string
// that does not start with a hex number reads 0 (so "#539eec" is black), and a number too large
// for 32 bits reads as 0xFFFFFFFF. Red, green and blue are bits 16-23, 8-15 and 0-7; higher bits
// are ignored. A missing string gives black.

#include <QColor>

#include <optional>
#include <string>
#include <string_view>

QColor colorWithHexColorString(const std::optional<std::string_view>& hex, double alpha = 1.0);
// The number a hex string reads as (the first step of the conversion).
unsigned int scanHexColorNumber(std::string_view hex);
