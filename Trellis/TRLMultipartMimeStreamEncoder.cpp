/*
 * Writes a multipart/form-data body part by part to a TRLOutputStream and counts the bytes that
 * reach it. Callers run beginEncoding, the add calls and endEncoding in that order, usually
 * through encode. Every write goes through writeBytes, which sets the failed flag on the first
 * short or failed write and turns each later write into a no-op. populateRequest builds a whole
 * body in memory and copies it and its headers into a request.
 */
#include "Trellis/TRLMultipartMimeStreamEncoder.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

std::ptrdiff_t TRLMemoryOutputStream::write(const std::uint8_t* bytes, std::size_t length)
{
    data_.insert(data_.end(), bytes, bytes + length);
    return std::ptrdiff_t(length);
}

TRLFileOutputStream::~TRLFileOutputStream() { close(); }

bool TRLFileOutputStream::open()
{
    if (fd_ >= 0)
        return true;
    // Truncates any earlier file and creates it readable and writable only by the owner.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd_ >= 0;
}

std::ptrdiff_t TRLFileOutputStream::write(const std::uint8_t* bytes, std::size_t length)
{
    if (fd_ < 0)
        return -1;
    // Loops because write may take fewer bytes than asked. An interrupted call is retried. An
    // error after some bytes reports the partial count, an error before any reports -1, and a zero
    // return stops the loop. The encoder treats any count short of the full length as a failure.
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd_, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? std::ptrdiff_t(done) : -1;
        }
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    return std::ptrdiff_t(done);
}

void TRLFileOutputStream::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TRLMultipartMimeStreamEncoder::TRLMultipartMimeStreamEncoder(std::shared_ptr<TRLOutputStream> stream, std::string boundary)
    : outputStream_(std::move(stream)), boundary_(boundary.empty() ? generateBoundary() : std::move(boundary))
{
}

std::unique_ptr<TRLMultipartMimeStreamEncoder> TRLMultipartMimeStreamEncoder::encoderWithStream(
    std::shared_ptr<TRLOutputStream> stream, std::string boundary)
{
    if (!stream)
        return nullptr;
    return std::make_unique<TRLMultipartMimeStreamEncoder>(std::move(stream), std::move(boundary));
}

std::string TRLMultipartMimeStreamEncoder::generateBoundary() { return TRLGenerateUUIDString(); }

std::string TRLMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary)
{
    return "multipart/form-data; boundary=" + boundary;
}

std::string TRLMultipartMimeStreamEncoder::headerData() const { return "MIME-Version: 1.0\r\n"; }
std::string TRLMultipartMimeStreamEncoder::footerData() const { return "--" + boundary_ + "--\r\n"; }

