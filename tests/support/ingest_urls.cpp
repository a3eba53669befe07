/*
 * Reads the ingest URL table from tests/data/ingest_urls.tsv under sourceDir() and turns each line
 * into a case with its escapes decoded. ingestUrlTable() splits each line on tabs, checks the
 * yes/no field, decodes the URL with decode() and checks that any password appears in the decoded
 * URL. A line that fails a check adds a numbered reason to `problems` and is left out of `cases`.
 * shownPassword() then checks a refusal's text against one case.
 */
#include "tests/support/ingest_urls.h"

#include "tests/support/peers.h"

#include "platform/foundation/bytes.h"

#include <fstream>

namespace testing_support {

namespace {

// \n \t \r \xHH and \\ decoded; false on any other escape.
bool decode(const std::string& written, std::string& url)
{
    url.clear();
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] != '\\') {
            url += written[i];
            continue;
        }
        // A backslash as the last character is an unfinished escape.
        if (++i == written.size())
            return false;
        switch (written[i]) {
        case 'n': url += '\n'; break;
        case 't': url += '\t'; break;
        case 'r': url += '\r'; break;
        case '\\': url += '\\'; break;
        case 'x': {
            // Both hex digits must follow the 'x', so "ab\x4" is refused.
            if (i + 2 >= written.size())
                return false;
            const int high = platform::hexDigitValue(written[i + 1]);
            const int low = platform::hexDigitValue(written[i + 2]);
            // \x00 is refused, so a decoded URL never holds a NUL byte. For example, "\x2f" gives
            // high 2 and low 15, which is byte 47.
            if (high < 0 || low < 0 || (high == 0 && low == 0))
                return false;
            url += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

} // namespace

IngestUrlTable ingestUrlTable()
{
    IngestUrlTable table;
    const auto path = sourceDir() / "tests/data/ingest_urls.tsv";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        table.problems = path.string() + " cannot be read\n";
        return table;
    }
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        if (line.empty() || line.starts_with('#'))
            continue;
        const auto problem = [&](const char* why) { table.problems += "line " + std::to_string(number) + ": " + why + "\n"; };
        // The fields are the written URL, yes or no, the note, and an optional password. With a
        // fourth field, it must not be empty and no fifth tab may follow, so "u\tyes\tn\t" is
        // refused.
        const auto first = line.find('\t');
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        const auto third = second == std::string::npos ? second : line.find('\t', second + 1);
        if (second == std::string::npos ||
            (third != std::string::npos && (third + 1 >= line.size() || line.find('\t', third + 1) != std::string::npos))) {
            problem("not three or four fields separated by tabs");
            continue;
        }
        IngestUrlCase c;
        c.written = line.substr(0, first);
        const std::string accepted = line.substr(first + 1, second - first - 1);
        // Without a third tab, the note runs to the end of the line.
        c.note = line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
        if (third != std::string::npos)
            c.password = line.substr(third + 1);
        if (accepted != "yes" && accepted != "no") {
            problem("the second field is neither yes nor no");
            continue;
        }
        c.accepted = accepted == "yes";
        // The empty check comes after decoding, but an empty first field already reaches it that
        // way.
        if (!decode(c.written, c.url) || c.url.empty()) {
            problem("the URL is empty or holds an escape other than \\n \\t \\r \\xHH (not 00) \\\\");
            continue;
        }
        // The password is looked for in the decoded bytes, not in the written form.
        if (!c.password.empty() && c.url.find(c.password) == std::string::npos) {
            problem("the password is not in the URL");
            continue;
        }
        table.cases.push_back(std::move(c));
    }
    // A file of only comments and blank lines is reported, so it cannot pass with nothing tested.
    if (table.cases.empty())
        table.problems += path.string() + " holds no case\n";
    return table;
}

std::string shownPassword(const IngestUrlCase& c, const std::string& text)
{
    if (c.password.empty())
        return {};
    if (text.find(c.password) != std::string::npos)
        return c.password;
    std::string piece;
    // The loop runs one past the end, so the last piece is checked too. For "ab:cdef" and text
    // holding "cdef", the piece "ab" is too short and "cdef" is returned.
    for (std::size_t i = 0; i <= c.password.size(); ++i) {
        if (i == c.password.size() || c.password[i] == '/' || c.password[i] == '?' || c.password[i] == ':') {
            if (piece.size() >= 3 && text.find(piece) != std::string::npos)
                return piece;
            piece.clear();
        } else {
            piece += c.password[i];
        }
    }
    return {};
}

} // namespace testing_support
