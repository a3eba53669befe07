// The report tree, report objects and packaging on hand-written report directories. Failures of
// the file system come from the operations seam: the tests run as root, so permissions cannot
// make a removal fail.
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Reports/FLTPackageReportOperation.h"
#include "Faultline/Reports/FLTReport.h"
#include "Trellis/TRLLog.h"
#include "Trellis/TRLMultipartMimeStreamEncoder.h"

#include "../faultline_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using faultline_test::TemporaryDirectory;

namespace {

// Creates the parent directories first, so a path inside an absent directory can be written.
// Binary mode stores the bytes unchanged.
void writeFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file as bytes. A missing file yields an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Lists bare file names, hidden ones included, sorted. The error_code overload makes a missing
// directory give an empty list instead of throwing.
std::vector<std::string> names(const std::string& directory)
{
    std::vector<std::string> result;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
        result.push_back(entry.path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
}

// While alive, sends every log line into memory. The mutex is there because lines may be logged
// from worker threads. The destructor clears the sink.
struct LogCapture {
    LogCapture()
    {
        TRLSetLogSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    ~LogCapture() { TRLSetLogSinkForTesting(nullptr); }
    // True if any captured line contains text as a substring.
    bool contains(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Removals of paths containing `failing` fail; everything else is the real file system.
class FailingRemovals : public FLTFileOperations {
public:
    explicit FailingRemovals(std::string failing) : failing_(std::move(failing)) {}
    // Returns a message for any path containing failing_. The manager logs that message and counts
    // the removal as failed, as the test for a failing removal checks.
    std::string removeItem(const std::string& path) override
    {
        if (path.find(failing_) != std::string::npos)
            return "Operation not permitted";
        return FLTFileOperations::removeItem(path);
    }

private:
    std::string failing_;
};

// Three record lines: identity, host and application. Tests that keep only the first line see the
// host and application facts as nil.
const std::string metadata =
    R"({"identity":{"session_id":"5F3E0C1A2B","api_key":"0123456789abcdef","started_at":1700000000}})" "\n"
    R"({"host":{"os_display_version":"6.1.0","os_build_version":"6.1.0-18-amd64"}})" "\n"
    R"({"application":{"build_version":"42","display_version":"1.4"}})" "\n";

} // namespace

TEST(FLTFileManager, TreeHiddenFilesMovesAndRemovals)
{
    TemporaryDirectory root;
    LogCapture log;
    FLTFileManager manager(root.file("com.example_app"));
    ASSERT_TRUE(manager.prepareForNewLaunch());
    // prepareForNewLaunch creates exactly these three directories under the structure path.
    EXPECT_EQ(names(manager.structurePath()), (std::vector<std::string>{"active", "prepared", "processing"}));
    EXPECT_EQ(fs::status(manager.activePath()).permissions() & fs::perms::all, fs::perms(0755));
    // An absent pending directory counts as emptied.
    EXPECT_TRUE(manager.removeContentsOfAllPaths());

    // Gives the new run directory's full path under active.
    const auto run = manager.setupNewPathForExecutionIdentifier("RUN1");
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, manager.activePath() + "/RUN1");
    writeFile(manager.activePath() + "/RUN2/metadata.fltrecord", metadata);
    writeFile(manager.activePath() + "/.hidden", "x");
    // Contents are full paths and leave out hidden entries. The order is not fixed, hence the
    // sort.
    std::vector<std::string> listed = manager.activePathContents();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{manager.activePath() + "/RUN1", manager.activePath() + "/RUN2"}));

    // A clash stops the move-all at that entry, leaving it and everything after it.
    fs::create_directories(manager.processingPath() + "/RUN1");
    // Both run names now clash in processing, so the move fails on its first entry and everything
    // stays in active.
    fs::create_directories(manager.processingPath() + "/RUN2");
    EXPECT_FALSE(manager.moveItemsFromDirectory(manager.activePath(), manager.processingPath()));
    EXPECT_TRUE(log.contains("[FileManager] Failed to move file: "));
    // An empty source path is rejected and logged, and nothing is moved.
    EXPECT_FALSE(manager.moveItemAtPath("", manager.processingPath()));
    EXPECT_TRUE(log.contains("[FileManager] Failed to move file, inputs invalid"));
    const auto before = names(manager.activePath());
    EXPECT_EQ(before, (std::vector<std::string>{".hidden", "RUN1", "RUN2"}));

    // Emptying leaves hidden files alone.
    EXPECT_TRUE(manager.removeContentsOfDirectoryAtPath(manager.activePath()));
    EXPECT_EQ(names(manager.activePath()), (std::vector<std::string>{".hidden"}));

    // A missing file gives an empty result and a log line instead of a size.
    EXPECT_FALSE(manager.fileSizeAtPath(root.file("missing")));
    EXPECT_TRUE(log.contains("[Client] Unable to read file size: "));
    writeFile(root.file("sized"), "12345");
    EXPECT_EQ(manager.fileSizeAtPath(root.file("sized")), 5u);
}

TEST(FLTFileManager, AFailingRemovalStillRemovesTheRest)
{
    TemporaryDirectory root;
    LogCapture log;
    // Only removals whose path contains "/stuck" fail. Every other removal goes to the real file
    // system.
    FLTFileManager manager(root.path(), std::make_shared<FailingRemovals>("/stuck"));
    for (const char* name : {"a", "stuck", "z"})
        writeFile(root.file(std::string("dir/") + name), "x");
    // Returns false because one removal failed, yet it still removes "a" and "z" on either side of
    // "stuck".
    EXPECT_FALSE(manager.removeContentsOfDirectoryAtPath(root.file("dir")));
    EXPECT_EQ(names(root.file("dir")), (std::vector<std::string>{"stuck"}));
    EXPECT_TRUE(log.contains("[FileManager] Failed to remove file '" + root.file("dir/stuck") + "' : Operation not permitted"));
}

TEST(FLTFileManager, SendableMarkerRemovesTheWholeRoot)
{
    TemporaryDirectory root;
    LogCapture log;
    FLTFileManager manager(root.file("kit"));
    ASSERT_TRUE(manager.prepareForNewLaunch());
    writeFile(manager.activePath() + "/OLD/metadata.fltrecord", metadata);
    manager.removeLegacyDirectories(); // no marker: nothing happens
    EXPECT_TRUE(fs::exists(manager.activePath() + "/OLD"));

    // An empty "sendable" file under the root is the marker that makes removeLegacyDirectories
    // delete the whole root, reports included.
    writeFile(manager.rootPath() + "/sendable", "");
    manager.removeLegacyDirectories();
    EXPECT_FALSE(fs::exists(manager.rootPath()));
    EXPECT_TRUE(log.contains("[Faultline:FileManager] Removed legacy structure at " + manager.rootPath()));
    // The tree can be rebuilt afterwards, and it starts empty.
    ASSERT_TRUE(manager.prepareForNewLaunch());
    EXPECT_TRUE(names(manager.activePath()).empty());
}

TEST(FLTInternalReport, DecisionsDatesAndFacts)
{
    TemporaryDirectory root;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool submit;
        bool crash;
        std::int64_t crashDate; // 0: nil
    };
    const std::string signal = R"({"signal":{"number":11,"time":1700000100}})" "\n";
    const std::string mach = R"({"mach_exception":{"time":1700000200}})" "\n";
    const std::string exception = R"({"exception":{"type":"cpp","time":1700000300}})" "\n";
    // Error records alone need submitting but are not a crash. A mach exception's time wins over a
    // signal's. A signal without a time is a crash with a nil date.
    const std::vector<Case> cases = {
        {"metadata only", {}, false, false, 0},
        {"recorded errors only", {{"errors_b.fltrecord", "{}\n"}}, true, false, 0},
        {"signal", {{"signal.fltrecord", signal}}, true, true, 1700000100},
        {"mach exception before signal", {{"signal.fltrecord", signal}, {"mach_exception.fltrecord", mach}}, true, true, 1700000200},
        {"terminate: only the exception line", {{"exception.fltrecord", exception}}, true, true, 1700000300},
        {"signal file without a time", {{"signal.fltrecord", R"({"signal":{"number":6}})" "\n"}}, true, true, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets its own directory named after it. The "metadata only" directory is reused
        // further down.
        const std::string directory = root.file(test.name);
        writeFile(directory + "/metadata.fltrecord", metadata);
        for (const auto& [name, text] : test.files)
            writeFile(directory + "/" + name, text);
        auto report = FLTInternalReport::reportWithPath(directory);
        ASSERT_TRUE(report);
        // The identifier is the identity's session_id.
        EXPECT_EQ(report->identifier(), "5F3E0C1A2B");
        EXPECT_EQ(report->needsToBeSubmitted(), test.submit);
        EXPECT_EQ(report->isCrash(), test.crash);
        const platform::Value date = report->crashedOnDate();
        if (test.crashDate == 0) {
            EXPECT_TRUE(date.isNil());
        } else {
            EXPECT_EQ(date.integerValue(), test.crashDate);
        }
    }

    const std::string directory = root.file("first line only");
    // Keeps only the identity line, so the facts that come from the host and application lines are
    // nil.
    writeFile(directory + "/metadata.fltrecord", metadata.substr(0, metadata.find('\n') + 1));
    auto report = FLTInternalReport::reportWithPath(directory);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->APIKey().string(), "0123456789abcdef");
    EXPECT_EQ(report->dateCreated().integerValue(), 1700000000);
    EXPECT_TRUE(report->bundleVersion().isNil());
    EXPECT_TRUE(report->OSVersion().isNil());
    EXPECT_TRUE(report->OSBuildVersion().isNil());

