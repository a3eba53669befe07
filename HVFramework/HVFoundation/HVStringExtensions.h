#pragma once
// Text operations shared by the framework and the application: percent-encoding, formatting with
// an array of arguments, substrings by UTF-16 index or range, the compact viewer-count text.
// Stateless; any thread.

#include "platform/appkit/text_metrics.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace HV {

// The format filled with the first ten elements as "%@"-style arguments; missing ones are nil
// ("(null)"), elements past the tenth are ignored.
std::string stringWithFormat(std::string_view format, const platform::Array& arguments);

// The fixed placeholder paragraph (446 characters).
const std::string& loremIpsum();

// The one-UTF-16-unit substring at the index; past the end raises "RangeException".
std::string objectAtIndexedSubscript(std::string_view text, std::size_t index);
// For a range value, the substring of that range (UTF-16 units); nil for any other key.
platform::Value objectForKeyedSubscript(std::string_view text, const platform::Value& key);

// UTF-8 bytes: A-Z a-z 0-9 - . _ ~ kept, every other byte as %XX (upper-case hex).
std::string urlEncodedString(std::string_view text);
// Every %XX replaced; nullopt when an escape is malformed or the bytes are not valid UTF-8.
std::optional<std::string> urlDecodedString(std::string_view text);
std::optional<std::string> urlRecodedString(std::string_view text);
// Every occurrence of the one character replaced by its escape.
std::string urlEscapedOfOccurences(std::string_view text, char character);
inline std::string urlEncode(std::string_view text) { return urlEncodedString(text); }
inline std::optional<std::string> urlDecode(std::string_view text) { return urlDecodedString(text); }
inline std::optional<std::string> urlRecode(std::string_view text) { return urlRecodedString(text); }

// Without a parenthesised group at the very end ("Title (Live)" -> "Title "); an empty group or
// one not at the end stays.
std::string stringByRemovingSocialStreamSuffix(std::string_view text);
std::string stringByReplacingNewLinesWithHTMLBreaks(std::string_view text);

// 9999 -> "9999", 12345 -> "12.3k", 999999 -> "999.9k", 1009999 -> "1M", 1010000 -> "1.01M".
std::string formatViewerNumber(std::int32_t count);

// Text measuring (needs a GUI application object for the font database). The attributes carry
// the font to draw with; without one the application's default font is used.
struct TextAttributes {
    std::optional<platform::Font> font;
};
platform::Size boundingSizeWithAttributes(std::string_view text, const TextAttributes& attributes, platform::Size limit);
platform::Size boundingSizeWithFont(std::string_view text, const platform::Font& font, platform::Size limit);

} // namespace HV
