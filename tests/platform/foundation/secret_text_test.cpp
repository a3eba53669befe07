// Secrets in log lines: the masked form keeps a few characters to tell keys apart and never the
// whole secret; the last line of defence masks the shapes secrets take in text written without
// care and leaves everything else as it was.

#include "platform/foundation/secret_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SecretText, MaskedSecretShowsAtMostAThirdAndNeverTheWhole)
{
    struct Case {
        const char* secret;
        const char* masked;
    };
    // The cases fit keeping at most a third of the characters, capped at four. "secret" has 6
    // characters and keeps 2 ("se"). "run-live-key" has 12 and keeps 4. The 26-character key also
    // keeps 4. "ab" keeps none and shows only "***". An empty secret stays empty.
    for (const Case c : {Case{"", ""}, Case{"a", "***"}, Case{"ab", "***"}, Case{"secret", "se***"},
                         Case{"run-live-key", "run-***"}, Case{"0123456789abcdef0123456789", "0123***"},
                         // A character is never cut in half.
                         Case{"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9***"}}) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(platform::maskedSecret(c.secret), c.masked);
    }
}

TEST(SecretText, PublishURLLosesItsKeyOnly)
{
    struct Case {
        const char* url;
        const char* masked;
    };
    // Only the stream key is masked. Here it is everything after the second path segment, slashes
    // and query included: "k/with/slashes?x=1" has 18 characters and keeps 4 ("k/wi"). A URL with
    // no key or an empty key, and a non-RTMP URL, are left unchanged.
    for (const Case c : {Case{"rtmp://127.0.20.2:1935/live/run-live-key", "rtmp://127.0.20.2:1935/live/run-***"},
                         Case{"rtmps://ingest.example/app/k/with/slashes?x=1", "rtmps://ingest.example/app/k/wi***"},
                         Case{"rtmp://127.0.20.2:1935/live", "rtmp://127.0.20.2:1935/live"},
                         Case{"rtmp://127.0.20.2:1935/live/", "rtmp://127.0.20.2:1935/live/"},
                         Case{"https://example/a/b/c", "https://example/a/b/c"}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(platform::maskedPublishURL(c.url), c.masked);
    }
}

TEST(SecretText, TextLosesEverySecretOfAKnownShapeAndKeepsTheRest)
{
    struct Case {
        const char* what;
        const char* text;
        const char* masked;
    };
    // Named values are masked by the same rule in each syntax. For example, "code=0123456789" has
    // 10 characters and keeps 3 ("012"), and "hunter22" keeps 2 ("hu"). Values in an RTMP URL's
    // query are replaced by "***" with nothing kept.
    for (const Case c : {
             Case{"a redirect's fragment", "load https://h/cb#access_token=abcdefghijkl&token_type=bearer&expires_in=3600",
                  "load https://h/cb#access_token=abcd***&token_type=bearer&expires_in=3600"},
             Case{"an authorization code and a refresh token in a query", "GET /cb?code=0123456789&state=s1 refresh_token=zyxwvutsrqpo",
                  "GET /cb?code=012***&state=s1 refresh_token=zyxw***"},
             Case{"a form body", "username=caster&password=hunter22", "username=caster&password=hu***"},
             Case{"a JSON body", R"({"access_token": "abcdefghijkl", "code": "0123456789", "streaming_key":"run-live-key"})",
                  R"({"access_token": "abcd***", "code": "012***", "streaming_key":"run-***"})"},
             Case{"a dictionary's description", "{ refresh_token = zyxwvutsrqpo; token_type = bearer; }",
                  "{ refresh_token = zyxw***; token_type = bearer; }"},
             Case{"an Authorization header", "Authorization: Bearer abcdefghijkl\r\n", "Authorization: Bearer abcd***\r\n"},
             Case{"a publish URL in a sentence", "connecting to rtmp://h:1935/live/run-live-key, attempt 2",
                  "connecting to rtmp://h:1935/live/run-***, attempt 2"},
             Case{"an escaped quote inside a value", R"("password":"ab\"cdefgh")", R"("password":"ab\***")"},
             Case{"masked once, masked for good", "password=hu*** rtmp://h/live/run-***", "password=hu*** rtmp://h/live/run-***"},
             // Ingest servers take credentials in the query: every value of an RTMP URL's query goes.
             Case{"an ingest URL's query", "connecting to server: rtmp://h:1935/app?user=caster&password=hunter2 (2)",
                  "connecting to server: rtmp://h:1935/app?user=***&password=*** (2)"},
             Case{"a password as an ingest URL's whole query", "\"url\":\"rtmp://h/app?hunter2\"", "\"url\":\"rtmp://h/app?***\""},
             Case{"a query before the key", "rtmp://h/app?pass=hunter2/run-live-key", "rtmp://h/app?pass=***"},
             Case{"a query after the key", "rtmp://h/app/run-live-key?pwd=hunter2", "rtmp://h/app/run-***"},
             // Words that only look like the names stay as they are.
             Case{"an error's code", "Error Domain=NSURLErrorDomain Code=-1001 \"timed out\"",
                  "Error Domain=NSURLErrorDomain Code=-1001 \"timed out\""},
             Case{"prose", "Wrong user name or password; the code: see the token list", "Wrong user name or password; the code: see the token list"},
             Case{"names inside longer words", "encode=1 errorcode=5 tokens=3 passwordless=yes",
                  "encode=1 errorcode=5 tokens=3 passwordless=yes"},
             Case{"nothing at all", "Channel lists are updated", "Channel lists are updated"},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::maskSecretsInText(c.text), c.masked);
    }
}

} // namespace
