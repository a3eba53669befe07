#pragma once
// Packages one report directory into a multipart/form-data body in the prepared directory:
// "api_key", "report_id", then each record file compressed with gzip (field: the file's name;
// part file name: that name + ".gz"; "application/x-gzip", or the plain bytes as "text/plain"
// when compression fails). Files beginning with "." and ".gz" copies are skipped.
//
// The body is written under a hidden name (".<boundary>.partial", which listings skip) and
// renamed to "<boundary>.multipartmime" only when the encoder reports the whole body written: a
// failed write or a kill mid-write never leaves a truncated package to upload.
//
// Threads: runs synchronously on the calling thread; cancel() may come from any thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <zlib.h>

class FLTFileManager;
class FLTInternalReport;
class TRLMultipartMimeStreamEncoder;
class TRLOutputStream;

class FLTPackageReportOperation {
public:
    FLTPackageReportOperation(std::shared_ptr<FLTInternalReport> report, std::shared_ptr<FLTFileManager> fileManager);

    void start() { main(); }
    void main();
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    const std::optional<std::string>& finalPath() const { return finalPath_; }

    static bool compressData(const std::string& data, const std::string& path);
    static bool writeBytes(const char* bytes, std::size_t length, gzFile file);
    void encode(TRLMultipartMimeStreamEncoder& encoder, const std::string& data, const std::string& path);
    std::string packagedPathWithName(const std::string& boundary) const;
    std::string destinationDirectory() const;
    std::string reportPath() const;

    // Tests: the stream the body goes to (a failing one shows the partial file is removed).
    static void setOutputStreamFactoryForTesting(std::shared_ptr<TRLOutputStream> (*factory)(const std::string& path));

private:
    std::shared_ptr<FLTInternalReport> report_;
    std::shared_ptr<FLTFileManager> fileManager_;
    std::optional<std::string> finalPath_;
    std::atomic<bool> cancelled_{false};
};
