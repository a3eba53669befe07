/*
 * Turns events into tab-separated log lines, appends them to log files, then compresses each log
 * to gzip and wraps the .gz as a multipart upload body. TLYFormatEvent builds the heading and
 * event lines, and TLYWriteEvent appends them. TLYCompressLog and TLYPackageLog then turn a log
 * into its .gz and its body, in that order. TLYCleanupFiles sorts out a folder left by an earlier
 * run, and TLYRotateCrashMetadata swaps the stored metadata file for this run's. The only shared
 * state is the pair of test hooks, guarded by one mutex; an empty hook means the real statx or
 * zlib path is used.
 */
#include "TallyKit/TallyKit/TLYLogFiles.h"

#include "TallyKit/TallyKit/TLYSupport.h"

#include "Trellis/TRLMultipartMimeStreamEncoder.h"

#include "platform/foundation/file_utilities.h"
#include "platform/foundation/json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {
// Truncates toward zero; times before 1970, and NaN, give 0. Example: 1.2349 s gives 1234.
std::uint64_t wholeMilliseconds(platform::Date at)
{
    double milliseconds = std::trunc(at.secondsSince1970 * 1000);
    return milliseconds > 0 ? std::uint64_t(milliseconds) : 0;
}

// The metadata start time, and the cache's key, so all events within one whole second share a
// heading.
std::uint64_t wholeSeconds(platform::Date at)
{
    double seconds = std::trunc(at.secondsSince1970);
    return seconds > 0 ? std::uint64_t(seconds) : 0;
}

// The length field counts bytes of the JSON text, not characters. Example: 1.5 s, "custom", "{}"
// gives "1500\tcustom\t2\t{}".
std::string lineWithJSON(platform::Date timestamp, const std::string& name, const std::string& json)
{
    return std::to_string(wholeMilliseconds(timestamp)) + "\t" + name + "\t" + std::to_string(json.size()) + "\t" + json;
}
} // namespace

// A missing line is later treated by TLYWriteEvent as nothing to write, so one bad payload writes
// neither line.
std::optional<std::string> TLYLogLine(platform::Date timestamp, const std::string& name, const platform::DictionaryRef& payload)
{
    if (!payload)
        return std::nullopt;
    auto json = platform::jsonText(platform::Value(payload));
    if (!json)
        return std::nullopt;
    return lineWithJSON(timestamp, name, *json);
}

// Only the JSON is reused; the line's own time field still carries the exact milliseconds of `at`.
// A failed serialisation is cached too, and keeps answering nullopt until the metadata object or
// the second changes.
std::optional<std::string> TLYMetadataLineCache::line(const TLYMetadataSerializable& metadata, platform::Date at)
{
    std::uint64_t startTime = wholeSeconds(at);
    // The metadata is matched by address, not by content.
    if (metadata_ != &metadata || startTime_ != startTime) {
        auto payload = metadata.dictionaryRepresentationWithStartTime(startTime);
        json_ = payload ? platform::jsonText(platform::Value(payload)) : std::nullopt;
        metadata_ = &metadata;
        startTime_ = startTime;
    }
    if (!json_)
        return std::nullopt;
    return lineWithJSON(at, metadata.eventName(), *json_);
}

TLYFormattedEvent TLYFormatEvent(const TLYEvent& event, const TLYMetadataSerializable& metadata, TLYMetadataLineCache* cache)
{
    platform::Date at = event.timestamp();
    TLYFormattedEvent lines;
    lines.eventLine = TLYLogLine(at, event.name(), event.dictionaryRepresentation());
    // Both lines take the event's own timestamp, so the heading's start time is the second of the
    // event.
    lines.metadataLine = cache ? cache->line(metadata, at)
                               : TLYLogLine(at, metadata.eventName(), metadata.dictionaryRepresentationWithStartTime(wholeSeconds(at)));
    return lines;
}

namespace {

// One line with at most three writes; a short write continues where it stopped.
bool appendLine(const std::string& line, int fd)
{
    // The newline is part of the same writes, so a partly written line is never followed by a
    // stray newline.
    std::string text = line + "\n";
    std::size_t done = 0;
    for (int attempt = 1;; ++attempt) {
        // Cleared so that strerror reports this write's failure.
        errno = 0;
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        std::size_t left = text.size() - done;
        if (written < 0)
            TLYLogger::sharedLogger().logWithLabel("WriteOperation", std::string("Failed to write: ") + std::strerror(errno) + "\n");
        if (written >= 0 && std::size_t(written) == left)
            return true;
        // A negative result has already been logged above and ends here with false.
        if (written < 0 || std::size_t(written) > left) {
            TLYLogger::sharedLogger().logWithLabel("WriteOperation", "Error: length doesn't make sense (" + std::to_string(written) +
                                                                         ", " + std::to_string(left) + ")\n");
            return false;
        }
        // A zero-byte write counts as no progress and stops at once. Example: 100 bytes, the first
        // write takes 60, the second the remaining 40, and the loop answers true.
        if (written == 0 || attempt >= 3) {
            TLYLogger::sharedLogger().logWithLabel("WriteOperation", "Error: exited write loop without success\n");
            return false;
        }
        done += std::size_t(written);
    }
}

// Guards the two hooks below, which tests may set from other threads.
std::mutex seamLock;
std::function<std::optional<double>(const fs::path&)> creationDateSource;
std::function<bool(const fs::path&, const platform::Bytes&)> gzipWriter;

bool readFile(const fs::path& path, platform::Bytes& out)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    // The whole log is held in memory. A failed open or a hard read error answers false.
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

bool writeGzip(const fs::path& path, const platform::Bytes& bytes)
{
    gzFile file = gzopen(path.c_str(), "w");
    if (!file)
        return false;
    // An empty log skips gzwrite but is still opened and closed, giving a .gz with no data.
    int written = bytes.empty() ? 0 : gzwrite(file, bytes.data(), unsigned(bytes.size()));
    int closed = gzclose(file);
    // gzclose flushes the stream, so a failure there also counts as a failed compression.
    return written == int(bytes.size()) && closed == Z_OK;
}

} // namespace

