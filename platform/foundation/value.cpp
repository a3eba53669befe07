/*
 * Implements Value, a tagged variant over nil, null, numbers, strings, bytes, dates, containers,
 * objects, errors and byte structs, with its typed accessors, text descriptions, equality and
 * hashing, plus the UTF-8/UTF-16 helpers its string accessors use and the Date conversions.
 * Accessors never throw on the wrong kind: they answer a zero, an empty static or a null
 * reference. Equality and hash are kept in step across number types, so a Bool true, a Signed 1
 * and a Double 1.0 compare equal and hash the same, which is what lets Set and Dictionary find
 * keys by their index_ maps. Array, Set and Dictionary hold Values in vectors in insertion order,
 * refuse nil with an invalidArgument Exception and raise range Exceptions on bad indexes; Set and
 * Dictionary rebuild their index_ after each removal because positions shift.
 */
#include "platform/foundation/value.h"

#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/object.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace platform {

// ---- Date ----

Date Date::now() { return fromTimePoint(clock().now()); }

Date Date::fromTimePoint(std::chrono::system_clock::time_point point)
{
    using namespace std::chrono;
    // Seconds since 1970 kept as a double, so the clock's sub-second ticks survive as a fraction.
    return Date{duration_cast<duration<double>>(point.time_since_epoch()).count()};
}

std::chrono::system_clock::time_point Date::timePoint() const
{
    using namespace std::chrono;
    // The cast back to the clock's tick type truncates toward zero, so a Date carrying more
    // precision than a tick loses it here.
    return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(secondsSince1970)));
}

// Positive for dates in the future and negative for dates in the past.
double Date::timeIntervalSinceNow() const { return secondsSince1970 - now().secondsSince1970; }

// ---- UTF helpers ----

namespace {

// Decodes one code point; on malformed input consumes one byte and answers U+FFFD.
char32_t decodeUTF8(std::string_view text, std::size_t& i, bool* valid = nullptr)
{
    // Precondition: i < text.size(), since the first byte is read unchecked; the loop below checks
    // bounds for every continuation byte.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    // Every failure path advances exactly one byte, so callers looping on i always make progress
    // and each bad byte becomes one U+FFFD.
    auto bad = [&] {
        if (valid)
            *valid = false;
        ++i;
        return U'\uFFFD';
    };
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra;
    char32_t cp;
    char32_t minimum;
    // The lead byte's high bits give the number of continuation bytes and the smallest code point
    // that length may encode; a lone continuation byte (10xxxxxx) or a 5-byte lead falls through
    // to bad().
    if ((c & 0xE0) == 0xC0) {
        extra = 1, cp = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, cp = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, cp = c & 0x07, minimum = 0x10000;
    } else {
        return bad();
    }
    for (int k = 1; k <= extra; ++k) {
        // A truncated sequence at the end of the text or a non-continuation byte fails without
        // reading past the end.
        if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80)
            return bad();
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above U+10FFFF,
    // and UTF-16 surrogates encoded as UTF-8 (ED A0 80 gives 0xD800).
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return bad();
    i += extra + 1;
    return cp;
}

} // namespace

// Expects a valid code point, which both callers here supply; example: U+00E9 gives 0xC0 | (0xE9
// >> 6) = C3, then 0x80 | (0xE9 & 0x3F) = A9.
void appendUTF8(std::string& out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

std::u16string utf16FromUTF8(std::string_view text)
{
    std::u16string out;
    // The UTF-8 byte count is an upper bound on UTF-16 units, since a 4-byte sequence yields only
    // 2 units.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = decodeUTF8(text, i);
        // Code points above the BMP become a surrogate pair; U+1F600 minus 0x10000 is 0xF600,
        // giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf8FromUTF16(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        // A high surrogate combines only with an immediately following low one; D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and i skips the consumed low unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        appendUTF8(out, unit);
    }
    return out;
}

bool isValidUTF8(std::string_view text)
{
    // Stops at the first malformed sequence, since decodeUTF8 clears valid and the loop condition
    // checks it; empty text is valid.
    bool valid = true;
    for (std::size_t i = 0; i < text.size() && valid;)
        decodeUTF8(text, i, &valid);
    return valid;
}

