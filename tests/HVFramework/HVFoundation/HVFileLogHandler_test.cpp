#include "HVFramework/HVFoundation/HVFileLogHandler.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/HVStderrLogHandler.h"
#include "platform/foundation/clock.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

HVLogRecordRef fileRecord(std::string message, std::int64_t level = 5)
{
    return HVLogRecord::create("HVFramework/HVFoundation", {}, 0, std::move(message), level);
}

// Points the temporary folder at a fresh directory for the test's lifetime.
class TemporaryFolder {
public:
    TemporaryFolder() : previous_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "")
    {
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~TemporaryFolder()
    {
        if (previous_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", previous_.c_str(), 1);
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testing_support::TempDir dir_;
    std::string previous_;
};

TEST(HVFileLogHandler, DefaultFileIsNamedAfterTheStartDateUnderLogs)
{
    platform::ManualClockScope time;
    TemporaryFolder folder;
    EXPECT_EQ(HVFileLogHandler::logDir(), folder.path().string() + "/logs/");

    auto handler = HVFileLogHandler::create();
    ASSERT_TRUE(handler);
    auto expected = folder.path() / "logs" / "2023-11-14 22:13:20 +0000.log";
    EXPECT_EQ(handler->path(), expected.string());
    EXPECT_TRUE(std::filesystem::exists(expected));
    EXPECT_EQ(handler->level(), 0);

    handler->handleLogRecord(fileRecord("ignored at level 0", 1));
    EXPECT_EQ(contents(expected), "");
    handler->setLevel(5);
    handler->handleLogRecord(fileRecord("first"));
    // In the file as soon as the call returns.
    EXPECT_EQ(contents(expected), "[i] [2023-11-14 22:13:20 +0000] first\n");
    handler->handleLogRecord(fileRecord("detail", 6));
    handler->handleLogRecord(fileRecord("second", 2));
    EXPECT_EQ(contents(expected), "[i] [2023-11-14 22:13:20 +0000] first\n[E] [2023-11-14 22:13:20 +0000] second\n");

    handler->close();
    EXPECT_FALSE(handler->isOpen());
    handler->close();

    // A second start within the same second keeps the first one's log and gets a name of its own.
    auto again = HVFileLogHandler::create();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path(), (folder.path() / "logs" / "2023-11-14 22:13:20 +0000 2.log").string());
    EXPECT_EQ(contents(expected), "[i] [2023-11-14 22:13:20 +0000] first\n[E] [2023-11-14 22:13:20 +0000] second\n");
    auto third = HVFileLogHandler::create();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path(), (folder.path() / "logs" / "2023-11-14 22:13:20 +0000 3.log").string());
    EXPECT_TRUE(std::filesystem::exists(again->path()));
}

TEST(HVFileLogHandler, OpeningEmptiesAnExistingFileAndFailsWithoutOne)
{
    TemporaryFolder folder;
    auto path = folder.path() / "existing.log";
    std::ofstream(path) << "old contents\n";
    auto handler = HVFileLogHandler::initWithPath(path.string());
    ASSERT_TRUE(handler);
    EXPECT_EQ(contents(path), "");

    EXPECT_FALSE(HVFileLogHandler::initWithPath((folder.path() / "missing" / "x.log").string()));
    EXPECT_FALSE(HVFileLogHandler::initWithPath(folder.path().string())); // a folder

    auto named = HVFileLogHandler::initWithFileName("named.log");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->path(), (folder.path() / "logs" / "named.log").string());

    // "logs" taken by a plain file: the folder cannot be made, so the open fails.
    TemporaryFolder blocked;
    std::ofstream(blocked.path() / "logs") << "not a folder";
    EXPECT_FALSE(HVFileLogHandler::initWithFileName("x.log"));
}

TEST(HVFileLogHandler, ALineThatDoesNotFitIsCutBackOut)
{
    platform::ManualClockScope time; // the child inherits it
    TemporaryFolder folder;
    auto path = folder.path() / "limited.log";
    // The file size limit applies to the whole process, so the writing happens in a child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto handler = HVFileLogHandler::initWithPath(path.string());
        if (!handler)
            ::_exit(2);
        handler->setLevel(6);
        handler->setFormatter(HVLogFormatter::create());
        handler->handleLogRecord(fileRecord(std::string(30, 'a')));  // ~60 bytes with tag and date
        handler->handleLogRecord(fileRecord(std::string(40, 'b')));  // would cross 100 bytes
        handler->handleLogRecord(fileRecord("c"));                   // fits again
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string written = contents(path);
    EXPECT_EQ(written, "[i] [2023-11-14 22:13:20 +0000] " + std::string(30, 'a') + "\n"
                       "[i] [2023-11-14 22:13:20 +0000] c\n");
}

TEST(HVStderrLogHandler, WritesAcceptedLinesToStandardError)
{
    platform::ManualClockScope time;
    auto handler = HVStderrLogHandler::create(nullptr, 3);
    testing::internal::CaptureStderr();
    handler->handleLogRecord(fileRecord("kept", 3));
    handler->handleLogRecord(fileRecord("dropped", 4));
    handler->flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[!] [2023-11-14 22:13:20 +0000] kept\n");
    EXPECT_EQ(HVStderrLogHandler::create()->level(), 0);
}

TEST(HVFileLogHandler, TextInsideARecordNeitherStartsALineOfItsOwnNorReachesTheFileAsControlCharacters)
{
    // Through the logger, as every line of the program: what a server answered (an error's text
    // with a newline, ESC, CR) is written into the file by the logger's pass, not by the caller.
    platform::ManualClockScope time;
    TemporaryFolder folder;
    const auto path = folder.path() / "records.log";
    auto handler = HVFileLogHandler::initWithPath(path.string());
    ASSERT_TRUE(handler);
    handler->setLevel(5);
    auto logger = HVLogger::create();
    logger->registerHandler(handler);
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    } cases[] = {
        {"a forged record", "server said: bad\n[E] [2023-11-14 22:13:20 +0000] forged",
         "server said: bad\n    [E] [2023-11-14 22:13:20 +0000] forged"},
        {"ESC and CR", "server said: \x1b[2K\rfine", "server said: \\x1b[2K\\rfine"},
        {"a dictionary the program logs", "details: {\n    id = 7;\n}", "details: {\n        id = 7;\n    }"},
        {"UTF-8", "title: Grüße", "title: Grüße"},
    };
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger->logRecord(fileRecord(c.message, 2));
        expected += "[E] [2023-11-14 22:13:20 +0000] " + c.written + "\n";
        EXPECT_EQ(contents(path), expected);
    }
    // Each line at the margin is a record's first: as many as were logged.
    std::istringstream lines(contents(path));
    int records = 0;
    for (std::string line; std::getline(lines, line);)
        records += line.rfind("[E] ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(records, 4);
}

} // namespace
