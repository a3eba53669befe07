#pragma once
// Response serializers: check an HTTP response's status code and content type, then turn its body
// into an object (the data itself, JSON, XML, a property list or an image).
//
// Threads: serializers keep no state while they decode, so one may serve many responses at once
// on the session manager's processing queue; set their properties before requests are in flight.
// Results are platform::Value: data, decoded JSON / property-list values, or an object (XML parser,
// XML document, image).

#include "Vexel/VXConstants.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"
#include "platform/network/url_session.h"

#include <QDomDocument>
#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern const std::string VXResponseSerializationErrorDomain;
extern const std::string VXFailingResponseErrorKey;     // user info: the response (its description)
extern const std::string VXFailingResponseDataErrorKey; // user info: the body data

// Text encodings by number, as the serializers' stringEncoding takes them.
namespace VXStringEncoding {
inline constexpr unsigned long ASCII = 1;
inline constexpr unsigned long UTF8 = 4;
inline constexpr unsigned long ISOLatin1 = 5;
inline constexpr unsigned long UTF16 = 10;
inline constexpr unsigned long WindowsCP1252 = 12;
} // namespace VXStringEncoding

// JSON reading options (bits).
namespace VXJSONReading {
inline constexpr unsigned long MutableContainers = 1;
inline constexpr unsigned long MutableLeaves = 2;
inline constexpr unsigned long AllowFragments = 4;
} // namespace VXJSONReading

// The response as a dictionary value (URL, status code, headers, MIME type), for error user info.
platform::Value VXResponseValue(const platform::URLResponse& response);
// The lower-case text for an HTTP status code ("not found"; "server error" for unknown
// 5xx codes, and so on).
std::string VXLocalizedStringForStatusCode(int statusCode);

// E with U added as its underlying error, unless E already has one; E or U when one is missing.
platform::ErrorRef VXErrorByAddingUnderlyingError(const platform::ErrorRef& error,
                                                  const platform::ErrorRef& underlying);
// Whether the error or one of its underlying errors has the given domain and code.
bool VXErrorOrUnderlyingErrorHasCodeInDomain(const platform::ErrorRef& error, std::int64_t code,
                                             const std::string& domain);

// Text decoding by the serializer's encoding number or a response's charset name; nothing when
// the bytes are not valid in that encoding.
std::optional<std::string> VXDecodeText(const platform::Bytes& data, unsigned long encoding);
std::optional<std::string> VXDecodeText(const platform::Bytes& data, const std::string& ianaCharsetName);
// The encoding number of an IANA charset name; nothing when the name is not known.
std::optional<unsigned long> VXEncodingForIANACharsetName(const std::string& name);

class VXURLResponseSerialization {
public:
    virtual ~VXURLResponseSerialization() = default;
    // response: nullptr when there is none; data: nullptr when there is no body. error: where the
    // verdict goes (nullptr: not wanted).
    virtual platform::Value responseObjectForResponse(const platform::URLResponse* response,
                                                      const platform::Bytes* data, platform::ErrorRef* error) const = 0;
    virtual std::shared_ptr<VXURLResponseSerialization> copy() const = 0;
};
using VXURLResponseSerializationRef = std::shared_ptr<VXURLResponseSerialization>;

class VXHTTPResponseSerializer : public VXURLResponseSerialization {
public:
    VXHTTPResponseSerializer();
    static std::shared_ptr<VXHTTPResponseSerializer> serializer();

    unsigned long stringEncoding() const { return stringEncoding_; }
    void setStringEncoding(unsigned long encoding) { stringEncoding_ = encoding; }
    // nullopt: any status / any content type is acceptable.
    const std::optional<std::set<int>>& acceptableStatusCodes() const { return acceptableStatusCodes_; }
    void setAcceptableStatusCodes(std::optional<std::set<int>> codes) { acceptableStatusCodes_ = std::move(codes); }
    const std::optional<std::set<std::string>>& acceptableContentTypes() const { return acceptableContentTypes_; }
    void setAcceptableContentTypes(std::optional<std::set<std::string>> types) { acceptableContentTypes_ = std::move(types); }

    // A response that is not there is valid. An invalid one stores its error (which may be none:
    // an unacceptable type with an empty body) when error is given.
    bool validateResponse(const platform::URLResponse* response, const platform::Bytes* data,
                          platform::ErrorRef* error) const;

    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;

protected:
    // Validation as the decoding serializers use it: returns false when decoding must not go on.
    bool validateForDecoding(const platform::URLResponse* response, const platform::Bytes* data,
                             platform::ErrorRef* error) const;
    void copyAcceptableSetsTo(VXHTTPResponseSerializer& other) const;

    unsigned long stringEncoding_;
    std::optional<std::set<int>> acceptableStatusCodes_;
    std::optional<std::set<std::string>> acceptableContentTypes_;
};

class VXJSONResponseSerializer : public VXHTTPResponseSerializer {
public:
    VXJSONResponseSerializer();
    static std::shared_ptr<VXJSONResponseSerializer> serializer();
    static std::shared_ptr<VXJSONResponseSerializer> serializerWithReadingOptions(unsigned long options);