std::size_t utf16Length(std::string_view text)
{
    std::size_t length = 0;
    // Counts UTF-16 units without building the string; malformed bytes count as one unit each,
    // matching what utf16FromUTF8 would emit.
    for (std::size_t i = 0; i < text.size();)
        length += decodeUTF8(text, i) >= 0x10000 ? 2 : 1;
    return length;
}

std::string substringUTF16(std::string_view text, Range range)
{
    auto units = utf16FromUTF8(text);
    // The length test is written as a subtraction so a huge location + length cannot wrap around
    // and pass.
    if (range.location > units.size() || range.length > units.size() - range.location)
        throw Exception(std::string(Exception::range),
                        fmt::format("Range {{{}, {}}} out of bounds; string length {}", range.location, range.length,
                                    units.size()));
    // The range is in UTF-16 units, so it can split a surrogate pair; for "a😀", {1, 1} takes only
    // D83D, which utf8FromUTF16 turns into U+FFFD.
    return utf8FromUTF16(std::u16string_view(units).substr(range.location, range.length));
}

namespace {

template <class Float>
std::string shortestDescription(Float number)
{
    // Special values and zeros are answered directly, because the digit handling below assumes a
    // finite non-zero number with an 'e' in its scientific form.
    if (std::isnan(number))
        return "nan";
    if (std::isinf(number))
        return number < 0 ? "-inf" : "inf";
    if (number == 0)
        return std::signbit(number) ? "-0" : "0";
    // Shortest digits that read back exactly, then laid out as printf's %g would with 17
    // significant digits: fixed notation unless the exponent is below -4 or at least 17.
    char buffer[64];
    // to_chars without a precision gives the shortest digits that round-trip for the argument's
    // own type, so the float overload prints 0.1f as 0.1 rather than its double expansion.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);
    bool negative = scientific[0] == '-';
    if (negative)
        scientific.erase(0, 1);
    auto ePos = scientific.find('e');
    std::string mantissa = scientific.substr(0, ePos);
    // The exponent after 'e' is signed ("1e-04" gives -4), and it selects the layout below.
    int exponent = std::stoi(scientific.substr(ePos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    std::string out = negative ? "-" : "";
    // Scientific layout keeps at least two exponent digits, as printf does: 1e17 prints "1e+17"
    // and 1.5e-5 prints "1.5e-05".
    if (exponent < -4 || exponent >= 17) {
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
    } else if (exponent < 0) {
        // Small magnitudes get leading zeros: 0.0001 is digits "1" with exponent -4, so three
        // zeros follow "0.", giving "0.0001".
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // Digits before the point are exponent + 1: 123.5 has digits "1235" and exponent 2, so it
        // prints "123.5"; 1e16 pads "1" with 16 zeros and shows no point.
        auto integerDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integerDigits) {
            out += digits + std::string(integerDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
        }
    }
    return out;
}

} // namespace

std::string numberDescription(double number) { return shortestDescription(number); }
std::string numberDescription(float number) { return shortestDescription(number); }

// ---- Value ----

Value Value::null()
{
    // Null is a distinct kind from the default-constructed value, which reads as nil.
    Value value;
    value.storage_ = NullTag{};
    return value;
}

Value::Value(bool number)
{
    Number n{NumberType::Bool, false, {}};
    n.b = number;
    storage_ = n;
}

Value::Value(SignedTag, std::int64_t number)
{
    Number n{NumberType::Signed, false, {}};
    n.i = number;
    storage_ = n;
}

Value::Value(UnsignedTag, std::uint64_t number)
{
    Number n{NumberType::Unsigned, false, {}};
    n.u = number;
    storage_ = n;
}

Value::Value(double number)
{
    Number n{NumberType::Double, false, {}};
    n.d = number;
    storage_ = n;
}

Value::Value(float number)
{
    // A float is stored widened to double with isFloat set, so description can narrow it back and
    // print the float's shortest form.
    Number n{NumberType::Double, true, {}};
    n.d = number;
    storage_ = n;
}

Value::Value(const char* text)
{
    // A null pointer leaves the storage as default-constructed, the same as Value(); the
    // container, error and object constructors below follow the same rule.
    if (text)
        storage_ = std::string(text);
}

Value::Value(std::string text) : storage_(std::move(text)) {}

Value Value::fromUTF16(std::u16string_view text) { return Value(utf8FromUTF16(text)); }

Value::Value(Bytes data) : storage_(std::move(data)) {}
Value::Value(Date date) : storage_(date) {}

Value::Value(ArrayRef array)
{
    if (array)
        storage_ = std::move(array);
}

Value::Value(DictionaryRef dictionary)
{
    if (dictionary)
        storage_ = std::move(dictionary);
}

Value::Value(SetRef set)
{
    if (set)
        storage_ = std::move(set);
}

Value::Value(std::shared_ptr<Error> error)
    : Value(ErrorRef(std::move(error)))
{
}

Value::Value(ErrorRef error)
{
    if (error)
        storage_ = std::move(error);
}

Value::Value(ObjectTag, ObjectRef object)
{
    if (object)
        storage_ = std::move(object);
}

Value Value::structValue(std::string encoding, Bytes bytes)
{
    Value value;
    // The box is shared and const, so copies of a struct Value share one allocation and never see
    // each other change.
    value.storage_ = std::make_shared<const StructBox>(StructBox{std::move(encoding), std::move(bytes)});
    return value;
}

Value Value::rangeValue(Range range)
{
    // A range is 16 bytes, location then length, copied in native byte order; range() reads them
    // back the same way.
    Bytes bytes(sizeof(std::uint64_t) * 2);
    std::memcpy(bytes.data(), &range.location, sizeof range.location);
    std::memcpy(bytes.data() + sizeof range.location, &range.length, sizeof range.length);
    return structValue(std::string(kRangeEncoding), std::move(bytes));
}

Value Value::makeArray(std::initializer_list<Value> items) { return Value(Array::make(std::vector<Value>(items))); }
Value Value::makeArray(std::vector<Value> items) { return Value(Array::make(std::move(items))); }

Value Value::makeDictionary(std::initializer_list<std::pair<Value, Value>> entries)
{
    auto dictionary = Dictionary::make();
    for (const auto& [key, value] : entries)
        dictionary->set(key, value);
    return Value(std::move(dictionary));
}

Value::NumberType Value::numberType() const
{
    // Any value that is not a number answers Signed, so callers must check the kind before
    // trusting this.
    if (auto* n = std::get_if<Number>(&storage_))
        return n->type;
    return NumberType::Signed;
}

namespace {

// Leading number of a string, as the value's string accessors read it.
double leadingDouble(const std::string& text)
{
    const char* begin = text.c_str();
    // Leading whitespace and one '+' are skipped by hand because from_chars accepts neither;
    // parsing stops at the first unusable character, so "12abc" reads 12 and "abc" reads 0.
    while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r')
        ++begin;
    double result = 0;
    auto parsed = std::from_chars(begin + (*begin == '+' ? 1 : 0), text.c_str() + text.size(), result);
    if (parsed.ec != std::errc())
        return 0;
    return result;
}

std::int64_t leadingInteger(const std::string& text)
{
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r')
        ++begin;
    std::int64_t result = 0;
    auto parsed = std::from_chars(begin + (*begin == '+' ? 1 : 0), text.c_str() + text.size(), result);
    // Overflow clamps by sign instead of failing: "99999999999999999999" gives the largest int64
    // and "-99999999999999999999" the smallest.
    if (parsed.ec == std::errc::result_out_of_range)
        return *begin == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (parsed.ec != std::errc())
        return 0;
    return result;
}

} // namespace

std::int64_t Value::integerValue() const
{
    if (auto* n = std::get_if<Number>(&storage_)) {
        switch (n->type) {
        case NumberType::Bool: return n->b ? 1 : 0;
        case NumberType::Signed: return n->i;
        case NumberType::Unsigned: return static_cast<std::int64_t>(n->u);
        case NumberType::Double:
            // NaN has no integer and answers 0; the bounds are 2^63 on each side, beyond which the
            // result clamps to the int64 limits.
            if (std::isnan(n->d))
                return 0;
            if (n->d >= 9.2233720368547758e18)
                return std::numeric_limits<std::int64_t>::max();
            if (n->d <= -9.2233720368547758e18)
                return std::numeric_limits<std::int64_t>::min();
            // In range the cast truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
            return static_cast<std::int64_t>(n->d);
        }
    }
    if (auto* s = std::get_if<std::string>(&storage_))
        return leadingInteger(*s);
    return 0;
}

std::uint64_t Value::unsignedLongLongValue() const
{
    if (auto* n = std::get_if<Number>(&storage_)) {
        if (n->type == NumberType::Unsigned)
            return n->u;
        // Doubles at or above 2^64 clamp to the largest uint64; negative doubles pass through
        // int64 first, so -1.0 gives 2^64 - 1.
        if (n->type == NumberType::Double)
            return n->d < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(n->d))
                            : (n->d >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(n->d));
    }
    // Bool, Signed and string values reuse integerValue, so a Signed -1 reads as 2^64 - 1 here.
    return static_cast<std::uint64_t>(integerValue());
}

double Value::doubleValue() const
{
    if (auto* n = std::get_if<Number>(&storage_)) {
        switch (n->type) {
        case NumberType::Bool: return n->b ? 1 : 0;
        case NumberType::Signed: return static_cast<double>(n->i);
        case NumberType::Unsigned: return static_cast<double>(n->u);
        case NumberType::Double: return n->d;
        }
    }
    if (auto* s = std::get_if<std::string>(&storage_))
        return leadingDouble(*s);
    return 0;
}

bool Value::boolValue() const
{
    if (auto* n = std::get_if<Number>(&storage_)) {
        switch (n->type) {
        case NumberType::Bool: return n->b;
        case NumberType::Signed: return n->i != 0;
        case NumberType::Unsigned: return n->u != 0;
        case NumberType::Double: return n->d != 0;
        }
    }
    if (auto* s = std::get_if<std::string>(&storage_)) {
        // Strings read true when their first significant character, after whitespace, one sign and
        // leading zeros, is Y, y, T, t or a digit 1 to 9: "YES" and "0012" are true; "000", "no"
        // and "-0.5" (the '.' follows the zero) are false.
        std::size_t i = 0;
        while (i < s->size() && ((*s)[i] == ' ' || (*s)[i] == '\t' || (*s)[i] == '\n' || (*s)[i] == '\r'))
            ++i;
        if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-'))
            ++i;
        while (i < s->size() && (*s)[i] == '0')
            ++i;
        if (i >= s->size())
            return false;
        char c = (*s)[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

const std::string& Value::string() const
{
    // Non-strings answer a reference to a function-local static, so the returned reference stays
    // usable after this Value is gone; numbers do not turn into text here.
    static const std::string empty;
    if (auto* s = std::get_if<std::string>(&storage_))
        return *s;
    return empty;
}

std::u16string Value::utf16() const { return utf16FromUTF8(string()); }

std::size_t Value::length() const
{
    switch (kind()) {
    // String length is in UTF-16 units, the same units substringUTF16 ranges use.
    case Kind::String: return utf16Length(string());
    case Kind::Array: return array()->count();
    case Kind::Dictionary: return dictionary()->count();
    case Kind::Set: return set()->count();
    case Kind::Data: return data().size();
    default: return 0;
    }
}

const Bytes& Value::data() const
{
    static const Bytes empty;
    if (auto* d = std::get_if<Bytes>(&storage_))
        return *d;
    return empty;
}

Date Value::date() const
{
    if (auto* d = std::get_if<Date>(&storage_))
        return *d;
    return Date{};
}

const ArrayRef& Value::array() const
{
    static const ArrayRef none;
    if (auto* a = std::get_if<ArrayRef>(&storage_))
        return *a;
    return none;
}

const DictionaryRef& Value::dictionary() const
{
    static const DictionaryRef none;
    if (auto* d = std::get_if<DictionaryRef>(&storage_))
        return *d;
    return none;
}

const SetRef& Value::set() const
{
    static const SetRef none;
    if (auto* s = std::get_if<SetRef>(&storage_))
        return *s;
    return none;
}

const ObjectRef& Value::object() const
{
    static const ObjectRef none;
    if (auto* o = std::get_if<ObjectRef>(&storage_))
        return *o;
    return none;
}

const ErrorRef& Value::error() const
{
    static const ErrorRef none;
    if (auto* e = std::get_if<ErrorRef>(&storage_))
        return *e;
    return none;
}

const std::string& Value::structEncoding() const
{
    static const std::string empty;
    if (auto* s = std::get_if<std::shared_ptr<const StructBox>>(&storage_))
        return (*s)->encoding;
    return empty;
}

const Bytes& Value::structBytes() const
{
    static const Bytes empty;
    if (auto* s = std::get_if<std::shared_ptr<const StructBox>>(&storage_))
        return (*s)->bytes;
    return empty;
}

Range Value::range() const
{
    Range range;
    // Any other struct, or one with fewer than 16 bytes, gives a default Range.
    if (structEncoding() == kRangeEncoding && structBytes().size() >= 16) {
        std::memcpy(&range.location, structBytes().data(), 8);
        std::memcpy(&range.length, structBytes().data() + 8, 8);
    }
    return range;
}

namespace {

// Strings inside container descriptions are quoted unless they are a plain word.
std::string quotedIfNeeded(const std::string& text)
{
    // Plain words are non-empty and made only of letters, digits, _ . $ / : or non-ASCII bytes;
    // everything else, the empty string included, is quoted.
    bool plain = !text.empty();
    for (unsigned char c : text) {
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c >= 0x80)) {
            plain = false;
            break;
        }
    }
    if (plain)
        return text;
    std::string out = "\"";
    // Inside the quotes a quote or backslash gets a backslash before it and a newline becomes \n;
    // "a\"b" prints as "a\"b" with the quote escaped.
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string indentLines(const std::string& text, const std::string& indent)
{
    std::string out;
    std::size_t start = 0;
    bool first = true;
    // The loop condition uses <= so a trailing newline still yields a final empty line, which
    // receives the indent; "(\n    1\n)" becomes "(\n        1\n    )".
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (!first)
            out += "\n" + indent;
        out += text.substr(start, end - start);
        first = false;
        start = end + 1;
    }
    return out;
}

std::string nestedDescription(const Value& value)
{
    // Strings are quoted only when nested; a top-level string's description is the raw text.
    if (value.isString())
        return quotedIfNeeded(value.string());
    return indentLines(value.description(), "    ");
}

} // namespace

std::string Value::description() const
{
    switch (kind()) {
    case Kind::Nil: return "(null)";
    case Kind::Null: return "<null>";
    case Kind::Number: {
        const auto& n = std::get<Number>(storage_);
        switch (n.type) {
        case NumberType::Bool: return n.b ? "1" : "0";
        case NumberType::Signed: return std::to_string(n.i);
        case NumberType::Unsigned: return std::to_string(n.u);
        // Narrowing back to float undoes the widening done by the float constructor, so the
        // shortest float digits are printed.
        case NumberType::Double: return n.isFloat ? numberDescription(static_cast<float>(n.d)) : numberDescription(n.d);
        }
        return {};
    }
    case Kind::String: return string();
    case Kind::Data: {
        std::string out = "<";
        for (std::size_t i = 0; i < data().size(); ++i) {
            // Bytes print as hex in groups of four: five bytes 01..05 give "<01020304 05>".
            if (i && i % 4 == 0)
                out += ' ';
            out += fmt::format("{:02x}", data()[i]);
        }
        return out + ">";
    }
    case Kind::Date: {
        // Flooring first makes negative fractional times fall to the earlier second; the fields
        // come from gmtime_r, so the output is always UTC, for example 0 gives "1970-01-01
        // 00:00:00 +0000".
        double seconds = std::floor(date().secondsSince1970);
        std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    case Kind::Array: {
        const auto& items = array()->items();
        // An empty array keeps the two-line form, without an indented item line.
        if (items.empty())
            return "(\n)";
        std::string out = "(\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            out += "    " + nestedDescription(items[i]);
            out += i + 1 < items.size() ? ",\n" : "\n";
        }
        return out + ")";
    }
    case Kind::Dictionary: {
        std::string out = "{\n";
        for (const auto& [key, value] : *dictionary())
            out += "    " + nestedDescription(key) + " = " + nestedDescription(value) + ";\n";
        return out + "}";
    }
    case Kind::Set: {
        std::string out = "{(\n";
        const auto& members = set()->members();
        for (std::size_t i = 0; i < members.size(); ++i) {
            out += "    " + nestedDescription(members[i]);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        return out + ")}";
    }
    case Kind::Object: return object()->description();
    case Kind::Error: return error()->description();
    case Kind::Struct: {
        if (structEncoding() == kRangeEncoding) {
            auto r = range();
            return fmt::format("{{{}, {}}}", r.location, r.length);
        }
        std::string out = "<";
        for (std::size_t i = 0; i < structBytes().size(); ++i)
            out += fmt::format("{:02x}", structBytes()[i]);
        return out + ">";
    }
    }
    return {};
}

namespace {

bool numbersEqual(const Value& a, const Value& b)
{
    using NT = Value::NumberType;
    // Bool falls into the integer paths below, so true equals Signed 1 and Unsigned 1.
    auto ta = a.numberType(), tb = b.numberType();
    bool aDouble = ta == NT::Double, bDouble = tb == NT::Double;
    if (aDouble || bDouble) {
        if (aDouble && bDouble)
            return a.doubleValue() == b.doubleValue();
        // An integer equals a double only when the double is exactly that integer.
        const Value& d = aDouble ? a : b;
        const Value& i = aDouble ? b : a;
        double x = d.doubleValue();
        if (std::trunc(x) != x)
            return false;
        // The bounds are 2^64 and 2^63 so the cast is in range before comparing; 3.0 equals Signed
        // 3, while 3.5 equals no integer.
        if (i.numberType() == NT::Unsigned)
            return x >= 0 && x < 1.8446744073709552e19 && static_cast<std::uint64_t>(x) == i.unsignedLongLongValue();
        return x >= -9.2233720368547758e18 && x < 9.2233720368547758e18 &&
               static_cast<std::int64_t>(x) == i.integerValue();
    }
    bool aUnsigned = ta == NT::Unsigned, bUnsigned = tb == NT::Unsigned;
    if (aUnsigned && bUnsigned)
        return a.unsignedLongLongValue() == b.unsignedLongLongValue();
    if (aUnsigned || bUnsigned) {
        const Value& u = aUnsigned ? a : b;
        const Value& s = aUnsigned ? b : a;
        // A negative signed number never equals an unsigned one, so Signed -1 differs from
        // Unsigned 2^64 - 1 even though their bits agree.
        return s.integerValue() >= 0 && static_cast<std::uint64_t>(s.integerValue()) == u.unsignedLongLongValue();
    }
    return a.integerValue() == b.integerValue();
}

} // namespace

bool Value::isEqual(const Value& other) const
{
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Kind::Nil:
    case Kind::Null: return true;
    case Kind::Number: return numbersEqual(*this, other);
    case Kind::String: return string() == other.string();
    case Kind::Data: return data() == other.data();
    case Kind::Date: return date() == other.date();
    case Kind::Array: {
        const auto& a = *array();
        const auto& b = *other.array();
        // The same container compares equal at once, without walking its elements.
        if (&a == &b)
            return true;
        if (a.count() != b.count())
            return false;
        for (std::size_t i = 0; i < a.count(); ++i)
            if (!a.at(i).isEqual(b.at(i)))
                return false;
        return true;
    }
    case Kind::Dictionary: {
        const auto& a = *dictionary();
        const auto& b = *other.dictionary();
        if (&a == &b)
            return true;
        if (a.count() != b.count())
            return false;
        for (const auto& [key, value] : a) {
            Value theirs = b.get(key);
            // A missing key comes back nil from get; stored values are never nil, since
            // Dictionary::set refuses nil, so nil means absent.
            if (theirs.isNil() || !value.isEqual(theirs))
                return false;
        }
        return true;
    }
    case Kind::Set: {
        const auto& a = *set();
        const auto& b = *other.set();
        if (&a == &b)
            return true;
        if (a.count() != b.count())
            return false;
        for (const auto& member : a)
            if (!b.contains(member))
                return false;
        return true;
    }
    // Objects and errors equal by the same pointer first, then by their own isEqual.
    case Kind::Object: return object() == other.object() || object()->isEqual(*other.object());
    case Kind::Error: return error() == other.error() || error()->isEqual(*other.error());
    case Kind::Struct: return structEncoding() == other.structEncoding() && structBytes() == other.structBytes();
    }
    return false;
}

bool Value::isIdenticalTo(const Value& other) const
{
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Kind::Array: return array() == other.array();
    case Kind::Dictionary: return dictionary() == other.dictionary();
    case Kind::Set: return set() == other.set();
    case Kind::Object: return object() == other.object();
    case Kind::Error: return error() == other.error();
    // Numbers must also share a number type, so Signed 1 and Double 1.0 are equal but not
    // identical; containers, objects and errors are identical only when they are the same pointer.
    case Kind::Number: return numberType() == other.numberType() && isEqual(other);
    default: return isEqual(other);
    }
}

std::size_t Value::hash() const
{
    switch (kind()) {
    case Kind::Nil: return 0;
    case Kind::Null: return 0x6e756c6c;
    case Kind::Number: {
        double d = doubleValue();
        // Bool and Signed hash their int64 bits as uint64 and Unsigned hashes its own value, so
        // Signed 5 and Unsigned 5 hash alike, as numbersEqual requires.
        if (numberType() != NumberType::Double)
            return numberType() == NumberType::Unsigned ? std::hash<std::uint64_t>()(unsignedLongLongValue())
                                                        : std::hash<std::uint64_t>()(static_cast<std::uint64_t>(integerValue()));
        // Equal numbers hash equal: a whole double hashes as the integer it equals.
        if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
        // Whole doubles from 2^63 up to 2^64 can equal only an Unsigned, so they hash as that
        // uint64; other doubles hash as themselves.
        if (std::trunc(d) == d && d >= 0 && d < 1.8446744073709552e19)
            return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(d));
        return std::hash<double>()(d);
    }
    case Kind::String: return std::hash<std::string>()(string());
    case Kind::Data: return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(data().data()), data().size()));
    case Kind::Date: return std::hash<double>()(date().secondsSince1970);
    // Containers hash by count alone, which equal containers always share, so equal containers
    // hash equal without walking their contents.
    case Kind::Array: return array()->count();
    case Kind::Dictionary: return dictionary()->count();
    case Kind::Set: return set()->count();
    case Kind::Object: return object()->hash();
    case Kind::Error: return error()->hash();
    // Only the byte count enters the struct hash; equal structs share encoding and bytes, so they
    // hash equal.
    case Kind::Struct: return std::hash<std::string>()(structEncoding()) ^ structBytes().size();
    }
    return 0;
}

