/*
 * Builds streamed multipart/form-data request bodies. The builder turns each appended field, byte
 * buffer, file or caller stream into a body part that carries one random boundary, and adds it to
 * a multipart body stream. Finalizing marks the first and last parts, puts the stream on the
 * request and sets Content-Type and Content-Length. When the loader reads, the stream pulls from
 * the parts in turn, and each part emits its boundary line, header block and body, plus the
 * closing delimiter if it is the last part. The serializer's multipart operations drive this
 * builder; one of them instead drains a request's body stream into a file on a background queue.
 */
#include "Vexel/VXMultipartFormData.h"

#include "Vexel/VXURLRequestSerialization.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/network/url_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

using platform::Bytes;
using platform::ErrorRef;
using platform::URLRequest;

namespace {

const char* const kCRLF = "\r\n";

// Each line of the system list holds a type followed by its extensions. emplace never replaces an
// entry, so the first line naming an extension wins and the system list overrides the built-in
// table. If the file is missing, only the built-ins are loaded.
std::map<std::string, std::string> loadMimeTypes()
{
    std::map<std::string, std::string> types;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string type, extension;
        words >> type;
        while (words >> extension)
            types.emplace(extension, type); // the first type listed for an extension wins
    }
    // What we rely on even where the system list is missing.
    const std::pair<const char*, const char*> builtIn[] = {
        {"txt", "text/plain"}, {"html", "text/html"}, {"json", "application/json"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"mp4", "video/mp4"},
        {"mov", "video/quicktime"}, {"flv", "video/x-flv"}, {"xml", "application/xml"}, {"zip", "application/zip"}};
    for (const auto& [extension, type] : builtIn)
        types.emplace(extension, type);
    return types;
}

