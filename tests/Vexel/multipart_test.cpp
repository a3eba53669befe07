// Multipart bodies read back in pieces of many sizes and checked by Python's email package.

#include "Vexel/VXJSON.h"
#include "Vexel/VXMultipartFormData.h"
#include "Vexel/VXURLRequestSerialization.h"
#include "platform/network/url_session.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

using platform::Bytes;
using platform::ErrorRef;
using platform::Value;

namespace {

// Reads the stream with a buffer of the given size until read returns 0 or less, and returns all
// bytes joined. Every read is checked to stay within the size asked for and never to be negative.
Bytes readAll(platform::URLBodyStream& stream, std::size_t chunk)
{
    Bytes all;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        const auto count = stream.read(buffer.data(), buffer.size());
        // 0 ends the stream. A negative count records a failure through the EXPECT and also ends
        // the loop.
        EXPECT_GE(count, 0);
        if (count <= 0)
            return all;
        EXPECT_LE(static_cast<std::size_t>(count), chunk);
        all.insert(all.end(), buffer.begin(), buffer.begin() + count);
    }
}

// Lower-case hex, two digits per byte, high nibble first; for example the byte 0x3F becomes "3f".
std::string hex(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// The parts as Python's email package sees them.
Value parseWithPython(const std::string& contentType, const Bytes& body, const std::filesystem::path& dir)
{
    // The body goes into a file so its binary bytes reach the script unchanged. Only the content
    // type is passed on the command line, in single quotes because it holds spaces and a
    // semicolon.
    const auto file = dir / "body.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
    const std::string command = testing_support::python() + " " + MULTIPART_PARSER_SCRIPT + " '" + contentType + "' " + file.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // A non-zero exit status fails the test and shows the script's output.
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // No error out-parameter is passed, so output that does not parse shows up only through the
    // callers' isArray checks.
    return VXJSONObjectWithData(platform::bytesFromString(output), false, nullptr);
}

class VXMultipartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 5000 bytes of i % 251, a pattern that repeats every 251 bytes and so does not line up
        // with power-of-two read sizes.
        fileBytes_.resize(5000);
        for (std::size_t i = 0; i < fileBytes_.size(); ++i)
            fileBytes_[i] = static_cast<std::uint8_t>(i % 251);
        // The space in the file name is expected back unchanged as the part's filename.
        filePath_ = dir_.path() / "clip one.png";
        std::ofstream(filePath_, std::ios::binary).write(reinterpret_cast<const char*>(fileBytes_.data()), fileBytes_.size());
    }

    // Builds a multipart POST with three fields (one an array, one null) and three appended parts:
    // a file URL, in-memory data and a caller's stream. Each call builds a new request with new
    // streams.
    platform::URLRequest buildRequest()
    {
        auto serializer = VXHTTPRequestSerializer::serializer();
        ErrorRef error;
        auto request = serializer->multipartFormRequestWithMethod(
            "POST", "http://127.0.0.1:1/upload",
            Value::makeDictionary({{"title", "caf\xC3\xA9"}, {"tags", Value::makeArray({"a", "b"})}, {"empty", Value::null()}}),
            [&](VXMultipartFormData& form) {
                // error is captured by reference, so it is shared with the out-parameter of the
                // outer call and checked once after both.
                EXPECT_TRUE(form.appendPartWithFileURL("file://" + filePath_.string(), "video", &error));
                form.appendPartWithFileData(platform::bytesFromString("{}"), "meta", "meta.json", "application/json");
                // 8 is the byte length of "streamed".
                form.appendPartWithInputStream(platform::makeBytesBodyStream(platform::bytesFromString("streamed")), "s",
                                               "s.txt", 8, "text/plain");
            },
            &error);
        EXPECT_FALSE(error);
        return *request;
    }

    testing_support::TempDir dir_;
    Bytes fileBytes_;
    std::filesystem::path filePath_;
};

} // namespace