    auto full = FLTInternalReport::reportWithPath(root.file("metadata only"));
    EXPECT_EQ(full->bundleVersion().string(), "42");
    EXPECT_EQ(full->bundleShortVersionString().string(), "1.4");
    EXPECT_EQ(full->OSBuildVersion().string(), "6.1.0-18-amd64");

    LogCapture log;
    // Metadata with no readable line gives no report, and the failure is logged with the
    // directory's path.
    writeFile(root.file("unreadable/metadata.fltrecord"), "not a record\n");
    EXPECT_FALSE(FLTInternalReport::reportWithPath(root.file("unreadable")));
    EXPECT_TRUE(log.contains("[Faultline:Crash] Unable to read identifier at path " + root.file("unreadable")));
}

// The report reader gives every readable line in order, or nil, and leaves the file where it is.
TEST(FLTInternalReport, TheRecordReaderGivesTheReadableLinesOrNil)
{
    TemporaryDirectory root;
    const struct {
        const char* name;
        const char* text; // nullptr: no file
        std::vector<std::string> sections;
    } rows[] = {
        {"two lines", "{\"identity\":{}}\n{\"host\":{}}\n", {"identity", "host"}},
        {"a torn last line", "{\"identity\":{}}\n{\"host\":{\"os", {"identity"}},
        {"a stray line between", "{\"identity\":{}}\nnot json\n[1]\n{\"application\":{}}\n", {"identity", "application"}},
        {"nothing readable", "not a record\n", {}},
        {"empty", "", {}},
        {"missing", nullptr, {}},
    };
    // Torn last lines and lines that are not JSON objects are skipped. A file with no readable
    // line, an empty file and a missing file all give nil, not an empty array. The last check
    // shows reading never moves or creates the file.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = root.file(std::string(row.name) + ".fltrecord");
        if (row.text)
            writeFile(path, row.text);
        const platform::Value lines = FLTInternalReport::readRecordFileAtPath(path);
        if (row.sections.empty()) {
            EXPECT_TRUE(lines.isNil());
        } else {
            ASSERT_TRUE(lines.isArray());
            std::vector<std::string> names;
            for (const platform::Value& line : *lines.array())
                names.push_back(line.dictionary()->keys().at(0).string());
            EXPECT_EQ(names, row.sections);
        }
        EXPECT_EQ(fs::exists(path), row.text != nullptr);
    }
}

