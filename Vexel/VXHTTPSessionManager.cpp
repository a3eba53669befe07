/*
 * Implements the HTTP session manager on top of VXURLSessionManager: URL splitting, joining and
 * resolution against an optional base URL, verb methods that build a request and start a task, and
 * copying and archiving. Each verb method takes the current request serializer and resolves the
 * URL against baseURL_. It then creates a task whose completion hands the task to the success or
 * failure block. Failures before a task exists are posted asynchronously to the completion queue,
 * or to the main queue. The request serializer is read and replaced under serializerMutex_.
 */
#include "Vexel/VXHTTPSessionManager.h"

#include "Vexel/VXCoding.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

using platform::ErrorRef;
using platform::Value;


VXURLParts VXSplitURL(const std::string& url)
{
    VXURLParts parts;
    std::string rest = url;
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    if (auto question = rest.find('?'); question != std::string::npos) {
        parts.query = rest.substr(question + 1);
        rest.erase(question);
    }
    // A scheme is taken only when the text before the first colon starts with a letter and holds
    // only letters, digits, '+', '.' or '-'. So "a/b:c" stays a path, while "localhost:8080" gives
    // scheme "localhost" with path "8080".
    const auto colon = rest.find(':');
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
        rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == colon) {
        parts.scheme = rest.substr(0, colon);
        rest.erase(0, colon + 1);
    }
    // The authority runs from "//" to the next slash. With no slash, the authority takes the rest
    // of the text and the path is empty.
    if (rest.compare(0, 2, "//") == 0) {
        const auto slash = rest.find('/', 2);
        parts.authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    parts.path = rest;
    return parts;
}

// The scheme is omitted when empty, but authority, query and fragment are optionals. A present
// empty query still adds "?", so "absent" and "empty" survive a split-and-join round trip.
std::string VXJoinURL(const VXURLParts& parts)
{
    std::string url;
    if (!parts.scheme.empty())
        url += parts.scheme + ":";
    if (parts.authority)
        url += "//" + *parts.authority;
    url += parts.path;
    if (parts.query)
        url += "?" + *parts.query;
    if (parts.fragment)
        url += "#" + *parts.fragment;
    return url;
}

namespace {


// Removes "." and ".." segments and keeps a leading "/". A ".." with nothing before it is dropped.
// Trace "/a/b/../c/./": a and b are pushed, ".." pops b, c is pushed, "." sets the trailing flag,
// and the final empty segment is pushed, giving "/a/c/". Likewise "a/b/.." gives "a/".
std::string removeDotSegments(const std::string& path)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    const bool absolute = !path.empty() && path[0] == '/';
    if (absolute)
        start = 1;
    bool trailingSlash = false;
    // The loop runs while start is at most the size, so the empty segment after a final "/" is
    // still visited and keeps that slash.
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        trailingSlash = false;
        if (segment == "..") {
            if (!out.empty())
                out.pop_back();
            trailingSlash = true;
        } else if (segment == ".") {
            trailingSlash = true;
        } else {
            out.push_back(segment);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i)
            result += "/";
        result += out[i];
    }
    // The slash is added only when the last segment was "." or "..", and only if the result does
    // not already end in one.
    if (trailingSlash && (result.empty() || result.back() != '/'))
        result += "/";
    return result;
}

} // namespace

std::string VXResolveURL(const std::string& reference, const std::optional<std::string>& base)
{
    if (!base)
        return reference;
    const VXURLParts ref = VXSplitURL(reference);
    const VXURLParts b = VXSplitURL(*base);
    VXURLParts target;
    // A reference with its own scheme ignores the base entirely, apart from cleaning its path.
    if (!ref.scheme.empty()) {
        target = ref;
        target.path = removeDotSegments(ref.path);
        return VXJoinURL(target);
    }
    target.scheme = b.scheme;
    target.fragment = ref.fragment;
    if (ref.authority) {
        target.authority = ref.authority;
        target.path = removeDotSegments(ref.path);
        target.query = ref.query;
        return VXJoinURL(target);
    }
    target.authority = b.authority;
    // With an empty reference path, the base path is kept, and the reference's query is used when
    // present, otherwise the base's. So "#f" keeps the base path and query, and "?x" replaces only
    // the query.
    if (ref.path.empty()) {
        target.path = b.path;
        target.query = ref.query ? ref.query : b.query;
        return VXJoinURL(target);
    }
    if (ref.path[0] == '/') {
        target.path = removeDotSegments(ref.path);
    } else {
        std::string merged;
        if (b.authority && b.path.empty())
            merged = "/" + ref.path;
        else
            merged = b.path.substr(0, b.path.rfind('/') + 1) + ref.path;
        target.path = removeDotSegments(merged);
    }
    target.query = ref.query;
    return VXJoinURL(target);
}

