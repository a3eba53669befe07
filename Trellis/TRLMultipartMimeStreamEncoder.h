#pragma once
// The one multipart/form-data body writer of the kits (onboarding form, crash report package,
// analytics upload): parts go straight to an output stream as they are added, and the bytes
// written are counted for "Content-Length".
//
// Body: "MIME-Version: 1.0\r\n", then each part ("--boundary\r\nContent-Disposition: form-data;
// name=..." with its content type), then "--boundary--\r\n". Names and values are not escaped.
//
// A stream that accepts fewer bytes than it was given marks the encoding failed: every later write
// is skipped and endEncoding() answers false, so a truncated body is never uploaded as whole.
//
// Threads: one thread from beginEncoding() to endEncoding().

#include "platform/foundation/bytes.h"
#include "platform/foundation/url_request.h"
#include "platform/foundation/value.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A byte sink: a file or memory.
class TRLOutputStream {
public:
    virtual ~TRLOutputStream() = default;
    virtual bool open() = 0;
    // Bytes accepted, or -1 on an error.
    virtual std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) = 0;
    virtual void close() = 0;
};

class TRLMemoryOutputStream : public TRLOutputStream {
public:
    bool open() override { return true; }
    std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) override;
    void close() override {}
    const platform::Bytes& data() const { return data_; }

private:
    platform::Bytes data_;
};

class TRLFileOutputStream : public TRLOutputStream {
public:
    explicit TRLFileOutputStream(std::filesystem::path path) : path_(std::move(path)) {}
    ~TRLFileOutputStream() override;
    bool open() override;
    std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) override;
    void close() override;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

class TRLMultipartMimeStreamEncoder {
public:
    // An empty boundary is replaced by generateBoundary().
    TRLMultipartMimeStreamEncoder(std::shared_ptr<TRLOutputStream> stream, std::string boundary = {});
    static std::unique_ptr<TRLMultipartMimeStreamEncoder> encoderWithStream(std::shared_ptr<TRLOutputStream> stream,
                                                                            std::string boundary = {});

    static std::string generateBoundary();
    static std::string contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary);

    const std::string& boundary() const { return boundary_; }
    std::uint64_t length() const { return length_; }
    bool failed() const { return failed_; }
    std::string headerData() const;
    std::string footerData() const;
    std::string contentTypeHTTPHeaderValue() const;
    std::string contentLengthHTTPHeaderValue() const;

    // beginEncoding, the block, endEncoding; answers endEncoding's result.
    bool encode(const std::function<void()>& block);
    void beginEncoding();
    // Writes the footer and closes the stream; true when the whole body reached the stream.
    bool endEncoding();

    // A string value as it is, any other value by its description; nil, null or an empty name
    // write nothing.
    void addValue(const platform::Value& value, const std::string& fieldName);
    // An empty MIME type is sent as application/octet-stream. Empty data, file name or field
    // name write nothing.
    void addFileData(const platform::Bytes& data, const std::string& fileName, const std::string& mimeType,
                     const std::string& fieldName);
    // Reads the whole file (an unreadable file counts as empty data).
    void addFile(const std::filesystem::path& file, const std::string& fileName, const std::string& mimeType,
                 const std::string& fieldName);

    void writeData(const platform::Bytes& data);
    bool writeBytes(const std::uint8_t* bytes, std::size_t length);

    // Builds a whole body in memory: sets "Content-Type", "Content-Length" and the body. False (the
    // request unchanged) when the encoding failed.
    static bool populateRequest(platform::URLRequest& request,
                                const std::function<void(TRLMultipartMimeStreamEncoder&)>& block);

private:
    bool writeText(const std::string& text);

    std::shared_ptr<TRLOutputStream> outputStream_;
    std::string boundary_;
    std::uint64_t length_ = 0;
    bool failed_ = false;
};