namespace {

struct Unpacked {
    std::vector<std::string> parts; // "field\tfile name\tcontent type"
    std::string directory;
};

// Runs the helper script on a package. It writes each part's contents into out and prints one line
// per part, which ends up in parts. A non-zero exit status fails the calling test and prints the
// command.
Unpacked unpack(const std::string& package, const std::string& out)
{
    fs::create_directories(out);
    const std::string command = testing_support::python() + " " + std::string(FAULTLINE_REPORTS_TESTS) + "/unpack_package.py '" + package + "' '" + out + "'";
    FILE* pipe = popen(command.c_str(), "r");
    Unpacked result{{}, out};
    char line[1024];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        result.parts.push_back(text);
    }
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << command;
    return result;
}

// Lists prepared by bare name, hidden files included, unlike preparedPathContents.
std::vector<std::string> packages(const FLTFileManager& manager)
{
    std::vector<std::string> found;
    for (const std::string& name : names(manager.preparedPath()))
        found.push_back(name);
    return found;
}

} // namespace

TEST(FLTPackageReportOperation, EveryFileComesBackByteForByte)
{
    TemporaryDirectory root;
    auto manager = std::make_shared<FLTFileManager>(root.file("kit"));
    ASSERT_TRUE(manager->prepareForNewLaunch());
    const std::string directory = manager->processingPath() + "/5F3E0C1A2B";
    std::string binary;
    // 70000 bytes of non-text data, starting with a zero byte. It must come back unchanged after
    // compression and unpacking.
    for (int i = 0; i < 70000; ++i)
        binary.push_back(char((i * 7919) >> 3));
    writeFile(directory + "/metadata.fltrecord", metadata);
    writeFile(directory + "/signal.fltrecord", binary);
    // Neither the empty record nor the hidden file appears among the parts below.
    writeFile(directory + "/empty.fltrecord", "");
    writeFile(directory + "/.hidden", "never sent");
    // A copy left by an interrupted packaging: not a part of its own, replaced by a fresh one.
    writeFile(directory + "/metadata.fltrecord.gz", "stale");

    auto report = FLTInternalReport::reportWithPath(directory);
    ASSERT_TRUE(report);
    FLTPackageReportOperation operation(report, manager);
    operation.start();
    ASSERT_TRUE(operation.finalPath());
    const std::string name = FLTLastPathComponent(*operation.finalPath());
    EXPECT_EQ(packages(*manager), std::vector<std::string>{name});
    ASSERT_EQ(FLTPathExtension(name), "multipartmime");

    Unpacked unpacked = unpack(*operation.finalPath(), root.file("out"));
    // Each record becomes a gzip part named after its file plus ".gz". api_key and report_id are
    // plain-text fields with no file name.
    std::sort(unpacked.parts.begin(), unpacked.parts.end());
    EXPECT_EQ(unpacked.parts, (std::vector<std::string>{"api_key\t\ttext/plain", "metadata.fltrecord\tmetadata.fltrecord.gz\tapplication/x-gzip",
                                  "report_id\t\ttext/plain", "signal.fltrecord\tsignal.fltrecord.gz\tapplication/x-gzip"}));
    EXPECT_EQ(readFile(root.file("out/metadata.fltrecord")), metadata);
    EXPECT_EQ(readFile(root.file("out/signal.fltrecord")), binary);
    // Field values come back in out/value.<field>.
    EXPECT_EQ(readFile(root.file("out/value.api_key")), "0123456789abcdef");
    EXPECT_EQ(readFile(root.file("out/value.report_id")), "5F3E0C1A2B");
    // The stale ".gz" copy was overwritten by a fresh one.
    EXPECT_NE(readFile(directory + "/metadata.fltrecord.gz"), "stale");
}

