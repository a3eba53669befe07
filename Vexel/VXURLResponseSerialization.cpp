/*
 * Turns an HTTP response and its body into a value. The base serializer checks the status code and
 * content type. Each format subclass calls validateForDecoding and then decodes the body as JSON,
 * as XML (a streaming parser or a DOM document), as a property list or as an image. The compound
 * serializer tries a list of other serializers in turn. Errors form a chain:
 * VXErrorByAddingUnderlyingError puts the earlier error under each later one. Text bodies are
 * converted to UTF-8 with ICU, and property lists go through one process-wide codec that a mutex
 * guards.
 */
#include "Vexel/VXURLResponseSerialization.h"

#include "platform/foundation/property_list.h"

#include "Vexel/VXJSON.h"
#include "platform/foundation/format.h"

#include <QXmlStreamReader>

#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <mutex>

using platform::Bytes;
using platform::Dictionary;
using platform::Error;
using platform::ErrorRef;
using platform::URLResponse;
using platform::Value;

// The error domain and the two userInfo keys that failureUserInfo fills: the response as a
// dictionary and, when present, its body.
const std::string VXResponseSerializationErrorDomain = VXName(".error.serialization.response");
const std::string VXFailingResponseErrorKey = VXName(".serialization.response.error.response");
const std::string VXFailingResponseDataErrorKey = VXName(".serialization.response.error.data");

// Returns the key unchanged, so the format strings passed through it are used exactly as written.
std::string VXLocalizedString(const std::string& key) { return key; }

// Copies the response into a plain dictionary value (URL, status code, MIME type and headers), so
// an error's userInfo can carry it.
Value VXResponseValue(const URLResponse& response)
{
    auto headers = Dictionary::make();
    for (const auto& [name, value] : response.headerFields)
        headers->set(Value(name), Value(value));
    return Value::makeDictionary({{"URL", Value(response.url)},
                                  {"statusCode", Value(response.statusCode)},
                                  {"MIMEType", Value(response.mimeType)},
                                  {"headers", Value(headers)}});
}

// Gives exact texts for the listed codes, then falls back to the code's hundred range. For
// example, 418 gives "client error" and 600 gives "unknown".
std::string VXLocalizedStringForStatusCode(int code)
{
    switch (code) {
    case 100: return "continue";
    case 101: return "switching protocols";
    case 200: return "no error";
    case 201: return "created";
    case 202: return "accepted";
    case 203: return "non-authoritative information";
    case 204: return "no content";
    case 205: return "reset content";
    case 206: return "partial content";
    case 300: return "multiple choices";
    case 301: return "moved permanently";
    case 302: return "found";
    case 303: return "see other";
    case 304: return "not modified";
    case 305: return "needs proxy";
    case 307: return "redirected";
    case 308: return "redirected";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 402: return "payment required";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 406: return "unacceptable";
    case 407: return "proxy authentication required";
    case 408: return "request timed out";
    case 409: return "conflict";
    case 410: return "no longer exists";
    case 411: return "length required";
    case 412: return "precondition failed";
    case 413: return "request too large";
    case 414: return "requested URL too long";
    case 415: return "unsupported media type";
    case 416: return "requested range not satisfiable";
    case 417: return "expectation failed";
    case 429: return "too many requests";
    case 500: return "internal server error";
    case 501: return "unimplemented";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timed out";
    case 505: return "unsupported version";
    default: break;
    }
    if (code >= 100 && code < 200) return "informational";
    if (code >= 200 && code < 300) return "success";
    if (code >= 300 && code < 400) return "redirected";
    if (code >= 400 && code < 500) return "client error";
    if (code >= 500 && code < 600) return "server error";
    return "unknown";
}

// Joins two errors. With no error it returns the underlying one, and with no underlying one it
// returns the error as it is. An error that already has an underlying error is also returned
// unchanged, so an existing chain is never overwritten. Otherwise it builds a new error with the
// same domain and code, whose userInfo copy gains the underlying error.
ErrorRef VXErrorByAddingUnderlyingError(const ErrorRef& error, const ErrorRef& underlying)
{
    if (!error)
        return underlying;
    if (!underlying || error->underlyingError())
        return error;
    auto userInfo = error->userInfo()->copy();
    userInfo->set(Value(platform::ErrorKey::underlyingError), Value(underlying));
    return Error::make(error->domain(), error->code(), userInfo);
}

