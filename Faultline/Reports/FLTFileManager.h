#pragma once
// The crash kit's report tree and the few file operations the kit performs on it. Where a report
// lies is its state: v3/active (being written, or left by an earlier run), v3/processing (being
// symbolicated and packaged), v3/prepared (one package file each, waiting for upload).
//
// Root: $XDG_CACHE_HOME (else ~/.cache)/com.tessarine.kit.data/<sanitized bundle identifier>.
// Every operation goes through an FLTFileOperations seam, so tests can make a removal or a move
// fail (they run as root: permissions cannot).
//
// Threads: no lock of its own; the file system calls may come from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FLTInternalReport;

// The underlying file system calls. Errors are returned as text ("" on success).
class FLTFileOperations {
public:
    virtual ~FLTFileOperations() = default;
    virtual std::string createDirectory(const std::string& path);
    virtual std::string removeItem(const std::string& path);
    virtual std::string moveItem(const std::string& from, const std::string& to); // fails on an existing target
    // Entry names in the platform's listing order; an error gives no entries.
    virtual std::vector<std::string> listDirectory(const std::string& path);
    virtual std::optional<std::uint64_t> fileSize(const std::string& path, std::string* error);
    virtual bool exists(const std::string& path);
};

class FLTFileManager {
public:
    // `rootPath` empty: the kit's root for this application.
    explicit FLTFileManager(std::string rootPath = {}, std::shared_ptr<FLTFileOperations> operations = {});

    static std::string defaultRootPath();
    FLTFileOperations& underlyingFileManager() const { return *operations_; }
    const std::string& rootPath() const { return rootPath_; }
    std::string structurePath() const { return rootPath_ + "/v3"; }
    std::string activePath() const { return structurePath() + "/active"; }
    std::string pendingPath() const { return structurePath() + "/pending"; }
    std::string processingPath() const { return structurePath() + "/processing"; }
    std::string preparedPath() const { return structurePath() + "/prepared"; }

    bool createDirectoryAtPath(const std::string& path);
    bool removeItemAtPath(const std::string& path);
    bool removeContentsOfDirectoryAtPath(const std::string& path);
    bool moveItemAtPath(const std::string& path, const std::string& directory);
    bool moveItemsFromDirectory(const std::string& source, const std::string& destination);
    // Entries whose names do not begin with "."; the block gets the full path and the extension.
    void enumerateFilesInDirectory(const std::string& directory,
        const std::function<void(const std::string& path, const std::string& extension)>& block);
    std::vector<std::string> contentsOfDirectory(const std::string& directory);
    std::optional<std::uint64_t> fileSizeAtPath(const std::string& path);

    std::vector<std::string> activePathContents() { return contentsOfDirectory(activePath()); }
    std::vector<std::string> processingPathContents() { return contentsOfDirectory(processingPath()); }
    std::vector<std::string> preparedPathContents() { return contentsOfDirectory(preparedPath()); }
    bool prepareForNewLaunch();
    std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& identifier);
    void removeLegacyDirectories();
    void enumerateReportsInProcessingDirectory(
        const std::function<void(const std::shared_ptr<FLTInternalReport>& report, const std::string& path)>& block);
    bool moveProcessingContentsToPrepared() { return moveItemsFromDirectory(processingPath(), preparedPath()); }
    bool movePendingToProcessing() { return moveItemsFromDirectory(pendingPath(), processingPath()); }
    bool removeContentsOfProcessingPath() { return removeContentsOfDirectoryAtPath(processingPath()); }
    bool removeContentsOfPendingPath() { return removeContentsOfDirectoryAtPath(pendingPath()); }
    bool removeContentsOfAllPaths();

private:
    std::string rootPath_;
    std::shared_ptr<FLTFileOperations> operations_;
};

// The last path component and the extension of a name ("" when it has none).
std::string FLTLastPathComponent(const std::string& path);
std::string FLTPathExtension(const std::string& name);
