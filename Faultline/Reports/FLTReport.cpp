/*
 * Wraps one stored crash report for callers. Facts are read from the internal report into a
 * mutex-guarded cache of optional slots, either on first use or all at once when the report is
 * built with prefetching, which also makes it read-only. Two key-value stores, internal and user,
 * each pair an incremental and a compacted record file in the report's directory. Writes go
 * through FLTUserLoggingRecordKeyValue with a per-store write counter, and custom keys are read
 * back from the user store's compacted entries. The destructor waits on the logging queue after
 * any write, so queued work finishes while the storage descriptions still exist.
 */
#include "Faultline/Reports/FLTReport.h"

#include "Faultline/Capture/user_logging.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Faultline/Settings/FLTSettings.h"
#include "Trellis/Trellis.h"

#include "platform/dispatch/dispatch_queue.h"

namespace {

constexpr std::uint32_t FLTReportCompactionThreshold = 64;
// Entry limit for the internal store only; the user store's limit comes from the server settings
// (maxCustomKeys, 16 when absent).
constexpr std::uint32_t FLTReportInternalMaximumEntries = 32;
// Joined with a suffix to form the internal keys written by setUserIdentifier, setUserName and
// setUserEmail, e.g. prefix + ".user-id".
constexpr const char* FLTInternalKeyPrefix = "com.tessarine.kit";

} // namespace

// The prefetch flag also sets readOnly_, so a snapshot report can never record values.
FLTReport::FLTReport(std::shared_ptr<FLTInternalReport> internalReport, bool prefetchData)
    : internalReport_(std::move(internalReport)), readOnly_(prefetchData)
{
    // With no internal report the directory is empty, so every path below starts at "/".
    const std::string directory = internalReport_ ? internalReport_->path() : std::string();
    internalIncrementalPath_ = directory + "/internal_incremental_kv.fltrecord";
    internalCompactedPath_ = directory + "/internal_compacted_kv.fltrecord";
    userIncrementalPath_ = directory + "/user_incremental_kv.fltrecord";
    userCompactedPath_ = directory + "/user_compacted_kv.fltrecord";
    // The storage keeps c_str() pointers into the four path members, so those strings must not be
    // reassigned afterwards; copying is deleted, which keeps the pointers tied to this object.
    internalStorage_ = {internalIncrementalPath_.c_str(), internalCompactedPath_.c_str(), FLTReportCompactionThreshold,
                        FLTReportInternalMaximumEntries};
    // A fresh FLTSettings over the shared SDK settings gives the user store the server's
    // custom-key limit at construction time.
    userStorage_ = {userIncrementalPath_.c_str(), userCompactedPath_.c_str(), FLTReportCompactionThreshold,
                    FLTSettings(Trellis::sharedSDK()->settings()).maxCustomKeys()};
    // Calling every accessor fills every cache slot, so later reads never touch internalReport_ or
    // its directory again.
    if (prefetchData) {
        identifier();
        bundleVersion();
        bundleShortVersionString();
        dateCreated();
        crashedOnDate();
        OSVersion();
        OSBuildVersion();
        isCrash();
        customKeys();
    }
}

FLTReport::~FLTReport()
{
    // A compaction queued behind a write of this report still uses its storage description.
    if (recorded_)
        FLTLoggingQueue()->sync([] {});
}

// Runs read at most once per slot, under lock_. With no internal report it caches an empty value,
// which is then never retried.
template <typename Read>
platform::Value FLTReport::cached(std::optional<platform::Value>& slot, Read read)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!slot)
        slot = internalReport_ ? read(*internalReport_) : platform::Value();
    return *slot;
}

std::string FLTReport::identifier()
{
    // The identifier is cached as a Value; anything other than a string comes back as an empty
    // std::string.
    const platform::Value value = cached(identifier_, [](FLTInternalReport& report) { return platform::Value(report.identifier()); });
    return value.isString() ? value.string() : std::string();
}

platform::Value FLTReport::bundleVersion()
{
    return cached(bundleVersion_, [](FLTInternalReport& report) { return report.bundleVersion(); });
}

platform::Value FLTReport::bundleShortVersionString()
{
    return cached(shortVersion_, [](FLTInternalReport& report) { return report.bundleShortVersionString(); });
}

platform::Value FLTReport::dateCreated()
{
    return cached(dateCreated_, [](FLTInternalReport& report) { return report.dateCreated(); });
}

platform::Value FLTReport::crashedOnDate()
{
    return cached(crashedOn_, [](FLTInternalReport& report) { return report.crashedOnDate(); });
}

platform::Value FLTReport::OSVersion()
{
    return cached(OSVersion_, [](FLTInternalReport& report) { return report.OSVersion(); });
}

platform::Value FLTReport::OSBuildVersion()
{
    return cached(OSBuild_, [](FLTInternalReport& report) { return report.OSBuildVersion(); });
}

bool FLTReport::isCrash()
{
    return cached(crash_, [](FLTInternalReport& report) { return platform::Value(report.isCrash()); }).boolValue();
}

// Cached in its own optional because it is a DictionaryRef, not a Value. Unlike the other facts it
// reads only the user store's files, not internalReport_.
platform::DictionaryRef FLTReport::customKeys()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!customKeys_)
        customKeys_ = readCustomKeys();
    return *customKeys_;
}

platform::DictionaryRef FLTReport::readCustomKeys() const
{
    return FLTUserLoggingGetCompactedKVEntries(&userStorage_, true);
}

bool FLTReport::canRecordNewValues() const { return !readOnly_ && FLTContextIsReady(); }

void FLTReport::recordValueForInternalKey(const platform::Value& value, const std::string& key)
{
    if (!canRecordNewValues())
        return;
    // Set before the write is queued, so the destructor knows it must drain the logging queue.
    recorded_ = true;
    // The store's own write counter is passed by address, so successive writes to the same store
    // share one count.
    FLTUserLoggingRecordKeyValue(platform::Value(key), value, &internalStorage_, &internalWrites_);
}

void FLTReport::recordValueForUserKey(const platform::Value& value, const std::string& key)
{
    if (!canRecordNewValues())
        return;
    recorded_ = true;
    FLTUserLoggingRecordKeyValue(platform::Value(key), value, &userStorage_, &userWrites_);
}

void FLTReport::setObjectValue(const platform::Value& value, const std::string& key) { recordValueForUserKey(value, key); }

void FLTReport::setUserIdentifier(const std::string& identifier)
{
    recordValueForInternalKey(platform::Value(identifier), std::string(FLTInternalKeyPrefix) + ".user-id");
}

void FLTReport::setUserName(const std::string& name)
{
    recordValueForInternalKey(platform::Value(name), std::string(FLTInternalKeyPrefix) + ".user-name");
}

void FLTReport::setUserEmail(const std::string& email)
{
    recordValueForInternalKey(platform::Value(email), std::string(FLTInternalKeyPrefix) + ".user-email");
}
