#pragma once
// Text in log lines that the program did not write itself: a URL the user typed or the service
// answered, a server's status or error text. Such text may carry a password in the URL's user part
// or its query (ingest servers take "?user=...&password=..." or a token as the whole query), a newline that would start a forged log line, an escape sequence that a terminal obeys (ESC,
// CR) or any length. Where a line quotes it, it goes in through printableText or loggedURL:
//
//   BCLog(source, 2, fmt::format("refusing invalid rtmp url: {}: {}", platform::loggedURL(url), why));
//
// Beside that, the framework logger passes every record through logLineText (after
// maskSecretsInText, secret_text.h), so a control character that reached a line some other way
// still cannot forge a line or steer the terminal.
//
// Only the C++ standard library: the ingest URL parser's fuzz target compiles this file alone.
// Threads: any.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The default bound of printableText and loggedURL, in characters of the escaped text: a whole
// ingest or update URL fits, a megabyte of a server's text does not reach the log.
inline constexpr std::size_t kLoggedTextLimit = 256;

// The text as printable ASCII: "\n", "\r", "\t", "\0" for those, "\xHH" for every other byte outside
// 0x20..0x7e (ESC is "\x1b", DEL "\x7f", each byte of a UTF-8 character one escape), a backslash as
// "\\" (so an escape in the output always stands for the byte, never for the server's own text).
// At most `limit` characters, an escape never cut in two; a text cut short ends in "...".
std::string printableText(std::string_view text, std::size_t limit = kLoggedTextLimit);

// The URL without its user part: "rtmp://user:secret@host/live" and "rtmp://user@host/live" are
// "rtmp://host/live". The user part is what lies between "scheme://" and the last "@" before the
// authority's end (the first "/", "?", "#" or "\" after "://"). Text without a "scheme://" comes
// back as it is.
std::string urlWithoutUserInfo(std::string_view url);

// The URL with every value of its query masked ("***"), the names kept, so that a reader still
// sees what was sent: "rtmp://h/app?user=caster&password=hunter2" is
// "rtmp://h/app?user=***&password=***", and a part without "=" (a password as the whole query,
// "rtmp://h/app?hunter2") is "***" whole. The query is everything after the first "?" up to the
// fragment; parts are split at "&". An empty value stays empty. The fragment (everything after the
// first "#", where a "?" there is the fragment's) is masked whole: "rtmp://h/app#hunter2" is
// "rtmp://h/app#***" (an ingest server may read it as a part of the stream's name or a token).
// Text without a "?" or a "#" comes back as it is.
std::string urlWithQueryMasked(std::string_view url);

// A URL as a log line quotes it: without its user part, its query's values masked, as printableText.
std::string loggedURL(std::string_view url, std::size_t limit = kLoggedTextLimit);

// A URL that was refused, as a line quotes it: without everything from after "scheme://" (or from
// the start, where no scheme stands) up to the last "@" anywhere, as printableText. A refused URL
// may be one whose password holds an unencoded "/" or "?", that lacks its path, or that has no
// scheme: the authority's end cannot be trusted there, and the wider cut only hides more of what
// was refused anyway. Then its query's values masked (urlWithQueryMasked). ./tools/run.sh quotes a
// refused --ingest, and names the one it takes, by the same rule.
std::string refusedURLText(std::string_view url);

// refusedURLText as printableText.
std::string loggedRefusedURL(std::string_view url, std::size_t limit = kLoggedTextLimit);

// What continues a record on a line of its own: each newline inside a record is followed by it.
inline constexpr std::string_view kLogContinuationIndent = "    ";

// Every log line's last pass. Control characters other than the newline and the tab are escaped as
// printableText escapes them, as are the C1 controls (U+0080..U+009F) and bytes that are not
// UTF-8; UTF-8 text stays as it is. A newline inside the record stays a newline, followed by
// kLogContinuationIndent: a multi-line record the program writes on purpose (a dictionary, the
// updater's hand-over) stays readable, and no text inside a record can start a line at the margin,
// where every record starts. Newlines at the end are dropped: the writer ends the line.
std::string logLineText(std::string_view text);

} // namespace platform
