/*
 * Builds, for each test, a temporary root that holds a staged bundle folder and the XDG data and
 * cache folders, plus a default Info.plist dictionary in info_. Tests change info_ through
 * setTrellis and setInfo, or the staged resources through startFake. Nothing takes effect until
 * installBundle writes the plist and copies the staged folder to a fresh path that becomes the
 * main bundle. LogCapture swaps the Trellis log sink for a collector for its lifetime. TearDown
 * resets the shared SDK and clears the main bundle path, so tests do not see each other's state.
 */
#pragma once
// What the kit tests share: a program bundle of their own (Info.plist, the pinned roots, string
// tables) in a temporary folder, user folders (data, caches) there too, and the fake kit service
// over HTTPS on loopback.

#include "Trellis/TRLLog.h"
#include "Trellis/Trellis.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kit_testing {

inline void writeText(const std::filesystem::path& path, const std::string& text)
{
    // Creates missing parent folders and overwrites any existing file; binary mode keeps bytes
    // exactly as given.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::filesystem::path& path)
{
    // A file that cannot be opened yields an empty string, because the iterator range is then
    // empty.
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Collects the kit's console lines.
class LogCapture {
public:
    LogCapture()
    {
        // The sink captures this, so the capture must outlive every log call made while it is
        // installed. A second LogCapture replaces the first, and destroying either one removes the
        // sink.
        TRLSetLogSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { TRLSetLogSinkForTesting(nullptr); }
    // Returns a copy taken under the lock, so callers iterate a snapshot while log lines may still
    // arrive.
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const
    {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Counts matching lines, not occurrences: a line that holds the text twice adds 1.
    int count(const std::string& text) const
    {
        int n = 0;
        for (const auto& line : lines())
            n += line.find(text) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class KitTest : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<testing_support::TempDir>();
        bundle_ = root_->path() / "Broadcaster.app";
        std::filesystem::create_directories(bundle_ / "Contents" / "Resources");
        // The third argument overwrites any existing value, so user data and caches always land
        // under this test's root.
        setenv("XDG_DATA_HOME", (root_->path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_->path() / "cache").c_str(), 1);
        // The slash in the identifier is deliberate; the identity test expects it to be sanitized.
        info_ = platform::Value::makeDictionary({{"CFBundleIdentifier", "com.tessarine/broadcaster"},
                                                 {"CFBundleVersion", "412"},
                                                 {"CFBundleShortVersionString", "4.1.2"},
                                                 {"CFBundleName", "Broadcaster"}});
        // A non-empty key and an empty kit list, so Trellis::with starts kits unless a test
        // changes this.
        setTrellis(platform::Value::makeDictionary({{"APIKey", "0123456789abcdef"}, {"Kits", platform::Value::makeArray()}}));
    }

    void TearDown() override
    {
        // Resets the SDK before clearing the bundle path, and does both even when a test throws or
        // fails early.
        Trellis::resetForTesting();
        platform::Bundle::setMainBundlePath("");
    }

    void setTrellis(const platform::Value& trellis) { info_.dictionary()->set(platform::Value("Trellis"), trellis); }
    void setInfo(const std::string& key, const platform::Value& value) { info_.dictionary()->set(platform::Value(key), value); }

    // Writes Info.plist and makes a copy of the staged folder the main bundle. Bundles read their
    // Info.plist once per path, so each installation gets a folder of its own.
    void installBundle()
    {
        // ASSERT_TRUE here returns only from installBundle, not from the calling test.
        ASSERT_TRUE(platform::writePropertyListFile(info_, (bundle_ / "Contents" / "Info.plist").string()));
        // The counter makes each copy's path unique (installed-1, installed-2, ...), so the
        // recursive copy never meets an existing target.
        installed_ = root_->path() / ("installed-" + std::to_string(++installations_)) / "Broadcaster.app";
        std::filesystem::create_directories(installed_.parent_path());
        std::filesystem::copy(bundle_, installed_, std::filesystem::copy_options::recursive);
        platform::Bundle::setMainBundlePath(installed_.string());
    }

    std::filesystem::path resources() const { return bundle_ / "Contents" / "Resources"; }

    // The fake kit service over HTTPS; the bundle names it as both endpoints and pins its CA.
    void startFake(const std::string& httpsSections = "{}")
    {
        testing_support::FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = "127.0.0.1";
        // The sections are wrapped under an "https" key: the default "{}" gives {"https": {}}.
        options.script = R"({"https": )" + httpsSections + "}";
        fake = std::make_unique<testing_support::FakeService>(options);
        // On failure, the service's own output is printed with the assertion.
        ASSERT_TRUE(fake->start()) << readText(fake->outputPath());
        // The certificate lands in the staged resources, and like the endpoints it takes effect at
        // the next installBundle.
        writeText(resources() / "TrellisPinnedCertificates.pem", readText(fake->caCertificate()));
        // Replaces any "Faultline" entry that is already there, including the unreachable
        // endpoints a subclass may have set.
        setInfo("Faultline", platform::Value::makeDictionary({{"SettingsEndpoint", fake->httpsUrl()},
                                                             {"ConfigureEndpoint", fake->httpsUrl()},
                                                             {"ReportsEndpoint", fake->httpsUrl()}}));
    }

    // Owns the temporary folder; every other path here lies under it.
    std::unique_ptr<testing_support::TempDir> root_;
    std::filesystem::path bundle_;
    std::filesystem::path installed_;
    int installations_ = 0;
    platform::Value info_;
    std::unique_ptr<testing_support::FakeService> fake;
};

} // namespace kit_testing