bool TLYWriteEvent(const TLYFormattedEvent& lines, const fs::path& logFile)
{
    std::error_code error;
    // Error codes are used throughout, so these checks never throw; a failed check reads as false.
    if (fs::is_directory(logFile, error))
        return false;
    const bool existed = fs::exists(logFile, error);
    // On error, file_size answers the largest value rather than 0, so `!error` is what keeps a
    // failed size from counting as bytes.
    const bool hadBytes = existed && fs::file_size(logFile, error) > 0 && !error;
    const int fd = platform::openLineLogForAppending(logFile.c_str(), 0644);
    if (fd < 0)
        return false;
    // A log whose only line, its heading, was cut is a new log again and gets its heading.
    struct stat status {};
    // Sizes are sampled before and after opening because the open may cut a trailing partial line.
    // Example: a file with 300 bytes that was only a cut heading is 0 bytes after the open, so it
    // gets a new heading.
    const bool headingCut = hadBytes && ::fstat(fd, &status) == 0 && status.st_size == 0;
    bool success = false;
    if (lines.metadataLine && lines.eventLine) {
        // Needs both lines; if either is missing, nothing is written and the result is false.
        success = (existed && !headingCut) || appendLine(*lines.metadataLine, fd);
        success = success && appendLine(*lines.eventLine, fd);
    }
    if (::close(fd) != 0) {
        TLYLogger::sharedLogger().logWithLabel("WriteOperation", std::string("Failed to close file, error: ") + std::strerror(errno));
        // A failed close overrides a successful write.
        success = false;
    }
    return success;
}

bool TLYCompressLog(const fs::path& log, const fs::path& compressed)
{
    std::error_code error;
    if (!fs::exists(log, error) || fs::is_directory(log, error)) {
        TLYLog("Error: attempting to compress nonexistent file: " + log.string());
        return false;
    }
    // An existing .gz is answered as done without reading the log, so a repeated call does not
    // rewrite it.
    if (fs::exists(compressed, error))
        return true;
    platform::Bytes bytes;
    bool done = readFile(log, bytes);
    if (done) {
        std::function<bool(const fs::path&, const platform::Bytes&)> writer;
        {
            std::lock_guard lock(seamLock);
            // The hook is copied under the lock and called outside it, so a slow writer never
            // holds the mutex.
            writer = gzipWriter;
        }
        done = writer ? writer(compressed, bytes) : writeGzip(compressed, bytes);
    }
    if (!done) {
        TLYLog("Failed to compress file at " + log.string());
        // Removes a partial .gz so the next attempt starts from the log again.
        fs::remove(compressed, error);
    }
    return done;
}

bool TLYPackageLog(const fs::path& compressed, const fs::path& packaged, const std::string& boundary)
{
    std::error_code error;
    if (!fs::exists(compressed, error) || fs::is_directory(compressed, error)) {
        TLYLog("Error: attempting to package nonexistent file: " + compressed.string());
        return false;
    }
    auto encoder = TRLMultipartMimeStreamEncoder::encoderWithStream(std::make_shared<TRLFileOutputStream>(packaged), boundary);
    bool done = encoder && encoder->encode([&] {
        std::string name = compressed.filename().string();
        // The .gz file name serves as both the part name and the file name.
        encoder->addFile(compressed, name, std::string(TLYEventsContentType), name);
    });
    if (!done) {
        // This message is logged for every failure, whatever its cause.
        TLYLog("Error packaging: " + compressed.string() + " is an invalid path.");
        fs::remove(packaged, error);
    }
    return done;
}

std::set<fs::path> TLYAllFilesInDirectory(const fs::path& directory)
{
    std::set<fs::path> files;
    std::error_code error;
    // Not recursive. The set sorts the paths, and an error partway stops with the paths gathered
    // so far.
    fs::directory_iterator it(directory, error), end;
    if (error) {
        TLYLog("Unable to read contents of " + directory.string() + ": " + error.message());
        return files;
    }
    for (; it != end; it.increment(error)) {
        if (error)
            break;
        files.insert(it->path());
    }
    return files;
}

