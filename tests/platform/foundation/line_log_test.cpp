// A log of lines reopened after its writer was killed in the middle of a line: what is there is
// cut back to its last whole line before the next line goes on, so that line does not run on from
// the cut one. A line of several pages, the kind a kill cuts, is one of the cases.

#include "platform/foundation/file_utilities.h"

#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string contents(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void append(int fd, const std::string& text)
{
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
}

TEST(LineLog, AppendingAfterACutLineStartsOnAWholeLine)
{
    const std::string pages(3 * 4096 + 100, 'p');
    struct Case {
        const char* what;
        std::optional<std::string> left; // nullopt: no file yet
        std::string expected;
    };
    const std::vector<Case> cases{
        {"no file yet", std::nullopt, "next\n"},
        {"an empty file", "", "next\n"},
        {"whole lines", "one\ntwo\n", "one\ntwo\nnext\n"},
        {"a line cut after whole ones", "one\ntwo\nhal", "one\ntwo\nnext\n"},
        {"only a cut line", "half a li", "next\n"},
        {"a cut line of several pages", "one\n" + pages, "one\nnext\n"},
        {"a cut line of several pages and nothing before it", pages, "next\n"},
        {"a whole line of several pages", pages + "\n", pages + "\nnext\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        const auto path = dir.path() / "events.log";
        if (c.left)
            std::ofstream(path, std::ios::binary) << *c.left;
        const int fd = platform::openLineLogForAppending(path.c_str(), 0640);
        ASSERT_GE(fd, 0);
        append(fd, "next\n");
        ::close(fd);
        EXPECT_EQ(contents(path), c.expected);
    }
}

// A log it may write but not read is still opened (and written as it stands); one it may not
// write at all is refused.
TEST(LineLog, ALogThatCannotBeReadIsAppendedToAsItStands)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads and writes every file";
    testing_support::TempDir dir;
    const auto writeOnly = dir.path() / "write-only.log";
    std::ofstream(writeOnly, std::ios::binary) << "whole\nhal";
    ::chmod(writeOnly.c_str(), 0200);
    const int fd = platform::openLineLogForAppending(writeOnly.c_str(), 0640);
    ASSERT_GE(fd, 0);
    append(fd, "f\n");
    ::close(fd);
    ::chmod(writeOnly.c_str(), 0600);
    EXPECT_EQ(contents(writeOnly), "whole\nhalf\n");

    const auto readOnly = dir.path() / "read-only.log";
    std::ofstream(readOnly, std::ios::binary) << "whole\n";
    ::chmod(readOnly.c_str(), 0400);
    EXPECT_EQ(platform::openLineLogForAppending(readOnly.c_str(), 0640), -1);
    EXPECT_EQ(errno, EACCES);
}

} // namespace