// ---- Array ----

namespace {

[[noreturn]] void raiseIndex(std::size_t index, std::size_t count)
{
    // The message names the last valid index: index 5 in a 3-item array reads "index 5 beyond
    // bounds [0 .. 2]".
    throw Exception(std::string(Exception::range),
                    count == 0 ? fmt::format("index {} beyond bounds for empty array", index)
                               : fmt::format("index {} beyond bounds [0 .. {}]", index, count - 1));
}

void requireNonNil(const Value& value, std::string_view what)
{
    if (value.isNil())
        throw Exception(std::string(Exception::invalidArgument), fmt::format("attempt to insert nil {}", what));
}

} // namespace

Array::Array(std::vector<Value> items) : items_(std::move(items))
{
    for (const auto& item : items_)
        requireNonNil(item, "object");
}

const Value& Array::at(std::size_t index) const
{
    // Out-of-range access throws a range Exception instead of answering a nil value.
    if (index >= items_.size())
        raiseIndex(index, items_.size());
    return items_[index];
}

std::size_t Array::indexOf(const Value& value) const
{
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].isEqual(value))
            return i;
    return notFound;
}

std::size_t Array::indexOfIdentical(const Value& value) const
{
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].isIdenticalTo(value))
            return i;
    return notFound;
}

void Array::add(Value value)
{
    requireNonNil(value, "object");
    items_.push_back(std::move(value));
    ++mutations_;
}

