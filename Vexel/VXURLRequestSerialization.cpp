/*
 * Builds platform URL requests from a method, a URL and a parameter Value. Parameters are
 * flattened recursively into bracket-named pairs, percent-encoded and joined into a query string.
 * requestWithMethod copies the request properties that were set on the serializer, then hands the
 * request to requestBySerializingRequest. That step fills in default headers and places the query
 * in the URL for GET, HEAD and DELETE, or in a form-encoded body for other methods. The JSON and
 * property-list serializers keep the URL path for those methods but write a JSON or property-list
 * body for the rest. copy carries the headers and query settings into a new serializer.
 */
#include "Vexel/VXURLRequestSerialization.h"

#include "Vexel/VXJSON.h"
#include "Vexel/VXURLResponseSerialization.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>

#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

using platform::Bytes;
using platform::ErrorRef;
using platform::URLRequest;
using platform::Value;

const std::string VXRequestSerializationErrorDomain = VXName(".error.serialization.request");
// The same names are the keys of changedKeyPaths_, which requestWithMethod checks to decide which
// request properties to override.
const std::vector<std::string> VXMirroredRequestProperties = {"allowsCellularAccess", "cachePolicy",
                                                              "HTTPShouldHandleCookies", "HTTPShouldUsePipelining",
                                                              "networkServiceType", "timeoutInterval"};

// Keeps ASCII letters, digits and -._~/? and percent-encodes every other byte with uppercase hex.
// Example: "a b&é" becomes "a%20b%26%C3%A9". Brackets made by flattening are escaped too, so
// "user[name]" becomes "user%5Bname%5D".
std::string VXEscapedQueryComponent(const std::string& text)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    // Working on the UTF-8 bytes never splits a character: every byte of a multi-byte sequence
    // is escaped on its own.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '?') {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped.push_back('%');
            escaped.push_back(hex[c >> 4]);
            escaped.push_back(hex[c & 15]);
        }
    }
    return escaped;
}

std::string VXQueryStringPair::URLEncodedStringValue() const
{
    // A nil or null value gives the field alone with no '='. Example: field "flag" with null gives
    // "flag", while field "q" with "a b" gives "q=a%20b".
    if (value.isNilOrNull())
        return VXEscapedQueryComponent(field.description());
    return VXEscapedQueryComponent(field.description()) + "=" + VXEscapedQueryComponent(value.description());
}

namespace {

std::vector<Value> sortedByDescription(std::vector<Value> values)
{
    // Sorting on the description text makes the output order independent of dictionary and set
    // iteration order; a stable sort keeps equal descriptions in input order.
    std::stable_sort(values.begin(), values.end(),
                     [](const Value& a, const Value& b) { return a.description() < b.description(); });
    return values;
}

} // namespace

