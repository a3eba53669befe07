#pragma once
// Request serializers: (method, URL string, parameters) to a URL request with the default
// headers, and the parameters as a query string in the URL or as a body (form-encoded, JSON or a
// property list). Multipart form requests are built here too (see VXMultipartFormData.h).
//
// Threads: configure a serializer before requests are in flight; building requests only reads it
// and may run on any thread. Parameters are a dictionary, array or set value, or nil.

#include "Vexel/VXConstants.h"
#include "platform/foundation/error.h"
#include "platform/foundation/url_request.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class VXMultipartFormData;

extern const std::string VXRequestSerializationErrorDomain;
// The six request properties a serializer mirrors onto its requests once they have been set.
extern const std::vector<std::string> VXMirroredRequestProperties;

// Percent-encodes everything but the unreserved characters, "/" and "?".
std::string VXEscapedQueryComponent(const std::string& text);

struct VXQueryStringPair {
    VXQueryStringPair(platform::Value f, platform::Value v) : field(std::move(f)), value(std::move(v)) {}
    platform::Value field;
    platform::Value value; // nil or null: the field stands alone
    std::string URLEncodedStringValue() const;
};
std::vector<VXQueryStringPair> VXFlattenQueryValue(const platform::Value& key, const platform::Value& value);
std::vector<VXQueryStringPair> VXFlattenQueryParameters(const platform::Value& parameters);
// The default query string: the pairs' texts joined with "&".
std::string VXQueryStringFromParameters(const platform::Value& parameters);

// "Accept-Language" for a list of preferred languages, best first: at most six, q from 1 down to 0.5.
std::string VXAcceptLanguageHeader(const std::vector<std::string>& languages);

class VXURLRequestSerialization {
public:
    virtual ~VXURLRequestSerialization() = default;
    // The request with the default headers and the parameters applied; nothing when serialization
    // failed (the error says why).
    virtual std::optional<platform::URLRequest> requestBySerializingRequest(const platform::URLRequest& request,
                                                                            const platform::Value& parameters,
                                                                            platform::ErrorRef* error) const = 0;
    virtual std::shared_ptr<VXURLRequestSerialization> copy() const = 0;
};

enum class VXHTTPRequestQueryStringSerializationStyle : unsigned long { Default = 0 };

class VXHTTPRequestSerializer : public VXURLRequestSerialization {
public:
    using QueryStringSerialization =
        std::function<std::string(const platform::URLRequest&, const platform::Value& parameters, platform::ErrorRef* error)>;
    using MultipartBodyBlock = std::function<void(VXMultipartFormData&)>;

    VXHTTPRequestSerializer();
    static std::shared_ptr<VXHTTPRequestSerializer> serializer();

    unsigned long stringEncoding() const { return stringEncoding_; }
    void setStringEncoding(unsigned long encoding) { stringEncoding_ = encoding; }