// Walks the chain through underlyingError until it finds a match of both domain and code. A null
// error gives false.
bool VXErrorOrUnderlyingErrorHasCodeInDomain(const ErrorRef& error, std::int64_t code, const std::string& domain)
{
    for (ErrorRef current = error; current; current = current->underlyingError())
        if (current->domain() == domain && current->code() == code)
            return true;
    return false;
}

namespace {

// Maps the VXStringEncoding constants to ICU converter names. Any other value gives nullptr, which
// makes VXDecodeText fail.
const char* icuNameForEncoding(unsigned long encoding)
{
    switch (encoding) {
    case VXStringEncoding::ASCII: return "US-ASCII";
    case VXStringEncoding::UTF8: return "UTF-8";
    case VXStringEncoding::ISOLatin1: return "ISO-8859-1";
    case VXStringEncoding::UTF16: return "UTF-16";
    case VXStringEncoding::WindowsCP1252: return "windows-1252";
    default: return nullptr;
    }
}

// Strict conversion: an invalid byte sequence fails instead of becoming a replacement character.
std::optional<std::string> convertToUTF8(const Bytes& data, const char* name)
{
    // Any failure here, such as an unknown converter name, gives nullopt and not a partly
    // converted text.
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // The STOP callback makes ICU report an error on an unmappable or invalid byte sequence, where
    // by default it would substitute a character.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Leaves room for two UTF-16 units per input byte plus two spare. If the output needs more,
    // ICU reports a buffer overflow, which the status check below turns into nullopt.
    std::u16string text(data.size() * 2 + 2, u'\0');
    // Returns the number of UTF-16 units written. Any error is left in status.
    const int32_t length = ucnv_toUChars(converter, text.data(), static_cast<int32_t>(text.size()),
                                         reinterpret_cast<const char*>(data.data()),
                                         static_cast<int32_t>(data.size()), &status);
    // The converter is closed before the status check, so a failed conversion does not leak it.
    ucnv_close(converter);
    if (U_FAILURE(status))
        return std::nullopt;
    // Cuts the buffer down to the units actually written, dropping the unused zero padding.
    text.resize(static_cast<std::size_t>(length));
    return platform::utf8FromUTF16(text);
}

// Each char is cast to unsigned char before tolower, because a negative char would be outside
// tolower's domain.
std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

// Matches common charset labels case-insensitively; for example, "UTF-8", "utf8" and "Utf-8" all
// give UTF8. A label not listed gives nullopt, and the JSON decoder then passes it to ICU by name.
std::optional<unsigned long> VXEncodingForIANACharsetName(const std::string& name)
{
    const std::string lower = lowercased(name);
    if (lower == "utf-8" || lower == "utf8") return VXStringEncoding::UTF8;
    if (lower == "us-ascii" || lower == "ascii") return VXStringEncoding::ASCII;
    if (lower == "iso-8859-1" || lower == "latin1" || lower == "iso_8859-1" || lower == "l1")
        return VXStringEncoding::ISOLatin1;
    if (lower == "utf-16") return VXStringEncoding::UTF16;
    if (lower == "windows-1252" || lower == "cp1252") return VXStringEncoding::WindowsCP1252;
    return std::nullopt;
}

// Decodes with one of the table's encodings. An encoding outside the table gives nullopt.
std::optional<std::string> VXDecodeText(const Bytes& data, unsigned long encoding)
{
    const char* name = icuNameForEncoding(encoding);
    if (!name)
        return std::nullopt;
    return convertToUTF8(data, name);
}

// Passes the charset label straight to ICU, which accepts its own aliases beyond the short table
// above.
std::optional<std::string> VXDecodeText(const Bytes& data, const std::string& ianaCharsetName)
{
    return convertToUTF8(data, ianaCharsetName.c_str());
}

// --- VXHTTPResponseSerializer ---------------------------------------------------------------

namespace {

// The default acceptable status codes: the 100 codes from 200 to 299.
std::set<int> successCodes()
{
    std::set<int> codes;
    for (int code = 200; code < 300; ++code)
        codes.insert(code);
    return codes;
}

// Builds the userInfo for a validation error. The body is attached only when it is not empty, so
// an empty body leaves out the data key.
platform::DictionaryRef failureUserInfo(const std::string& description, const URLResponse& response,
                                        const Bytes* data)
{
    auto userInfo = Dictionary::make();
    userInfo->set(Value(platform::ErrorKey::localizedDescription), Value(description));
    userInfo->set(Value(platform::ErrorKey::failingURLString), Value(response.url));
    userInfo->set(Value(VXFailingResponseErrorKey), VXResponseValue(response));
    if (data && !data->empty())
        userInfo->set(Value(VXFailingResponseDataErrorKey), Value(*data));
    return userInfo;
}

} // namespace

// New serializers decode text as UTF-8 by default and accept only 2xx codes. Content types are not
// checked until acceptableContentTypes_ is given a set.
VXHTTPResponseSerializer::VXHTTPResponseSerializer()
    : stringEncoding_(VXStringEncoding::UTF8), acceptableStatusCodes_(successCodes())
{
}

std::shared_ptr<VXHTTPResponseSerializer> VXHTTPResponseSerializer::serializer()
{
    return std::make_shared<VXHTTPResponseSerializer>();
}

// A missing response is always valid. Both checks run, so one response can fail both. For example,
// a 404 with "text/html" sent to the JSON serializer builds a content-type error (code
// cannotDecodeContentData), then a status error (badServerResponse) that has the content-type
// error underneath. The status error is what *error receives.
bool VXHTTPResponseSerializer::validateResponse(const URLResponse* response, const Bytes* data, ErrorRef* error) const
{
    if (!response)
        return true;
    bool valid = true;
    ErrorRef validationError;
    if (acceptableContentTypes_ && !acceptableContentTypes_->count(response->mimeType)) {
        valid = false;
        // The response is marked invalid even when no error is built, because the body is empty or
        // the URL is empty. In that case *error is set to a null error.
        if (data && !data->empty() && !response->url.empty()) {
            const std::string description = platform::format(
                VXLocalizedString("Request failed: unacceptable content-type: %@").c_str(), {Value(response->mimeType)});
            validationError = Error::make(VXResponseSerializationErrorDomain, platform::URLErrorCode::cannotDecodeContentData,
                                          failureUserInfo(description, *response, data));
        }
    }
    if (acceptableStatusCodes_ && !acceptableStatusCodes_->count(response->statusCode) && !response->url.empty()) {
        valid = false;
        const std::string description =
            platform::format(VXLocalizedString("Request failed: %@ (%ld)").c_str(),
                             {Value(VXLocalizedStringForStatusCode(response->statusCode)), Value(response->statusCode)});
        ErrorRef statusError = Error::make(VXResponseSerializationErrorDomain, platform::URLErrorCode::badServerResponse,
                                           failureUserInfo(description, *response, data));
        validationError = VXErrorByAddingUnderlyingError(statusError, validationError);
    }
    // *error is written only on failure, so on success it keeps whatever the caller put there.
    if (!valid && error)
        *error = validationError;
    return valid;
}

// Decides whether a format subclass should decode the body. It says yes when validation passes,
// and also when it fails only on the status code, so an error body (for example, JSON with a 500)
// is still decoded and the status error comes with it. It says no once the chain holds a
// content-type error. Without an error pointer the kind of failure cannot be checked, so any
// failure stops decoding.
bool VXHTTPResponseSerializer::validateForDecoding(const URLResponse* response, const Bytes* data, ErrorRef* error) const
{
    if (validateResponse(response, data, error))
        return true;
    if (!error)
        return false;
    return !VXErrorOrUnderlyingErrorHasCodeInDomain(*error, platform::URLErrorCode::cannotDecodeContentData,
                                                    VXResponseSerializationErrorDomain);
}

// The base serializer returns the raw body even when validation fails; only the error reports the
// failure. With no data it returns nil.
Value VXHTTPResponseSerializer::responseObjectForResponse(const URLResponse* response, const Bytes* data,
                                                          ErrorRef* error) const
{
    validateResponse(response, data, error);
    return data ? Value(*data) : Value();
}

// Copies only the two acceptable sets. Subclass settings are copied by each subclass's own copy.
void VXHTTPResponseSerializer::copyAcceptableSetsTo(VXHTTPResponseSerializer& other) const
{
    other.acceptableStatusCodes_ = acceptableStatusCodes_;
    other.acceptableContentTypes_ = acceptableContentTypes_;
}

// The copy keeps the acceptable sets; its string encoding is the constructor's UTF-8.
VXURLResponseSerializationRef VXHTTPResponseSerializer::copy() const
{
    auto other = std::make_shared<VXHTTPResponseSerializer>();
    copyAcceptableSetsTo(*other);
    return other;
}

// --- JSON -------------------------------------------------------------------------------------

VXJSONResponseSerializer::VXJSONResponseSerializer()
{
    // Only these JSON MIME types pass the content-type check; any other type stops decoding in
    // validateForDecoding.
    acceptableContentTypes_ = std::set<std::string>{"application/json", "text/json", "text/javascript"};
}

std::shared_ptr<VXJSONResponseSerializer> VXJSONResponseSerializer::serializer()
{
    return serializerWithReadingOptions(0);
}

// Every JSON serializer created through the factories comes from this one function, and copy uses
// it too.
std::shared_ptr<VXJSONResponseSerializer> VXJSONResponseSerializer::serializerWithReadingOptions(unsigned long options)
{
    auto serializer = std::make_shared<VXJSONResponseSerializer>();
    serializer->setReadingOptions(options);
    return serializer;
}

Value VXJSONResponseSerializer::responseObjectForResponse(const URLResponse* response, const Bytes* data,
                                                          ErrorRef* error) const
{
    // Decodes only when validateForDecoding allows it. A content-type failure returns nil, leaving
    // its error in *error.
    if (!validateForDecoding(response, data, error))
        return Value();

    std::optional<std::string> text;
    if (data) {
        std::optional<unsigned long> encoding;
        if (response && !response->textEncodingName.empty())
            encoding = VXEncodingForIANACharsetName(response->textEncodingName);
        // Chooses the encoding in this order: the response charset if the short table knows it,
        // then the same label passed to ICU, then the serializer's own stringEncoding_. For
        // example, "ISO-8859-1" uses the table, "Shift_JIS" goes to ICU by name, and no charset
        // uses UTF-8 by default. If the table's encoding fails to decode, there is no fallback.
        if (encoding)
            text = VXDecodeText(*data, *encoding);
        else if (response && !response->textEncodingName.empty() &&
                 (text = VXDecodeText(*data, response->textEncodingName)))
            ; // a charset outside our short table that ICU knows
        else
            text = VXDecodeText(*data, stringEncoding_);
    }
    // Only a non-empty body that does not decode is an error. The new error goes on top of any
    // validation error already in *error.
    if (!text && data && !data->empty()) {
        // Bytes that are not text in the announced encoding are a failed answer, not an empty one.
        auto userInfo = Dictionary::make();
        userInfo->set(Value(platform::ErrorKey::localizedDescription),
                      Value(VXLocalizedString("Data failed decoding as a UTF-8 string")));
        // The start of the body, bytes outside printable ASCII shown as "?".
        std::string shown;
        // Shows at most the first 64 bytes, each byte outside 0x20 to 0x7e replaced by "?". For
        // example, the bytes 0x41 0xff 0x42 show as "A?B".
        for (std::size_t i = 0; i < data->size() && i < 64; ++i)
            shown += ((*data)[i] >= 0x20 && (*data)[i] < 0x7f) ? char((*data)[i]) : '?';
        userInfo->set(Value(platform::ErrorKey::localizedFailureReason),
                      Value(platform::format(VXLocalizedString("Could not decode string: %@").c_str(),
                                             {Value(shown)})));
        ErrorRef decodeError = Error::make(VXResponseSerializationErrorDomain,
                                           platform::URLErrorCode::cannotDecodeContentData, userInfo);
        if (error)
            *error = VXErrorByAddingUnderlyingError(decodeError, *error);
        return Value();
    }
    // No data (the text stays nullopt) and a text that is exactly one space both give nil with no
    // new error.
    if (!text || *text == " ")
        return Value();

    // The decoded text is UTF-8 already (our strings are UTF-8); an empty text has nothing to parse.
    ErrorRef parseError;
    Value object;
    // An empty body decodes to an empty text, and that gives nil here before the JSON parser runs.
    if (text->empty())
        return Value();
    // Only the AllowFragments bit of the reading options reaches the parser.
    object = VXJSONObjectWithData(platform::bytesFromString(*text), readingOptions_ & VXJSONReading::AllowFragments,
                                  &parseError);
    // Nulls are removed only from a result that parsed, using the recursive pass below.
    if (removesKeysWithNullValues_ && !object.isNil())
        object = VXJSONObjectByRemovingNulls(object, readingOptions_);
    // A successful parse leaves parseError null, so *error keeps its prior value, such as a status
    // error. A parse error goes on top of that prior value.
    if (error)
        *error = VXErrorByAddingUnderlyingError(parseError, *error);
    return object;
}

VXURLResponseSerializationRef VXJSONResponseSerializer::copy() const
{
    // The copy keeps the reading options and the null-removal switch. Its acceptable sets are the
    // JSON constructor's, not copies of this serializer's.
    auto other = serializerWithReadingOptions(readingOptions_);
    other->setRemovesKeysWithNullValues(removesKeysWithNullValues_);
    return other;
}

// Rebuilds the value, dropping dictionary entries whose value is nil or null at any depth. Null
// items inside arrays stay, because recursing on a null returns it unchanged. For example,
// {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
Value VXJSONObjectByRemovingNulls(const Value& object, unsigned long readingOptions)
{
    // Our containers are always mutable; the options decide nothing more here.
    (void)readingOptions;
    if (object.isArray()) {
        std::vector<Value> items;
        items.reserve(object.array()->count());
        for (const Value& item : *object.array())
            items.push_back(VXJSONObjectByRemovingNulls(item, readingOptions));
        return Value::makeArray(std::move(items));
    }
    if (object.isDictionary()) {
        auto dictionary = Dictionary::make();
        for (const auto& [key, value] : *object.dictionary()) {
            if (value.isNilOrNull())
                continue;
            if (value.isArray() || value.isDictionary())
                dictionary->set(key, VXJSONObjectByRemovingNulls(value, readingOptions));
            else
                dictionary->set(key, value);
        }
        return Value(dictionary);
    }
    return object;
}

// --- XML --------------------------------------------------------------------------------------

std::shared_ptr<VXXMLParser> VXXMLParser::create(Bytes data)
{
    // The parser only keeps the bytes. Nothing is read until parse is called.
    auto parser = platform::makeObject<VXXMLParser>();
    parser->data_ = std::move(data);
    return parser;
}

// Streams through the bytes and calls startElement with each element's local name, in document
// order. It returns false if the XML was malformed, after reporting the elements read before the
// error.
bool VXXMLParser::parse(const std::function<void(const std::string&)>& startElement)
{
    QXmlStreamReader reader(QByteArray(reinterpret_cast<const char*>(data_.data()), static_cast<qsizetype>(data_.size())));
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && startElement)
            startElement(reader.name().toString().toStdString());
    }
    return !reader.hasError();
}