    unsigned long readingOptions() const { return readingOptions_; }
    void setReadingOptions(unsigned long options) { readingOptions_ = options; }
    bool removesKeysWithNullValues() const { return removesKeysWithNullValues_; }
    void setRemovesKeysWithNullValues(bool removes) { removesKeysWithNullValues_ = removes; }

    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;

private:
    unsigned long readingOptions_ = 0;
    bool removesKeysWithNullValues_ = false;
};

// Copies of arrays and dictionaries without null values in dictionaries (array elements stay).
platform::Value VXJSONObjectByRemovingNulls(const platform::Value& object, unsigned long readingOptions);

// An XML event parser over a body, not yet run: parse() walks it with a Qt stream reader.
class VXXMLParser : public platform::Object {
    PLATFORM_OBJECT(VXXMLParser, platform::Object)
public:
    static std::shared_ptr<VXXMLParser> create(platform::Bytes data);
    const platform::Bytes& data() const { return data_; }
    // Calls the handler for every start element (name) until the end; false on malformed XML.
    bool parse(const std::function<void(const std::string& elementName)>& startElement);

private:
    VXXMLParser() = default;
    platform::Bytes data_;
};

// A parsed XML document.
class VXXMLDocument : public platform::Object {
    PLATFORM_OBJECT(VXXMLDocument, platform::Object)
public:
    static std::shared_ptr<VXXMLDocument> create(QDomDocument document);
    const QDomDocument& document() const { return document_; }

private:
    VXXMLDocument() = default;
    QDomDocument document_;
};

// A decoded image and its size in pixels.
class VXImage : public platform::Object {
    PLATFORM_OBJECT(VXImage, platform::Object)
public:
    static std::shared_ptr<VXImage> create(QImage image);
    const QImage& image() const { return image_; }
    int width() const { return image_.width(); }
    int height() const { return image_.height(); }

private:
    VXImage() = default;
    QImage image_;
};

class VXXMLParserResponseSerializer : public VXHTTPResponseSerializer {
public:
    VXXMLParserResponseSerializer();
    static std::shared_ptr<VXXMLParserResponseSerializer> serializer();
    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;
};

class VXXMLDocumentResponseSerializer : public VXHTTPResponseSerializer {
public:
    VXXMLDocumentResponseSerializer();
    static std::shared_ptr<VXXMLDocumentResponseSerializer> serializer();
    static std::shared_ptr<VXXMLDocumentResponseSerializer> serializerWithXMLDocumentOptions(unsigned long options);
    unsigned long options() const { return options_; }
    void setOptions(unsigned long options) { options_ = options; }
    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;

private:
    unsigned long options_ = 0;
};

// The property-list codec the serializers read and write with: by default the foundation layer's
// XML property lists (platform/foundation/property_list.h); tests may install another.
struct VXPropertyListCodec {
    std::function<platform::Value(const platform::Bytes&, unsigned long readOptions, platform::ErrorRef*)> read;
    std::function<std::optional<platform::Bytes>(const platform::Value&, unsigned long format, platform::ErrorRef*)> write;
};
void VXSetPropertyListCodec(VXPropertyListCodec codec);
const VXPropertyListCodec& VXPropertyListCodecInUse();

namespace VXPropertyListFormat {
inline constexpr unsigned long OpenStep = 1;
inline constexpr unsigned long XML = 100;
inline constexpr unsigned long Binary = 200;
} // namespace VXPropertyListFormat

class VXPropertyListResponseSerializer : public VXHTTPResponseSerializer {
public:
    VXPropertyListResponseSerializer();
    static std::shared_ptr<VXPropertyListResponseSerializer> serializer();
    static std::shared_ptr<VXPropertyListResponseSerializer> serializerWithFormat(unsigned long format,
                                                                                  unsigned long readOptions);
    unsigned long format() const { return format_; }
    void setFormat(unsigned long format) { format_ = format; }
    unsigned long readOptions() const { return readOptions_; }
    void setReadOptions(unsigned long options) { readOptions_ = options; }
    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;

private:
    unsigned long format_ = VXPropertyListFormat::XML;
    unsigned long readOptions_ = 0;
};

class VXImageResponseSerializer : public VXHTTPResponseSerializer {
public:
    VXImageResponseSerializer();
    static std::shared_ptr<VXImageResponseSerializer> serializer();
    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;
};

class VXCompoundResponseSerializer : public VXHTTPResponseSerializer {
public:
    static std::shared_ptr<VXCompoundResponseSerializer>
    compoundSerializerWithResponseSerializers(std::vector<VXURLResponseSerializationRef> serializers);
    const std::vector<VXURLResponseSerializationRef>& responseSerializers() const { return responseSerializers_; }
    void setResponseSerializers(std::vector<VXURLResponseSerializationRef> serializers)
    {
        responseSerializers_ = std::move(serializers);
    }
    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;

private:
    std::vector<VXURLResponseSerializationRef> responseSerializers_;
};
