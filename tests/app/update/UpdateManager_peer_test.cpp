// The update client against the fake service's content host over HTTPS: the check, the archive
// download with and without a Content-Length, answers outside 2xx, broken transfers and a host
// that is down or never answers.

#include "app/update/UpdateManager.h"

#include "tests/app/update/update_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>

using platform::Value;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;
using testing_support::TempDir;
using update_test_support::ScopedDefaults;

namespace {

// Each archive test serves the file under this path, and the descriptor's URL points at the fake
// host plus this path.
constexpr const char* kArchivePath = "/orbicam/macos/Tessarine-1.0.1.zip";
// 3 MiB, large enough that the download reports progress more than once; tests compare the final
// progress and total size against it.
constexpr std::size_t kArchiveBytes = 3 * 1024 * 1024;

// Written by the download callbacks and read by the test thread, so the mutex guards every field;
// total() is the count of both kinds of ending, which download() waits to become non-zero.
struct Outcome {
    std::mutex mutex;
    int completions = 0;
    int failures = 0;
    std::string archive;
    platform::ErrorRef error;
    int total() {
        std::lock_guard lock(mutex);
        return completions + failures;
    }
};

// The program's log lines (module "Tessarine") while it is installed.
class LogLines : public HVLogHandler {
    PLATFORM_OBJECT(LogLines, HVLogHandler)
public:
    // Registers a new handler with the default logger; the caller must call uninstall() before
    // reading, or lines keep arriving.
    static std::shared_ptr<LogLines> install()
    {
        auto lines = platform::makeObject<LogLines>();
        HVLogger::defaultLogger()->registerHandler(lines);
        return lines;
    }
    void uninstall() { HVLogger::defaultLogger()->deregistreHandler(sharedFromThis<HVLogHandler>()); }
    void handleLogRecord(const HVLogRecordRef& record) override
    {
        // Records from other modules are dropped, so the lines hold only the program's own log
        // output.
        if (record->module() != "Tessarine")
            return;
        std::lock_guard lock(mutex_);
        lines_.push_back(record->message());
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Private, so instances come only from makeObject in install().
    LogLines() = default;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class UpdateManagerPeerTest : public testing::Test {
protected:
    // A fixed seed gives the same 3 MiB of bytes on every run; they are written to served.zip, and
    // the test compares the downloaded file against them byte for byte.
    void SetUp() override
    {
        std::mt19937 random(7);
        archiveBytes.resize(kArchiveBytes);
        for (char& byte : archiveBytes)
            byte = static_cast<char>(random());
        std::ofstream(folder.path() / "served.zip", std::ios::binary) << archiveBytes;
        // The installed version that the descriptors are compared against: 1.0.1 (2) is newer, and
        // 1.0.0 (1) is not.
        scoped.set("appVersion", "1.0.0 (1)");
    }

    // Starts a fresh fake with HTTPS on loopback and no RTMP, then builds a manager that trusts
    // the fake's CA. If the fake fails to start, the ASSERT returns from here and the fake's
    // output is shown.
    void startFake(const std::string& contentSection)
    {
        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        options.runDir = folder.path() / "fake";
        std::filesystem::create_directories(options.runDir);
        // The content section is dropped as is into the script, so callers pass ready-made JSON
        // with files, faults or a descriptor.
        options.script = R"({"https": {"content": )" + contentSection + "}}";
        fake = std::make_unique<FakeService>(options);
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
        UpdateConfiguration configuration;
        configuration.descriptorURL = fake->httpsUrl() + std::string(kUpdateDescriptorPath);
        configuration.caFile = fake->caCertificate().string();
        configuration.temporaryDirectory = (folder.path() / "tmp").string();
        std::filesystem::create_directories(configuration.temporaryDirectory);
        // The manager is created only after the fake listens, because its descriptor URL needs the
        // fake's port.
        manager = UpdateManager::create(configuration);
        // Each progress change is recorded together with totalSize as it stands at that moment,
        // which lets the chunked test see that no size was known. The observation is kept in a
        // field so it stays alive with the fixture.
        progressObservation = manager->addObserver("progress", platform::KeyValueObservingOptions::New,
                                                   [this](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                                       std::lock_guard lock(progressMutex);
                                                       progressSeen.push_back({change.newValue.integerValue(), manager->totalSize()});
                                                   });
    }

    // The fake's address is known only once it listens: the descriptor is set afterwards.
    void offerArchive(const std::string& faults = "{}")
    {
        // Maps the archive path to the local served.zip and attaches the given faults, for example
        // {"<path>": {"chunked": true}}.
        startFake(R"({"files": {")" + std::string(kArchivePath) + R"(": ")" + (folder.path() / "served.zip").string()
                  + R"("}, "faults": )" + faults + "}");
        // The archive URL holds the fake's own address, so the descriptor can only be set through
        // the control channel once the fake is running.
        const std::string descriptor = R"~({"updateDescriptorVersion": 1, "update": {"version": "1.0.1 (2)", "url": ")~"
            + fake->httpsUrl() + kArchivePath + R"(", "app_name": "Tessarine.app"}})";
        auto reply = fake->control(R"({"side": "https", "module": "content", "set": {"descriptor": )" + descriptor + "}}");
        ASSERT_TRUE(reply && (*reply)["ok"].asBool());
    }

    std::optional<bool> check()
    {
        // Shared so that the callback still has somewhere to write if it fires after the wait
        // below has timed out.
        auto answer = std::make_shared<std::optional<bool>>();
        manager->checkForUpdates([answer](bool available) {
            EXPECT_TRUE(platform::isMainThread());
            *answer = available;
        });
        // The callback must run on the main thread, so it arrives only while the main loop is
        // pumped here. After 30 seconds without it, the empty optional returned below compares
        // unequal to both true and false.
        EXPECT_TRUE(pumpUntil([&] { return answer->has_value(); }, std::chrono::seconds(30)));
        return *answer;
    }

    std::shared_ptr<Outcome> download()
    {
        auto outcome = std::make_shared<Outcome>();
        manager->downloadUpdates(
            [outcome](const std::string& archive) {
                std::lock_guard lock(outcome->mutex);
                ++outcome->completions;
                outcome->archive = archive;
            },
            [outcome](const platform::ErrorRef& error) {
                std::lock_guard lock(outcome->mutex);
                ++outcome->failures;
                outcome->error = error;
            });
        // Waits for the first ending of either kind; the callers then check that the counts are
        // exactly one and zero.
        EXPECT_TRUE(pumpUntil([&] { return outcome->total() > 0; }, std::chrono::seconds(30)));
        // Everything the session still had to say about that download is delivered before the
        // answer of a later exchange: a second call would show up by then.
        check();
        return outcome;
    }

    std::filesystem::path archiveInTemp() const
    {
        // The archive goes to the temporary directory, under a folder named with the effective
        // user id.
        return folder.path() / "tmp" / ("tessarine-" + std::to_string(::geteuid())) / std::string(kUpdateArchiveName);
    }
    void plantOldArchive() const
    {
        std::filesystem::create_directories(archiveInTemp().parent_path());
        // Gives the folder owner-only rights, 0700.
        std::filesystem::permissions(archiveInTemp().parent_path(), std::filesystem::perms::owner_all);
        // Tests that expect a failure read back exactly this text to show that the old archive
        // survived.
        std::ofstream(archiveInTemp()) << "old archive";
    }
    std::string readArchive() const
    {
        std::ifstream file(archiveInTemp(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> progressValues()
    {
        std::lock_guard lock(progressMutex);
        return progressSeen;
    }

    TempDir folder;
    ScopedDefaults scoped;
    std::string archiveBytes;
    std::unique_ptr<FakeService> fake;
    std::shared_ptr<UpdateManager> manager;
    std::shared_ptr<platform::KeyValueObservation> progressObservation;
    std::mutex progressMutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> progressSeen;
};

TEST_F(UpdateManagerPeerTest, ANewerVersionIsFoundAndItsArchiveReplacesTheOldOne)
{
    offerArchive();
    plantOldArchive();
    EXPECT_EQ(check(), true);
    EXPECT_TRUE(manager->checkedForUpdates());
    EXPECT_EQ(manager->updateURL(), fake->httpsUrl() + kArchivePath);
    EXPECT_EQ(manager->appName(), "Tessarine.app");
    // A check alone sends no progress notification.
    EXPECT_TRUE(progressValues().empty()) << "the descriptor moves no bar";

    auto outcome = download();
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_EQ(outcome->failures, 0);
    EXPECT_EQ(outcome->archive, archiveInTemp().string());
    EXPECT_EQ(manager->updateFilePath(), archiveInTemp().string());
    EXPECT_TRUE(readArchive() == archiveBytes) << "the old archive is replaced by the served one";
    const auto values = progressValues();
    ASSERT_FALSE(values.empty());
    // The last progress value equals the whole archive, 3145728 bytes.
    EXPECT_EQ(values.back().first, std::int64_t(kArchiveBytes));
    for (std::size_t i = 1; i < values.size(); ++i)
        EXPECT_LE(values[i - 1].first, values[i].first) << "progress only grows";
    EXPECT_EQ(manager->totalSize(), std::int64_t(kArchiveBytes));
    // The check() run inside download() left progress at the full size.
    EXPECT_EQ(manager->progress(), std::int64_t(kArchiveBytes)) << "the last check did not touch the progress";
}

TEST_F(UpdateManagerPeerTest, TheFeedsURLIsLoggedWithoutItsUserPart)
{
    // A feed named with a user part (a user default may name one): its password reaches no log
    // line. (The descriptor's archive URL may carry none: the descriptor is refused.)
    auto log = LogLines::install();
    offerArchive();
    // Strips the scheme to get host:port, so a user part can be put in front of it.
    const std::string authority = fake->httpsUrl().substr(std::string_view("https://").size());
    UpdateConfiguration configuration = manager->configuration();
    configuration.descriptorURL = "https://feed:feed-secret@" + authority + std::string(kUpdateDescriptorPath);
    manager = UpdateManager::create(configuration);
    check();
    log->uninstall();

    const auto lines = log->lines();
    // The expected line names the feed URL without the feed:feed-secret@ part.
    const std::string checking = "Checking for updates at " + fake->httpsUrl() + std::string(kUpdateDescriptorPath);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(checking) != std::string::npos; }));
    for (const auto& line : lines)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(UpdateManagerPeerTest, WithoutContentLengthTheSizeStaysUnknownUntilTheEnd)
{
    // The fault is keyed by the archive path and makes the fake send no Content-Length.
    offerArchive(R"({")" + std::string(kArchivePath) + R"(": {"chunked": true}})");
    ASSERT_EQ(check(), true);
    auto outcome = download();
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_TRUE(readArchive() == archiveBytes);
    const auto values = progressValues();
    ASSERT_FALSE(values.empty());
    for (const auto& [progress, total] : values)
        EXPECT_LE(total, 0) << "no size announced at " << progress;
    EXPECT_EQ(values.back().first, std::int64_t(kArchiveBytes));
}

