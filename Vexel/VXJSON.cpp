/*
 * Converts between JSON bytes and platform values by handing parsing and writing to the platform
 * layer's JSON reader and writer, then wrapping their failure reasons in errors of the JSON
 * domain. Reading returns nil on failure. Writing rejects any top-level value that is not an array
 * or a dictionary before the writer is called, and can re-lay the compact text over indented
 * lines.
 */
#include "Vexel/VXJSON.h"

#include "Vexel/VXConstants.h"
#include "platform/foundation/json.h"

using platform::Value;

const std::string VXJSONErrorDomain = VXName(".error.json");

namespace {

// Every JSON error shares this domain and code, so callers can tell failures apart only by the
// description.
platform::ErrorRef jsonError(const std::string& description)
{
    return platform::Error::make(VXJSONErrorDomain, kVXJSONErrorCode, description);
}

// Lays compact JSON out over lines, two spaces a level and " : " between key and value, the
// pretty-printed form. Only the structure outside strings is touched.
std::string prettyPrinted(const std::string& compact)
{
    std::string out;
    // Example: compact {"a":[1,2]} comes out as six lines: "{", then "  "a" : [", "    1,", "
    // 2", "  ]", "}".
    int depth = 0;
    bool inString = false;
    auto newline = [&] { out += '\n'; out.append(std::size_t(depth) * 2, ' '); };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (inString) {
            out += c;
            // An escaped character is copied together with its backslash, so an escaped quote
            // inside a string does not end it.
            if (c == '\\' && i + 1 < compact.size())
                out += compact[++i];
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            out += c;
            break;
        case '{':
        case '[':
            out += c;
            // Empty containers stay on one line.
            if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                // The closing bracket is consumed here and depth is left unchanged, so "[]" or
                // "{}" is written as it stands.
                out += compact[++i];
                break;
            }
            ++depth;
            newline();
            break;
        case '}':
        case ']':
            --depth;
            newline();
            out += c;
            break;
        case ',':
            out += c;
            newline();
            break;
        case ':':
            out += " : ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

Value VXJSONObjectWithData(const platform::Bytes& data, bool allowFragments, platform::ErrorRef* error)
{
    std::string reason;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    Value value = platform::jsonValue(text, &reason, platform::JSONReadingOptions {allowFragments});
    // A nil value is the reader's only failure signal; its reason is appended in parentheses.
    if (value.isNil() && error)
        *error = jsonError("The data couldn't be read because it isn't in the correct format. (" + reason + ")");
    return value;
}

bool VXJSONIsValidObject(const Value& object)
{
    // The writer is called only to check that the value can be written; its text is discarded.
    return (object.isArray() || object.isDictionary()) && platform::jsonText(object).has_value();
}

std::optional<platform::Bytes> VXJSONDataWithObject(const Value& object, bool prettyPrinted, platform::ErrorRef* error)
{
    // Preset for the case where the top-level type check fails and the writer is never called.
    std::string reason = "top-level value is neither an array nor a dictionary";
    std::optional<std::string> text;
    if (object.isArray() || object.isDictionary())
        text = platform::jsonText(object, &reason);
    if (!text) {
        if (error)
            *error = jsonError("Invalid type in JSON write (" + object.description() + "): " + reason);
        return std::nullopt;
    }
    // The leading :: selects the helper in this file, because the bool parameter of the same name
    // hides it.
    return platform::bytesFromString(prettyPrinted ? ::prettyPrinted(*text) : *text);
}
