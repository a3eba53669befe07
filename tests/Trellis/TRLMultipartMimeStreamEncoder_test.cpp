/*
 * Checks that the multipart form encoder writes an exact body into an output stream, and that its
 * reported length and HTTP header values agree with that body. The helper bodyOf builds an encoder
 * over an in-memory stream, runs the part-adding callback inside encode, and returns the bytes.
 * The expected bodies show the MIME-Version line before the first part and the closing boundary
 * after the last. Other cases cover rejected parts, a stream that accepts fewer bytes than asked,
 * a file-backed stream and generated boundaries.
 */
#include "Trellis/TRLMultipartMimeStreamEncoder.h"

#include "tests/Trellis/kit_fixture.h"

#include <gtest/gtest.h>

namespace {

// Fixed boundary so expected bodies can be spelled out; it is 36 characters, the length
// generateBoundary yields, and the 174-byte count below depends on it.
const std::string kBoundary = "0C9E8B9A-6F5D-4B7E-9D1C-2A3B4C5D6E7F";

// Encodes the parts that `parts` adds and returns the body as a string. When `length` is given, it
// receives encoder.length() read after encode, so a test can compare the claimed length with the
// bytes actually written. A failed encode is recorded as a test failure, but the partial body is
// still returned.
std::string bodyOf(const std::function<void(TRLMultipartMimeStreamEncoder&)>& parts, std::uint64_t* length = nullptr)
{
    auto stream = std::make_shared<TRLMemoryOutputStream>();
    TRLMultipartMimeStreamEncoder encoder(stream, kBoundary);
    EXPECT_TRUE(encoder.encode([&] { parts(encoder); }));
    if (length)
        *length = encoder.length();
    return platform::stringFromBytes(stream->data());
}

// A sink that takes at most `budget` bytes in all, then accepts only part of a write.
class ShortStream : public TRLOutputStream {
public:
    explicit ShortStream(std::size_t budget) : budget_(budget) {}
    bool open() override { return true; }
    std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) override
    {
        // A write past the budget is cut to what remains and reports the smaller count; once the
        // budget is spent every write takes 0 bytes. With a budget of 40, no more than 40 bytes
        // are ever kept, however many writes arrive.
        std::size_t taken = std::min(length, budget_);
        budget_ -= taken;
        written.insert(written.end(), bytes, bytes + taken);
        // Counts calls, including short and zero-byte ones, so a test can tell how many writes the
        // encoder attempted.
        ++writes;
        return std::ptrdiff_t(taken);
    }
    void close() override {}
    platform::Bytes written;
    int writes = 0;

private:
    std::size_t budget_;
};

