#include "Vexel/VXJSON.h"
#include "Vexel/VXURLRequestSerialization.h"
#include "Vexel/VXURLResponseSerialization.h"

#include <gtest/gtest.h>

using platform::ErrorRef;
using platform::URLRequest;
using platform::Value;

namespace {

Value sampleParameters()
{
    return Value::makeDictionary({{"b", 1},
                                  {"a", Value::makeArray({"x", "y"})},
                                  {"c", Value::makeDictionary({{"d", Value::null()}})}});
}

} // namespace

TEST(VXRequestSerialization, QueryStrings)
{
    struct Case {
        const char* name;
        Value parameters;
        std::string query;
    };
    const Case cases[] = {
        {"nesting, sorting and null", sampleParameters(), "a%5B%5D=x&a%5B%5D=y&b=1&c%5Bd%5D"},
        {"escaping", Value::makeDictionary({{"q", "a b&c=d/e?f~g:h#i+j"}}), "q=a%20b%26c%3Dd/e?f~g%3Ah%23i%2Bj"},
        {"non-ASCII", Value::makeDictionary({{"name", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}), "name=caf%C3%A9%20%F0%9F%98%80"},
        {"a set is sorted and keeps its key", Value::makeDictionary({{"s", Value(platform::Set::make({"z", "m"}))}}), "s=m&s=z"},
        {"numbers and booleans", Value::makeDictionary({{"n", 2.5}, {"t", true}}), "n=2.5&t=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VXQueryStringFromParameters(c.parameters), c.query);
    }
}

TEST(VXRequestSerialization, ParametersGoIntoTheURLOrTheBody)
{
    struct Case {
        const char* name;
        std::string method;
        std::string url;
        Value parameters;
        std::string expectedURL;
        std::optional<std::string> expectedBody; // nothing: no body and no content type
    };
    const std::string base = "http://127.0.0.1:1/api";
    const Case cases[] = {
        {"GET", "GET", base, sampleParameters(), base + "?a%5B%5D=x&a%5B%5D=y&b=1&c%5Bd%5D", std::nullopt},
        {"GET with a query already", "get", base + "?k=v", Value::makeDictionary({{"b", 1}}), base + "?k=v&b=1", std::nullopt},
        {"GET with empty parameters", "GET", base, Value::makeDictionary({}), base + "?", std::nullopt},
        {"GET without parameters", "GET", base, Value(), base, std::nullopt},
        {"DELETE", "DELETE", base, Value::makeDictionary({{"id", 7}}), base + "?id=7", std::nullopt},
        {"POST", "POST", base, Value::makeDictionary({{"id", 7}}), base, "id=7"},
        {"POST without parameters", "POST", base, Value(), base, ""},
    };
    auto serializer = VXHTTPRequestSerializer::serializer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = serializer->requestWithMethod(c.method, c.url, c.parameters);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->url, c.expectedURL);
        EXPECT_EQ(request->httpMethod, c.method);
        if (c.expectedBody) {
            EXPECT_EQ(platform::stringFromBytes(request->body), *c.expectedBody);
            EXPECT_EQ(request->valueForHeader("Content-Type"), "application/x-www-form-urlencoded");
        } else {
            EXPECT_TRUE(request->body.empty());
            EXPECT_FALSE(request->valueForHeader("Content-Type"));
        }
    }
}

TEST(VXRequestSerialization, DefaultHeadersNeverOverwriteTheRequestsOwn)
{
    auto serializer = VXHTTPRequestSerializer::serializer();
    EXPECT_TRUE(serializer->valueForHTTPHeaderField("Accept-Language"));
    ASSERT_TRUE(serializer->valueForHTTPHeaderField("User-Agent"));
    EXPECT_NE(serializer->valueForHTTPHeaderField("User-Agent")->find("/"), std::string::npos);
    serializer->setValue(std::string("default"), "X-Thing");
    serializer->setAuthorizationHeaderFieldWithUsername("Aladdin", "open sesame");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    URLRequest own("http://127.0.0.1:1/");
    own.httpMethod = "POST";
    own.setValue("mine", "x-thing");
    own.setValue("text/plain", "Content-Type");
    auto request = serializer->requestBySerializingRequest(own, Value::makeDictionary({{"a", 1}}), nullptr);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->valueForHeader("X-Thing"), "mine");
    EXPECT_EQ(request->valueForHeader("Content-Type"), "text/plain");
    EXPECT_EQ(request->valueForHeader("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    serializer->setAuthorizationHeaderFieldWithToken("abc");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Token token=\"abc\"");
    serializer->clearAuthorizationHeader();
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("Authorization"));
    serializer->setValue(std::nullopt, "X-Thing");
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("X-Thing"));
}

TEST(VXRequestSerialization, AcceptLanguageStopsAtOneHalf)
{
    EXPECT_EQ(VXAcceptLanguageHeader({"en"}), "en;q=1");
    EXPECT_EQ(VXAcceptLanguageHeader({"de", "en", "fr", "es", "it", "nl", "pt"}),
              "de;q=1, en;q=0.9, fr;q=0.8, es;q=0.7, it;q=0.6, nl;q=0.5");
}

