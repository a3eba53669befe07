/*
 * Implements how the record types are built, archived and tied to their files. Each
 * encodeWithCoder writes fields under string keys that the matching decodeWithCoder reads back,
 * and subclasses chain to the base first, so a key renamed on one side reads as empty on the
 * other. Decoding goes into bare objects made by createWithCoder, so missing keys leave empty
 * values rather than the defaults of create(). A local record's file and thumbnail names are
 * checked as plain file names before any path in the documents folder is built from them.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecordData.h"

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCClock.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"
#include "HVFramework/HVFoundation/HVApplicationFileSystem.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace {

// Wraps the tags as a platform array of string values for the coder.
platform::Value tagsArray(const std::vector<std::string>& items)
{
    std::vector<platform::Value> values(items.begin(), items.end());
    return platform::Value(platform::Array::make(std::move(values)));
}

// Reads back what tagsArray wrote: a value that is not an array gives an empty list, and
// non-string entries are skipped, so ["a", 3, "b"] gives a and b.
std::vector<std::string> stringsOf(const platform::Value& value)
{
    std::vector<std::string> items;
    if (const auto& array = value.array()) {
        for (std::size_t i = 0; i < array->count(); ++i) {
            if (array->at(i).isString()) {
                items.push_back(array->at(i).string());
            }
        }
    }
    return items;
}

// A missing or non-string archived value decodes as the empty string.
std::string stringOf(const platform::Value& value) { return value.isString() ? value.string() : std::string(); }

// Builds an error in the POSIX domain that carries the code's number and a message of the form
// "path: reason".
platform::ErrorRef fileError(const std::error_code& code, const std::string& path)
{
    return platform::Error::make("NSPOSIXErrorDomain", code.value(), fmt::format("{}: {}", path, code.message()));
}

} // namespace

// Fresh records start now and carry the tags mobile and iPhone; decoded records skip this
// constructor through Bare.
BCRecordData::BCRecordData() : recordStartDate(platform::Date::now()), tags{"mobile", "iPhone"} {}

BCRecordDataRef BCRecordData::create() { return platform::makeObject<BCRecordData>(); }

void BCRecordData::resetDuration()
{
    setBaseDuration(0);
    setDuration(0);
    // Base and duration are zeroed first, so elapsed time is counted only from this reference time
    // on the broadcaster clock.
    setReferenceTime(BCTimeMs());
}

std::string BCRecordData::description() const
{
    // Doubled braces print literal braces around the fields; {:f} prints the duration with six
    // decimals.
    return fmt::format("{} {{userId:{} CID:{}, title:{}, duration:{:f} }}", Object::description(), userId, channelId,
                       recordTitle, duration());
}

void BCRecordData::encodeWithCoder(ODCoder& coder) const
{
    coder.encodeObject(userId, "userId");
    coder.encodeObject(channelId, "channelId");
    coder.encodeObject(recordTitle, "recordTitle");
    coder.encodeObject(recordDescription, "recordDescription");
    // The date is wrapped in a platform value so it is stored as a date, which decodeWithCoder
    // checks with isDate.
    coder.encodeObject(platform::Value(recordStartDate), "recordStartDate");
    coder.encodeObject(tagsArray(tags), "tags");
    coder.encodeInteger(frameWidth, "frameWidth");
    coder.encodeInteger(frameHeight, "frameHeight");
    // Duration is archived as a double and narrowed back to float on decoding.
    coder.encodeDouble(duration(), "duration");
    coder.encodeObject(thumbnailPath, "thumbnailPath");
}

void BCRecordData::decodeWithCoder(const ODCoder& coder)
{
    userId = stringOf(coder.decodeObject("userId"));
    channelId = stringOf(coder.decodeObject("channelId"));
    recordTitle = stringOf(coder.decodeObject("recordTitle"));
    recordDescription = stringOf(coder.decodeObject("recordDescription"));
    const auto date = coder.decodeObject("recordStartDate");
    // A missing or non-date value leaves a default-constructed date.
    recordStartDate = date.isDate() ? date.date() : platform::Date{};
    tags = stringsOf(coder.decodeObject("tags"));
    frameWidth = coder.decodeInteger("frameWidth");
    frameHeight = coder.decodeInteger("frameHeight");
    setDuration(static_cast<float>(coder.decodeDouble("duration")));
    thumbnailPath = stringOf(coder.decodeObject("thumbnailPath"));
}

BCRemoteRecordDataRef BCRemoteRecordData::create() { return platform::makeObject<BCRemoteRecordData>(); }

BCRemoteRecordDataRef BCRemoteRecordData::createWithCoder(const ODCoder& coder)
{
    // Bare skips the defaults of create(), so only archived values end up set.
    auto data = platform::makeObject<BCRemoteRecordData>(Bare{});
    data->decodeWithCoder(coder);
    return data;
}

void BCRemoteRecordData::encodeWithCoder(ODCoder& coder) const
{
    BCRecordData::encodeWithCoder(coder);
    coder.encodeObject(filename, "filename");
    coder.encodeObject(tinyURL, "tinyURL");
    coder.encodeObject(tagline, "tagline");
    coder.encodeObject(diffFile, "diffFile");
}

void BCRemoteRecordData::decodeWithCoder(const ODCoder& coder)
{
    BCRecordData::decodeWithCoder(coder);
    filename = stringOf(coder.decodeObject("filename"));
    tinyURL = stringOf(coder.decodeObject("tinyURL"));
    tagline = stringOf(coder.decodeObject("tagline"));
    diffFile = stringOf(coder.decodeObject("diffFile"));
}

BCLocalRecordDataRef BCLocalRecordData::create() { return platform::makeObject<BCLocalRecordData>(); }

BCLocalRecordDataRef BCLocalRecordData::createWithCoder(const ODCoder& coder)
{
    auto data = platform::makeObject<BCLocalRecordData>(Bare{});
    data->decodeWithCoder(coder);
    // A record archived while still open is closed here so that fileSize reflects the file on
    // disk; if the size cannot be read, the record stays open.
    if (!data->closed) {
        data->close();
    }
    return data;
}

bool BCLocalRecordData::isPlainFileName(const std::string& name)
{
    // "clip.mp4" passes; "", ".", "..", "a/b" and any name holding a NUL byte fail, so a name can
    // point neither to a parent nor into a subfolder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool BCLocalRecordData::setFilePath(const std::string& name)
{
    if (!isPlainFileName(name)) {
        // The refused name is logged at level 2 and filePath_ keeps its old value.
        BCLog("BCLocalRecordData", 2, fmt::format("refusing file name: {}", name));
        return false;
    }
    filePath_ = name;
    return true;
}

void BCLocalRecordData::close()
{
    std::error_code code;
    std::uintmax_t size = 0;
    // A bad name becomes an invalid-argument error so that it takes the same logging path as a
    // failed size lookup.
    if (!isPlainFileName(filePath_)) {
        code = std::make_error_code(std::errc::invalid_argument);
    } else {
        // The error_code overload reports a missing file through code instead of throwing.
        size = std::filesystem::file_size(HV::filePathInDocuments(filePath_), code);
    }
    if (code) {
        BCLog("BCLocalRecordData", 2,
              fmt::format("failed to retrieve the file attributes at path: {}, error: {}", filePath_,
                          fileError(code, filePath_)->description()));
        return;
    }
    // fileSize and closed change only on success.
    fileSize = static_cast<std::int64_t>(size);
    closed = true;
}

platform::ErrorRef BCLocalRecordData::deleteFiles()
{
    // A name that is not a plain file name touches nothing.
    if (!isPlainFileName(filePath_)) {
        return fileError(std::make_error_code(std::errc::invalid_argument), filePath_);
    }
    std::error_code code;
    // remove returns false without an error when nothing was there; that case is reported as no
    // such file.
    if (!std::filesystem::remove(HV::filePathInDocuments(filePath_), code) && !code) {
        code = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (code) {
        return fileError(code, filePath_);
    }
    // The thumbnail is reached only after the recording's file was removed, so any earlier failure
    // leaves the thumbnail in place.
    if (!isPlainFileName(thumbnailPath)) {
        return fileError(std::make_error_code(std::errc::invalid_argument), thumbnailPath);
    }
    if (!std::filesystem::remove(HV::filePathInDocuments(thumbnailPath), code) && !code) {
        code = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return code ? fileError(code, thumbnailPath) : nullptr;
}

std::string BCLocalRecordData::description() const
{
    return BCRecordData::description() + fmt::format(" file path: {}", filePath_);
}

void BCLocalRecordData::encodeWithCoder(ODCoder& coder) const
{
    BCRecordData::encodeWithCoder(coder);
    // The path is re-checked when decoded, so only a plain name survives a round trip.
    coder.encodeObject(filePath_, "filePath");
    coder.encodeInteger(uploadId, "uploadId");
    coder.encodeInteger(fileSize, "fileSize");
    coder.encodeBool(closed, "closed");
}

void BCLocalRecordData::decodeWithCoder(const ODCoder& coder)
{
    BCRecordData::decodeWithCoder(coder);
    const auto path = stringOf(coder.decodeObject("filePath"));
    // An archived name that is not a plain file name is not taken over.
    filePath_ = isPlainFileName(path) ? path : std::string();
    uploadId = coder.decodeInteger("uploadId");
    fileSize = coder.decodeInteger("fileSize");
    closed = coder.decodeBool("closed");
}

BCLocationRef BCLocation::locationWithAltitude(double altitude, double latitude, double longitude)
{
    // The parameter order is altitude, latitude, longitude, and each one is copied into the field
    // of the same name.
    auto location = platform::makeObject<BCLocation>();
    location->altitude = altitude;
    location->latitude = latitude;
    location->longitude = longitude;
    return location;
}