// Creates a manager with no base URL and no configuration passed to setUp.
std::shared_ptr<VXHTTPSessionManager> VXHTTPSessionManager::manager() { return create(std::nullopt); }

std::shared_ptr<VXHTTPSessionManager> VXHTTPSessionManager::create(std::optional<std::string> baseURL,
                                                                   std::optional<platform::URLSessionConfiguration> configuration)
{
    auto manager = platform::makeObject<VXHTTPSessionManager>();
    manager->setUp(std::move(configuration));
    if (baseURL) {
        VXURLParts parts = VXSplitURL(*baseURL);
        if (!parts.path.empty() && parts.path.back() != '/') {
            parts.path += "/";
            *baseURL = VXJoinURL(parts);
        }
    }
    manager->baseURL_ = std::move(baseURL);
    // This is assigned without the lock because the new manager is not yet returned to anyone. The
    // defaults are a plain HTTP request serializer and a JSON response serializer.
    manager->requestSerializer_ = VXHTTPRequestSerializer::serializer();
    manager->setResponseSerializer(VXJSONResponseSerializer::serializer());
    return manager;
}

// Returning the shared_ptr under the lock gives the caller a whole serializer that stays alive
// even if another thread replaces it meanwhile.
std::shared_ptr<VXHTTPRequestSerializer> VXHTTPSessionManager::requestSerializer() const
{
    std::lock_guard lock(serializerMutex_);
    return requestSerializer_;
}

void VXHTTPSessionManager::setRequestSerializer(std::shared_ptr<VXHTTPRequestSerializer> serializer)
{
    std::lock_guard lock(serializerMutex_);
    requestSerializer_ = std::move(serializer);
}

// Failure blocks for errors raised before a task exists receive a null task and are posted
// asynchronously, so a verb method never calls them before it returns. Without a failure block,
// nothing happens.
void VXHTTPSessionManager::failEarly(Failure failure, ErrorRef error) const
{
    if (!failure)
        return;
    auto queue = completionQueue() ? completionQueue() : platform::DispatchQueue::main();
    queue->async([failure, error] { failure(nullptr, error); });
}

// The slot lets the handler hand over the task, even though the handler is built before the task
// exists. The response argument is ignored. Resetting the slot breaks the cycle from task to
// handler to slot to task.
VXURLSessionManager::CompletionHandler VXHTTPSessionManager::completionFor(std::shared_ptr<VXURLSessionTaskRef> slot,
                                                                           Success success, Failure failure) const
{
    return [slot, success, failure](const std::optional<platform::URLResponse>&, const Value& object, const ErrorRef& error) {
        if (error) {
            if (failure)
                failure(*slot, error);
        } else if (success) {
            success(*slot, object);
        }
        // The task and the blocks refer to each other only until the completion ran.
        slot->reset();
    };
}

// The serializer is read once, so a concurrent setRequestSerializer cannot change it while the
// request is built. This returns the task unresumed, or null after posting the failure.
VXURLSessionTaskRef VXHTTPSessionManager::dataTaskWithHTTPMethod(const std::string& method, const std::string& URLString,
                                                                 const Value& parameters, Success success, Failure failure)
{
    ErrorRef error;
    auto serializer = requestSerializer();
    auto request = serializer->requestWithMethod(method, VXResolveURL(URLString, baseURL_), parameters, &error);
    // The JSON and property-list serializers still return a request when writing the body failed.
    if (!request || error) {
        failEarly(std::move(failure), error);
        return nullptr;
    }
    auto slot = std::make_shared<VXURLSessionTaskRef>();
    auto task = dataTaskWithRequest(*request, completionFor(slot, std::move(success), std::move(failure)));
    *slot = task;
    return task;
}

// This resumes the task only when one was created. A null return means the failure block has been
// posted instead.
VXURLSessionTaskRef VXHTTPSessionManager::GET(const std::string& URLString, const Value& parameters, Success success,
                                              Failure failure)
{
    auto task = dataTaskWithHTTPMethod("GET", URLString, parameters, std::move(success), std::move(failure));
    if (task)
        task->resume();
    return task;
}

// Without a success block, the adapter stays empty, so dataTaskWithHTTPMethod receives no success
// block. Otherwise the adapter drops the decoded object and passes only the task.
VXURLSessionTaskRef VXHTTPSessionManager::HEAD(const std::string& URLString, const Value& parameters, HeadSuccess success,
                                               Failure failure)
{
    Success adapter;
    if (success)
        adapter = [success](const VXURLSessionTaskRef& task, const Value&) { success(task); };
    auto task = dataTaskWithHTTPMethod("HEAD", URLString, parameters, std::move(adapter), std::move(failure));
    if (task)
        task->resume();
    return task;
}

VXURLSessionTaskRef VXHTTPSessionManager::POST(const std::string& URLString, const Value& parameters, Success success,
                                               Failure failure)
{
    auto task = dataTaskWithHTTPMethod("POST", URLString, parameters, std::move(success), std::move(failure));
    if (task)
        task->resume();
    return task;
}

