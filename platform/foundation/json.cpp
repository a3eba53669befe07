#include "platform/foundation/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace platform {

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

bool writeJSON(const Value& value, std::string& out, std::string& error)
{
    using Kind = Value::Kind;
    switch (value.kind()) {
    case Kind::Null:
        out += "null";
        return true;
    case Kind::Number:
        switch (value.numberType()) {
        case Value::NumberType::Bool:
            out += value.boolValue() ? "true" : "false";
            return true;
        case Value::NumberType::Signed:
            out += std::to_string(value.integerValue());
            return true;
        case Value::NumberType::Unsigned:
            out += std::to_string(value.unsignedLongLongValue());
            return true;
        case Value::NumberType::Double:
            if (!std::isfinite(value.doubleValue())) {
                error = "Invalid number value (NaN or infinity) in JSON write";
                return false;
            }
            out += value.description(); // float-made numbers keep their short float text
            return true;
        }
        return false;
    case Kind::String: {
        auto literal = jsonStringLiteral(value.string());
        if (!literal) {
            error = "Invalid UTF-8 text in JSON write";
            return false;
        }
        out += *literal;
        return true;
    }
    case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : *value.array()) {
            if (!first)
                out.push_back(',');
            first = false;
            if (!writeJSON(item, out, error))
                return false;
        }
        out.push_back(']');
        return true;
    }
    case Kind::Dictionary: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : *value.dictionary()) {
            if (!key.isString()) {
                error = "Invalid (non-string) key in JSON dictionary: " + key.description();
                return false;
            }
            if (!first)
                out.push_back(',');
            first = false;
            if (!writeJSON(key, out, error))
                return false;
            out.push_back(':');
            if (!writeJSON(item, out, error))
                return false;
        }
        out.push_back('}');
        return true;
    }
    default:
        error = "Invalid type in JSON write: " + value.description();
        return false;
    }
}

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    Value readDocument(bool allowFragments, std::string& error)
    {
        skipSpace();
        if (!allowFragments && !atEnd() && peek() != '{' && peek() != '[')
            return fail("JSON text did not start with array or object and option to allow fragments not set.", error);
        Value value = readValue(0, error);
        if (value.isNil())
            return value;
        skipSpace();
        if (!atEnd())
            return fail("Garbage at end.", error);
        return value;
    }