std::string lowercase(std::string text)
{
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Errors about the URL itself go in the request-serialization domain with the bad-URL code, and
// the localized reason is stored as the failure reason.
ErrorRef fileURLError(const std::string& reason)
{
    auto userInfo = platform::Dictionary::make();
    userInfo->set(platform::Value(platform::ErrorKey::localizedFailureReason), platform::Value(VXLocalizedString(reason)));
    return platform::Error::make(VXRequestSerializationErrorDomain, platform::URLErrorCode::badURL, userInfo);
}

std::optional<std::filesystem::path> pathOfFileURL(const std::string& url)
{
    const std::string prefix = "file://";
    if (url.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string path = url.substr(prefix.size());
    if (path.compare(0, 9, "localhost") == 0)
        path = path.substr(9);
    // Undo percent escapes of the path.
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // An escape needs two hex digits after the '%'; a '%' without them is kept as it is.
        // Example: "/a%20b" decodes to "/a b".
        if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            decoded.push_back(static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    return std::filesystem::path(decoded);
}

} // namespace

// The table is built once, on first use. The extension is lowercased before lookup, so "PNG" and
// "png" find the same type.
std::string VXContentTypeForPathExtension(const std::string& extension)
{
    static const std::map<std::string, std::string> types = loadMimeTypes();
    auto it = types.find(lowercase(extension));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// --- VXHTTPBodyPart ---------------------------------------------------------------------------

std::string VXHTTPBodyPart::openingText() const
{
    // The first part opens with "--B" and a CRLF (for boundary B). Every later part puts a CRLF in
    // front of that, and this CRLF ends the previous part's body: "\r\n--B\r\n".
    return hasInitialBoundary ? fmt::format("--{}{}", boundary, kCRLF) : fmt::format("{}--{}{}", kCRLF, boundary, kCRLF);
}

std::string VXHTTPBodyPart::closingText() const
{
    // Only the last part carries the closing delimiter "\r\n--B--\r\n". The other parts close with
    // nothing, because the next part's opening text starts with its own CRLF.
    return hasFinalBoundary ? fmt::format("{}--{}--{}", kCRLF, boundary, kCRLF) : std::string();
}

std::string VXHTTPBodyPart::stringForHeaders() const
{
    // Each header goes on its own CRLF-terminated line, followed by the empty line that separates
    // headers from body. A part with no headers gives just one CRLF.
    std::string text;
    for (const auto& [name, value] : headers)
        text += fmt::format("{}: {}{}", name, value, kCRLF);
    text += kCRLF;
    return text;
}

std::uint64_t VXHTTPBodyPart::contentLength() const
{
    // The body counts at its declared bodyContentLength, not at what the body actually yields.
    // Example: a single part with boundary "B", one header "X: y" and 3 body bytes gives 5 + 8 + 3
    // + 9 = 25.
    return openingText().size() + stringForHeaders().size() + bodyContentLength + closingText().size();
}

platform::URLBodyStream* VXHTTPBodyPart::inputStream()
{
    // The input is created lazily, when the header phase ends, so a file is opened only when its
    // part is reached. A part with no body, or whose stream the platform does not supply, reads as
    // empty bytes.
    if (!inputStream_) {
        if (auto* data = std::get_if<Bytes>(&body))
            inputStream_ = platform::makeBytesBodyStream(*data);
        else if (auto* file = std::get_if<std::filesystem::path>(&body))
            inputStream_ = platform::makeFileBodyStream(*file);
        else if (auto* stream = std::get_if<std::shared_ptr<platform::URLBodyStream>>(&body))
            inputStream_ = *stream;
        if (!inputStream_)
            inputStream_ = platform::makeBytesBodyStream({});
    }
    return inputStream_.get();
}

bool VXHTTPBodyPart::hasBytesAvailable() const
{
    // The closing text may still be pending in this phase, even when it is empty, so the part must
    // be read once more before it wraps back to phase 1.
    if (phase_ == Final)
        return true;
    // A part that went through all its phases is back in phase 1 with its input used up.
    return !inputAtEnd_;
}

std::ptrdiff_t VXHTTPBodyPart::readText(const std::string& text, std::uint8_t* buffer, std::size_t room)
{
    // Copies as much of the rest of the phase's text as fits, starting at phaseReadOffset_. Once
    // the whole text is out, it advances the phase, which also resets the offset. An empty text
    // places 0 bytes but still advances.
    const std::size_t left = text.size() - std::min<std::size_t>(text.size(), phaseReadOffset_);
    const std::size_t count = std::min(left, room);
    std::memcpy(buffer, text.data() + phaseReadOffset_, count);
    phaseReadOffset_ += count;
    if (phaseReadOffset_ >= text.size())
        transitionToNextPhase();
    return static_cast<std::ptrdiff_t>(count);
}

void VXHTTPBodyPart::transitionToNextPhase()
{
    // The phases cycle Encapsulation, Header, BodyPhase, Final and back to Encapsulation. Entering
    // the body creates the input stream; leaving it releases that stream.
    switch (phase_) {
    case Encapsulation:
        phase_ = Header;
        break;
    case Header:
        inputStream();
        phase_ = BodyPhase;
        break;
    case BodyPhase:
        inputStream_.reset(); // closes a file
        phase_ = Final;
        break;
    case Final:
    default:
        phase_ = Encapsulation;
        break;
    }
    phaseReadOffset_ = 0;
}

std::ptrdiff_t VXHTTPBodyPart::read(std::uint8_t* buffer, std::size_t length)
{
    // Each block sees the phase the previous block left, so one call can cover the opening text,
    // headers, body and closing text if the buffer is large enough. When the buffer fills partway
    // through a text, the phase stays put and the later blocks place 0 bytes.
    std::size_t total = 0;
    if (phase_ == Encapsulation)
        total += static_cast<std::size_t>(readText(openingText(), buffer, length));
    if (phase_ == Header)
        total += static_cast<std::size_t>(readText(stringForHeaders(), buffer + total, length - total));
    if (phase_ == BodyPhase) {
        // Nothing is asked of the input without room: a read of 0 bytes would look like its end.
        if (total < length) {
            const std::ptrdiff_t count = inputStream()->read(buffer + total, length - total);
            if (count < 0) {
                error_ = platform::Error::make(platform::kURLErrorDomain.data(), platform::URLErrorCode::cannotDecodeContentData,
                                               "The body of a multipart part could not be read");
                return -1;
            }
            // A read of 0 marks the input's end. The flag is what hasBytesAvailable reports once
            // the phases wrap around, and the closing text follows in this same call.
            if (count == 0) {
                inputAtEnd_ = true;
                transitionToNextPhase();
            }
            total += static_cast<std::size_t>(count);
        }
    }
    if (phase_ == Final)
        total += static_cast<std::size_t>(readText(closingText(), buffer + total, length - total));
    return static_cast<std::ptrdiff_t>(total);
}

std::shared_ptr<VXHTTPBodyPart> VXHTTPBodyPart::copy() const
{
    // The copy has no input stream of its own yet. A stream body is shared with the original
    // through the copied shared_ptr, not duplicated.
    auto part = std::make_shared<VXHTTPBodyPart>();
    part->stringEncoding = stringEncoding;
    part->headers = headers;
    part->bodyContentLength = bodyContentLength;
    part->body = body;
    part->boundary = boundary;
    return part;
}

// --- VXMultipartBodyStream --------------------------------------------------------------------

VXMultipartBodyStream::VXMultipartBodyStream(unsigned long stringEncoding) : stringEncoding_(stringEncoding) {}

std::uint64_t VXMultipartBodyStream::contentLength() const
{
    std::uint64_t length = 0;
    for (const auto& part : parts_)
        length += part->contentLength();
    return length;
}

void VXMultipartBodyStream::setInitialAndFinalBoundaries()
{
    // The flags are cleared first, so a part that was last before more parts were appended no
    // longer closes the body. With a single part, that part gets both flags.
    if (parts_.empty())
        return;
    for (auto& part : parts_) {
        part->hasInitialBoundary = false;
        part->hasFinalBoundary = false;
    }
    parts_.front()->hasInitialBoundary = true;
    parts_.back()->hasFinalBoundary = true;
}

void VXMultipartBodyStream::open()
{
    // Opening again while already open does nothing. Otherwise the part index starts over from the
    // first part.
    if (status_ == VXStreamStatus::Open)
        return;
    status_ = VXStreamStatus::Open;
    setInitialAndFinalBoundaries();
    nextPart_ = 0;
    currentPart_.reset();
}

void VXMultipartBodyStream::close() { status_ = VXStreamStatus::Closed; }

ErrorRef VXMultipartBodyStream::streamError() const
{
    std::lock_guard lock(errorMutex_);
    return streamError_;
}

std::ptrdiff_t VXMultipartBodyStream::read(std::uint8_t* buffer, std::size_t size)
{
    if (status_ == VXStreamStatus::NotOpen)
        open();
    if (status_ == VXStreamStatus::Closed)
        return 0;
    // Each call places at most numberOfBytesInPacket bytes; with the default, only size limits it.
    // The loop moves to the next part when the current one is used up and stops when there are no
    // parts left, so a return of 0 means the end.
    const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(size, numberOfBytesInPacket));
    std::size_t placed = 0;
    while (placed < target) {
        if (!currentPart_ || !currentPart_->hasBytesAvailable()) {
            if (nextPart_ >= parts_.size())
                break;
            currentPart_ = parts_[nextPart_++];
            continue;
        }
        const std::ptrdiff_t count = currentPart_->read(buffer + placed, target - placed);
        // The part's error is kept under the mutex for streamError(), and the bytes placed so far
        // are returned.
        if (count < 0) {
            std::lock_guard lock(errorMutex_);
            streamError_ = currentPart_->error();
            break;
        }
        placed += static_cast<std::size_t>(count);
        // Throttling: the reading thread sleeps for delay seconds after every chunk a part yields.
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    return static_cast<std::ptrdiff_t>(placed);
}

std::shared_ptr<VXMultipartBodyStream> VXMultipartBodyStream::copyStream() const
{
    // The copy starts unopened at the first part, with the packet size and delay carried over. The
    // boundary flags are set again because part copies do not carry them.
    auto stream = std::make_shared<VXMultipartBodyStream>(stringEncoding_);
    for (const auto& part : parts_)
        stream->appendHTTPBodyPart(part->copy());
    stream->numberOfBytesInPacket = numberOfBytesInPacket;
    stream->delay = delay;
    stream->setInitialAndFinalBoundaries();
    return stream;
}

std::shared_ptr<platform::URLBodyStream> VXMultipartBodyStream::copy() const
{
    // A part over a caller's stream cannot be read twice.
    for (const auto& part : parts_)
        if (std::holds_alternative<std::shared_ptr<platform::URLBodyStream>>(part->body))
            return nullptr;
    return copyStream();
}

// --- VXStreamingMultipartFormData -------------------------------------------------------------

VXStreamingMultipartFormData::VXStreamingMultipartFormData(const URLRequest& request, unsigned long stringEncoding)
    : request_(request), stringEncoding_(stringEncoding), bodyStream_(std::make_shared<VXMultipartBodyStream>(stringEncoding))
{
    // One boundary, "Boundary+" followed by sixteen uppercase hex digits from two random 32-bit
    // values, is shared by every part of this body.
    std::random_device random;
    boundary_ = fmt::format("Boundary+{:08X}{:08X}", static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random()));
}

bool VXStreamingMultipartFormData::appendPartWithFileURL(const std::string& fileURL, const std::string& name, ErrorRef* error)
{
    const auto path = pathOfFileURL(fileURL);
    const std::string fileName = path ? path->filename().string() : std::string();
    std::string extension = path ? path->extension().string() : std::string();
    if (!extension.empty())
        extension.erase(0, 1);
    return appendPartWithFileURL(fileURL, name, fileName, VXContentTypeForPathExtension(extension), error);
}

bool VXStreamingMultipartFormData::appendPartWithFileURL(const std::string& fileURL, const std::string& name,
                                                         const std::string& fileName, const std::string& mimeType,
                                                         ErrorRef* error)
{
    const auto path = pathOfFileURL(fileURL);
    if (!path) {
        if (error)
            *error = fileURLError("Expected URL to be a file URL");
        return false;
    }
    std::error_code status;
    if (!std::filesystem::exists(*path, status)) {
        if (error)
            *error = fileURLError("File URL not reachable.");
        return false;
    }
    // The size taken here becomes the part's declared length, so Content-Length reflects the file
    // as it was when appended.
    const auto size = std::filesystem::file_size(*path, status);
    // With an error_code, file_size reports failure in status instead of throwing; the system
    // error's value and message go into the error.
    if (status) {
        if (error)
            *error = platform::Error::make("FileSystemErrorDomain", status.value(), status.message());
        return false;
    }
    appendPart({{"Content-Disposition", fmt::format("form-data; name=\"{}\"; filename=\"{}\"", name, fileName)},
                {"Content-Type", mimeType}},
               *path, size);
    return true;
}

void VXStreamingMultipartFormData::appendPartWithInputStream(std::shared_ptr<platform::URLBodyStream> stream,
                                                             const std::string& name, const std::string& fileName,
                                                             std::int64_t length, const std::string& mimeType)
{
    // A negative length is declared as 0.
    appendPart({{"Content-Disposition", fmt::format("form-data; name=\"{}\"; filename=\"{}\"", name, fileName)},
                {"Content-Type", mimeType}},
               std::move(stream), static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0)));
}

