#pragma once
// The analytics kit's files in its events folder: event logs ("<uuid>.log", one line per record:
// milliseconds, name, JSON byte count and compact JSON, separated by tabs), their gzip'd form
// ("<uuid>.gz") and the packaged upload body ("<boundary>.multipartmime"). Each step removes its
// input only once its own output is complete, so a failed step leaves the input for the next start.
//
// Threads: the functions run on the controller's event queue, one at a time; they lock nothing.

#include "TallyKit/TallyKit/TLYEvents.h"

#include "platform/foundation/bytes.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

inline constexpr std::string_view TLYEventsContentType = "application/vnd.faultline.mac.events";

// "time\tname\tlength\tjson"; nullopt without a dictionary or when it cannot be written as JSON.
std::optional<std::string> TLYLogLine(platform::Date timestamp, const std::string& name, const platform::DictionaryRef& payload);

// The heading's JSON depends only on the metadata and the whole second: one writer of lines (the
// event queue) keeps the last one and writes it again while both stay the same.
class TLYMetadataLineCache {
public:
    std::optional<std::string> line(const TLYMetadataSerializable& metadata, platform::Date at);

private:
    const TLYMetadataSerializable* metadata_ = nullptr;
    std::uint64_t startTime_ = 0;
    std::optional<std::string> json_;
};

// The two lines of one event, formatted when the event is handed over.
struct TLYFormattedEvent {
    std::optional<std::string> metadataLine;
    std::optional<std::string> eventLine;
};
TLYFormattedEvent TLYFormatEvent(const TLYEvent& event, const TLYMetadataSerializable& metadata,
                                 TLYMetadataLineCache* cache = nullptr);

// Appends the event line (after the heading line when the file is new). A line that a killed
// writer left cut at the end is cut off first (openLineLogForAppending); a log whose heading was
// that line counts as new. False when nothing or not everything was written.
bool TLYWriteEvent(const TLYFormattedEvent& lines, const std::filesystem::path& logFile);

// Whole log to one gzip stream. On any failure the .gz is removed and false returned; an existing
// .gz is left alone and answered as done.
bool TLYCompressLog(const std::filesystem::path& log, const std::filesystem::path& compressed);
// The .gz as the one file part of a multipart body. A failed body is removed.
bool TLYPackageLog(const std::filesystem::path& compressed, const std::filesystem::path& packaged, const std::string& boundary);

struct TLYExistingFiles {
    std::vector<std::filesystem::path> logs, compressed, packaged;
};
// Start-up clean-up: removes what is no analytics file, a .gz whose log is still there, and all
// but the `maximumPackaged` newest packages.
TLYExistingFiles TLYCleanupFiles(const std::filesystem::path& directory, std::int64_t maximumPackaged);
std::vector<std::filesystem::path> TLYURLsByRemovingOldFiles(std::vector<std::filesystem::path> files, std::int64_t maximum);

// Replaces the stored metadata with this run's; answers the previous run's (empty without a file).
std::shared_ptr<TLYCrashMetadata> TLYRotateCrashMetadata(const std::filesystem::path& file, const TLYMetadata& current,
                                                         std::uint64_t startTime);

// File utilities.
std::set<std::filesystem::path> TLYAllFilesInDirectory(const std::filesystem::path& directory);
std::vector<std::filesystem::path> TLYFilesWithExtension(const std::string& extension, const std::filesystem::path& directory);
std::uint64_t TLYFileSize(const std::filesystem::path& file);
// Birth time (statx), else modification time; nullopt when the file cannot be read.
std::optional<double> TLYFileCreatedDate(const std::filesystem::path& file);

// Seams for tests: where creation dates come from, and the gzip writer (answers false on failure).
void TLYSetCreationDateSourceForTesting(std::function<std::optional<double>(const std::filesystem::path&)> source);
void TLYSetGzipWriterForTesting(std::function<bool(const std::filesystem::path&, const platform::Bytes&)> writer);
