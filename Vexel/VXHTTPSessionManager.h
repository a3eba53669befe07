#pragma once
// The convenience layer of the HTTP library: a URL session manager bound to a base URL, one
// request serializer and one response serializer, with one operation per HTTP verb. Each service
// client holds one.
//
// Threads: the operations may be called from any thread; success and failure blocks run on the
// completion queue (the main queue unless one is set), like every completion of the base class.
// A request that cannot be serialized never becomes a task: the failure block then runs once,
// asynchronously, with no task.

#include "Vexel/VXURLRequestSerialization.h"
#include "Vexel/VXMultipartFormData.h"
#include "Vexel/VXURLSessionManager.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// A URL in its five parts, split by the generic syntax; nothing is decoded ("%2E" stays).
struct VXURLParts {
    std::string scheme; // without ":"
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};
VXURLParts VXSplitURL(const std::string& url);
std::string VXJoinURL(const VXURLParts& parts);

// RFC 3986 resolution of a reference against a base URL (no base: the reference itself).
std::string VXResolveURL(const std::string& reference, const std::optional<std::string>& base);

class VXHTTPSessionManager : public VXURLSessionManager {
    PLATFORM_OBJECT(VXHTTPSessionManager, VXURLSessionManager)
public:
    using Success = std::function<void(const VXURLSessionTaskRef& task, const platform::Value& responseObject)>;
    using HeadSuccess = std::function<void(const VXURLSessionTaskRef& task)>;
    using Failure = std::function<void(const VXURLSessionTaskRef& task, const platform::ErrorRef& error)>;

    static std::shared_ptr<VXHTTPSessionManager> manager();
    // A base URL with a path gets a trailing "/" so that relative strings resolve beneath it.
    static std::shared_ptr<VXHTTPSessionManager>
    create(std::optional<std::string> baseURL,
           std::optional<platform::URLSessionConfiguration> configuration = std::nullopt);

    const std::optional<std::string>& baseURL() const { return baseURL_; }
    std::shared_ptr<VXHTTPRequestSerializer> requestSerializer() const;
    void setRequestSerializer(std::shared_ptr<VXHTTPRequestSerializer> serializer);

    VXURLSessionTaskRef GET(const std::string& URLString, const platform::Value& parameters, Success success, Failure failure);
    VXURLSessionTaskRef HEAD(const std::string& URLString, const platform::Value& parameters, HeadSuccess success,
                             Failure failure);
    VXURLSessionTaskRef POST(const std::string& URLString, const platform::Value& parameters, Success success, Failure failure);
    VXURLSessionTaskRef POST(const std::string& URLString, const platform::Value& parameters,
                             const VXHTTPRequestSerializer::MultipartBodyBlock& block, Success success, Failure failure);
    VXURLSessionTaskRef PUT(const std::string& URLString, const platform::Value& parameters, Success success, Failure failure);
    VXURLSessionTaskRef PATCH(const std::string& URLString, const platform::Value& parameters, Success success, Failure failure);
    VXURLSessionTaskRef DELETE(const std::string& URLString, const platform::Value& parameters, Success success,
                               Failure failure);

    // The shared builder of the verbs: the task is not resumed.
    VXURLSessionTaskRef dataTaskWithHTTPMethod(const std::string& method, const std::string& URLString,
                                               const platform::Value& parameters, Success success, Failure failure);

    // Same base URL and configuration, copies of both serializers.
    std::shared_ptr<VXHTTPSessionManager> copy() const;

    // Archiving: the base class's keys, "baseURL", "requestSerializer" and "responseSerializer".
    // An archive with only an "identifier" (made elsewhere) gives an ordinary configuration with
    // that identifier; a serializer that does not decode leaves the default in place.
    void encodeWithCoder(ODCoder& coder) const override;
    static std::shared_ptr<VXHTTPSessionManager> managerWithCoder(const ODCoder& coder);
    std::string description() const override;

private:
    VXHTTPSessionManager() = default;
    void failEarly(Failure failure, platform::ErrorRef error) const;
    CompletionHandler completionFor(std::shared_ptr<VXURLSessionTaskRef> slot, Success success, Failure failure) const;

    std::optional<std::string> baseURL_;
    mutable std::mutex serializerMutex_;
    std::shared_ptr<VXHTTPRequestSerializer> requestSerializer_;
};