    // Mirrored request properties: applied to requests only after they were set here. URL loading
    // honours the time-out (idle limit), the cache policy (cache headers; 3 fails with -1008), the
    // cookie switch and pipelining (HTTP/2 multiplexing); cellular access and the network service
    // type are carried without effect (docs/platform.md).
    bool allowsCellularAccess() const { return allowsCellularAccess_; }
    void setAllowsCellularAccess(bool value);
    unsigned long cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(unsigned long value);
    bool HTTPShouldHandleCookies() const { return HTTPShouldHandleCookies_; }
    void setHTTPShouldHandleCookies(bool value);
    bool HTTPShouldUsePipelining() const { return HTTPShouldUsePipelining_; }
    void setHTTPShouldUsePipelining(bool value);
    unsigned long networkServiceType() const { return networkServiceType_; }
    void setNetworkServiceType(unsigned long value);
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double value);
    const std::set<std::string>& mutableObservedChangedKeyPaths() const { return changedKeyPaths_; }

    const std::set<std::string>& HTTPMethodsEncodingParametersInURI() const { return methodsInURI_; }
    void setHTTPMethodsEncodingParametersInURI(std::set<std::string> methods) { methodsInURI_ = std::move(methods); }

    // Default headers, in the order they were first set.
    std::vector<std::pair<std::string, std::string>> HTTPRequestHeaders() const { return headers_; }
    // Nothing removes the header.
    void setValue(const std::optional<std::string>& value, const std::string& headerField);
    std::optional<std::string> valueForHTTPHeaderField(const std::string& headerField) const;
    // Replaces every default header (what decoding an archived serializer does).
    void setHTTPRequestHeaders(std::vector<std::pair<std::string, std::string>> headers) { headers_ = std::move(headers); }
    void setAuthorizationHeaderFieldWithUsername(const std::string& username, const std::string& password);
    void setAuthorizationHeaderFieldWithToken(const std::string& token);
    void clearAuthorizationHeader();

    VXHTTPRequestQueryStringSerializationStyle queryStringSerializationStyle() const { return style_; }
    void setQueryStringSerializationWithStyle(VXHTTPRequestQueryStringSerializationStyle style);
    void setQueryStringSerializationWithBlock(QueryStringSerialization block) { queryStringSerialization_ = std::move(block); }

    std::optional<platform::URLRequest> requestWithMethod(const std::string& method, const std::string& URLString,
                                                          const platform::Value& parameters,
                                                          platform::ErrorRef* error = nullptr) const;
    std::optional<platform::URLRequest> requestBySerializingRequest(const platform::URLRequest& request,
                                                                    const platform::Value& parameters,
                                                                    platform::ErrorRef* error) const override;

    // A streamed "multipart/form-data" request: the parameters become form fields, then the block
    // adds its parts. Without any part the request has no body.
    std::optional<platform::URLRequest> multipartFormRequestWithMethod(const std::string& method, const std::string& URLString,
                                                                       const platform::Value& parameters,
                                                                       const MultipartBodyBlock& block,
                                                                       platform::ErrorRef* error = nullptr) const;
    // Writes the request's multipart body stream into a file in the background and returns the
    // request without the stream at once; the handler runs on the main queue with the error or nil.
    platform::URLRequest requestWithMultipartFormRequest(const platform::URLRequest& request, const std::string& fileURL,
                                                         std::function<void(platform::ErrorRef)> completionHandler) const;

    std::shared_ptr<VXURLRequestSerialization> copy() const override;

protected:
    // The request with the default headers it lacks.
    platform::URLRequest withDefaultHeaders(const platform::URLRequest& request) const;
    bool encodesParametersInURI(const std::string& method) const;
    void copyBaseTo(VXHTTPRequestSerializer& other) const;

    unsigned long stringEncoding_;
    bool allowsCellularAccess_ = true;
    unsigned long cachePolicy_ = 0;
    bool HTTPShouldHandleCookies_ = true;
    bool HTTPShouldUsePipelining_ = false;
    unsigned long networkServiceType_ = 0;
    double timeoutInterval_ = 60.0;
    std::set<std::string> changedKeyPaths_;
    std::set<std::string> methodsInURI_;
    std::vector<std::pair<std::string, std::string>> headers_;
    VXHTTPRequestQueryStringSerializationStyle style_ = VXHTTPRequestQueryStringSerializationStyle::Default;
    QueryStringSerialization queryStringSerialization_;
};

namespace VXJSONWriting {
inline constexpr unsigned long PrettyPrinted = 1;
} // namespace VXJSONWriting

class VXJSONRequestSerializer : public VXHTTPRequestSerializer {
public:
    static std::shared_ptr<VXJSONRequestSerializer> serializer();
    static std::shared_ptr<VXJSONRequestSerializer> serializerWithWritingOptions(unsigned long options);
    unsigned long writingOptions() const { return writingOptions_; }
    void setWritingOptions(unsigned long options) { writingOptions_ = options; }
    std::optional<platform::URLRequest> requestBySerializingRequest(const platform::URLRequest& request,
                                                                    const platform::Value& parameters,
                                                                    platform::ErrorRef* error) const override;
    std::shared_ptr<VXURLRequestSerialization> copy() const override;

private:
    unsigned long writingOptions_ = 0;
};

class VXPropertyListRequestSerializer : public VXHTTPRequestSerializer {
public:
    static std::shared_ptr<VXPropertyListRequestSerializer> serializer();
    static std::shared_ptr<VXPropertyListRequestSerializer> serializerWithFormat(unsigned long format,
                                                                                 unsigned long writeOptions);
    unsigned long format() const { return format_; }
    void setFormat(unsigned long format) { format_ = format; }
    unsigned long writeOptions() const { return writeOptions_; }
    void setWriteOptions(unsigned long options) { writeOptions_ = options; }
    std::optional<platform::URLRequest> requestBySerializingRequest(const platform::URLRequest& request,
                                                                    const platform::Value& parameters,
                                                                    platform::ErrorRef* error) const override;
    std::shared_ptr<VXURLRequestSerialization> copy() const override;

private:
    unsigned long format_ = 100;
    unsigned long writeOptions_ = 0;
};
