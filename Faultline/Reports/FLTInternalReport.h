#pragma once
// The kit's handle on one report directory (named by its run's execution identifier): the
// content files, whether it holds a crash or anything worth submitting, and its metadata facts.
//
// Threads: used on the kit's work queue; not shared.

#include "platform/foundation/value.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class FLTFileManager;

class FLTInternalReport {
public:
    // Reads the identifier from the metadata ("identity" -> "session_id"); nullptr without one.
    static std::shared_ptr<FLTInternalReport> reportWithPath(const std::string& path, FLTFileManager* fileManager = nullptr);
    static std::shared_ptr<FLTInternalReport> reportWithPath(const std::string& path, const std::string& executionIdentifier);

    static const std::vector<std::string>& crashFilenames();       // exception, mach_exception, signal
    static const std::vector<std::string>& submissionFilenames();

    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }
    const std::string& identifier() const { return identifier_; }
    std::string directoryName() const;
    std::string pathForContentFile(const std::string& name) const { return path_ + "/" + name; }
    std::string metadataPath() const { return pathForContentFile("metadata.fltrecord"); }
    std::string binaryImagePath() const { return pathForContentFile("binary_images.fltrecord"); }

    bool needsToBeSubmitted() const { return checkExistenceOfAtLeastOneFileInArray(submissionFilenames()); }
    bool isCrash() const { return checkExistenceOfAtLeastOneFileInArray(crashFilenames()); }
    bool checkExistenceOfAtLeastOneFileInArray(const std::vector<std::string>& names) const;
    void enumerateSymbolicatableFilesInContent(const std::function<void(const std::string& path)>& block) const;

    // Every line of a record file, nil when none could be read (the file is left in place).
    static platform::Value readRecordFileAtPath(const std::string& path);
    const platform::Value& metadataSections() const;

    // Facts: nil when the line or field is missing. Dates are seconds since 1970.
    platform::Value APIKey() const;
    platform::Value bundleVersion() const;
    platform::Value bundleShortVersionString() const;
    platform::Value dateCreated() const;
    platform::Value OSVersion() const;
    platform::Value OSBuildVersion() const;
    // The crash's time: "mach_exception", else "signal", else the "exception" line (a terminate
    // writes only that file); nil for a report without a crash.
    platform::Value crashedOnDate() const;
    platform::Value timeFromCrashContentFile(const std::string& name, const std::string& section) const;

private:
    FLTInternalReport(std::string path, std::string identifier) : path_(std::move(path)), identifier_(std::move(identifier)) {}
    platform::Value metadataFact(std::size_t line, const char* section, const char* key) const;

    std::string path_;
    std::string identifier_;
    mutable std::optional<platform::Value> metadata_;
};