private:
    static constexpr int kMaxDepth = 512;

    bool atEnd() const { return position_ >= text_.size(); }
    char peek() const { return text_[position_]; }
    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++position_;
    }
    Value fail(const std::string& reason, std::string& error)
    {
        if (error.empty())
            error = reason + " (at character " + std::to_string(position_) + ")";
        return Value();
    }
    bool consume(std::string_view word)
    {
        if (text_.substr(position_, word.size()) != word)
            return false;
        position_ += word.size();
        return true;
    }

    Value readValue(int depth, std::string& error)
    {
        if (depth > kMaxDepth)
            return fail("Too many nested arrays or dictionaries.", error);
        skipSpace();
        if (atEnd())
            return fail("Unexpected end of file.", error);
        switch (peek()) {
        case '{': return readObject(depth, error);
        case '[': return readArray(depth, error);
        case '"': {
            std::string text;
            if (!readString(text, error))
                return Value();
            return Value(std::move(text));
        }
        case 't': return consume("true") ? Value(true) : fail("Invalid value.", error);
        case 'f': return consume("false") ? Value(false) : fail("Invalid value.", error);
        case 'n': return consume("null") ? Value::null() : fail("Invalid value.", error);
        default: return readNumber(error);
        }
    }

    Value readObject(int depth, std::string& error)
    {
        ++position_; // {
        auto dictionary = Dictionary::make();
        skipSpace();
        if (!atEnd() && peek() == '}') {
            ++position_;
            return Value(dictionary);
        }
        for (;;) {
            skipSpace();
            if (atEnd() || peek() != '"')
                return fail("No string key for value in object.", error);
            std::string key;
            if (!readString(key, error))
                return Value();
            skipSpace();
            if (atEnd() || peek() != ':')
                return fail("No value for key in object.", error);
            ++position_;
            Value item = readValue(depth + 1, error);
            if (item.isNil())
                return Value();
            dictionary->set(Value(std::move(key)), std::move(item));
            skipSpace();
            if (atEnd())
                return fail("Unexpected end of file while parsing object.", error);
            if (peek() == ',') {
                ++position_;
                continue;
            }
            if (peek() == '}') {
                ++position_;
                return Value(dictionary);
            }
            return fail("Badly formed object.", error);
        }
    }

    Value readArray(int depth, std::string& error)
    {
        ++position_; // [
        auto array = Array::make();
        skipSpace();
        if (!atEnd() && peek() == ']') {
            ++position_;
            return Value(array);
        }
        for (;;) {
            Value item = readValue(depth + 1, error);
            if (item.isNil())
                return Value();
            array->add(std::move(item));
            skipSpace();
            if (atEnd())
                return fail("Unexpected end of file while parsing array.", error);
            if (peek() == ',') {
                ++position_;
                continue;
            }
            if (peek() == ']') {
                ++position_;
                return Value(array);
            }
            return fail("Badly formed array.", error);
        }
    }

    bool readHex4(std::uint32_t& unit)
    {
        if (position_ + 4 > text_.size())
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[position_++];
            unit <<= 4;
            if (c >= '0' && c <= '9')
                unit |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool readString(std::string& out, std::string& error)
    {
        ++position_; // opening quote
        for (;;) {
            if (atEnd()) {
                fail("Unterminated string.", error);
                return false;
            }
            const char c = peek();
            if (c == '"') {
                ++position_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("Unescaped control character in string.", error);
                return false;
            }
            if (c != '\\') {
                const std::size_t length = validSequenceLength(text_, position_);
                if (length == 0) {
                    fail("Invalid UTF-8 in string.", error);
                    return false;
                }
                out.append(text_.substr(position_, length));
                position_ += length;
                continue;
            }
            ++position_;
            if (atEnd()) {
                fail("Unterminated string.", error);
                return false;
            }
            const char escape = text_[position_++];
            switch (escape) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!readHex4(unit)) {
                    fail("Invalid unicode escape sequence in string.", error);
                    return false;
                }
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    fail("Unexpected low surrogate in string.", error);
                    return false;
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!consume("\\u") || !readHex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        fail("Missing low surrogate in string.", error);
                        return false;
                    }
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUTF8(out, unit);
                break;
            }
            default:
                fail("Invalid escape sequence in string.", error);
                return false;
            }
        }
    }

    Value readNumber(std::string& error)
    {
        const std::size_t start = position_;
        bool integral = true;
        if (!atEnd() && peek() == '-')
            ++position_;
        auto digits = [&] {
            const std::size_t from = position_;
            while (!atEnd() && peek() >= '0' && peek() <= '9')
                ++position_;
            return position_ - from;
        };
        const std::size_t first = position_;
        const std::size_t integerDigits = digits();
        if (integerDigits == 0)
            return fail("Invalid value.", error);
        if (integerDigits > 1 && text_[first] == '0')
            return fail("Leading zeros in number.", error);
        if (!atEnd() && peek() == '.') {
            integral = false;
            ++position_;
            if (digits() == 0)
                return fail("Invalid fraction in number.", error);
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++position_;
            if (!atEnd() && (peek() == '+' || peek() == '-'))
                ++position_;
            if (digits() == 0)
                return fail("Invalid exponent in number.", error);
        }
        const char* begin = text_.data() + start;
        const char* end = text_.data() + position_;
        if (integral) {
            std::int64_t signedNumber = 0;
            if (std::from_chars(begin, end, signedNumber).ec == std::errc())
                return Value(signedNumber);
            std::uint64_t unsignedNumber = 0;
            if (*begin != '-' && std::from_chars(begin, end, unsignedNumber).ec == std::errc())
                return Value(unsignedNumber);
        }
        double number = 0;
        const auto result = std::from_chars(begin, end, number);
        if (result.ec != std::errc() || !std::isfinite(number))
            return fail("Number out of range.", error);
        return Value(number);
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace

std::optional<std::string> jsonStringLiteral(std::string_view text)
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
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> jsonText(const Value& value, std::string* error)
{
    std::string out, reason;
    if (!writeJSON(value, out, reason)) {
        if (error)
            *error = reason;
        return std::nullopt;
    }
    return out;
}

Value jsonValue(std::string_view text, std::string* error, JSONReadingOptions options)
{
    std::string reason;
    JsonReader reader(text);
    Value value = reader.readDocument(options.allowFragments, reason);
    if (value.isNil() && error)
        *error = reason.empty() ? "No value." : reason;
    return value;
}

} // namespace platform