std::vector<fs::path> TLYFilesWithExtension(const std::string& extension, const fs::path& directory)
{
    std::vector<fs::path> files;
    for (const auto& file : TLYAllFilesInDirectory(directory))
        if (file.extension() == "." + extension)
            files.push_back(file);
    return files;
}

std::uint64_t TLYFileSize(const fs::path& file)
{
    std::error_code error;
    auto size = fs::file_size(file, error);
    // A missing file and an empty one both answer 0.
    return error ? 0 : size;
}

std::optional<double> TLYFileCreatedDate(const fs::path& file)
{
    {
        std::lock_guard lock(seamLock);
        // While a hook is set, it answers for every file and is called with the lock held.
        if (creationDateSource)
            return creationDateSource(file);
    }
    struct statx info{};
    if (statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0)
        return std::nullopt;
    if (info.stx_mask & STATX_BTIME)
        return double(info.stx_btime.tv_sec) + info.stx_btime.tv_nsec / 1e9;
    return double(info.stx_mtime.tv_sec) + info.stx_mtime.tv_nsec / 1e9;
}

void TLYSetCreationDateSourceForTesting(std::function<std::optional<double>(const fs::path&)> source)
{
    std::lock_guard lock(seamLock);
    creationDateSource = std::move(source);
}

void TLYSetGzipWriterForTesting(std::function<bool(const fs::path&, const platform::Bytes&)> writer)
{
    std::lock_guard lock(seamLock);
    gzipWriter = std::move(writer);
}

std::vector<fs::path> TLYURLsByRemovingOldFiles(std::vector<fs::path> files, std::int64_t maximum)
{
    // A negative limit acts as 0, which removes every file.
    if (maximum < 0)
        maximum = 0;
    if (files.size() <= std::size_t(maximum))
        return files;
    // Newest first; an unreadable date counts as the distant past; equal dates by name.
    std::vector<std::pair<double, fs::path>> dated;
    for (auto& file : files)
        dated.emplace_back(TLYFileCreatedDate(file).value_or(-1e300), file);
    std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first > b.first;
        return a.second.filename() < b.second.filename();
    });
    std::vector<fs::path> kept;
    std::error_code error;
    for (std::size_t i = 0; i < dated.size(); ++i) {
        if (i < std::size_t(maximum))
            kept.push_back(dated[i].second);
        else
            fs::remove(dated[i].second, error);
    }
    return kept;
}

TLYExistingFiles TLYCleanupFiles(const fs::path& directory, std::int64_t maximumPackaged)
{
    std::map<std::string, fs::path> logs, compressed, packaged;
    std::error_code error;
    for (const auto& file : TLYAllFilesInDirectory(directory)) {
        std::string extension = file.extension().string();
        std::string base = file.stem().string();
        bool regular = fs::is_regular_file(file, error);
        // Files are keyed by stem, so a log, its .gz and its package pair up by UUID. Non-regular
        // entries and other extensions are removed together with their contents.
        if (regular && extension == ".log")
            logs[base] = file;
        else if (regular && extension == ".gz")
            compressed[base] = file;
        else if (regular && extension == ".multipartmime")
            packaged[base] = file;
        else
            fs::remove_all(file, error);
    }
    for (auto it = compressed.begin(); it != compressed.end();) {
        // Such a .gz may be incomplete, since its log is removed only after compression finishes;
        // removing it makes the log compress again.
        if (logs.count(it->first)) {
            if (!fs::remove(it->second, error))
                TLYLogger::sharedLogger().logWithLabel("CleanupOperation", "Failed to remove " + it->second.string() + ": " + error.message());
            it = compressed.erase(it);
        } else {
            ++it;
        }
    }
    TLYExistingFiles result;
    // Logs and .gz files come out in stem order, because the maps sort by name.
    for (auto& [_, path] : logs)
        result.logs.push_back(path);
    for (auto& [_, path] : compressed)
        result.compressed.push_back(path);
    std::vector<fs::path> packages;
    for (auto& [_, path] : packaged)
        packages.push_back(path);
    result.packaged = TLYURLsByRemovingOldFiles(std::move(packages), maximumPackaged);
    return result;
}

std::shared_ptr<TLYCrashMetadata> TLYRotateCrashMetadata(const fs::path& file, const TLYMetadata& current, std::uint64_t startTime)
{
    // Built before the file is touched, since the old and new metadata share one path.
    auto currentDictionary = current.dictionaryRepresentationWithStartTime(startTime);
    std::shared_ptr<TLYCrashMetadata> previous;
    std::error_code error;
    if (fs::exists(file, error)) {
        // An unreadable file yields metadata with no dictionary, unlike the empty one for a
        // missing file.
        previous = std::make_shared<TLYCrashMetadata>(TLYCrashMetadata::readSerializedDictionaryFromURL(file));
        fs::remove(file, error);
    } else {
        previous = std::make_shared<TLYCrashMetadata>(platform::Dictionary::make());
    }
    // A failed write is ignored; the previous run's metadata is returned either way.
    TLYCrashMetadata::writeSerializedDictionary(currentDictionary, file);
    return previous;
}
