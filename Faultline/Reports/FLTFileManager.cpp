/*
 * Implements the report tree's file operations over std::filesystem using error codes rather than
 * exceptions, turning each failure into text that FLTFileManager logs and reduces to a bool. Paths
 * are joined as strings under the root, and every tree operation goes through the operations
 * object, so a test double can make any single step fail. Listings skip names beginning with ".",
 * which hides partial package files and other dot files from moves, removals and report
 * enumeration.
 */
#include "Faultline/Reports/FLTFileManager.h"

#include "Faultline/Reports/FLTInternalReport.h"
#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>

namespace fs = std::filesystem;

std::string FLTFileOperations::createDirectory(const std::string& path)
{
    std::error_code error;
    // Creates any missing parents, then sets 0755 on the last directory only; a directory that
    // already exists succeeds, and a non-directory at the path is reported as failure.
    fs::create_directories(path, error);
    if (!error)
        fs::permissions(path, fs::perms(0755), error);
    if (!error && !fs::is_directory(path, error))
        return "not a directory";
    return error ? error.message() : std::string();
}

std::string FLTFileOperations::removeItem(const std::string& path)
{
    std::error_code error;
    // remove_all returns how many entries it removed, so zero with no error means the path did not
    // exist, and that counts as a failure here.
    if (fs::remove_all(path, error) == 0 && !error)
        return "No such file or directory";
    return error ? error.message() : std::string();
}

std::string FLTFileOperations::moveItem(const std::string& from, const std::string& to)
{
    std::error_code error;
    // symlink_status makes even a dangling symlink at the target count as existing; without this
    // check, rename would silently replace an existing file.
    if (fs::exists(fs::symlink_status(to, error)))
        return "File exists";
    fs::rename(from, to, error);
    return error ? error.message() : std::string();
}

std::vector<std::string> FLTFileOperations::listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    // A failed open or a failed step ends the listing quietly, and the names gathered so far are
    // kept.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

std::optional<std::uint64_t> FLTFileOperations::fileSize(const std::string& path, std::string* errorText)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        if (errorText != nullptr)
            *errorText = error.message();
        return std::nullopt;
    }
    return size;
}