void VXStreamingMultipartFormData::appendPartWithFileData(const Bytes& data, const std::string& name,
                                                          const std::string& fileName, const std::string& mimeType)
{
    appendPartWithHeaders({{"Content-Disposition", fmt::format("form-data; name=\"{}\"; filename=\"{}\"", name, fileName)},
                           {"Content-Type", mimeType}},
                          data);
}

void VXStreamingMultipartFormData::appendPartWithFormData(const Bytes& data, const std::string& name)
{
    // A plain field has only a Content-Disposition header with its name: no file name and no
    // Content-Type.
    appendPartWithHeaders({{"Content-Disposition", fmt::format("form-data; name=\"{}\"", name)}}, data);
}

void VXStreamingMultipartFormData::appendPartWithHeaders(const VXHeaders& headers, const Bytes& body)
{
    appendPart(headers, body, body.size());
}

void VXStreamingMultipartFormData::appendPart(VXHeaders headers, VXHTTPBodyPart::Body body, std::uint64_t length)
{
    // Every part gets the builder's encoding and boundary. The boundary flags stay false until
    // finalizing sets them.
    auto part = std::make_shared<VXHTTPBodyPart>();
    part->stringEncoding = stringEncoding_;
    part->headers = std::move(headers);
    part->boundary = boundary_;
    part->body = std::move(body);
    part->bodyContentLength = length;
    bodyStream_->appendHTTPBodyPart(std::move(part));
}

