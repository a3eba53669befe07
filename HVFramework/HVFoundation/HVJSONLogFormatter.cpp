#include "HVFramework/HVFoundation/HVJSONLogFormatter.h"

#include <fmt/format.h>

namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is malformed (overlong forms,
// surrogates and code points above U+10FFFF included).
std::size_t validSequenceLength(std::string_view text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    std::uint32_t codePoint;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::optional<std::string> HVJSONLogFormatter::stringLiteral(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = validSequenceLength(text, i);
        if (length == 0)
            return std::nullopt;
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        char c = text[i++];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string HVJSONLogFormatter::formatLog(const HVLogRecord& record) const
{
    auto message = stringLiteral(record.message());
    auto date = stringLiteral(platform::Value(record.date()).description());
    if (!message || !date)
        return std::string(kFailureLine);
    std::string line = fmt::format("{{\"address\":{},\"message\":{},\"date\":{},\"level\":{}", record.address(),
                                   *message, *date, record.level());
    if (!record.module().empty()) {
        auto module = stringLiteral(record.module());
        if (!module)
            return std::string(kFailureLine);
        line += ",\"module\":" + *module;
    }
    if (!record.source().isNil()) {
        auto source = stringLiteral(record.source().description());
        if (!source)
            return std::string(kFailureLine);
        line += ",\"source\":" + *source;
    }
    line += '}';
    return line;
}