std::vector<VXQueryStringPair> VXFlattenQueryValue(const Value& key, const Value& value)
{
    std::vector<VXQueryStringPair> pairs;
    auto append = [&](std::vector<VXQueryStringPair> more) {
        pairs.insert(pairs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    // Dictionary keys are nested as key[sub], dropped to the bare sub-key at the top level, and
    // nil values are skipped. Arrays repeat key[] for each element in order, and sets repeat the
    // key for sorted members. Example: {user: {name: "a", tags: ["x", "y"]}} gives user[name]=a,
    // user[tags][]=x and user[tags][]=y.
    if (value.isDictionary()) {
        const auto& dictionary = *value.dictionary();
        for (const Value& nestedKey : sortedByDescription(dictionary.keys())) {
            Value nestedValue = dictionary.get(nestedKey);
            if (nestedValue.isNil())
                continue;
            const Value field = key.isNil() ? nestedKey : Value(key.description() + "[" + nestedKey.description() + "]");
            append(VXFlattenQueryValue(field, nestedValue));
        }
    } else if (value.isArray()) {
        for (const Value& element : *value.array())
            append(VXFlattenQueryValue(Value(key.description() + "[]"), element));
    } else if (value.isSet()) {
        for (const Value& element : sortedByDescription(value.set()->members()))
            append(VXFlattenQueryValue(key, element));
    } else {
        // Scalars end the recursion; a scalar passed at the top level pairs with the nil key.
        pairs.emplace_back(key, value);
    }
    return pairs;
}

std::vector<VXQueryStringPair> VXFlattenQueryParameters(const Value& parameters)
{
    return VXFlattenQueryValue(Value(), parameters);
}

std::string VXQueryStringFromParameters(const Value& parameters)
{
    std::string query;
    // Pairs are joined with '&', and parameters that flatten to nothing give an empty string.
    for (const auto& pair : VXFlattenQueryParameters(parameters)) {
        if (!query.empty())
            query += "&";
        query += pair.URLEncodedStringValue();
    }
    return query;
}

std::string VXAcceptLanguageHeader(const std::vector<std::string>& languages)
{
    std::string header;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        // Quality falls by 0.1 for each language and "%0.1g" prints one significant digit.
        // Example: ["en-US", "fr"] gives "en-US;q=1, fr;q=0.9". The loop stops after the entry
        // with q 0.5, so at most six languages are listed.
        const float q = 1.0f - 0.1f * static_cast<float>(i);
        char number[32];
        std::snprintf(number, sizeof number, "%0.1g", static_cast<double>(q));
        if (!header.empty())
            header += ", ";
        header += languages[i] + ";q=" + number;
        if (q <= 0.5f)
            break;
    }
    return header;
}

namespace {

std::string userAgent()
{
    // Uses the executable's file name, or the application name when there is no file name.
    QString executable = QCoreApplication::instance() ? QFileInfo(QCoreApplication::applicationFilePath()).fileName() : QString();
    if (executable.isEmpty())
        executable = QCoreApplication::applicationName();
    QString version = QCoreApplication::applicationVersion();
    // Zero-initialized, so a failed uname leaves the release empty instead of holding garbage.
    utsname system{};
    ::uname(&system);
    // The system the program runs on, in the place where the service expects the operating system.
    std::string text = executable.toStdString() + "/" + version.toStdString() + " (Linux " + system.release + ")";
    // Pure ASCII is returned as it is. Anything else is transliterated to Latin, reduced to ASCII,
    // and any leftover non-ASCII characters are removed. If the transliterator cannot be created,
    // the text goes out unchanged.
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }))
        return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> transliterator(icu::Transliterator::createInstance(
        "Any-Latin; Latin-ASCII; [:^ASCII:] Remove", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !transliterator)
        return text;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    transliterator->transliterate(unicode);
    std::string ascii;
    unicode.toUTF8String(ascii);
    return ascii;
}

std::vector<std::string> preferredLanguages()
{
    std::vector<std::string> languages;
    for (const QString& language : QLocale::system().uiLanguages())
        languages.push_back(language.toStdString());
    // Guarantees a non-empty Accept-Language even when the system reports no languages.
    if (languages.empty())
        languages.push_back("en");
    return languages;
}

std::string base64(const std::string& text)
{
    // EVP_EncodeBlock writes 4 characters per 3-byte group, padded, plus a NUL; the resize drops
    // the NUL. Example: "user:pass" (9 bytes) gives 12 characters.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string uppercase(std::string text)
{
    // Lets "get" match the uppercase method names in methodsInURI_.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Returns nothing when the text cannot be written in the encoding. ASCII refuses any byte at or
// above 0x80, and Latin-1 refuses any UTF-16 unit above 0xFF. UTF-8 and unknown encodings pass the
// UTF-8 bytes through.
std::optional<Bytes> encodeText(const std::string& text, unsigned long encoding)
{
    switch (encoding) {
    case VXStringEncoding::UTF8:
        return platform::bytesFromString(text);
    case VXStringEncoding::ASCII:
        if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }))
            return std::nullopt;
        return platform::bytesFromString(text);
    case VXStringEncoding::ISOLatin1: {
        Bytes bytes;
        for (char16_t unit : platform::utf16FromUTF8(text)) {
            if (unit > 0xFF)
                return std::nullopt;
            bytes.push_back(static_cast<std::uint8_t>(unit));
        }
        return bytes;
    }
    default:
        return platform::bytesFromString(text);
    }
}

} // namespace