std::shared_ptr<VXXMLDocument> VXXMLDocument::create(QDomDocument document)
{
    auto object = platform::makeObject<VXXMLDocument>();
    object->document_ = std::move(document);
    return object;
}

std::shared_ptr<VXImage> VXImage::create(QImage image)
{
    auto object = platform::makeObject<VXImage>();
    object->image_ = std::move(image);
    return object;
}

// The XML parser and XML document serializers accept the same two MIME types.
VXXMLParserResponseSerializer::VXXMLParserResponseSerializer()
{
    acceptableContentTypes_ = std::set<std::string>{"application/xml", "text/xml"};
}

std::shared_ptr<VXXMLParserResponseSerializer> VXXMLParserResponseSerializer::serializer()
{
    return std::make_shared<VXXMLParserResponseSerializer>();
}

Value VXXMLParserResponseSerializer::responseObjectForResponse(const URLResponse* response, const Bytes* data,
                                                               ErrorRef* error) const
{
    if (!validateForDecoding(response, data, error))
        return Value();
    // Returns a parser over the body without parsing it, so malformed XML gives no error here; it
    // shows only when the caller runs parse. Missing data becomes an empty parser.
    return Value(VXXMLParser::create(data ? *data : Bytes()));
}

VXURLResponseSerializationRef VXXMLParserResponseSerializer::copy() const
{
    auto other = std::make_shared<VXXMLParserResponseSerializer>();
    copyAcceptableSetsTo(*other);
    return other;
}