// The multipart body is built by the block through the request serializer. The task is a streamed
// upload with no progress callback, and it uses the same slot pattern as the other verbs.
VXURLSessionTaskRef VXHTTPSessionManager::POST(const std::string& URLString, const Value& parameters,
                                               const VXHTTPRequestSerializer::MultipartBodyBlock& block, Success success,
                                               Failure failure)
{
    ErrorRef error;
    auto request = requestSerializer()->multipartFormRequestWithMethod("POST", VXResolveURL(URLString, baseURL_), parameters,
                                                                      block, &error);
    if (!request || error) {
        failEarly(std::move(failure), error);
        return nullptr;
    }
    auto slot = std::make_shared<VXURLSessionTaskRef>();
    auto task = uploadTaskWithStreamedRequest(*request, nullptr, completionFor(slot, std::move(success), std::move(failure)));
    *slot = task;
    if (task)
        task->resume();
    return task;
}

VXURLSessionTaskRef VXHTTPSessionManager::PUT(const std::string& URLString, const Value& parameters, Success success,
                                              Failure failure)
{
    auto task = dataTaskWithHTTPMethod("PUT", URLString, parameters, std::move(success), std::move(failure));
    if (task)
        task->resume();
    return task;
}

VXURLSessionTaskRef VXHTTPSessionManager::PATCH(const std::string& URLString, const Value& parameters, Success success,
                                                Failure failure)
{
    auto task = dataTaskWithHTTPMethod("PATCH", URLString, parameters, std::move(success), std::move(failure));
    if (task)
        task->resume();
    return task;
}

VXURLSessionTaskRef VXHTTPSessionManager::DELETE(const std::string& URLString, const Value& parameters, Success success,
                                                 Failure failure)
{
    auto task = dataTaskWithHTTPMethod("DELETE", URLString, parameters, std::move(success), std::move(failure));
    if (task)
        task->resume();
    return task;
}

// The base URL already ends in "/" when it has a path, so create leaves it unchanged. The response
// serializer is copied only when one is set. Otherwise the copy keeps create's default JSON
// serializer.
std::shared_ptr<VXHTTPSessionManager> VXHTTPSessionManager::copy() const
{
    auto other = create(baseURL_, sessionConfiguration());
    other->setRequestSerializer(std::dynamic_pointer_cast<VXHTTPRequestSerializer>(requestSerializer()->copy()));
    if (auto serializer = responseSerializer())
        other->setResponseSerializer(serializer->copy());
    return other;
}

std::string VXHTTPSessionManager::description() const
{
    return fmt::format("<{}: {}, baseURL: {}, session: {}, operationQueue: {}>", className(), static_cast<const void*>(this),
                       baseURL_.value_or("(null)"), static_cast<const void*>(session().get()), operationQueue()->label());
}

// The base class encodes its part first. Each serializer is nested as its coder's value, and
// baseURL is written only when set.
void VXHTTPSessionManager::encodeWithCoder(ODCoder& coder) const
{
    VXURLSessionManager::encodeWithCoder(coder);
    if (baseURL_)
        coder.encodeObject(Value(*baseURL_), "baseURL");
    coder.encodeObject(VXEncodeRequestSerializer(*requestSerializer()).value(), "requestSerializer");
    if (auto serializer = responseSerializer())
        coder.encodeObject(VXEncodeResponseSerializer(*serializer).value(), "responseSerializer");
}

// The configuration comes from "sessionConfiguration". When that key does not decode, a default
// configuration with just the archived "identifier" string is used, if there is one. Each
// serializer replaces create's default only when it decodes to non-null, and create normalizes the
// base URL again.
std::shared_ptr<VXHTTPSessionManager> VXHTTPSessionManager::managerWithCoder(const ODCoder& coder)
{
    const Value base = coder.decodeObject("baseURL");
    auto configuration = VXDecodeSessionConfiguration(coder.decodeObject("sessionConfiguration"));
    if (!configuration) {
        const Value identifier = coder.decodeObject("identifier");
        if (identifier.isString()) {
            configuration = platform::URLSessionConfiguration {};
            configuration->identifier = identifier.string();
        }
    }
    auto manager = create(base.isString() ? std::optional<std::string>(base.string()) : std::nullopt, configuration);
    const Value request = coder.decodeObject("requestSerializer");
    if (request.isDictionary())
        if (auto serializer = VXDecodeRequestSerializer(ODCoder(request.dictionary())))
            manager->setRequestSerializer(serializer);
    const Value response = coder.decodeObject("responseSerializer");
    if (response.isDictionary())
        if (auto serializer = VXDecodeResponseSerializer(ODCoder(response.dictionary())))
            manager->setResponseSerializer(serializer);
    return manager;
}