void Array::insert(Value value, std::size_t index)
{
    requireNonNil(value, "object");
    // Unlike replace and removeAt, index may equal the count, which appends.
    if (index > items_.size())
        raiseIndex(index, items_.size());
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
    ++mutations_;
}

void Array::removeAt(std::size_t index)
{
    if (index >= items_.size())
        raiseIndex(index, items_.size());
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    ++mutations_;
}

void Array::replace(std::size_t index, Value value)
{
    requireNonNil(value, "object");
    if (index >= items_.size())
        raiseIndex(index, items_.size());
    items_[index] = std::move(value);
    ++mutations_;
}

void Array::remove(const Value& value)
{
    // Removes every item equal to value, not only the first; mutations_ is bumped even when
    // nothing matched.
    std::erase_if(items_, [&](const Value& item) { return item.isEqual(value); });
    ++mutations_;
}

// ---- Set ----

SetRef Set::make(std::vector<Value> members)
{
    auto set = std::make_shared<Set>();
    for (auto& member : members)
        set->add(std::move(member));
    return set;
}

void Set::add(Value value)
{
    requireNonNil(value, "object");
    // A member equal to one already present is ignored, leaving the first one and the mutation
    // count untouched.
    if (index_.count(value))
        return;
    index_.emplace(value, members_.size());
    members_.push_back(std::move(value));
    ++mutations_;
}

