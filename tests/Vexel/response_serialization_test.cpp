#include "Vexel/VXJSON.h"
#include "Vexel/VXURLResponseSerialization.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

using platform::Bytes;
using platform::ErrorRef;
using platform::URLResponse;
using platform::Value;

namespace {

URLResponse response(int status, std::string mimeType, std::string charset = "")
{
    URLResponse r;
    r.url = "http://127.0.0.1:1/thing";
    r.statusCode = status;
    r.mimeType = std::move(mimeType);
    r.textEncodingName = std::move(charset);
    return r;
}

Bytes pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(encoded.begin(), encoded.end());
}

} // namespace

TEST(VXResponseSerialization, ErrorResponseBodyIsStillParsedBesideTheStatusError)
{
    auto serializer = VXJSONResponseSerializer::serializer();
    const auto r = response(404, "application/json");
    const Bytes body = platform::bytesFromString(R"({"error":"missing"})");
    ErrorRef error;
    Value object = serializer->responseObjectForResponse(&r, &body, &error);
    ASSERT_TRUE(object.isDictionary());
    EXPECT_EQ(object.dictionary()->get("error").string(), "missing");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), VXResponseSerializationErrorDomain);
    EXPECT_EQ(error->code(), -1011);
    EXPECT_EQ(error->localizedDescription(), "Request failed: not found (404)");
    EXPECT_TRUE(error->userInfo()->get(VXFailingResponseErrorKey).isDictionary());
    EXPECT_EQ(error->userInfo()->get(VXFailingResponseDataErrorKey).data(), body);
    EXPECT_EQ(error->userInfo()->get(platform::ErrorKey::failingURLString).string(), r.url);
    EXPECT_FALSE(error->underlyingError());
}

TEST(VXResponseSerialization, UnacceptableContentTypeStopsDecoding)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::int64_t code;        // 0: no error expected
        std::int64_t underlying;  // 0: none
    };
    const Case cases[] = {
        {"html with a body", 200, "<html/>", -1016, 0},
        {"html with an empty body", 200, "", 0, 0},
        {"server error in html", 500, "<html/>", -1011, -1016},
    };
    auto serializer = VXJSONResponseSerializer::serializer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = response(c.status, "text/html");
        const Bytes body = platform::bytesFromString(c.body);
        ErrorRef error;
        EXPECT_TRUE(serializer->responseObjectForResponse(&r, &body, &error).isNil());
        if (c.code == 0) {
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        if (c.code == -1016) {
            EXPECT_EQ(error->localizedDescription(), "Request failed: unacceptable content-type: text/html");
        }
        if (c.underlying) {
            ASSERT_TRUE(error->underlyingError());
            EXPECT_EQ(error->underlyingError()->code(), c.underlying);
        }
    }
}

TEST(VXResponseSerialization, JSONBodies)
{
    struct Case {
        const char* name;
        std::string charset;
        Bytes body;
        bool expectObject;
        bool expectError;
    };
    const Bytes latin1 = {'[', '"', 'c', 'a', 'f', 0xE9, '"', ']'};
    const Case cases[] = {
        {"one space", "", platform::bytesFromString(" "), false, false},
        {"empty", "", {}, false, false},
        {"malformed", "", platform::bytesFromString("{\"a\":"), false, true},
        {"latin-1 charset", "iso-8859-1", latin1, true, false},
        // Not text in the encoding it is read with: a failed answer, not an empty one.
        {"latin-1 bytes read as utf-8", "", latin1, false, true},
    };
    auto serializer = VXJSONResponseSerializer::serializer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = response(200, "application/json", c.charset);
        ErrorRef error;
        Value object = serializer->responseObjectForResponse(&r, &c.body, &error);
        EXPECT_EQ(!object.isNil(), c.expectObject);
        EXPECT_EQ(bool(error), c.expectError);
    }
    const auto r = response(200, "application/json", "iso-8859-1");
    Value object = serializer->responseObjectForResponse(&r, &latin1, nullptr);
    ASSERT_TRUE(object.isArray());
    EXPECT_EQ(object.array()->at(0).string(), "caf\xC3\xA9");
}

