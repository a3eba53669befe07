#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.
//
// Threads: stateless, any thread.

#include "platform/foundation/bytes.h"

#include <optional>
#include <string>

class HVBase64 {
public:
    // (n + 2) / 3 * 4 characters; empty data gives the empty text.
    static std::string base64Encoding(const platform::Bytes& data);

    // Lenient decoder: white space and "=" are skipped wherever they stand, so wrapped text and
    // text without its closing padding decode. Fails (nothing) on no text, on any non-ASCII byte,
    // on any other character outside the alphabet, and on a last group of a single character.
    static std::optional<platform::Bytes> dataWithBase64EncodedString(const std::optional<std::string>& text);
};
