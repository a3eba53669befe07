/*
 * Tests the response handler's classification of completed requests, and the URL builder, mostly
 * as tables. The helper complete feeds an optional response, a request and a transport error to
 * handleCompletedResponse, then records the retry flag and error it reports through its callback.
 * Rows cover HTTP status codes, Accept and Content-Type matching, URL error codes, Retry-After
 * parsing, and the client's exponential retry delay with its clamp and jitter.
 */
#include "Trellis/TRLNetworkClient.h"
#include "Trellis/TRLNetworkResponseHandler.h"
#include "Trellis/TRLURLBuilder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Builds a bare response; headers are kept as ordered name/value pairs, so each test adds exactly
// the ones it needs.
platform::URLResponse response(int status, std::vector<std::pair<std::string, std::string>> headers = {})
{
    platform::URLResponse r;
    r.statusCode = status;
    r.headerFields = std::move(headers);
    return r;
}

struct Outcome {
    bool retry = false;
    platform::ErrorRef error;
};

// The default request has no Accept header, so by the content-type table any response type matches
// and only the status decides the outcome.
Outcome complete(const std::optional<platform::URLResponse>& r, const platform::URLRequest& request = platform::URLRequest("https://h/"),
                 const platform::ErrorRef& transport = nullptr)
{
    Outcome outcome;
    TRLNetworkResponseHandler::handleCompletedResponse(r, request, transport, [&](bool retry, const platform::ErrorRef& error) {
        outcome.retry = retry;
        outcome.error = error;
    });
    return outcome;
}

TEST(TRLNetworkResponseHandler, StatusTable)
{
    struct Row {
        // type is the value clientResponseType reports, which error userInfo also stores under
        // "type"; code is the TRLNetworkError code. In the rows, 2xx and 304 are type 0 with no
        // error. The other 4xx are type 2 (-5, no retry), 408 and 5xx are type 3 (-1, retry), 420
        // and 429 are type 4 (-1, retry), and 302, 409, 600 and 0 are type 1 (-4).
        int status, type;
        bool retry;
        std::int64_t code; // 0: no error
    };
    const Row rows[] = {
        {200, 0, false, 0},  {201, 0, false, 0},  {202, 0, false, 0},  {204, 0, false, 0},  {304, 0, false, 0},
        {400, 2, false, -5}, {401, 2, false, -5}, {404, 2, false, -5}, {413, 2, false, -5}, {419, 2, false, -5},
        {431, 2, false, -5}, {408, 3, true, -1},  {500, 3, true, -1},  {503, 3, true, -1},  {599, 3, true, -1},
        {420, 4, true, -1},  {429, 4, true, -1},  {409, 1, false, -4}, {302, 1, false, -4}, {600, 1, false, -4},
        {0, 1, false, -4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        int type = -1;
        TRLNetworkResponseHandler::clientResponseType(response(row.status), [&](int t, int) { type = t; });
        EXPECT_EQ(type, row.type);
        // Every failure must copy X-Request-Id into request_id and the Content-Type header into
        // content_type, alongside the type and status.
        Outcome outcome = complete(response(row.status, {{"X-Request-Id", "req-1"}, {"Content-Type", "text/plain"}}));
        EXPECT_EQ(outcome.retry, row.retry);
        if (row.code == 0) {
            EXPECT_FALSE(outcome.error);
            continue;
        }
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), "TRLNetworkError");
        EXPECT_EQ(outcome.error->code(), row.code);
        const auto& info = *outcome.error->userInfo();
        EXPECT_EQ(info.get(platform::Value("type")), platform::Value(row.type));
        EXPECT_EQ(info.get(platform::Value("status_code")), platform::Value(row.status));
        EXPECT_EQ(info.get(platform::Value("request_id")), platform::Value("req-1"));
        EXPECT_EQ(info.get(platform::Value("content_type")), platform::Value("text/plain"));
    }
    // No response at all: a failure with status 0.
    Outcome none = complete(std::nullopt);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->code(), -4);
    EXPECT_EQ(none.error->userInfo()->get(platform::Value("status_code")), platform::Value(0));
}