TEST_F(UpdateManagerPeerTest, AnArchiveThatDoesNotArriveWholeFailsOnceAndKeepsTheOldArchive)
{
    struct Case {
        const char* name;
        std::string fault;
        int status; // an answer outside 2xx: -1011 with this status; 0: a transport failure
    };
    // Each case starts its own fake and plants a new old archive, so cases do not share state.
    const Case cases[] = {
        {"404", R"({"status": 404, "body": "<html>error page</html>", "content_type": "text/html"})", 404},
        {"500", R"({"status": 500, "body": "<html>error page</html>", "content_type": "text/html"})", 500},
        {"reset", R"({"reset": true})", 0},
        {"closed", R"({"close": true})", 0},
        {"truncated body", R"({"truncate": 100000})", 0},
        {"truncated chunked body", R"({"truncate": 100000, "chunked": true})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offerArchive(R"({")" + std::string(kArchivePath) + R"(": )" + c.fault + "}");
        plantOldArchive();
        ASSERT_EQ(check(), true);
        auto outcome = download();
        EXPECT_EQ(outcome->failures, 1);
        EXPECT_EQ(outcome->completions, 0);
        // Without an error object, the checks below cannot run, so this case stops here.
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->domain(), "NSURLErrorDomain");
        if (c.status != 0) {
            // Only the cases with an answer outside 2xx check the code and statusCode; transport
            // failures are checked only by their domain.
            EXPECT_EQ(outcome->error->code(), -1011);
            EXPECT_EQ(outcome->error->userInfo()->get(Value("statusCode")).integerValue(), c.status);
        }
        EXPECT_EQ(readArchive(), "old archive");
        EXPECT_TRUE(manager->updateFilePath().empty());
        // Stops this case's fake before the next case starts another.
        fake->stop();
    }
}

