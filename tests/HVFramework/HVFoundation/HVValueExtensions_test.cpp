/*
 * Checks the error and value helpers. A combined error keeps the given domain and code, joins the
 * underlying descriptions with newlines, and exposes the originals as an array; combining no
 * errors throws. The URL error tests check the domain as well as the code, and the along-chain
 * form follows underlying errors down through wrappers. The remaining cases cover nil and null
 * conversion, lowercase hex of bytes, and the curl command line printed for a request.
 */
#include "HVFramework/HVFoundation/HVValueExtensions.h"

#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using platform::Error;
using platform::Value;

TEST(HVValueExtensions, CombinedErrors)
{
    auto e1 = Error::make("A", 1, "First failed");
    auto e2 = Error::make("B", 2, "Second failed");
    auto combined = HV::errorWithDomain("MultiError", 0, *platform::Array::make({Value(e1), Value(e2)}));
    EXPECT_EQ(combined->domain(), "MultiError");
    EXPECT_EQ(combined->code(), 0);
    EXPECT_EQ(combined->localizedDescription(), "First failed\nSecond failed");
    // The combined error must expose its parts, while a plain error built without underlying
    // errors exposes none.
    ASSERT_TRUE(HV::underlyingErrors(*combined));
    EXPECT_EQ(Value(HV::underlyingErrors(*combined)), Value::makeArray({Value(e1), Value(e2)}));
    // With a single error the description is that error's text alone, with no trailing newline.
    EXPECT_EQ(HV::errorWithDomain("M", 0, *platform::Array::make({Value(e1)}))->localizedDescription(), "First failed");
    EXPECT_FALSE(HV::underlyingErrors(*e1));
    // An empty array is refused with an exception, so callers must combine at least one error.
    EXPECT_THROW(HV::errorWithDomain("M", 0, platform::Array()), platform::Exception);
}

TEST(HVValueExtensions, URLErrorTests)
{
    const std::string url(platform::kURLErrorDomain);
    // In these cases -1001 counts as a timeout, -1005 and -1009 as connection errors, and -999 as
    // a URL error that is neither; the same codes under another domain are not URL errors at all.
    const struct {
        std::string domain;
        std::int64_t code;
        bool isURL, isTimeout, isConnection;
    } cases[] = {
        {url, -1001, true, true, false},
        {url, -1005, true, false, true},
        {url, -1009, true, false, true},
        {url, -999, true, false, false},
        {"Other", -1001, false, false, false},
        {"Other", -1009, false, false, false},
    };
    for (const auto& c : cases) {
        auto error = Error::make(c.domain, c.code);
        EXPECT_EQ(HV::isURLError(*error), c.isURL) << c.domain << c.code;
        EXPECT_EQ(HV::isURLTimeoutError(*error), c.isTimeout) << c.domain << c.code;
        EXPECT_EQ(HV::isURLConnectionError(*error), c.isConnection) << c.domain << c.code;
    }
}

TEST(HVValueExtensions, AConnectionErrorAnywhereAlongTheChainCounts)
{
    const std::string url(platform::kURLErrorDomain);
    // The wrapper stores its inner error as the underlying error, so chains of any depth are built
    // by nesting calls.
    auto wrapped = [](std::string domain, std::int64_t code, platform::ErrorRef underlying) {
        return Error::make(std::move(domain), code, "wrapped", std::move(underlying));
    };
    // Only the URL-domain connection codes count, at whatever depth they appear. A URL-domain
    // -1003 and an HTTP status in another domain do not count, and an error with nothing
    // underneath is judged by its own domain and code alone.
    const struct {
        const char* name;
        platform::ErrorRef error;
        bool along;
    } cases[] = {
        {"the error itself", Error::make(url, -1009), true},
        {"the REST client's -1 over -1009", wrapped("HVRestClientErrorDomain", -1, Error::make(url, -1009)), true},
        {"the REST client's -2 over -1005", wrapped("HVRestClientErrorDomain", -2, Error::make(url, -1005)), true},
        {"two levels down", wrapped("A", 1, wrapped("B", 2, Error::make(url, -1005))), true},
        {"-2 over a failed lookup", wrapped("HVRestClientErrorDomain", -2, Error::make(url, -1003)), false},
        {"an HTTP status", wrapped("HVRestClientErrorDomain", 401, Error::make("Other", 401)), false},
        {"nothing underneath", Error::make("HVRestClientErrorDomain", -1), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HV::isURLConnectionErrorAlongChain(*c.error), c.along) << c.name;
        // The plain form looks only at the error itself, so it is true just when the top error is
        // in the URL domain and the chain answer is true.
        EXPECT_EQ(HV::isURLConnectionError(*c.error), c.error->domain() == url && c.along) << c.name;
    }
}

TEST(HVValueExtensions, NilAndNullAndHex)
{
    // nullify turns nil into null and leaves other values, even 0, unchanged; nilify maps both nil
    // and null to nil.
    EXPECT_TRUE(HV::nullify(Value()).isNull());
    EXPECT_EQ(HV::nullify(Value(0)), Value(0));
    EXPECT_TRUE(HV::nilify(Value::null()).isNil());
    EXPECT_TRUE(HV::nilify(Value()).isNil());
    EXPECT_EQ(HV::nilify(Value("x")), Value("x"));
    // Each byte becomes two lowercase hex digits with its leading zero kept; no bytes give an
    // empty string.
    EXPECT_EQ(HV::hexStringValue({0x00, 0xAB}), "00ab");
    EXPECT_EQ(HV::hexStringValue({}), "");
}

TEST(HVValueExtensions, CurlLineOfARequest)
{
    platform::URLRequest get("https://api.example.test/v1/channels?limit=5");
    get.setValue("text/plain", "Accept");
    // The method is written with -X even for GET, and the URL comes last in double quotes.
    EXPECT_EQ(HV::cURLString(get), "curl -X GET -H \"Accept: text/plain\" \"https://api.example.test/v1/channels?limit=5\"");

    platform::URLRequest post("http://127.0.0.1:8080/login");
    post.httpMethod = "POST";
    post.setValue("application/json", "Content-Type");
    post.setValue("Bearer t", "Authorization");
    post.body = platform::bytesFromString("{\"user\":\"a\"}");
    // Headers appear in the order they were set, and a text body goes into -d without its inner
    // quotes being escaped.
    EXPECT_EQ(HV::cURLString(post), "curl -X POST -H \"Content-Type: application/json\" -H \"Authorization: Bearer t\" "
                                    "-d \"{\"user\":\"a\"}\" \"http://127.0.0.1:8080/login\"");

    platform::URLRequest binary("http://127.0.0.1/upload");
    binary.httpMethod = "PUT";
    binary.body = {0xFF, 0xFE, 0x00};
    // A body that cannot be read as text prints as (null) in the -d argument.
    EXPECT_EQ(HV::cURLString(binary), "curl -X PUT -d \"(null)\" \"http://127.0.0.1/upload\"");
}