VXXMLDocumentResponseSerializer::VXXMLDocumentResponseSerializer()
{
    acceptableContentTypes_ = std::set<std::string>{"application/xml", "text/xml"};
}

std::shared_ptr<VXXMLDocumentResponseSerializer> VXXMLDocumentResponseSerializer::serializer()
{
    return serializerWithXMLDocumentOptions(0);
}

std::shared_ptr<VXXMLDocumentResponseSerializer>
VXXMLDocumentResponseSerializer::serializerWithXMLDocumentOptions(unsigned long options)
{
    auto serializer = std::make_shared<VXXMLDocumentResponseSerializer>();
    serializer->setOptions(options);
    return serializer;
}

Value VXXMLDocumentResponseSerializer::responseObjectForResponse(const URLResponse* response, const Bytes* data,
                                                                 ErrorRef* error) const
{
    if (!validateForDecoding(response, data, error))
        return Value();
    QDomDocument document;
    const QByteArray bytes = data ? QByteArray(reinterpret_cast<const char*>(data->data()), static_cast<qsizetype>(data->size()))
                                  : QByteArray();
    QString message;
    int line = 0;
    Value object;
    ErrorRef documentError;
    // The whole body is parsed into a DOM document. On failure, the error carries Qt's message and
    // the line where parsing stopped.
    if (document.setContent(bytes, &message, &line))
        object = Value(VXXMLDocument::create(document));
    else
        documentError = Error::make(VXName(".error.xml"), 1,
                                    "The XML document could not be read: " + message.toStdString() + " (line " +
                                        std::to_string(line) + ")");
    // A document error goes on top of any validation error. On success, *error keeps its prior
    // value.
    if (error)
        *error = VXErrorByAddingUnderlyingError(documentError, *error);
    return object;
}