TEST(FLTPackageReportOperation, AMissingAPIKeyLeavesItsFieldOut)
{
    TemporaryDirectory root;
    auto manager = std::make_shared<FLTFileManager>(root.file("kit"));
    ASSERT_TRUE(manager->prepareForNewLaunch());
    const std::string directory = manager->processingPath() + "/R";
    writeFile(directory + "/metadata.fltrecord", R"({"identity":{"session_id":"R"}})" "\n");
    FLTPackageReportOperation operation(FLTInternalReport::reportWithPath(directory), manager);
    operation.start();
    ASSERT_TRUE(operation.finalPath());
    const Unpacked unpacked = unpack(*operation.finalPath(), root.file("out"));
    // With no api_key in the identity, the field is left out. This list is not sorted, so the
    // order report_id then metadata is checked too.
    EXPECT_EQ(unpacked.parts, (std::vector<std::string>{"report_id\t\ttext/plain", "metadata.fltrecord\tmetadata.fltrecord.gz\tapplication/x-gzip"}));
}

namespace {

// Accepts the first write, then fails: a full disk half-way through the body.
class ShortStream : public TRLFileOutputStream {
public:
    using TRLFileOutputStream::TRLFileOutputStream;
    // Writes the first chunk in full. Every later call claims only half its length, so the
    // operation sees a short write.
    std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) override
    {
        if (writes_++ > 0)
            return std::ptrdiff_t(length / 2);
        return TRLFileOutputStream::write(bytes, length);
    }

private:
    int writes_ = 0;
};

