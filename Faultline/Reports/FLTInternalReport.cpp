#include "Faultline/Reports/FLTInternalReport.h"

#include "Faultline/Capture/record_reader.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Trellis/TRLLog.h"
#include "platform/foundation/object.h"

#include <filesystem>
#include <functional>

namespace {

platform::Value member(const platform::Value& dictionary, const char* key)
{
    // A non-dictionary, nil included, yields nil, so member calls can be chained without type
    // checks.
    if (!dictionary.isDictionary())
        return {};
    return platform::valueForKey(dictionary, key);
}

platform::Value lineAt(const platform::Value& lines, std::size_t index)
{
    // Gives nil when the value is not an array or the index is out of range: lineAt(lines, 5) on a
    // three-line file is nil.
    if (!lines.isArray() || index >= lines.length())
        return {};
    return (*lines.array())[index];
}

} // namespace

std::shared_ptr<FLTInternalReport> FLTInternalReport::reportWithPath(const std::string& path, FLTFileManager*)
{
    const platform::Value lines = readRecordFileAtPath(path + "/metadata.fltrecord");
    const platform::Value identifier = member(member(lineAt(lines, 0), "identity"), "session_id");
    // A missing, non-string or empty session_id rejects the directory.
    if (!identifier.isString() || identifier.string().empty()) {
        TRLLog("[Faultline:Crash] Unable to read identifier at path " + path);
        return nullptr;
    }
    auto report = reportWithPath(path, identifier.string());
    if (report)
        report->metadata_ = lines;
    return report;
}

std::shared_ptr<FLTInternalReport> FLTInternalReport::reportWithPath(const std::string& path, const std::string& executionIdentifier)
{
    // Both the path and the identifier must be non-empty.
    if (path.empty() || executionIdentifier.empty())
        return nullptr;
    return std::shared_ptr<FLTInternalReport>(new FLTInternalReport(path, executionIdentifier));
}

const std::vector<std::string>& FLTInternalReport::crashFilenames()
{
    static const std::vector<std::string> names = {"exception.fltrecord", "mach_exception.fltrecord", "signal.fltrecord"};
    return names;
}

const std::vector<std::string>& FLTInternalReport::submissionFilenames()
{
    static const std::vector<std::string> names = {"exception.fltrecord", "signal.fltrecord", "custom_exception_a.fltrecord",
        "custom_exception_b.fltrecord", "mach_exception.fltrecord", "errors_a.fltrecord", "errors_b.fltrecord"};
    return names;
}

std::string FLTInternalReport::directoryName() const
{
    return FLTLastPathComponent(path_);
}

bool FLTInternalReport::checkExistenceOfAtLeastOneFileInArray(const std::vector<std::string>& names) const
{
    std::error_code error;
    // Any one listed name present is enough; a stat error for a name counts as absence and the
    // loop moves on.
    for (const std::string& name : names)
        if (std::filesystem::exists(pathForContentFile(name), error))
            return true;
    return false;
}

void FLTInternalReport::enumerateSymbolicatableFilesInContent(const std::function<void(const std::string&)>& block) const
{
    // Passes the path for every crash file name whether or not that file exists, so the block must
    // check.
    for (const std::string& name : crashFilenames())
        block(pathForContentFile(name));
}

platform::Value FLTInternalReport::readRecordFileAtPath(const std::string& path)
{
    platform::Value lines = FLTFileReadSections(path.c_str(), false);
    // A file with zero lines becomes nil, so callers only need to tell nil apart from a non-empty
    // array.
    if (!lines.isArray() || lines.length() == 0)
        return {};
    return lines;
}

const platform::Value& FLTInternalReport::metadataSections() const
{
    // The first call reads the file and caches the result; a failed read caches nil too, so it is
    // not retried.
    if (!metadata_)
        metadata_ = readRecordFileAtPath(metadataPath());
    return *metadata_;
}

platform::Value FLTInternalReport::metadataFact(std::size_t line, const char* section, const char* key) const
{
    return member(member(lineAt(metadataSections(), line), section), key);
}

platform::Value FLTInternalReport::APIKey() const { return metadataFact(0, "identity", "api_key"); }
platform::Value FLTInternalReport::dateCreated() const { return metadataFact(0, "identity", "started_at"); }
platform::Value FLTInternalReport::OSVersion() const { return metadataFact(1, "host", "os_display_version"); }
platform::Value FLTInternalReport::OSBuildVersion() const { return metadataFact(1, "host", "os_build_version"); }
platform::Value FLTInternalReport::bundleVersion() const { return metadataFact(2, "application", "build_version"); }
platform::Value FLTInternalReport::bundleShortVersionString() const { return metadataFact(2, "application", "display_version"); }

platform::Value FLTInternalReport::timeFromCrashContentFile(const std::string& name, const std::string& section) const
{
    const platform::Value first = lineAt(readRecordFileAtPath(pathForContentFile(name)), 0);
    const platform::Value time = member(member(first, section.c_str()), "time");
    // A non-numeric time is turned into nil so that crashedOnDate moves on to the next file.
    return time.isNumber() ? time : platform::Value();
}

platform::Value FLTInternalReport::crashedOnDate() const
{
    if (!isCrash())
        return {};
    // The list's order sets precedence: with both mach_exception and signal files present, the
    // mach_exception time wins.
    for (const auto& [file, section] : {std::pair{"mach_exception.fltrecord", "mach_exception"}, std::pair{"signal.fltrecord", "signal"},
             std::pair{"exception.fltrecord", "exception"}}) {
        platform::Value time = timeFromCrashContentFile(file, section);
        if (!time.isNil())
            return time;
    }
    return {};
}