TEST(TRLNetworkResponseHandler, ContentTypeTable)
{
    struct Row {
        const char* accept;
        const char* acceptCharset;
        const char* contentType;
        bool matches;
    };
    // Content-Type is compared with Accept ignoring case. A charset parameter is checked only when
    // Accept-Charset is set, and a missing charset passes even then. With no Accept header even a
    // response with no Content-Type matches; with Accept set, a missing Content-Type does not.
    const Row rows[] = {
        {nullptr, nullptr, nullptr, true},
        {"application/json", nullptr, nullptr, false},
        {"application/json", nullptr, "application/json", true},
        {"application/json", nullptr, "APPLICATION/JSON", true},
        {"application/json", nullptr, "text/html", false},
        {"application/json", "utf-8", "application/json; charset=UTF-8", true},
        {"application/json", "utf-8", "application/json; charset=latin1", false},
        {"application/json", nullptr, "application/json; charset=latin1", true},
        {"application/json", "utf-8", "application/json", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.accept ? row.accept : "-") + " / " + (row.contentType ? row.contentType : "-"));
        platform::URLRequest request("https://h/");
        if (row.accept)
            request.setValue(row.accept, "Accept");
        if (row.acceptCharset)
            request.setValue(row.acceptCharset, "Accept-Charset");
        std::vector<std::pair<std::string, std::string>> headers;
        if (row.contentType)
            headers.emplace_back("Content-Type", row.contentType);
        EXPECT_EQ(TRLNetworkResponseHandler::contentTypeForResponse(response(200, headers), request), row.matches);
        // A 200 whose type does not match is a failure that is not retried: code -4, type 1,
        // status 200.
        Outcome outcome = complete(response(200, headers), request);
        EXPECT_FALSE(outcome.retry);
        if (row.matches) {
            EXPECT_FALSE(outcome.error);
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code(), -4);
            EXPECT_EQ(outcome.error->userInfo()->get(platform::Value("type")), platform::Value(1));
            EXPECT_EQ(outcome.error->userInfo()->get(platform::Value("status_code")), platform::Value(200));
        }
    }
}

TEST(TRLNetworkResponseHandler, TransportErrorCodes)
{
    // For retryable URL error codes, complete passes the transport error through unchanged and
    // sets retry. The final list holds codes that retryableURLError rejects, among them -1200,
    // -1202 and -1206.
    const std::int64_t retryable[] = {-1, -999, -1001, -1003, -1004, -1005, -1009, -1011, -1102, -1021};
    const std::int64_t final[] = {-1022, -1013, -1012, -1010, -1007, -1002, -1000, -995, -1200, -1202, -1206,
                                  -1100, -1101, -1103};
    for (auto code : retryable) {
        auto error = platform::Error::make(std::string(platform::kURLErrorDomain), code);
        Outcome outcome = complete(std::nullopt, platform::URLRequest("https://h/"), error);
        EXPECT_TRUE(outcome.retry) << code;
        EXPECT_EQ(outcome.error, error);
    }
    for (auto code : final)
        EXPECT_FALSE(TRLNetworkResponseHandler::retryableURLError(platform::Error::make(std::string(platform::kURLErrorDomain), code))) << code;
    // Retryability depends on the domain too: -1001 outside the URL error domain is not retried.
    EXPECT_FALSE(TRLNetworkResponseHandler::retryableURLError(platform::Error::make("OtherDomain", -1001)));
    // Cancellation, -999, maps to cancel reason -1.
    EXPECT_EQ(TRLNetworkResponseHandler::cancelReasonFromURLError(platform::Error::make(std::string(platform::kURLErrorDomain), -999)), -1);
}