// Dies after its first write, as a killed process does.
class DyingStream : public TRLFileOutputStream {
public:
    using TRLFileOutputStream::TRLFileOutputStream;
    // Lets the third write reach the file, then raises SIGKILL.
    std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) override
    {
        const auto written = TRLFileOutputStream::write(bytes, length);
        if (++writes_ == 3)
            raise(SIGKILL);
        return written;
    }

private:
    int writes_ = 0;
};

} // namespace

TEST(FLTPackageReportOperation, AShortWriteOrAKillLeavesNoPackage)
{
    TemporaryDirectory root;
    auto manager = std::make_shared<FLTFileManager>(root.file("kit"));
    ASSERT_TRUE(manager->prepareForNewLaunch());
    const std::string directory = manager->processingPath() + "/R";
    writeFile(directory + "/metadata.fltrecord", metadata);
    writeFile(directory + "/signal.fltrecord", std::string(5000, 's'));
    auto report = FLTInternalReport::reportWithPath(directory);

    // The factory is a static setting, so it stays in effect until it is cleared below.
    FLTPackageReportOperation::setOutputStreamFactoryForTesting(
        [](const std::string& path) -> std::shared_ptr<TRLOutputStream> { return std::make_shared<ShortStream>(path); });
    FLTPackageReportOperation shortWrite(report, manager);
    shortWrite.start();
    // After a short write there is no final path, and nothing at all is left in prepared.
    EXPECT_FALSE(shortWrite.finalPath());
    EXPECT_TRUE(names(manager->preparedPath()).empty());

    // The kill happens in a forked child so the test process survives. _exit ends the child
    // without running the test framework's shutdown. Reaching _exit would fail the WIFSIGNALED
    // check.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FLTPackageReportOperation::setOutputStreamFactoryForTesting(
            [](const std::string& path) -> std::shared_ptr<TRLOutputStream> { return std::make_shared<DyingStream>(path); });
        FLTPackageReportOperation(report, manager).start();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Only the hidden partial file is left; listings do not see it, so nothing is uploaded.
    const auto left = names(manager->preparedPath());
    // Exactly one file is left, and its name starts with a dot.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].front(), '.');
    EXPECT_TRUE(manager->preparedPathContents().empty());

    // The next start packages the report once.
    FLTPackageReportOperation::setOutputStreamFactoryForTesting(nullptr);
    FLTPackageReportOperation again(report, manager);
    again.start();
    ASSERT_TRUE(again.finalPath());
    EXPECT_EQ(manager->preparedPathContents(), std::vector<std::string>{*again.finalPath()});
}