// A body read in one go must be Content-Length bytes long, and reading fresh requests in pieces of
// 1 to 1000 bytes must give the same bytes once the boundaries are masked. Python then finds 7
// parts: the fields in name order, then the appended parts in the order they were added.
TEST_F(VXMultipartTest, BodyReadsTheSameInAnyPieceSizeAndParses)
{
    auto request = buildRequest();
    ASSERT_TRUE(request.bodyStream);
    const std::string contentType = *request.valueForHeader("Content-Type");
    // rfind from position 0 returning 0 is a prefix check.
    ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=Boundary+", 0), 0u);
    const Bytes body = readAll(*request.bodyStream, 65536);
    EXPECT_EQ(std::to_string(body.size()), *request.valueForHeader("Content-Length"));
    // Pieces smaller than the boundary and header texts continue where the last read stopped.
    const auto withoutBoundary = [](const platform::URLRequest& r, const Bytes& bytes) {
        const std::string type = *r.valueForHeader("Content-Type");
        // The boundary is everything after the first '=' in the content type, that is, after
        // "boundary=".
        const std::string boundary = type.substr(type.find('=') + 1);
        std::string text = platform::stringFromBytes(bytes);
        // Each request gets its own boundary, so every occurrence becomes "B" and two bodies that
        // differ only in their boundary compare equal.
        for (std::size_t at; (at = text.find(boundary)) != std::string::npos;)
            text.replace(at, boundary.size(), "B");
        return text;
    };
    for (std::size_t chunk : {1u, 3u, 17u, 64u, 1000u}) {
        SCOPED_TRACE(chunk);
        auto again = buildRequest();
        EXPECT_EQ(withoutBoundary(again, readAll(*again.bodyStream, chunk)), withoutBoundary(request, body));
    }
    {
        Value parts = parseWithPython(contentType, body, dir_.path());
        ASSERT_TRUE(parts.isArray());
        // 7 parts: "empty" and "title" give one each, the "tags" array gives two, and the three
        // appended parts follow.
        ASSERT_EQ(parts.array()->count(), 7u);
        struct Expected {
            const char* name;
            Value filename;
            Value type;
            std::string body;
        };
        // Plain fields have a null filename and type. Bodies are compared as hex so the binary
        // file and the UTF-8 text match exactly. The null "empty" parameter becomes an empty body.
        const Expected expected[] = {
            {"empty", Value::null(), Value::null(), ""},
            {"tags[]", Value::null(), Value::null(), hex(platform::bytesFromString("a"))},
            {"tags[]", Value::null(), Value::null(), hex(platform::bytesFromString("b"))},
            {"title", Value::null(), Value::null(), hex(platform::bytesFromString("caf\xC3\xA9"))},
            {"video", "clip one.png", "image/png", hex(fileBytes_)},
            {"meta", "meta.json", "application/json", "7b7d"},
            {"s", "s.txt", "text/plain", hex(platform::bytesFromString("streamed"))},
        };
        for (std::size_t i = 0; i < 7; ++i) {
            SCOPED_TRACE(i);
            const auto& part = *parts.array()->at(i).dictionary();
            EXPECT_EQ(part.get("name").string(), expected[i].name);
            EXPECT_EQ(part.get("filename"), expected[i].filename);
            EXPECT_EQ(part.get("type"), expected[i].type);
            EXPECT_EQ(part.get("body").string(), expected[i].body);
        }
    }
}

// Checks the exact bytes of a one-field form: an opening delimiter, the disposition header, a
// blank line, the value and a closing "--boundary--" line, with Content-Length equal to their
// total size.
TEST_F(VXMultipartTest, OnePartWireFormat)
{
    VXStreamingMultipartFormData form(platform::URLRequest("http://127.0.0.1:1/"), 4);
    form.appendPartWithFormData(platform::bytesFromString("v"), "k");
    auto request = form.requestByFinalizingMultipartFormData();
    const std::string b = form.boundary();
    // 9 is the length of the "Boundary+" prefix; 16 characters follow it.
    ASSERT_EQ(b.size(), 9u + 16u);
    // find_first_not_of from position 9 returns npos only when everything after the prefix is an
    // upper-case hex digit.
    EXPECT_EQ(b.find_first_not_of("0123456789ABCDEF", 9), std::string::npos);
    const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--" + b + "--\r\n";
    EXPECT_EQ(platform::stringFromBytes(readAll(*request.bodyStream, 4096)), expected);
    EXPECT_EQ(*request.valueForHeader("Content-Length"), std::to_string(expected.size()));
}

// A packet size of 100 caps every read at 100 bytes even with a 4096-byte buffer, and the pieces
// still add up to Content-Length.
TEST_F(VXMultipartTest, PacketSizeCapsEveryRead)
{
    VXStreamingMultipartFormData form(platform::URLRequest("http://127.0.0.1:1/"), 4);
    form.appendPartWithFileData(fileBytes_, "f", "f.bin", "application/octet-stream");
    form.throttleBandwidthWithPacketSize(100, 0);
    auto request = form.requestByFinalizingMultipartFormData();
    std::uint8_t buffer[4096];
    std::size_t total = 0;
    // The loop ends when read returns 0; a negative count fails the assertion inside.
    while (auto count = request.bodyStream->read(buffer, sizeof buffer)) {
        ASSERT_GT(count, 0);
        EXPECT_LE(count, 100);
        total += static_cast<std::size_t>(count);
    }
    EXPECT_EQ(std::to_string(total), *request.valueForHeader("Content-Length"));
}