TEST(TRLMultipartMimeStreamEncoder, OneTextFieldIsTheWholeBodyByteForByte)
{
    std::uint64_t length = 0;
    std::string body = bodyOf([](auto& encoder) { encoder.addValue(platform::Value("b"), "a"); }, &length);
    // 174 bytes are 19 for the MIME-Version line, 40 for the opening boundary line (2 dashes, 36
    // characters, CRLF), 42 for Content-Disposition, 26 for Content-Type, 2 for the blank line, 3
    // for the value and 42 for the closing line with its trailing dashes.
    std::string expected = "MIME-Version: 1.0\r\n"
                           "--" + kBoundary + "\r\n"
                           "Content-Disposition: form-data; name=\"a\"\r\n"
                           "Content-Type: text/plain\r\n"
                           "\r\n"
                           "b\r\n"
                           "--" + kBoundary + "--\r\n";
    EXPECT_EQ(body, expected);
    EXPECT_EQ(body.size(), 174u);
    EXPECT_EQ(length, 174u);

    // A second encoder is needed because the header values are read from the encoder itself, which
    // bodyOf does not return; Content-Length is the decimal text of the same 174.
    auto stream = std::make_shared<TRLMemoryOutputStream>();
    TRLMultipartMimeStreamEncoder encoder(stream, kBoundary);
    encoder.encode([&] { encoder.addValue(platform::Value("b"), "a"); });
    EXPECT_EQ(encoder.contentLengthHTTPHeaderValue(), "174");
    EXPECT_EQ(encoder.contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=" + kBoundary);
}

TEST(TRLMultipartMimeStreamEncoder, FilePartsWithAndWithoutType)
{
    std::string body = bodyOf([](auto& encoder) {
        // A file part with a type gets that Content-Type plus a binary Content-Transfer-Encoding
        // line. With an empty type it falls back to application/octet-stream and has no
        // transfer-encoding line. Bracketed names pass through unescaped, and the integer value is
        // written as its decimal text.
        encoder.addFileData(platform::bytesFromString("PNG!"), "icon.png", "image/png", "app[icon][data]");
        encoder.addFileData(platform::bytesFromString("raw"), "x.bin", "", "blob");
        encoder.addValue(platform::Value(4), "n");
    });
    std::string expected = "MIME-Version: 1.0\r\n"
                           "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"app[icon][data]\"; filename=\"icon.png\"\r\n"
                           "Content-Type: image/png\r\nContent-Transfer-Encoding: binary\r\n\r\nPNG!\r\n"
                           "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"blob\"; filename=\"x.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nraw\r\n"
                           "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"n\"\r\n"
                           "Content-Type: text/plain\r\n\r\n4\r\n"
                           "--" + kBoundary + "--\r\n";
    EXPECT_EQ(body, expected);
}

TEST(TRLMultipartMimeStreamEncoder, InvalidPartsChangeNothingButTheLog)
{
    kit_testing::LogCapture log;
    // The body with no parts is the reference: every call below must be dropped without writing
    // anything, leaving only the header and closing boundary.
    std::string empty = bodyOf([](auto&) {});
    std::string body = bodyOf([](auto& encoder) {
        encoder.addValue(platform::Value::null(), "a");
        encoder.addValue(platform::Value(), "a");
        encoder.addValue(platform::Value("v"), "");
        encoder.addFileData({}, "f.gz", "application/x-gzip", "f");
        encoder.addFileData(platform::bytesFromString("x"), "", "", "f");
        encoder.addFile("/nonexistent/file", "f.gz", "", "f");
    });
    EXPECT_EQ(body, empty);
    // Counts are exact, so a rejection that logs twice, or another rejection that reuses these
    // messages, fails the test.
    EXPECT_EQ(log.count("[Trellis] name (a) or value (<null>) is invalid"), 1);
    EXPECT_EQ(log.count("[Trellis] Unable to MIME encode data with zero length (f)"), 2);
}

TEST(TRLMultipartMimeStreamEncoder, AShortWriteFailsTheWholeEncoding)
{
    kit_testing::LogCapture log;
    // A budget of 40 bytes runs out before the first part is complete, so encode must report
    // failure even though both addValue calls were made.
    auto stream = std::make_shared<ShortStream>(40);
    TRLMultipartMimeStreamEncoder encoder(stream, kBoundary);
    bool whole = encoder.encode([&] {
        encoder.addValue(platform::Value("first"), "a");
        encoder.addValue(platform::Value("second"), "b");
    });
    EXPECT_FALSE(whole);
    EXPECT_TRUE(encoder.failed());
    // Nothing is written after the short write: the stream never sees a footer that would make a
    // truncated body look complete.
    std::string written = platform::stringFromBytes(stream->written);
    EXPECT_EQ(written.size(), 40u);
    EXPECT_EQ(written.find("--" + kBoundary + "--"), std::string::npos);
    EXPECT_EQ(stream->writes, 2);
    EXPECT_TRUE(log.contains("[Trellis] Failed to write"));

    platform::URLRequest request("https://127.0.0.1/x");
    // In memory nothing is short, so a request is filled.
    EXPECT_TRUE(TRLMultipartMimeStreamEncoder::populateRequest(request, [](auto& e) { e.addValue(platform::Value("1"), "k"); }));
    // The Content-Length header that populateRequest sets must equal the size of the body it put
    // in the request.
    EXPECT_EQ(request.valueForHeader("Content-Length"), std::to_string(request.body.size()));
}

TEST(TRLMultipartMimeStreamEncoder, FileStreamWritesTheSameBytes)
{
    testing_support::TempDir dir;
    auto path = dir.path() / "body.multipartmime";
    // The file stream gets the same single field as the bodyOf call below, so the file's text must
    // equal the in-memory body byte for byte.
    auto stream = std::make_shared<TRLFileOutputStream>(path);
    TRLMultipartMimeStreamEncoder encoder(stream, kBoundary);
    EXPECT_TRUE(encoder.encode([&] { encoder.addValue(platform::Value("b"), "a"); }));
    EXPECT_EQ(kit_testing::readText(path), bodyOf([](auto& e) { e.addValue(platform::Value("b"), "a"); }));

    // The parent folder "missing" is never created in the temporary folder, so this encoder's
    // encode must return false.
    auto unwritable = std::make_shared<TRLFileOutputStream>(dir.path() / "missing" / "body");
    TRLMultipartMimeStreamEncoder failing(unwritable, kBoundary);
    EXPECT_FALSE(failing.encode([&] { failing.addValue(platform::Value("b"), "a"); }));
}

TEST(TRLMultipartMimeStreamEncoder, GeneratedBoundariesAreUpperCaseUUIDs)
{
    // A generated boundary must follow the 8-4-4-4-12 UUID layout: dashes at offsets 8, 13, 18 and
    // 23, and only digits or upper-case A to F everywhere else.
    std::string boundary = TRLMultipartMimeStreamEncoder::generateBoundary();
    ASSERT_EQ(boundary.size(), 36u);
    for (std::size_t i = 0; i < boundary.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(boundary[i], '-');
        } else {
            EXPECT_TRUE(std::isdigit((unsigned char)boundary[i]) || (boundary[i] >= 'A' && boundary[i] <= 'F')) << boundary;
        }
    }
    // Two calls must differ; this catches a constant boundary, not how random the values are.
    EXPECT_NE(boundary, TRLMultipartMimeStreamEncoder::generateBoundary());
}

} // namespace