std::string TRLMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const
{
    return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

// Meaningful only after endEncoding, since length_ counts header, parts and footer as they are
// written and beginEncoding resets it to zero.
std::string TRLMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const { return std::to_string(length_); }

bool TRLMultipartMimeStreamEncoder::encode(const std::function<void()>& block)
{
    beginEncoding();
    if (block)
        block();
    return endEncoding();
}

void TRLMultipartMimeStreamEncoder::beginEncoding()
{
    // Resetting the count and flag lets one encoder encode again. If the stream cannot open, the
    // header and every later part are skipped, and endEncoding answers false.
    length_ = 0;
    failed_ = false;
    if (!outputStream_->open()) {
        TRLLog("[Trellis] Failed to write data to stream");
        failed_ = true;
        return;
    }
    writeText(headerData());
}

bool TRLMultipartMimeStreamEncoder::endEncoding()
{
    // The footer is attempted even after a failure, where writeBytes drops it, and the stream is
    // closed either way.
    writeText(footerData());
    outputStream_->close();
    return !failed_;
}

void TRLMultipartMimeStreamEncoder::addValue(const platform::Value& value, const std::string& fieldName)
{
    if (value.isNilOrNull() || fieldName.empty()) {
        TRLLog(platform::format("[Trellis] name (%@) or value (%@) is invalid", {platform::Value(fieldName), value}));
        return;
    }
    // For example, field "id" with string value "abc" writes the boundary line, the disposition
    // line with name="id", the text/plain line, a blank line, then abc and CRLF.
    std::string text = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fieldName + "\"\r\n"
        + "Content-Type: text/plain\r\n\r\n" + (value.isString() ? value.string() : value.description()) + "\r\n";
    writeText(text);
}

void TRLMultipartMimeStreamEncoder::addFileData(const platform::Bytes& data, const std::string& fileName,
                                                const std::string& mimeType, const std::string& fieldName)
{
    if (data.empty()) {
        TRLLog(platform::format("[Trellis] Unable to MIME encode data with zero length (%@)", {platform::Value(fieldName)}));
        return;
    }
    if (fieldName.empty() || fileName.empty()) {
        TRLLog(platform::format("[Trellis] name (%@) or fieldname (%@) is invalid",
                                {platform::Value(fieldName), platform::Value(fileName)}));
        return;
    }
    std::string header = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fieldName
        + "\"; filename=\"" + fileName + "\"\r\n";
    if (!mimeType.empty())
        header += "Content-Type: " + mimeType + "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    else
        header += "Content-Type: application/octet-stream\r\n\r\n";
    // Header, raw bytes and closing CRLF are three writes. If the data write fails, the failed
    // flag makes the CRLF write a no-op.
    writeText(header);
    writeData(data);
    writeText("\r\n");
}

void TRLMultipartMimeStreamEncoder::addFile(const std::filesystem::path& file, const std::string& fileName,
                                            const std::string& mimeType, const std::string& fieldName)
{
    // A file that cannot be opened leaves data empty, which addFileData logs and skips.
    std::ifstream in(file, std::ios::binary);
    platform::Bytes data;
    if (in)
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    addFileData(data, fileName, mimeType, fieldName);
}

void TRLMultipartMimeStreamEncoder::writeData(const platform::Bytes& data)
{
    if (failed_)
        return;
    // Zero bytes skip the stream and count as a full write. length_ grows only on full writes, so
    // after a failure it holds the bytes written before it.
    std::ptrdiff_t written = data.empty() ? 0 : outputStream_->write(data.data(), data.size());
    if (written != std::ptrdiff_t(data.size())) {
        TRLLog("[Trellis] Failed to write data to stream");
        failed_ = true;
        return;
    }
    length_ += data.size();
}

bool TRLMultipartMimeStreamEncoder::writeBytes(const std::uint8_t* bytes, std::size_t length)
{
    if (failed_)
        return false;
    std::ptrdiff_t written = length == 0 ? 0 : outputStream_->write(bytes, length);
    if (written != std::ptrdiff_t(length)) {
        TRLLog("[Trellis] Failed to write bytes to stream");
        failed_ = true;
        return false;
    }
    length_ += length;
    return true;
}

bool TRLMultipartMimeStreamEncoder::writeText(const std::string& text)
{
    return writeBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool TRLMultipartMimeStreamEncoder::populateRequest(platform::URLRequest& request,
                                                    const std::function<void(TRLMultipartMimeStreamEncoder&)>& block)
{
    // On failure the function returns before touching the request. On success the body is this
    // memory stream's data and bodyStream is set to null.
    auto stream = std::make_shared<TRLMemoryOutputStream>();
    TRLMultipartMimeStreamEncoder encoder(stream);
    bool whole = encoder.encode([&] { block(encoder); });
    if (!whole)
        return false;
    request.setValue(encoder.contentTypeHTTPHeaderValue(), "Content-Type");
    request.setValue(encoder.contentLengthHTTPHeaderValue(), "Content-Length");
    request.body = stream->data();
    request.bodyStream = nullptr;
    return true;
}
