/*
 * Builds the upload package for one report. The encoder writes a multipart body into a hidden
 * partial file in the prepared directory; each report file is first gzipped to a sibling ".gz"
 * file, which the encoder then adds. main() renames the partial file into place only after a
 * whole, uncancelled write. After any failure or cancellation, finalPath() stays empty and the
 * partial file is deleted. The test stream factory is process-wide and applies to every later run.
 */
#include "Faultline/Reports/FLTPackageReportOperation.h"

#include "Faultline/Capture/record_file.h"
#include "Faultline/Capture/sdk_log.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Trellis/TRLMultipartMimeStreamEncoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Null means main writes to a file output stream at the partial path.
std::shared_ptr<TRLOutputStream> (*outputStreamFactory)(const std::string&) = nullptr;

bool readWhole(const std::string& path, std::string* data)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    data->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A readable empty file returns true here, and the caller treats empty data as unreadable.
    return !file.bad();
}

struct GzipStep {
    gzFile file;
};

ssize_t gzipStep(const char* bytes, std::size_t length, void* user)
{
    // errno is cleared so that the logged strerror reflects this write only.
    errno = 0;
    gzFile file = static_cast<GzipStep*>(user)->file;
    // Caps each call at 0x40000000 bytes so the count fits gzwrite's unsigned length and its int
    // result; the loop helper receives the count written, or zero or less on failure.
    const unsigned chunk = length > 0x40000000u ? 0x40000000u : unsigned(length);
    const int written = gzwrite(file, bytes, chunk);
    if (written <= 0) {
        int number = 0;
        const char* text = gzerror(file, &number);
        FLTLOG_ERROR("Error: failed to write compressed bytes %d, %s, %s ", number, text != nullptr ? text : "", strerror(errno));
    }
    return written;
}

} // namespace

void FLTPackageReportOperation::setOutputStreamFactoryForTesting(std::shared_ptr<TRLOutputStream> (*factory)(const std::string&))
{
    outputStreamFactory = factory;
}

FLTPackageReportOperation::FLTPackageReportOperation(std::shared_ptr<FLTInternalReport> report, std::shared_ptr<FLTFileManager> fileManager)
    : report_(std::move(report))
    , fileManager_(std::move(fileManager))
{
}

std::string FLTPackageReportOperation::destinationDirectory() const { return fileManager_->preparedPath(); }
std::string FLTPackageReportOperation::reportPath() const { return report_->path(); }

std::string FLTPackageReportOperation::packagedPathWithName(const std::string& boundary) const
{
    return destinationDirectory() + "/" + boundary + ".multipartmime";
}

bool FLTPackageReportOperation::writeBytes(const char* bytes, std::size_t length, gzFile file)
{
    GzipStep step{file};
    return FLTFileLoopWithWriteBlock(bytes, length, gzipStep, &step);
}

bool FLTPackageReportOperation::compressData(const std::string& data, const std::string& path)
{
    gzFile file = gzopen(path.c_str(), "w");
    if (file == nullptr) {
        FLTLOG_ERROR("Error: unable to open file for compression %s", strerror(errno));
        return false;
    }
    // Empty data is not written and counts as failure, but the file is still closed; a failed
    // close also fails the whole compression.
    const bool written = !data.empty() && writeBytes(data.data(), data.size(), file);
    return gzclose(file) == Z_OK && written;
}

void FLTPackageReportOperation::encode(TRLMultipartMimeStreamEncoder& encoder, const std::string& data, const std::string& path)
{
    if (path.empty()) {
        FLTLOG_ERROR("Error: path is invalid");
        return;
    }
    const std::string name = FLTLastPathComponent(path);
    // The compressed copy sits beside the original in the report directory, and its ".gz"
    // extension makes later packaging of the same directory skip it.
    const std::string compressed = path + ".gz";
    if (compressData(data, compressed)) {
        encoder.addFile(compressed, name + ".gz", "application/x-gzip", name);
        return;
    }
    FLTLOG_ERROR("Error: compression failed for %s", FLTLastPathComponent(compressed).c_str());
    // The fallback sends the uncompressed bytes inline, still named with ".gz" but typed
    // text/plain.
    encoder.addFileData(platform::Bytes(data.begin(), data.end()), name + ".gz", "text/plain", name);
}

void FLTPackageReportOperation::main()
{
    // Reset first so that a failed rerun cannot leave an earlier run's path behind.
    finalPath_.reset();
    const std::string boundary = TRLMultipartMimeStreamEncoder::generateBoundary();
    // The leading dot hides the partial file from enumerateFilesInDirectory, so prepared listings
    // never see it.
    const std::string partial = destinationDirectory() + "/." + boundary + ".partial";
    std::shared_ptr<TRLOutputStream> stream = outputStreamFactory != nullptr
        ? outputStreamFactory(partial)
        : std::make_shared<TRLFileOutputStream>(partial);
    auto encoder = TRLMultipartMimeStreamEncoder::encoderWithStream(stream, boundary);
    // Without an encoder, main returns with finalPath empty.
    if (!encoder)
        return;
    const bool whole = encoder->encode([&] {
        const platform::Value apiKey = report_->APIKey();
        if (!apiKey.isNilOrNull())
            encoder->addValue(apiKey, "api_key");
        if (!report_->identifier().empty())
            encoder->addValue(platform::Value(report_->identifier()), "report_id");
        fileManager_->enumerateFilesInDirectory(report_->path(), [&](const std::string& path, const std::string& extension) {
            // After a cancel, the remaining files are skipped though the listing still runs to its
            // end; main then discards the partial file.
            if (cancelled_ || extension == "gz")
                return;
            std::string data;
            // Unreadable or empty files are logged and left out, and the package is still built
            // from the rest.
            if (!readWhole(path, &data) || data.empty()) {
                FLTLOG_ERROR("Error: unable to read data for compression: %s", FLTLastPathComponent(path).c_str());
                return;
            }
            encode(*encoder, data, path);
        });
    });
    const std::string packaged = packagedPathWithName(boundary);
    // Checking cancelled_ after encoding catches a cancel that arrived mid-write; a failed rename
    // also deletes the partial file.
    if (!whole || cancelled_ || std::rename(partial.c_str(), packaged.c_str()) != 0) {
        std::remove(partial.c_str());
        return;
    }
    finalPath_ = packaged;
}