TEST(VXResponseSerialization, RemovesNullsFromDictionariesOnly)
{
    auto serializer = VXJSONResponseSerializer::serializer();
    serializer->setRemovesKeysWithNullValues(true);
    const auto r = response(200, "application/json");
    const Bytes body = platform::bytesFromString(R"({"a":null,"b":[{"c":null,"d":1},null],"e":9007199254740993})");
    Value object = serializer->responseObjectForResponse(&r, &body, nullptr);
    ASSERT_TRUE(object.isDictionary());
    EXPECT_FALSE(object.dictionary()->contains("a"));
    Value b = object.dictionary()->get("b");
    ASSERT_TRUE(b.isArray());
    ASSERT_EQ(b.array()->count(), 2u);
    EXPECT_FALSE(b.array()->at(0).dictionary()->contains("c"));
    EXPECT_EQ(b.array()->at(0).dictionary()->get("d"), Value(1));
    EXPECT_TRUE(b.array()->at(1).isNull());
    // Large integers are not squeezed through a double.
    EXPECT_EQ(object.dictionary()->get("e").integerValue(), 9007199254740993LL);
}

// Decoded dictionaries keep the keys in the order the document has them, at every depth and with
// nulls removed, and write back in that order: the channel list of the sign-in is such a map, in
// the service's order.
TEST(VXResponseSerialization, JSONKeysKeepDocumentOrder)
{
    const struct {
        const char* name;
        const char* body;
        const char* written; // compact, as written back with nulls removed
    } rows[] = {
        {"reverse alphabetical", R"({"z":1,"y":2,"x":3})", R"({"z":1,"y":2,"x":3})"},
        {"numbered keys are no indexes", R"({"10":"ten","9":"nine","100":"hundred"})", R"({"10":"ten","9":"nine","100":"hundred"})"},
        {"nested maps and arrays", R"({"b":{"d":1,"c":2},"a":[{"f":1,"e":2}]})", R"({"b":{"d":1,"c":2},"a":[{"f":1,"e":2}]})"},
        {"a null in between", R"({"c":1,"b":null,"a":2})", R"({"c":1,"a":2})"},
        {"a repeated key keeps its first place", R"({"k":1,"j":2,"k":3})", R"({"k":3,"j":2})"},
    };
    auto serializer = VXJSONResponseSerializer::serializer();
    serializer->setRemovesKeysWithNullValues(true);
    const auto r = response(200, "application/json");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes body = platform::bytesFromString(row.body);
        ErrorRef error;
        const Value object = serializer->responseObjectForResponse(&r, &body, &error);
        ASSERT_FALSE(error);
        const auto written = VXJSONDataWithObject(object, false, nullptr);
        ASSERT_TRUE(written);
        EXPECT_EQ(std::string(written->begin(), written->end()), row.written);
        // The reader alone does the same.
        const Value plain = VXJSONObjectWithData(body, false, nullptr);
        ASSERT_TRUE(plain.isDictionary());
        EXPECT_EQ(plain.dictionary()->keys().front(), object.dictionary()->keys().front());
    }
}

TEST(VXResponseSerialization, BaseSerializerValidatesAndReturnsData)
{
    auto serializer = VXHTTPResponseSerializer::serializer();
    const Bytes body = platform::bytesFromString("anything");
    struct Case {
        int status;
        bool valid;
    };
    for (const Case c : {Case{200, true}, Case{299, true}, Case{300, false}, Case{199, false}}) {
        SCOPED_TRACE(c.status);
        const auto r = response(c.status, "application/octet-stream");
        ErrorRef error;
        EXPECT_EQ(serializer->responseObjectForResponse(&r, &body, &error).data(), body);
        EXPECT_EQ(serializer->validateResponse(&r, &body, nullptr), c.valid);
        EXPECT_EQ(bool(error), !c.valid);
    }
    // No response: nothing to judge.
    EXPECT_TRUE(serializer->validateResponse(nullptr, &body, nullptr));
    serializer->setAcceptableStatusCodes(std::nullopt);
    const auto teapot = response(418, "text/plain");
    EXPECT_TRUE(serializer->validateResponse(&teapot, &body, nullptr));
}