TEST_F(UpdateManagerPeerTest, AnArchiveThatCannotBeMovedInPlaceFailsOnce)
{
    offerArchive();
    // A folder with something in it where the archive goes: neither removed nor replaced by a rename.
    plantOldArchive();
    // Swaps the planted file for a folder that is not empty, so removing it or renaming over it
    // fails.
    std::filesystem::remove(archiveInTemp());
    std::filesystem::create_directories(archiveInTemp() / "inside");
    ASSERT_EQ(check(), true);
    auto outcome = download();
    EXPECT_EQ(outcome->failures, 1);
    EXPECT_EQ(outcome->completions, 0);
    ASSERT_TRUE(outcome->error);
    // The failure comes from moving the file, not from the transfer, so its domain differs from
    // the transport cases.
    EXPECT_EQ(outcome->error->domain(), "NSCocoaErrorDomain");
    EXPECT_TRUE(std::filesystem::is_directory(archiveInTemp() / "inside"));
    EXPECT_TRUE(manager->updateFilePath().empty());
}

TEST_F(UpdateManagerPeerTest, DescriptorsThatOfferNothingAnswerNo)
{
    struct Case {
        const char* name;
        std::string content;
    };
    // Equal version: 1.0.0 (1) matches appVersion, so it is not newer. Format 2: the descriptor
    // version is not 1. The server error case: a valid body is still refused because of the 500
    // status.
    const Case cases[] = {
        {"equal version", R"~({"descriptor": {"updateDescriptorVersion": 1, "update": {"version": "1.0.0 (1)", "url": "https://127.0.0.1/a.zip"}}})~"},
        {"format 2", R"({"descriptor": {"updateDescriptorVersion": 2, "update": {"version": "9", "url": "https://127.0.0.1/a.zip"}}})"},
        {"no descriptor (404)", R"({})"},
        {"server error with a valid body", R"({"descriptor": {"updateDescriptorVersion": 1, "update": {"version": "9", "url": "https://127.0.0.1/a.zip"}},
            "faults": {"/orbicam/macos/stable.json": {"status": 500, "body": {"updateDescriptorVersion": 1, "update": {"version": "9", "url": "https://127.0.0.1/a.zip"}}}}})"},
        {"reset", R"({"faults": {"/orbicam/macos/stable.json": {"reset": true}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startFake(c.content);
        EXPECT_EQ(check(), false);
        EXPECT_TRUE(manager->checkedForUpdates());
        EXPECT_FALSE(manager->updateAvailable());
        // Shows that the "no" came after the fake was actually asked, not from failing before any
        // request.
        EXPECT_FALSE(fake->events("request").empty()) << "the descriptor was asked for";
        fake->stop();
    }
}

TEST_F(UpdateManagerPeerTest, AHostThatIsDownIsNoUpdateAndLeavesProgressAlone)
{
    UpdateConfiguration configuration;
    // A free loopback port where nothing listens, so the connection fails; no caFile is set.
    configuration.descriptorURL = "https://127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort()) + std::string(kUpdateDescriptorPath);
    configuration.temporaryDirectory = folder.path().string();
    manager = UpdateManager::create(configuration);
    std::vector<std::string> changed;
    std::mutex changedMutex;
    auto observe = [&](const char* key) {
        return manager->addObserver(key, platform::KeyValueObservingOptions::New,
                                    [&changed, &changedMutex](const std::string& path, platform::Object&, const platform::KeyValueChange&) {
                                        std::lock_guard lock(changedMutex);
                                        changed.push_back(path);
                                    });
    };
    auto progress = observe("progress");
    auto total = observe("totalSize");
    EXPECT_EQ(check(), false);
    EXPECT_TRUE(manager->checkedForUpdates());
    // Held until the test ends, so no late notification can change the list while it is checked.
    std::lock_guard lock(changedMutex);
    // A failed check must change neither progress nor totalSize.
    EXPECT_TRUE(changed.empty());
}

TEST_F(UpdateManagerPeerTest, AHostThatNeverAnswersEndsTheCheckAfterItsLimit)
{
    startFake(R"({"faults": {"/orbicam/macos/stable.json": {"stall": true}}})");
    // Time from here on comes from the manual clock, so the limit runs out only when the clock is
    // advanced.
    platform::ManualClockScope clock;
    auto answer = std::make_shared<std::optional<bool>>();
    manager->checkForUpdates([answer](bool available) { *answer = available; });
    // The request has reached the fake, and the fake is holding back its answer.
    ASSERT_TRUE(fake->waitForEvent("stalled"));
    // 200 ms of real pumping; the manual clock does not move, so the limit cannot pass yet.
    pumpUntil([&] { return answer->has_value(); }, std::chrono::milliseconds(200));
    EXPECT_FALSE(answer->has_value()) << "still waiting before the limit";
    // Moves the clock 15 seconds, far enough to pass the check's limit; the answer then arrives as
    // no update.
    clock.advance(std::chrono::seconds(15));
    ASSERT_TRUE(pumpUntil([&] { return answer->has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(**answer, false);
    EXPECT_TRUE(manager->checkedForUpdates());
}

} // namespace