// --- VXHTTPRequestSerializer ------------------------------------------------------------------

VXHTTPRequestSerializer::VXHTTPRequestSerializer() : stringEncoding_(VXStringEncoding::UTF8), methodsInURI_{"GET", "HEAD", "DELETE"}
{
    // Default headers are set once at construction; User-Agent is left out when it comes out
    // empty.
    setValue(VXAcceptLanguageHeader(preferredLanguages()), "Accept-Language");
    const std::string agent = userAgent();
    if (!agent.empty())
        setValue(agent, "User-Agent");
}

std::shared_ptr<VXHTTPRequestSerializer> VXHTTPRequestSerializer::serializer()
{
    return std::make_shared<VXHTTPRequestSerializer>();
}

// Each setter records its key so that requestWithMethod overrides only the properties that were
// set on purpose; the rest keep the request's own defaults.
void VXHTTPRequestSerializer::setAllowsCellularAccess(bool value)
{
    allowsCellularAccess_ = value;
    changedKeyPaths_.insert("allowsCellularAccess");
}
void VXHTTPRequestSerializer::setCachePolicy(unsigned long value)
{
    cachePolicy_ = value;
    changedKeyPaths_.insert("cachePolicy");
}
void VXHTTPRequestSerializer::setHTTPShouldHandleCookies(bool value)
{
    HTTPShouldHandleCookies_ = value;
    changedKeyPaths_.insert("HTTPShouldHandleCookies");
}
void VXHTTPRequestSerializer::setHTTPShouldUsePipelining(bool value)
{
    HTTPShouldUsePipelining_ = value;
    changedKeyPaths_.insert("HTTPShouldUsePipelining");
}
void VXHTTPRequestSerializer::setNetworkServiceType(unsigned long value)
{
    networkServiceType_ = value;
    changedKeyPaths_.insert("networkServiceType");
}
void VXHTTPRequestSerializer::setTimeoutInterval(double value)
{
    timeoutInterval_ = value;
    changedKeyPaths_.insert("timeoutInterval");
}

void VXHTTPRequestSerializer::setValue(const std::optional<std::string>& value, const std::string& headerField)
{
    // Header names match without regard to case. A null value removes the header. An existing
    // header keeps its first spelling and position, and a new one is appended. Example: setting
    // "accept" when "Accept" exists replaces the value under "Accept".
    auto it = std::find_if(headers_.begin(), headers_.end(),
                           [&](const auto& header) { return platform::headerNameEquals(header.first, headerField); });
    if (!value) {
        if (it != headers_.end())
            headers_.erase(it);
        return;
    }
    if (it != headers_.end())
        it->second = *value;
    else
        headers_.emplace_back(headerField, *value);
}

std::optional<std::string> VXHTTPRequestSerializer::valueForHTTPHeaderField(const std::string& headerField) const
{
    for (const auto& [name, value] : headers_)
        if (platform::headerNameEquals(name, headerField))
            return value;
    return std::nullopt;
}

void VXHTTPRequestSerializer::setAuthorizationHeaderFieldWithUsername(const std::string& username, const std::string& password)
{
    // Sends "Basic " followed by the base64 of "username:password".
    setValue("Basic " + base64(username + ":" + password), "Authorization");
}

void VXHTTPRequestSerializer::setAuthorizationHeaderFieldWithToken(const std::string& token)
{
    setValue("Token token=\"" + token + "\"", "Authorization");
}

void VXHTTPRequestSerializer::clearAuthorizationHeader() { setValue(std::nullopt, "Authorization"); }

void VXHTTPRequestSerializer::setQueryStringSerializationWithStyle(VXHTTPRequestQueryStringSerializationStyle style)
{
    style_ = style;
    // Choosing a style drops any custom query block, so the style decides from now on.
    queryStringSerialization_ = nullptr;
}