void VXStreamingMultipartFormData::throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay)
{
    // These settings go on the shared body stream, so they also apply to a stream already placed
    // on a request.
    bodyStream_->numberOfBytesInPacket = numberOfBytes;
    bodyStream_->delay = delay;
}

URLRequest VXStreamingMultipartFormData::requestByFinalizingMultipartFormData()
{
    // With no parts, the request is returned as given, without multipart headers. Otherwise any
    // byte body is cleared so only the stream is sent, and Content-Length is the sum of the parts'
    // declared sizes.
    if (bodyStream_->isEmpty())
        return request_;
    bodyStream_->setInitialAndFinalBoundaries();
    request_.bodyStream = bodyStream_;
    request_.body.clear();
    request_.setValue(fmt::format("multipart/form-data; boundary={}", boundary_), "Content-Type");
    request_.setValue(std::to_string(bodyStream_->contentLength()), "Content-Length");
    return request_;
}

// --- the request serializer's multipart operations ---------------------------------------------

std::optional<URLRequest> VXHTTPRequestSerializer::multipartFormRequestWithMethod(const std::string& method,
                                                                                  const std::string& URLString,
                                                                                  const platform::Value& parameters,
                                                                                  const MultipartBodyBlock& block,
                                                                                  ErrorRef* error) const
{
    // No parameters are passed to the base request; they become form parts below instead.
    auto request = requestWithMethod(method, URLString, platform::Value(), error);
    if (!request)
        return std::nullopt;
    VXStreamingMultipartFormData formData(*request, 4 /* UTF-8 */);
    // Each flattened pair becomes one part, named by its field's text. Data values are sent as
    // they are, the null placeholder as an empty body, and anything else as its description's
    // bytes. The block runs after this loop, so its parts follow these.
    for (const auto& pair : VXFlattenQueryParameters(parameters)) {
        // A value that is not there has no text, so it makes no part.
        if (pair.value.isNil())
            continue;
        Bytes data;
        if (pair.value.isData())
            data = pair.value.data();
        else if (!pair.value.isNull())
            data = platform::bytesFromString(pair.value.description());
        formData.appendPartWithFormData(data, pair.field.description());
    }
    if (block)
        block(formData);
    return formData.requestByFinalizingMultipartFormData();
}