bool FLTFileOperations::exists(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::string FLTLastPathComponent(const std::string& path)
{
    std::string trimmed = path;
    // Trailing slashes are dropped before the search, so "a/b/" gives "b" and "abc" gives "abc".
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string FLTPathExtension(const std::string& name)
{
    const std::string last = FLTLastPathComponent(name);
    const auto dot = last.rfind('.');
    // A leading dot is not an extension: ".partial" gives "" and "x.tar.gz" gives "gz".
    return dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot + 1);
}

std::string FLTFileManager::defaultRootPath()
{
    std::string caches;
    // XDG_CACHE_HOME is used only when it is absolute; otherwise the path is $HOME/.cache, and an
    // unset HOME gives "/.cache".
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        caches = xdg;
    else
        caches = std::string(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "") + "/.cache";
    return caches + "/" + std::string(TRLPlatformBundleIdentifier) + ".data/" + TRLSanitizedBundleIdentifier();
}

FLTFileManager::FLTFileManager(std::string rootPath, std::shared_ptr<FLTFileOperations> operations)
    : rootPath_(rootPath.empty() ? defaultRootPath() : std::move(rootPath))
    , operations_(operations ? std::move(operations) : std::make_shared<FLTFileOperations>())
{
}

bool FLTFileManager::createDirectoryAtPath(const std::string& path)
{
    const std::string error = operations_->createDirectory(path);
    if (error.empty())
        return true;
    TRLLog("[FileManager] Unable to create directory " + error);
    return false;
}

bool FLTFileManager::removeItemAtPath(const std::string& path)
{
    // An empty path fails with "no path" without calling removeItem.
    const std::string error = path.empty() ? std::string("no path") : operations_->removeItem(path);
    if (error.empty())
        return true;
    TRLLog("[FileManager] Failed to remove file '" + path + "' : " + error);
    return false;
}

bool FLTFileManager::removeContentsOfDirectoryAtPath(const std::string& path)
{
    bool all = true;
    // The removal is evaluated before the accumulated result, so it is never short-circuited:
    // every entry gets a removal attempt, and the result is true only when all of them succeeded.
    enumerateFilesInDirectory(path, [&](const std::string& entry, const std::string&) { all = removeItemAtPath(entry) && all; });
    return all;
}

bool FLTFileManager::moveItemAtPath(const std::string& path, const std::string& directory)
{
    if (path.empty() || directory.empty()) {
        TRLLog("[FileManager] Failed to move file, inputs invalid");
        return false;
    }
    // The destination keeps the source's last component: moving "/r/v3/processing/abc" into
    // "/r/v3/prepared" targets "/r/v3/prepared/abc".
    const std::string error = operations_->moveItem(path, directory + "/" + FLTLastPathComponent(path));
    if (error.empty())
        return true;
    TRLLog("[FileManager] Failed to move file: " + error);
    return false;
}

bool FLTFileManager::moveItemsFromDirectory(const std::string& source, const std::string& destination)
{
    // Stops at the first failed move, which leaves the later entries in the source for a later
    // call.
    for (const std::string& entry : contentsOfDirectory(source))
        if (!moveItemAtPath(entry, destination))
            return false;
    return true;
}

void FLTFileManager::enumerateFilesInDirectory(const std::string& directory,
    const std::function<void(const std::string&, const std::string&)>& block)
{
    for (const std::string& name : operations_->listDirectory(directory)) {
        // Dot names, including ".<boundary>.partial" package files, are never passed to the block.
        if (name.empty() || name[0] == '.')
            continue;
        block(directory + "/" + name, FLTPathExtension(name));
    }
}

std::vector<std::string> FLTFileManager::contentsOfDirectory(const std::string& directory)
{
    std::vector<std::string> paths;
    enumerateFilesInDirectory(directory, [&](const std::string& path, const std::string&) { paths.push_back(path); });
    return paths;
}

std::optional<std::uint64_t> FLTFileManager::fileSizeAtPath(const std::string& path)
{
    std::string error;
    const auto size = operations_->fileSize(path, &error);
    if (!size)
        TRLLog("[Client] Unable to read file size: " + error);
    return size;
}

bool FLTFileManager::prepareForNewLaunch()
{
    // Short-circuits, so a failure to create active leaves processing and prepared uncreated;
    // pending is not created here.
    return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) && createDirectoryAtPath(preparedPath());
}

std::optional<std::string> FLTFileManager::setupNewPathForExecutionIdentifier(const std::string& identifier)
{
    const std::string path = activePath() + "/" + identifier;
    // An empty identifier gets nullopt rather than the active directory's own path.
    if (identifier.empty() || !createDirectoryAtPath(path))
        return std::nullopt;
    return path;
}

void FLTFileManager::removeLegacyDirectories()
{
    // When the root holds a "sendable" entry, the whole root is removed, v3 included, not just
    // that entry.
    if (!operations_->exists(rootPath_ + "/sendable"))
        return;
    const std::string error = operations_->removeItem(rootPath_);
    if (!error.empty())
        TRLLog("[Faultline:FileManager] Unable to remove legacy directory structure " + error);
    else
        TRLLog("[Faultline:FileManager] Removed legacy structure at " + rootPath_);
}

void FLTFileManager::enumerateReportsInProcessingDirectory(
    const std::function<void(const std::shared_ptr<FLTInternalReport>&, const std::string&)>& block)
{
    enumerateFilesInDirectory(processingPath(), [&](const std::string& path, const std::string&) {
        // The block still receives the path when reportWithPath returns nullptr for a directory
        // without a readable identifier.
        block(FLTInternalReport::reportWithPath(path, this), path);
    });
}

bool FLTFileManager::removeContentsOfAllPaths()
{
    // Each removal runs even if an earlier one failed; the result is true only when all of them
    // succeeded.
    bool all = removeContentsOfProcessingPath();
    all = removeContentsOfPendingPath() && all;
    all = removeContentsOfDirectoryAtPath(preparedPath()) && all;
    all = removeContentsOfDirectoryAtPath(activePath()) && all;
    return all;
}