std::optional<URLRequest> VXHTTPRequestSerializer::requestWithMethod(const std::string& method, const std::string& URLString,
                                                                     const Value& parameters, ErrorRef* error) const
{
    URLRequest request(URLString);
    request.httpMethod = method;
    if (changedKeyPaths_.count("allowsCellularAccess"))
        request.allowsCellularAccess = allowsCellularAccess_;
    if (changedKeyPaths_.count("cachePolicy"))
        request.cachePolicy = cachePolicy_;
    if (changedKeyPaths_.count("HTTPShouldHandleCookies"))
        request.HTTPShouldHandleCookies = HTTPShouldHandleCookies_;
    if (changedKeyPaths_.count("HTTPShouldUsePipelining"))
        request.HTTPShouldUsePipelining = HTTPShouldUsePipelining_;
    if (changedKeyPaths_.count("networkServiceType"))
        request.networkServiceType = networkServiceType_;
    if (changedKeyPaths_.count("timeoutInterval"))
        request.timeoutInterval = timeoutInterval_;
    // The mirrored properties are applied before the parameters are serialized.
    return requestBySerializingRequest(request, parameters, error);
}

URLRequest VXHTTPRequestSerializer::withDefaultHeaders(const URLRequest& request) const
{
    URLRequest copy = request;
    // Serializer headers only fill gaps; a header already on the request wins.
    for (const auto& [name, value] : headers_)
        if (!copy.valueForHeader(name))
            copy.setValue(value, name);
    return copy;
}

bool VXHTTPRequestSerializer::encodesParametersInURI(const std::string& method) const
{
    return methodsInURI_.count(uppercase(method)) != 0;
}

std::optional<URLRequest> VXHTTPRequestSerializer::requestBySerializingRequest(const URLRequest& request,
                                                                               const Value& parameters, ErrorRef* error) const
{
    URLRequest mutableRequest = withDefaultHeaders(request);
    std::optional<std::string> query;
    if (!parameters.isNil()) {
        // A custom block takes precedence and gets the caller's request, not the copy with default
        // headers. An error from the block aborts with no request. With no block, only the Default
        // style builds a query.
        if (queryStringSerialization_) {
            ErrorRef serializationError;
            query = queryStringSerialization_(request, parameters, &serializationError);
            if (serializationError) {
                if (error)
                    *error = serializationError;
                return std::nullopt;
            }
        } else if (style_ == VXHTTPRequestQueryStringSerializationStyle::Default) {
            query = VXQueryStringFromParameters(parameters);
        }
    }
    if (encodesParametersInURI(request.httpMethod)) {
        if (query) {
            const bool hasQuery = mutableRequest.url.find('?') != std::string::npos;
            mutableRequest.url += (hasQuery ? "&" : "?") + *query;
        }
    } else {
        // The body is set even with no parameters, in which case it is empty, and any body stream
        // is cleared.
        if (!mutableRequest.valueForHeader("Content-Type"))
            mutableRequest.setValue("application/x-www-form-urlencoded", "Content-Type");
        // A query that cannot be written in the chosen encoding goes as UTF-8 rather than as nothing.
        mutableRequest.body = encodeText(query.value_or(""), stringEncoding_).value_or(platform::bytesFromString(query.value_or("")));
        mutableRequest.bodyStream = nullptr;
    }
    return mutableRequest;
}

void VXHTTPRequestSerializer::copyBaseTo(VXHTTPRequestSerializer& other) const
{
    // Only headers, style and the custom block carry over; the other settings of the copy keep
    // their constructor values.
    other.headers_ = headers_;
    other.style_ = style_;
    other.queryStringSerialization_ = queryStringSerialization_;
}

std::shared_ptr<VXURLRequestSerialization> VXHTTPRequestSerializer::copy() const
{
    auto other = std::make_shared<VXHTTPRequestSerializer>();
    copyBaseTo(*other);
    return other;
}

