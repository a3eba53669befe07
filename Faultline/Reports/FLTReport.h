#pragma once
// What the application's delegate is given about a report of an earlier launch: the report's
// facts (identifier, versions, dates, OS, custom keys) and, while the report is this launch's
// own and the kit is running, a way to record keys into it.
//
// A report made with prefetched data reads every fact at once and is a frozen snapshot: it may
// outlive its directory and it records nothing. Without prefetch each fact is read on first use
// and kept.
//
// Threads: any; facts are read under a lock. Recording goes through the kit's logging queue.

#include "Faultline/Capture/context.h"

#include "platform/foundation/value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class FLTInternalReport;

class FLTReport {
public:
    explicit FLTReport(std::shared_ptr<FLTInternalReport> internalReport, bool prefetchData = false);
    ~FLTReport();
    FLTReport(const FLTReport&) = delete;
    FLTReport& operator=(const FLTReport&) = delete;

    const std::shared_ptr<FLTInternalReport>& internalReport() const { return internalReport_; }

    // Facts; nil (an empty value) when the report does not hold them. Dates are seconds since 1970.
    std::string identifier();
    platform::DictionaryRef customKeys();
    platform::Value bundleVersion();
    platform::Value bundleShortVersionString();
    platform::Value dateCreated();
    platform::Value crashedOnDate();
    platform::Value OSVersion();
    platform::Value OSBuildVersion();
    bool isCrash();

    // Write-only: reading gives nothing.
    void setUserIdentifier(const std::string& identifier);
    void setUserName(const std::string& name);
    void setUserEmail(const std::string& email);
    std::optional<std::string> userIdentifier() const { return std::nullopt; }
    std::optional<std::string> userName() const { return std::nullopt; }
    std::optional<std::string> userEmail() const { return std::nullopt; }
    void setObjectValue(const platform::Value& value, const std::string& key);

    bool isReadOnly() const { return readOnly_; }
    // Not read-only, and the kit's context is ready.
    bool canRecordNewValues() const;
    void recordValueForInternalKey(const platform::Value& value, const std::string& key);
    void recordValueForUserKey(const platform::Value& value, const std::string& key);
    const FLTUserLoggingKVStorage& internalKVStorage() const { return internalStorage_; }
    const FLTUserLoggingKVStorage& userKVStorage() const { return userStorage_; }
    // The report's custom keys, hex-decoded.
    platform::DictionaryRef readCustomKeys() const;

private:
    template <typename Read>
    platform::Value cached(std::optional<platform::Value>& slot, Read read);

    std::shared_ptr<FLTInternalReport> internalReport_;
    bool readOnly_;
    std::atomic<bool> recorded_{false};
    std::uint32_t internalWrites_ = 0;
    std::uint32_t userWrites_ = 0;
    std::string internalIncrementalPath_, internalCompactedPath_, userIncrementalPath_, userCompactedPath_;
    FLTUserLoggingKVStorage internalStorage_{};
    FLTUserLoggingKVStorage userStorage_{};

    std::mutex lock_;
    std::optional<platform::Value> identifier_, bundleVersion_, shortVersion_, dateCreated_, crashedOn_, OSVersion_, OSBuild_, crash_;
    std::optional<platform::DictionaryRef> customKeys_;
};