VXURLResponseSerializationRef VXXMLDocumentResponseSerializer::copy() const
{
    return serializerWithXMLDocumentOptions(options_);
}

// --- Property lists ---------------------------------------------------------------------------

namespace {

// Guards the codec slot for both replacement and lookup.
std::mutex& codecMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The foundation layer's XML property lists; binary and OpenStep texts are not read or written.
VXPropertyListCodec xmlPropertyListCodec()
{
    VXPropertyListCodec codec;
    // Reads only XML property lists. On failure it returns nil and, if asked, an error that
    // carries the foundation layer's reason.
    codec.read = [](const platform::Bytes& data, unsigned long, ErrorRef* error) -> Value {
        std::string reason;
        auto value = platform::propertyListFromXML(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &reason);
        if (value)
            return *value;
        if (error)
            *error = Error::make(VXName(".error.propertylist"), 3840, "The data couldn't be read: " + reason);
        return Value();
    };
    // Writes only when format is XML. Any other format fails with the default reason that only XML
    // is written.
    codec.write = [](const Value& value, unsigned long format, ErrorRef* error) -> std::optional<platform::Bytes> {
        std::string reason = "only XML property lists are written";
        std::optional<std::string> xml;
        if (format == VXPropertyListFormat::XML)
            xml = platform::propertyListXML(value, &reason);
        if (xml)
            return platform::bytesFromString(*xml);
        if (error)
            *error = Error::make(VXName(".error.propertylist"), 3851, "The property list couldn't be written: " + reason);
        return std::nullopt;
    };
    return codec;
}

// The codec slot is created on first use, holding the XML codec, and stays for the life of the
// process.
VXPropertyListCodec& codecSlot()
{
    static VXPropertyListCodec codec = xmlPropertyListCodec();
    return codec;
}

ErrorRef noCodecError()
{
    return Error::make(VXName(".error.propertylist"), 3840, "No property-list codec is installed");
}

} // namespace