// --- JSON -------------------------------------------------------------------------------------

std::shared_ptr<VXJSONRequestSerializer> VXJSONRequestSerializer::serializer() { return serializerWithWritingOptions(0); }

// Only the PrettyPrinted bit of the options affects the JSON written.
std::shared_ptr<VXJSONRequestSerializer> VXJSONRequestSerializer::serializerWithWritingOptions(unsigned long options)
{
    auto serializer = std::make_shared<VXJSONRequestSerializer>();
    serializer->setWritingOptions(options);
    return serializer;
}

std::optional<URLRequest> VXJSONRequestSerializer::requestBySerializingRequest(const URLRequest& request,
                                                                               const Value& parameters, ErrorRef* error) const
{
    // URL-encoding methods ignore JSON and put the parameters in the query as the base class does.
    if (encodesParametersInURI(request.httpMethod))
        return VXHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
    URLRequest mutableRequest = withDefaultHeaders(request);
    if (!parameters.isNil()) {
        if (!mutableRequest.valueForHeader("Content-Type"))
            mutableRequest.setValue("application/json", "Content-Type");
        ErrorRef writeError;
        // When writing fails, the request is still returned without a body, so callers must check
        // the error to tell failure from success.
        if (auto body = VXJSONDataWithObject(parameters, writingOptions_ & VXJSONWriting::PrettyPrinted, &writeError)) {
            mutableRequest.body = std::move(*body);
            mutableRequest.bodyStream = nullptr;
        } else if (error) {
            *error = writeError;
        }
    }
    return mutableRequest;
}

std::shared_ptr<VXURLRequestSerialization> VXJSONRequestSerializer::copy() const
{
    // Rebuilding from the writing options keeps them, and copyBaseTo then adds the headers and
    // query settings.
    auto other = serializerWithWritingOptions(writingOptions_);
    copyBaseTo(*other);
    return other;
}

// --- Property lists ---------------------------------------------------------------------------

std::shared_ptr<VXPropertyListRequestSerializer> VXPropertyListRequestSerializer::serializer()
{
    // XML format with no write options.
    return serializerWithFormat(VXPropertyListFormat::XML, 0);
}

std::shared_ptr<VXPropertyListRequestSerializer> VXPropertyListRequestSerializer::serializerWithFormat(unsigned long format,
                                                                                                       unsigned long writeOptions)
{
    auto serializer = std::make_shared<VXPropertyListRequestSerializer>();
    serializer->setFormat(format);
    serializer->setWriteOptions(writeOptions);
    return serializer;
}

std::optional<URLRequest> VXPropertyListRequestSerializer::requestBySerializingRequest(const URLRequest& request,
                                                                                       const Value& parameters,
                                                                                       ErrorRef* error) const
{
    if (encodesParametersInURI(request.httpMethod))
        return VXHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
    URLRequest mutableRequest = withDefaultHeaders(request);
    if (!parameters.isNil()) {
        if (!mutableRequest.valueForHeader("Content-Type"))
            mutableRequest.setValue("application/x-plist", "Content-Type");
        ErrorRef writeError;
        // The body writer comes from the codec in use; without one, the error is built here and
        // the request is still returned without a body.
        const VXPropertyListCodec& codec = VXPropertyListCodecInUse();
        std::optional<Bytes> body;
        if (codec.write)
            body = codec.write(parameters, format_, &writeError);
        else
            writeError = platform::Error::make(VXName(".error.propertylist"), 3851, "No property-list codec is installed");
        if (body) {
            mutableRequest.body = std::move(*body);
            mutableRequest.bodyStream = nullptr;
        } else if (error) {
            *error = writeError;
        }
    }
    return mutableRequest;
}

std::shared_ptr<VXURLRequestSerialization> VXPropertyListRequestSerializer::copy() const
{
    // Format and write options go through the factory, and copyBaseTo adds the headers and query
    // settings.
    auto other = serializerWithFormat(format_, writeOptions_);
    copyBaseTo(*other);
    return other;
}