TEST(VXRequestSerialization, MirroredTimeoutAppliesOnlyOnceSet)
{
    auto serializer = VXHTTPRequestSerializer::serializer();
    URLRequest untouched("http://127.0.0.1:1/");
    untouched.timeoutInterval = 42;
    EXPECT_TRUE(serializer->mutableObservedChangedKeyPaths().empty());
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://127.0.0.1:1/", Value())->timeoutInterval, 60.0);
    serializer->setTimeoutInterval(60.0); // its default value, but now set
    serializer->setTimeoutInterval(5.0);
    EXPECT_EQ(serializer->mutableObservedChangedKeyPaths(), (std::set<std::string>{"timeoutInterval"}));
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://127.0.0.1:1/", Value())->timeoutInterval, 5.0);
}

TEST(VXRequestSerialization, CustomQueryBuilderAndItsFailure)
{
    auto serializer = VXHTTPRequestSerializer::serializer();
    serializer->setQueryStringSerializationWithBlock([](const URLRequest&, const Value& parameters, ErrorRef* error) {
        if (parameters.isArray()) {
            *error = platform::Error::make("Test", 1, "arrays refused");
            return std::string();
        }
        return std::string("custom");
    });
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://127.0.0.1:1/x", Value::makeDictionary({{"a", 1}}))->url,
              "http://127.0.0.1:1/x?custom");
    ErrorRef error;
    EXPECT_FALSE(serializer->requestWithMethod("GET", "http://127.0.0.1:1/x", Value::makeArray({1}), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "arrays refused");
    // Choosing a style drops the block.
    serializer->setQueryStringSerializationWithStyle(VXHTTPRequestQueryStringSerializationStyle::Default);
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://127.0.0.1:1/x", Value::makeDictionary({{"a", 1}}))->url,
              "http://127.0.0.1:1/x?a=1");
}

TEST(VXRequestSerialization, JSONBodies)
{
    auto serializer = VXJSONRequestSerializer::serializer();
    auto post = serializer->requestWithMethod("POST", "http://127.0.0.1:1/x", Value::makeDictionary({{"a", Value::makeArray({1, "b"})}}));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->valueForHeader("Content-Type"), "application/json");
    Value decoded = VXJSONObjectWithData(post->body, false, nullptr);
    EXPECT_EQ(decoded, Value::makeDictionary({{"a", Value::makeArray({1, "b"})}}));

    auto get = serializer->requestWithMethod("GET", "http://127.0.0.1:1/x", Value::makeDictionary({{"a", 1}}));
    EXPECT_EQ(get->url, "http://127.0.0.1:1/x?a=1");
    EXPECT_TRUE(get->body.empty());

    auto empty = serializer->requestWithMethod("PUT", "http://127.0.0.1:1/x", Value());
    EXPECT_TRUE(empty->body.empty());
    EXPECT_FALSE(empty->valueForHeader("Content-Type"));

    // Something JSON cannot hold: the error comes out, the request still does (without body).
    ErrorRef error;
    auto bad = serializer->requestWithMethod("POST", "http://127.0.0.1:1/x",
                                             Value::makeDictionary({{"when", Value(platform::Date::now())}}), &error);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->body.empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), VXJSONErrorDomain);
}

TEST(VXRequestSerialization, PrettyPrintedJSONIsLaidOutOverLines)
{
    auto serializer = VXJSONRequestSerializer::serializerWithWritingOptions(VXJSONWriting::PrettyPrinted);
    auto post = serializer->requestWithMethod(
        "POST", "http://127.0.0.1:1/x",
        Value::makeDictionary({{"a", Value::makeArray({1, "b,:{"})}, {"e", Value::makeArray({})}}));
    ASSERT_TRUE(post);
    EXPECT_EQ(platform::stringFromBytes(post->body), "{\n  \"a\" : [\n    1,\n    \"b,:{\"\n  ],\n  \"e\" : []\n}");
}

TEST(VXRequestSerialization, CopiesCarryHeadersStyleAndOptions)
{
    auto serializer = VXJSONRequestSerializer::serializerWithWritingOptions(VXJSONWriting::PrettyPrinted);
    serializer->setValue(std::string("v"), "X-Copied");
    serializer->setTimeoutInterval(3);
    serializer->setHTTPMethodsEncodingParametersInURI({"GET"});
    auto copy = std::dynamic_pointer_cast<VXJSONRequestSerializer>(serializer->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->valueForHTTPHeaderField("X-Copied"), "v");
    EXPECT_EQ(copy->writingOptions(), VXJSONWriting::PrettyPrinted);
    EXPECT_TRUE(copy->mutableObservedChangedKeyPaths().empty());
    EXPECT_EQ(copy->HTTPMethodsEncodingParametersInURI(), (std::set<std::string>{"GET", "HEAD", "DELETE"}));
}