TEST(VXResponseSerialization, CompoundPicksTheFirstMemberThatDecodes)
{
    auto compound = VXCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
        {VXJSONResponseSerializer::serializer(), VXImageResponseSerializer::serializer()});
    const auto r = response(200, "image/png");
    const Bytes png = pngBytes(3, 2);
    ErrorRef error;
    Value object = compound->responseObjectForResponse(&r, &png, &error);
    auto image = object.objectAs<VXImage>();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 3);
    EXPECT_EQ(image->height(), 2);
    EXPECT_FALSE(error);

    // Nobody decodes it: the base behaviour returns the data.
    const auto text = response(200, "text/plain");
    const Bytes words = platform::bytesFromString("words");
    EXPECT_EQ(compound->responseObjectForResponse(&text, &words, nullptr).data(), words);
}

TEST(VXResponseSerialization, XMLDocumentsAndParsers)
{
    const auto r = response(200, "text/xml");
    const Bytes good = platform::bytesFromString("<a><b/><c/></a>");
    const Bytes bad = platform::bytesFromString("<a><b></a>");
    ErrorRef error;
    auto document = VXXMLDocumentResponseSerializer::serializer()->responseObjectForResponse(&r, &good, &error);
    ASSERT_TRUE(document.objectAs<VXXMLDocument>());
    EXPECT_EQ(document.objectAs<VXXMLDocument>()->document().documentElement().tagName().toStdString(), "a");
    EXPECT_FALSE(error);
    EXPECT_TRUE(VXXMLDocumentResponseSerializer::serializer()->responseObjectForResponse(&r, &bad, &error).isNil());
    EXPECT_TRUE(error);

    auto parser = VXXMLParserResponseSerializer::serializer()->responseObjectForResponse(&r, &good, nullptr).objectAs<VXXMLParser>();
    ASSERT_TRUE(parser);
    std::vector<std::string> names;
    EXPECT_TRUE(parser->parse([&](const std::string& name) { names.push_back(name); }));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(VXResponseSerialization, PropertyListsGoThroughTheInstalledCodec)
{
    const auto r = response(200, "application/x-plist");
    ErrorRef error;
    auto serializer = VXPropertyListResponseSerializer::serializer();

    // The default codec reads XML property lists and refuses what is not one.
    const Bytes xml = platform::bytesFromString(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>a</key><integer>3</integer></dict></plist>");
    EXPECT_EQ(serializer->responseObjectForResponse(&r, &xml, &error), Value::makeDictionary({{"a", 3}}));
    EXPECT_FALSE(error);
    const Bytes body = platform::bytesFromString("<plist/>");
    EXPECT_TRUE(serializer->responseObjectForResponse(&r, &body, &error).isNil());
    EXPECT_TRUE(error);

    const VXPropertyListCodec defaultCodec = VXPropertyListCodecInUse();
    VXSetPropertyListCodec({[](const Bytes& data, unsigned long, ErrorRef*) { return Value(platform::stringFromBytes(data)); }, {}});
    error = nullptr;
    EXPECT_EQ(serializer->responseObjectForResponse(&r, &body, &error).string(), "<plist/>");
    EXPECT_FALSE(error);
    VXSetPropertyListCodec(defaultCodec);
}

TEST(VXResponseSerialization, CopiesKeepTheirSettings)
{
    auto json = VXJSONResponseSerializer::serializerWithReadingOptions(VXJSONReading::AllowFragments);
    json->setRemovesKeysWithNullValues(true);
    auto copy = std::dynamic_pointer_cast<VXJSONResponseSerializer>(json->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->readingOptions(), VXJSONReading::AllowFragments);
    EXPECT_TRUE(copy->removesKeysWithNullValues());

    auto base = VXHTTPResponseSerializer::serializer();
    base->setAcceptableContentTypes(std::set<std::string>{"text/plain"});
    base->setStringEncoding(VXStringEncoding::ISOLatin1);
    auto baseCopy = std::dynamic_pointer_cast<VXHTTPResponseSerializer>(base->copy());
    EXPECT_EQ(baseCopy->acceptableContentTypes(), base->acceptableContentTypes());
    EXPECT_EQ(baseCopy->stringEncoding(), VXStringEncoding::UTF8);
}