// A body with a caller's stream cannot be copied. A form of data and a file can, and its copy
// starts from the beginning however far the original has read, while the original goes on from
// where it stopped.
TEST_F(VXMultipartTest, ACopyReadsFromTheStartWhileTheOriginalStaysPut)
{
    auto request = buildRequest();
    std::uint8_t head[10];
    ASSERT_EQ(request.bodyStream->read(head, sizeof head), 10);
    // Streams of callers cannot be read twice; a form of data and files can.
    EXPECT_FALSE(request.bodyStream->copy());

    VXStreamingMultipartFormData form(platform::URLRequest("http://127.0.0.1:1/"), 4);
    form.appendPartWithFormData(platform::bytesFromString("value"), "k");
    ASSERT_TRUE(form.appendPartWithFileURL("file://" + filePath_.string(), "f", nullptr));
    auto original = form.requestByFinalizingMultipartFormData().bodyStream;
    // whole comes from a copy taken before any read, so it is the full body and the original is
    // still at its start.
    const Bytes whole = readAll(*original->copy(), 4096);
    ASSERT_EQ(original->read(head, sizeof head), 10);
    auto copy = original->copy();
    EXPECT_EQ(readAll(*copy, 333), whole);
    Bytes rest = readAll(*original, 4096);
    // The 10 bytes read before the copy are put back in front, so the rest of the original must
    // equal whole.
    rest.insert(rest.begin(), head, head + 10);
    EXPECT_EQ(rest, whole);
}

// A non-file URL and a missing file both fail with domain VXRequestSerializationErrorDomain, code
// -1000 and a reason of their own. No part is added.
TEST_F(VXMultipartTest, FileURLFailures)
{
    struct Case {
        std::string url;
        const char* reason;
    };
    const Case cases[] = {
        {"http://127.0.0.1/x.png", "Expected URL to be a file URL"},
        {"file://" + (dir_.path() / "missing.png").string(), "File URL not reachable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        VXStreamingMultipartFormData form(platform::URLRequest("http://127.0.0.1:1/"), 4);
        ErrorRef error;
        EXPECT_FALSE(form.appendPartWithFileURL(c.url, "f", &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), VXRequestSerializationErrorDomain);
        EXPECT_EQ(error->code(), -1000);
        EXPECT_EQ(error->userInfo()->get(platform::ErrorKey::localizedFailureReason).string(), c.reason);
        EXPECT_TRUE(form.bodyStream()->isEmpty());
    }
}

// With no parameters and no construction block there is no body stream, and the content type falls
// back to URL-encoded form.
TEST_F(VXMultipartTest, FormWithoutPartsHasNoBodyStream)
{
    auto request = VXHTTPRequestSerializer::serializer()->multipartFormRequestWithMethod("POST", "http://127.0.0.1:1/", Value(), {});
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->bodyStream);
    // value_or("") turns a missing header into a failed find instead of dereferencing an empty
    // optional.
    EXPECT_NE(request->valueForHeader("Content-Type").value_or("").find("x-www-form-urlencoded"), std::string::npos);
}

// The extension lookup ignores case ("JPG" gives image/jpeg); unknown and empty extensions fall
// back to application/octet-stream.
TEST_F(VXMultipartTest, ContentTypesOfExtensions)
{
    const std::pair<const char*, const char*> cases[] = {
        {"png", "image/png"}, {"JPG", "image/jpeg"}, {"json", "application/json"}, {"nosuchextension", "application/octet-stream"}, {"", "application/octet-stream"}};
    for (const auto& [extension, type] : cases)
        EXPECT_EQ(VXContentTypeForPathExtension(extension), type) << extension;
}

// The body is written to a file asynchronously, and the returned request has no body stream. The
// completion gets a null error on success, and the file holds Content-Length bytes that parse into
// the same 7 parts.
TEST_F(VXMultipartTest, BodyWrittenToAFile)
{
    auto request = buildRequest();
    const auto target = dir_.path() / "out.body";
    // The optional tells "not called yet" apart from "called with a null error".
    std::optional<ErrorRef> result;
    auto stripped = VXHTTPRequestSerializer::serializer()->requestWithMultipartFormRequest(
        request, "file://" + target.string(), [&](ErrorRef error) { result = error; });
    EXPECT_FALSE(stripped.bodyStream);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return result.has_value(); }));
    // *result is the error the completion passed; false means none.
    EXPECT_FALSE(*result);
    std::ifstream in(target, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::to_string(written.size()), *request.valueForHeader("Content-Length"));
    Value parts = parseWithPython(*request.valueForHeader("Content-Type"), written, dir_.path());
    ASSERT_TRUE(parts.isArray());
    EXPECT_EQ(parts.array()->count(), 7u);
}