// Replaces the codec for every property-list serializer, including those that already exist,
// because each decode looks the codec up again.
void VXSetPropertyListCodec(VXPropertyListCodec codec)
{
    std::lock_guard lock(codecMutex());
    codecSlot() = std::move(codec);
}

// Returns a reference to the single slot. The lock covers only the lookup itself.
const VXPropertyListCodec& VXPropertyListCodecInUse()
{
    std::lock_guard lock(codecMutex());
    return codecSlot();
}

VXPropertyListResponseSerializer::VXPropertyListResponseSerializer()
{
    acceptableContentTypes_ = std::set<std::string>{"application/x-plist"};
}

std::shared_ptr<VXPropertyListResponseSerializer> VXPropertyListResponseSerializer::serializer()
{
    // The default serializer reads XML property lists with read options 0.
    return serializerWithFormat(VXPropertyListFormat::XML, 0);
}

std::shared_ptr<VXPropertyListResponseSerializer>
VXPropertyListResponseSerializer::serializerWithFormat(unsigned long format, unsigned long readOptions)
{
    auto serializer = std::make_shared<VXPropertyListResponseSerializer>();
    serializer->setFormat(format);
    serializer->setReadOptions(readOptions);
    return serializer;
}

Value VXPropertyListResponseSerializer::responseObjectForResponse(const URLResponse* response, const Bytes* data,
                                                                  ErrorRef* error) const
{
    if (!validateForDecoding(response, data, error))
        return Value();
    // Unlike the JSON serializer, missing data gives nil here without adding any error.
    if (!data)
        return Value();
    ErrorRef parseError;
    Value object;
    const VXPropertyListCodec& codec = VXPropertyListCodecInUse();
    // A codec without a read function gives the no-codec error, and the body is not read.
    if (codec.read)
        object = codec.read(*data, readOptions_, &parseError);
    else
        parseError = noCodecError();
    if (error)
        *error = VXErrorByAddingUnderlyingError(parseError, *error);
    return object;
}