TEST(FLTPackageReportOperation, GzipRoundTrip)
{
    TemporaryDirectory root;
    const std::string data(100000, 'q');
    // 100000 identical bytes, compressed and then read back through the system gzip tool.
    ASSERT_TRUE(FLTPackageReportOperation::compressData(data, root.file("q.gz")));
    FILE* pipe = popen(("gzip -dc '" + root.file("q.gz") + "'").c_str(), "r");
    std::string back;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        back.append(buffer, n);
    pclose(pipe);
    EXPECT_EQ(back, data);
    // Empty data, or a target inside a missing directory, makes compression return false.
    EXPECT_FALSE(FLTPackageReportOperation::compressData("", root.file("empty.gz")));
    EXPECT_FALSE(FLTPackageReportOperation::compressData(data, root.file("missing/dir/q.gz")));
}

// --- The delegate's report object ---------------------------------------------------------------

TEST(FLTReport, FactsSnapshotsAndRecording)
{
    TemporaryDirectory root;
    const std::string directory = root.file("R");
    writeFile(directory + "/metadata.fltrecord", metadata);
    writeFile(directory + "/signal.fltrecord", "{\"signal\":{\"number\":11,\"time\":1700000005}}\n");
    // Custom keys are stored as hex: "colour" = "blue".
    writeFile(directory + "/user_incremental_kv.fltrecord", "{\"kv\":{\"key\":\"636f6c6f7572\",\"value\":\"626c7565\"}}\n");
    auto internal = FLTInternalReport::reportWithPath(directory);
    ASSERT_TRUE(internal);

    // A prefetched report is a snapshot: the directory may go, the facts stay, nothing is recorded.
    faultline_test::startedKitDirectory();
    // Passing true makes a snapshot, which cannot record. The default constructor makes a lazy
    // report, which can.
    auto snapshot = std::make_shared<FLTReport>(internal, true);
    auto lazy = std::make_shared<FLTReport>(internal);
    EXPECT_TRUE(FLTContextIsReady());
    EXPECT_FALSE(snapshot->canRecordNewValues());
    EXPECT_TRUE(lazy->canRecordNewValues());
    snapshot->setObjectValue(platform::Value("green"), "colour");
    snapshot->setUserIdentifier("someone");
    // Neither write on the snapshot reached the report directory: the value is absent from the
    // custom-key file, and the internal file was never created.
    EXPECT_EQ(readFile(directory + "/user_incremental_kv.fltrecord").find("677265656e"), std::string::npos);
    EXPECT_FALSE(fs::exists(directory + "/internal_incremental_kv.fltrecord"));

    const auto copy = root.file("copy");
    fs::copy(directory, copy);
    // With the directory removed, the snapshot still answers every fact from memory.
    fs::remove_all(directory);
    EXPECT_EQ(snapshot->identifier(), internal->identifier());
    EXPECT_TRUE(snapshot->isCrash());
    EXPECT_EQ(snapshot->crashedOnDate(), platform::Value(1700000005));
    EXPECT_EQ(snapshot->dateCreated(), internal->dateCreated());
    ASSERT_TRUE(snapshot->customKeys());
    EXPECT_EQ(snapshot->customKeys()->get(platform::Value("colour")), platform::Value("blue"));
    EXPECT_FALSE(snapshot->userIdentifier());
    // The lazy one found nothing when it first looked, and keeps that.
    EXPECT_FALSE(lazy->isCrash());
    fs::copy(copy, directory);
    EXPECT_FALSE(lazy->isCrash());

    // A lazy report of a running kit records into its own directory, write-only fields included.
    lazy->setObjectValue(platform::Value("green"), "colour");
    lazy->setUserIdentifier("someone");
    // The lazy report writes the custom key and the user identifier into the directory's files.
    EXPECT_NE(readFile(directory + "/user_incremental_kv.fltrecord").find("677265656e"), std::string::npos);
    EXPECT_NE(readFile(directory + "/internal_incremental_kv.fltrecord").find("736f6d656f6e65"), std::string::npos);
    // The user identifier was written, yet it reads back as empty.
    EXPECT_FALSE(lazy->userIdentifier());
    // A new report over the same directory reads the updated custom key.
    EXPECT_EQ(FLTReport(internal).customKeys()->get(platform::Value("colour")), platform::Value("green"));
}