URLRequest VXHTTPRequestSerializer::requestWithMultipartFormRequest(const URLRequest& request, const std::string& fileURL,
                                                                    std::function<void(ErrorRef)> completionHandler) const
{
    // The returned copy has no body stream. The original stream is read on a global queue and
    // written to the file, and completionHandler then runs on the main queue with the error, or
    // with an empty error on success.
    URLRequest result = request;
    result.bodyStream = nullptr;
    auto stream = request.bodyStream;
    auto path = pathOfFileURL(fileURL);
    platform::DispatchQueue::global()->async([stream, path, completionHandler] {
        ErrorRef error;
        if (!path) {
            error = fileURLError("Expected URL to be a file URL");
        } else {
            // trunc replaces whatever the file held before.
            std::ofstream out(*path, std::ios::binary | std::ios::trunc);
            if (!out) {
                error = platform::Error::make("FileSystemErrorDomain", errno, "The file could not be opened for writing");
            } else if (stream) {
                std::uint8_t buffer[1024];
                for (;;) {
                    const std::ptrdiff_t count = stream->read(buffer, sizeof buffer);
                    if (count < 0) {
                        auto multipart = std::dynamic_pointer_cast<VXMultipartBodyStream>(stream);
                        error = multipart && multipart->streamError()
                                    ? multipart->streamError()
                                    : platform::Error::make(platform::kURLErrorDomain.data(), platform::URLErrorCode::unknown,
                                                            "The body stream could not be read");
                        break;
                    }
                    if (count == 0)
                        break;
                    out.write(reinterpret_cast<const char*>(buffer), count);
                    if (!out) {
                        error = platform::Error::make("FileSystemErrorDomain", errno, "The file could not be written");
                        break;
                    }
                }
            }
        }
        // The multipart stream is closed whatever the outcome, so any later read of it returns 0.
        if (auto multipart = std::dynamic_pointer_cast<VXMultipartBodyStream>(stream))
            multipart->close();
        if (completionHandler)
            platform::DispatchQueue::main()->async([completionHandler, error] { completionHandler(error); });
    });
    return result;
}