TEST(TRLNetworkResponseHandler, RetryAfterValuesAndDelays)
{
    struct Row {
        const char* header;
        double seconds;
    };
    // A plain non-negative number is taken as seconds, and fractions are kept (2.5). A missing
    // header gives the 2-second default, and so does a negative value. A date or unparsable text
    // gives 0.
    const Row rows[] = {{nullptr, 2}, {"30", 30}, {"-5", 2}, {"0", 0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
                        {"abc", 0}, {"2.5", 2.5}};
    for (const Row& row : rows) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (row.header)
            headers.emplace_back("Retry-After", row.header);
        EXPECT_DOUBLE_EQ(TRLNetworkResponseHandler::retryValueForResponse(response(503, headers)), row.seconds)
            << (row.header ? row.header : "(none)");
    }

    auto client = TRLNetworkClient::create();
    ASSERT_TRUE(client);
    // Jitter fixed at 1.0 makes the delays exact. With no Retry-After the base is 2: tries 0 and 1
    // both give 2, then 4 and 8, the base raised to the try count with at least one try. With
    // Retry-After 30, try 2 gives 30^2 = 900.
    client->setJitterSource([] { return 1.0; });
    auto plain = response(503);
    EXPECT_DOUBLE_EQ(client->computeDelayForResponse(plain, 0), 2);
    EXPECT_DOUBLE_EQ(client->computeDelayForResponse(plain, 1), 2);
    EXPECT_DOUBLE_EQ(client->computeDelayForResponse(plain, 2), 4);
    EXPECT_DOUBLE_EQ(client->computeDelayForResponse(plain, 3), 8);
    auto thirty = response(503, {{"Retry-After", "30"}});
    EXPECT_DOUBLE_EQ(client->computeDelayForResponse(thirty, 0), 30);
    EXPECT_DOUBLE_EQ(client->computeDelayForResponse(thirty, 2), 900);
    // 30^11 seconds would overflow any timer: every delay stops at the clamp.
    EXPECT_DOUBLE_EQ(client->computeDelayForResponse(thirty, 11), TRLMaximumRetryDelay);
    EXPECT_DOUBLE_EQ(client->computeDelayForResponse(response(503, {{"Retry-After", "99999999999999999999"}}), 40),
                     TRLMaximumRetryDelay);
    // A number too large for a double is read somehow, but never waits past the clamp.
    for (unsigned tries : {0u, 1u, 5u, 60u}) {
        // 1e999 overflows a double, yet for every try count the delay stays finite and between 2
        // and the clamp.
        double delay = client->computeDelayForResponse(response(503, {{"Retry-After", "1e999"}}), tries);
        EXPECT_TRUE(std::isfinite(delay));
        EXPECT_GE(delay, 2);
        EXPECT_LE(delay, TRLMaximumRetryDelay);
    }

    // With no jitter source set, the default generator must stay within 0.9 to 1.1. The bounds
    // come from float literals, so a value computed in float precision at either end still passes.
    client->setJitterSource(nullptr);
    for (int i = 0; i < 200; ++i) {
        double jitter = client->generateRandomJitter();
        EXPECT_GE(jitter, double(0.9f));
        EXPECT_LE(jitter, double(1.1f));
    }
}

TEST(TRLURLBuilder, EscapingAndQueryParameters)
{
    // Unreserved and reserved URL characters pass through unchanged. Space, percent, quote and
    // angle brackets are percent-encoded, and a non-ASCII character is encoded byte by byte as
    // UTF-8: é becomes %C3%A9.
    EXPECT_EQ(TRLURLBuilder::escapeString("aZ09-_.!~*'();/?:@&=+$,#"), "aZ09-_.!~*'();/?:@&=+$,#");
    EXPECT_EQ(TRLURLBuilder::escapeString("a b%c\"<>é"), "a%20b%25c%22%3C%3E%C3%A9");
    EXPECT_EQ(TRLURLBuilder::escapeString("com.tessarine_broadcaster"), "com.tessarine_broadcaster");

    auto builder = TRLURLBuilder::URLWithBase("https://127.0.0.1:4443");
    builder.appendComponent("/spi/v2/platforms/");
    builder.escapeAndAppendComponent("mac");
    // A null value is skipped and not counted as a query parameter. The first real one starts the
    // query with ? and later ones are joined with &, each value escaped as above.
    builder.appendValue(platform::Value(), "skipped");
    EXPECT_EQ(builder.queryParams(), 0u);
    builder.appendValue(platform::Value("4.1 beta"), "display_version");
    builder.appendValue(platform::Value(3), "source");
    EXPECT_EQ(builder.URL(), "https://127.0.0.1:4443/spi/v2/platforms/mac?display_version=4.1%20beta&source=3");
    // An unparsable base yields no URL.
    EXPECT_FALSE(TRLURLBuilder::URLWithBase("not a url").URL());
}

} // namespace