// The copy keeps format and read options. Its acceptable sets come from the constructor.
VXURLResponseSerializationRef VXPropertyListResponseSerializer::copy() const
{
    return serializerWithFormat(format_, readOptions_);
}

// --- Images -----------------------------------------------------------------------------------

VXImageResponseSerializer::VXImageResponseSerializer()
{
    // The image MIME types the content-type check accepts. The decoder below detects the actual
    // format from the bytes.
    acceptableContentTypes_ = std::set<std::string>{"image/tiff", "image/jpeg", "image/gif", "image/png",
                                                    "image/ico", "image/x-icon", "image/bmp", "image/x-bmp",
                                                    "image/x-xbitmap", "image/x-win-bitmap"};
}

std::shared_ptr<VXImageResponseSerializer> VXImageResponseSerializer::serializer()
{
    return std::make_shared<VXImageResponseSerializer>();
}

Value VXImageResponseSerializer::responseObjectForResponse(const URLResponse* response, const Bytes* data,
                                                           ErrorRef* error) const
{
    if (!validateForDecoding(response, data, error))
        return Value();
    if (!data)
        return Value();
    QImage image;
    // A body that is not an image gives no image (no decoding error is reported).
    if (!image.loadFromData(data->data(), static_cast<int>(data->size())))
        return Value();
    return Value(VXImage::create(std::move(image)));
}

VXURLResponseSerializationRef VXImageResponseSerializer::copy() const
{
    // The copy is a fresh serializer with the constructor's acceptable sets.
    return std::make_shared<VXImageResponseSerializer>();
}

// --- Compound ---------------------------------------------------------------------------------

std::shared_ptr<VXCompoundResponseSerializer>
VXCompoundResponseSerializer::compoundSerializerWithResponseSerializers(std::vector<VXURLResponseSerializationRef> serializers)
{
    auto compound = std::make_shared<VXCompoundResponseSerializer>();
    compound->setResponseSerializers(std::move(serializers));
    return compound;
}

// Tries each member in order, skipping any that is not a VXHTTPResponseSerializer. The first
// non-nil result wins, and that member's error goes on top of *error. For example, with [JSON,
// Image] and an "image/png" response, the JSON member fails its content-type check and returns
// nil, and the image member then returns the decoded image.
Value VXCompoundResponseSerializer::responseObjectForResponse(const URLResponse* response, const Bytes* data,
                                                              ErrorRef* error) const
{
    for (const auto& member : responseSerializers_) {
        if (!std::dynamic_pointer_cast<VXHTTPResponseSerializer>(member))
            continue;
        // Each member starts with an empty error, so a member that returns nil leaves nothing
        // behind in *error.
        ErrorRef memberError;
        Value object = member->responseObjectForResponse(response, data, &memberError);
        if (!object.isNil()) {
            if (error)
                *error = VXErrorByAddingUnderlyingError(memberError, *error);
            return object;
        }
    }
    // When no member produces a value, the compound's own sets validate the response and the raw
    // body is returned.
    return VXHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

VXURLResponseSerializationRef VXCompoundResponseSerializer::copy() const
{
    // The new compound shares the same member objects, because only the shared pointers are
    // copied. Its acceptable sets are not copied from this one.
    return compoundSerializerWithResponseSerializers(responseSerializers_);
}
