// Text from outside the program in log lines: URLs lose their user part, control characters and
// bytes outside printable ASCII become escapes, long values are cut; the logger's pass over every
// line keeps UTF-8 and the program's own multi-line records, and no text inside a record starts a
// line at the margin.

#include "platform/foundation/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(LogText, URLsLoseTheirUserPartAndGoInPrintable)
{
    struct Case {
        const char* name;
        std::string url;
        std::string logged;
    } cases[] = {
        {"user and password", "rtmp://user:secret@ingest.example/live", "rtmp://ingest.example/live"},
        {"only a user", "rtmp://user@ingest.example:1935/live", "rtmp://ingest.example:1935/live"},
        {"an IPv6 host", "rtmp://u:p@[2001:db8::7]:1935/app", "rtmp://[2001:db8::7]:1935/app"},
        {"an IPv6 host without a user", "rtmp://[::1]:19352/live", "rtmp://[::1]:19352/live"},
        {"an \"@\" in the password", "https://u:p@ss@h.example/feed", "https://h.example/feed"},
        {"an \"@\" in the path stays", "https://h.example/a@b?c=d@e", "https://h.example/a@b?c=***"},
        {"an \"@\" in the query stays, masked with its value", "https://h.example?to=a@b", "https://h.example?to=***"},
        {"a user before a backslash", "https://u:p@h.example\\x@y", "https://h.example\\\\x@y"},
        {"no scheme", "user:secret@host/live", "user:secret@host/live"},
        {"a scheme of other characters", "a b://u:p@h/x", "a b://u:p@h/x"},
        {"an empty user part", "rtmp://@h/live", "rtmp://h/live"},
        {"a newline", "rtmp://h/li\nve", "rtmp://h/li\\nve"},
        {"a forged line", "rtmp://h/live\n[E] [2026-01-01 00:00:00 +0000] forged", "rtmp://h/live\\n[E] [2026-01-01 00:00:00 +0000] forged"},
        {"a carriage return", "rtmp://h/live\rrtmp://other/live", "rtmp://h/live\\rrtmp://other/live"},
        {"ESC", "rtmp://h/\x1b[2Jlive", "rtmp://h/\\x1b[2Jlive"},
        {"a tab", "rtmp://h/\tlive", "rtmp://h/\\tlive"},
        {"NUL", "rtmp://h\0evil/live"s, "rtmp://h\\0evil/live"},
        {"DEL", "rtmp://h/live\x7f", "rtmp://h/live\\x7f"},
        {"a byte outside ASCII", "rtmp://h/\xc3\xa9t\xff", "rtmp://h/\\xc3\\xa9t\\xff"},
        {"a user part with a newline", "rtmp://us\ner:se\x1b" "cret@h/live", "rtmp://h/live"},
        {"a backslash of the URL's own", "rtmp://h/a\\nb", "rtmp://h/a\\\\nb"},
        {"a user part and a query", "rtmp://u:p@h/app?user=caster&password=hunter2", "rtmp://h/app?user=***&password=***"},
        {"a control character in a query's value", "rtmp://h/app?token=a\nb", "rtmp://h/app?token=***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::loggedURL(c.url), c.logged);
    }
}

// A refused URL is cut at its last "@", wherever it stands: a password with an unencoded "/" or
// "?", a URL without its path or without its scheme never reaches the line.
TEST(LogText, ARefusedUrlIsQuotedFromAfterItsLastAt)
{
    struct Case {
        const char* name;
        std::string url;
        std::string logged;
    } cases[] = {
        {"no user part", "rtmp://h:1935/live", "rtmp://h:1935/live"},
        {"a password", "rtmp://user:secret@h/live", "rtmp://h/live"},
        {"no path", "rtmp://user:secret@h", "rtmp://h"},
        {"a port and no path", "rtmp://user:secret@h:1935", "rtmp://h:1935"},
        {"an IPv6 host", "rtmp://user:secret@[::1]", "rtmp://[::1]"},
        {"a \"/\" in the password", "rtmp://user:se/cret@h", "rtmp://h"},
        {"a \"?\" in the password", "rtmp://user:a?secret@h/live", "rtmp://h/live"},
        {"no scheme", "user:se/cret@h", "h"},
        {"an \"@\" in the path too", "rtmp://user:secret@h/live@x", "rtmp://x"},
        {"a scheme of other characters", "a b://u:p@h/x", "h/x"},
        {"a control character after the cut", "rtmp://u:p@h/li\nve", "rtmp://h/li\\nve"},
        {"a query", "rtmps://h/app?password=hunter2", "rtmps://h/app?password=***"},
        {"a user part and a query", "rtmp://user:secret@h/app?token=tk", "rtmp://h/app?token=***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::loggedRefusedURL(c.url), c.logged);
    }
}

// Ingest servers take a user and password, or a token, in the query: every value is masked and
// every name kept, so that a reader still sees what was sent.
TEST(LogText, AQuerysValuesAreMaskedAndItsNamesKept)
{
    struct Case {
        const char* name;
        std::string url;
        std::string masked;
    } cases[] = {
        {"a user and a password", "rtmp://h:1935/app?user=caster&password=hunter2", "rtmp://h:1935/app?user=***&password=***"},
        {"names of every kind", "rtmp://h/app?token=t1&pass=p2&pwd=p3&auth=a4", "rtmp://h/app?token=***&pass=***&pwd=***&auth=***"},
        {"a password as the whole query", "rtmp://h/app?hunter2", "rtmp://h/app?***"},
        {"a value without a name", "rtmp://h/app?=hunter2", "rtmp://h/app?=***"},
        {"empty values and parts", "rtmp://h/app?user=&&x", "rtmp://h/app?user=&&***"},
        {"an \"=\" in a value", "rtmp://h/app?password=a=b", "rtmp://h/app?password=***"},
        {"a \"?\" in a value", "rtmp://h/app?password=a?b", "rtmp://h/app?password=***"},
        {"a fragment after the query", "https://h/p?a=1#frag", "https://h/p?a=***#***"},
        {"a fragment without a query", "rtmp://h/app#fr-9Xk2Lm", "rtmp://h/app#***"},
        {"a \"?\" inside the fragment is the fragment's", "rtmp://h/app#f?a=1", "rtmp://h/app#***"},
        {"an empty fragment", "rtmp://h/app?a=1#", "rtmp://h/app?a=***#"},
        {"a fragment masked once, masked for good", "rtmp://h/app#***", "rtmp://h/app#***"},
        {"an empty query", "rtmp://h/app?", "rtmp://h/app?"},
        {"no query", "rtmp://h/app/key", "rtmp://h/app/key"},
        {"masked once, masked for good", "rtmp://h/app?password=***", "rtmp://h/app?password=***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::urlWithQueryMasked(c.url), c.masked);
    }
}

TEST(LogText, PrintableTextIsBoundedWithoutCuttingAnEscape)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string printable;
    } cases[] = {
        {"fits", "abcdef", 6, "abcdef"},
        {"one more", "abcdefg", 6, "abcdef..."},
        {"an escape that does not fit whole", "abcd\x1b", 6, "abcd..."},
        {"an escape that fits", "ab\x1b", 6, "ab\\x1b"},
        {"empty", "", 6, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::printableText(c.text, c.limit), c.printable);
    }
    // A megabyte of a server's text reaches the log as the default bound and the mark.
    const std::string huge(1 << 20, 'x');
    EXPECT_EQ(platform::printableText(huge), std::string(platform::kLoggedTextLimit, 'x') + "...");
    EXPECT_EQ(platform::loggedURL("rtmp://u:p@h/" + huge).size(), platform::kLoggedTextLimit + 3);
    // Every byte value comes out printable.
    std::string everyByte;
    for (int byte = 0; byte < 256; ++byte)
        everyByte.push_back(static_cast<char>(byte));
    for (const char c : platform::printableText(everyByte, 4096))
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(static_cast<unsigned char>(c));
}

TEST(LogText, EveryLineKeepsUTF8AndTheProgramsOwnLinesAndForgesNone)
{
    const std::string indent(platform::kLogContinuationIndent);
    struct Case {
        const char* name;
        std::string text;
        std::string line;
    } cases[] = {
        {"plain", "Broadcaster connected", "Broadcaster connected"},
        {"UTF-8 stays", "Broadcast title is set to Grüße, 日本 🎥", "Broadcast title is set to Grüße, 日本 🎥"},
        {"a tab and a backslash stay", "a\tb\\n", "a\tb\\n"},
        {"a dictionary's lines stay, indented", "details: {\n    id = 7;\n}", "details: {\n" + indent + "    id = 7;\n" + indent + "}"},
        {"a forged record is a continuation", "url rtmp://h/live\n[E] [2026-01-01] forged", "url rtmp://h/live\n" + indent + "[E] [2026-01-01] forged"},
        {"newlines at the end go", "done\n\n", "done"},
        {"a carriage return", "50%\r100%", "50%\\r100%"},
        {"CR LF", "a\r\nb", "a\\r\n" + indent + "b"},
        {"ESC", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"NUL", "a\0b"s, "a\\0b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"a C1 control in UTF-8", "a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},
        {"a lone byte outside ASCII", "a\xff" "b\x80", "a\\xffb\\x80"},
        {"a cut UTF-8 character", "a\xe6\x97", "a\\xe6\\x97"},
        {"an overlong form", "\xc0\x8a", "\\xc0\\x8a"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::logLineText(c.text), c.line);
    }
}

} // namespace