void Set::remove(const Value& value)
{
    auto found = index_.find(value);
    if (found == index_.end())
        return;
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(found->second));
    // Erasing shifts later positions down by one, so the whole index_ is rebuilt to keep each
    // member mapped to its vector position.
    index_.clear();
    for (std::size_t i = 0; i < members_.size(); ++i)
        index_.emplace(members_[i], i);
    ++mutations_;
}

void Set::removeAll()
{
    // Bumped before clearing, and even when the set was already empty.
    ++mutations_;
    members_.clear();
    index_.clear();
}

// ---- Dictionary ----

Value Dictionary::get(const Value& key) const
{
    auto found = index_.find(key);
    // An absent key answers a default Value, which reads as nil.
    return found == index_.end() ? Value() : entries_[found->second].second;
}

bool Dictionary::contains(const Value& key) const { return index_.count(key) != 0; }

void Dictionary::set(const Value& key, Value value)
{
    requireNonNil(key, "key");
    requireNonNil(value, "object");
    auto found = index_.find(key);
    // Setting an existing key replaces only the value, keeping the stored key and its position in
    // the insertion order.
    if (found != index_.end()) {
        entries_[found->second].second = std::move(value);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
}

void Dictionary::setOrRemove(const Value& key, Value value)
{
    if (value.isNil())
        remove(key);
    else
        set(key, std::move(value));
}

void Dictionary::remove(const Value& key)
{
    auto found = index_.find(key);
    if (found == index_.end())
        return;
    // Erasing from the vector keeps the remaining entries in insertion order; reindex then repairs
    // the shifted positions.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(found->second));
    reindex();
}

void Dictionary::removeAll()
{
    entries_.clear();
    index_.clear();
}

void Dictionary::reindex()
{
    index_.clear();
    // Every entry is re-added with its new position; keys are unique in entries_, so each emplace
    // inserts.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        index_.emplace(entries_[i].first, i);
}

std::vector<Value> Dictionary::keys() const
{
    std::vector<Value> keys;
    keys.reserve(entries_.size());
    // Keys come out in insertion order, and values() uses the same order, so the two vectors line
    // up index by index.
    for (const auto& entry : entries_)
        keys.push_back(entry.first);
    return keys;
}

std::vector<Value> Dictionary::values() const
{
    std::vector<Value> values;
    values.reserve(entries_.size());
    for (const auto& entry : entries_)
        values.push_back(entry.second);
    return values;
}

} // namespace platform
