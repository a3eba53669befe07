#pragma once
// Streamed "multipart/form-data" bodies: a builder collects parts, each part reads its boundary,
// header and body text in phases, and a body stream chains the parts for the URL loader, so that
// files are never held in memory.
//
// Threads: build on one thread; the URL loader then reads the body stream on its own thread. A
// stream is read by one thread at a time. Ownership: the request holds the body stream, the stream
// its parts, a part its body (data, file or stream).

#include "platform/foundation/error.h"
#include "platform/foundation/url_request.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The preferred MIME type of a file-name extension ("application/octet-stream" when unknown).
std::string VXContentTypeForPathExtension(const std::string& extension);

using VXHeaders = std::vector<std::pair<std::string, std::string>>;

class VXHTTPBodyPart {
public:
    // The body: bytes, a file, or a stream (read once).
    using Body = std::variant<std::monostate, platform::Bytes, std::filesystem::path, std::shared_ptr<platform::URLBodyStream>>;

    unsigned long stringEncoding = 4;
    VXHeaders headers;
    std::string boundary;
    Body body;
    std::uint64_t bodyContentLength = 0;
    bool hasInitialBoundary = false;
    bool hasFinalBoundary = false;

    int phase() const { return phase_; }
    std::uint64_t phaseReadOffset() const { return phaseReadOffset_; }
    std::string stringForHeaders() const;
    std::uint64_t contentLength() const;
    bool hasBytesAvailable() const;
    // Bytes placed, or -1 when the body could not be read (error() says why).
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t length);
    platform::ErrorRef error() const { return error_; }
    // Encoding, headers, body and its length, boundary; not the boundary flags; starts in phase 1.
    std::shared_ptr<VXHTTPBodyPart> copy() const;

private:
    enum Phase { Encapsulation = 1, Header = 2, BodyPhase = 3, Final = 4 };
    std::string openingText() const;
    std::string closingText() const;
    std::ptrdiff_t readText(const std::string& text, std::uint8_t* buffer, std::size_t room);
    void transitionToNextPhase();
    platform::URLBodyStream* inputStream();

    int phase_ = Encapsulation;
    std::uint64_t phaseReadOffset_ = 0;
    std::shared_ptr<platform::URLBodyStream> inputStream_;
    bool inputAtEnd_ = false;
    platform::ErrorRef error_;
};

enum class VXStreamStatus : unsigned long { NotOpen = 0, Opening, Open, Reading, Writing, AtEnd, Closed, Error };

class VXMultipartBodyStream : public platform::URLBodyStream {
public:
    explicit VXMultipartBodyStream(unsigned long stringEncoding);

    unsigned long stringEncoding() const { return stringEncoding_; }
    std::uint64_t numberOfBytesInPacket = static_cast<std::uint64_t>(INT64_MAX);
    double delay = 0;

    void appendHTTPBodyPart(std::shared_ptr<VXHTTPBodyPart> part) { parts_.push_back(std::move(part)); }
    const std::vector<std::shared_ptr<VXHTTPBodyPart>>& HTTPBodyParts() const { return parts_; }
    bool isEmpty() const { return parts_.empty(); }
    std::uint64_t contentLength() const;
    void setInitialAndFinalBoundaries();

    void open();
    void close();
    VXStreamStatus streamStatus() const { return status_; }
    bool hasBytesAvailable() const { return status_ == VXStreamStatus::Open; }
    platform::ErrorRef streamError() const;

    // The URL loader's side: an unopened stream opens itself on the first read.
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t size) override;
    std::optional<std::int64_t> length() const override { return static_cast<std::int64_t>(contentLength()); }
    std::shared_ptr<platform::URLBodyStream> copy() const override;
    std::shared_ptr<VXMultipartBodyStream> copyStream() const;

private:
    unsigned long stringEncoding_;
    std::vector<std::shared_ptr<VXHTTPBodyPart>> parts_;
    std::size_t nextPart_ = 0;
    std::shared_ptr<VXHTTPBodyPart> currentPart_;
    VXStreamStatus status_ = VXStreamStatus::NotOpen;
    mutable std::mutex errorMutex_;
    platform::ErrorRef streamError_;
};

// What a multipart block receives.
class VXMultipartFormData {
public:
    virtual ~VXMultipartFormData() = default;
    // fileURL is a "file://" URL. The file name is its last path component, the MIME type the
    // extension's.
    virtual bool appendPartWithFileURL(const std::string& fileURL, const std::string& name, platform::ErrorRef* error) = 0;
    virtual bool appendPartWithFileURL(const std::string& fileURL, const std::string& name, const std::string& fileName,
                                       const std::string& mimeType, platform::ErrorRef* error) = 0;
    virtual void appendPartWithInputStream(std::shared_ptr<platform::URLBodyStream> stream, const std::string& name,
                                           const std::string& fileName, std::int64_t length, const std::string& mimeType) = 0;
    virtual void appendPartWithFileData(const platform::Bytes& data, const std::string& name, const std::string& fileName,
                                        const std::string& mimeType) = 0;
    virtual void appendPartWithFormData(const platform::Bytes& data, const std::string& name) = 0;
    virtual void appendPartWithHeaders(const VXHeaders& headers, const platform::Bytes& body) = 0;
    virtual void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) = 0;
};

class VXStreamingMultipartFormData : public VXMultipartFormData {
public:
    VXStreamingMultipartFormData(const platform::URLRequest& request, unsigned long stringEncoding);

    const std::string& boundary() const { return boundary_; }
    const std::shared_ptr<VXMultipartBodyStream>& bodyStream() const { return bodyStream_; }

    bool appendPartWithFileURL(const std::string& fileURL, const std::string& name, platform::ErrorRef* error) override;
    bool appendPartWithFileURL(const std::string& fileURL, const std::string& name, const std::string& fileName,
                               const std::string& mimeType, platform::ErrorRef* error) override;
    void appendPartWithInputStream(std::shared_ptr<platform::URLBodyStream> stream, const std::string& name,
                                   const std::string& fileName, std::int64_t length, const std::string& mimeType) override;
    void appendPartWithFileData(const platform::Bytes& data, const std::string& name, const std::string& fileName,
                                const std::string& mimeType) override;
    void appendPartWithFormData(const platform::Bytes& data, const std::string& name) override;
    void appendPartWithHeaders(const VXHeaders& headers, const platform::Bytes& body) override;
    void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) override;

    // The request with the body stream and its "Content-Type" and "Content-Length"; untouched
    // when there are no parts.
    platform::URLRequest requestByFinalizingMultipartFormData();

private:
    void appendPart(VXHeaders headers, VXHTTPBodyPart::Body body, std::uint64_t length);

    platform::URLRequest request_;
    unsigned long stringEncoding_;
    std::string boundary_;
    std::shared_ptr<VXMultipartBodyStream> bodyStream_;
};
