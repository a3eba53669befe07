#pragma once
// What describes one recording: owner, channel, title, tags, size and duration (BCRecordData); a
// recording made on the server (BCRemoteRecordData, base of the broadcast session); one stored as a
// file in the user's documents folder (BCLocalRecordData); and the position a session reports.
// All three record kinds archive through the framework's keyed coder.
//
// Threads: duration, baseDuration and referenceTime may be read and written from any thread (the
// broadcaster refreshes the duration while it sends frames); the rest belongs to the main thread.

#include "HVFramework/Ordano/ODKeyedArchive.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BCRecordData;
using BCRecordDataRef = std::shared_ptr<BCRecordData>;

class BCRecordData : public platform::Object {
    PLATFORM_OBJECT(BCRecordData, platform::Object)
public:
    static BCRecordDataRef create();

    // Seconds, whole: (baseDuration + now - referenceTime) / 1000 while frames are sent.
    float duration() const { return duration_.load(); }
    void setDuration(float seconds) { duration_.store(seconds); }
    std::uint64_t baseDuration() const { return baseDuration_.load(); }
    void setBaseDuration(std::uint64_t ms) { baseDuration_.store(ms); }
    std::uint64_t referenceTime() const { return referenceTime_.load(); }
    void setReferenceTime(std::uint64_t ms) { referenceTime_.store(ms); }

    std::string userId, channelId, recordId;
    platform::Date recordStartDate;
    std::string recordTitle, recordDescription;
    std::vector<std::string> tags;
    std::string thumbnailPath; // a file name in the documents folder
    std::int64_t frameWidth = 0;
    std::int64_t frameHeight = 0;

    // Base duration 0, duration 0, reference time now.
    void resetDuration();
    std::string description() const override;

    virtual void encodeWithCoder(ODCoder& coder) const;
    // Reads the archived keys into this object (made bare: missing keys leave empty values).
    virtual void decodeWithCoder(const ODCoder& coder);

protected:
    BCRecordData();
    // A bare object for decoding: no defaults of create().
    struct Bare {};
    explicit BCRecordData(Bare) {}

private:
    std::atomic<float> duration_{0};
    std::atomic<std::uint64_t> baseDuration_{0};
    std::atomic<std::uint64_t> referenceTime_{0};
};

class BCRemoteRecordData;
using BCRemoteRecordDataRef = std::shared_ptr<BCRemoteRecordData>;

class BCRemoteRecordData : public BCRecordData {
    PLATFORM_OBJECT(BCRemoteRecordData, BCRecordData)
public:
    static BCRemoteRecordDataRef create();
    static BCRemoteRecordDataRef createWithCoder(const ODCoder& coder);

    bool stopped = false;
    std::string filename; // the record's file on the server
    std::string tinyURL, tagline, diffFile, actionId;

    void encodeWithCoder(ODCoder& coder) const override;
    void decodeWithCoder(const ODCoder& coder) override;

protected:
    BCRemoteRecordData() = default;
    explicit BCRemoteRecordData(Bare bare) : BCRecordData(bare) {}
};

class BCLocalRecordData;
using BCLocalRecordDataRef = std::shared_ptr<BCLocalRecordData>;

class BCLocalRecordData : public BCRecordData {
    PLATFORM_OBJECT(BCLocalRecordData, BCRecordData)
public:
    static BCLocalRecordDataRef create();
    // A record decoded open is closed at once, so it learns its size.
    static BCLocalRecordDataRef createWithCoder(const ODCoder& coder);

    bool closed = false;
    std::int64_t uploadId = 0;
    std::int64_t fileSize = 0;
    const std::string& filePath() const { return filePath_; }
    // Only a plain file name is taken (no "/", not "." or ".."): false and nothing changed otherwise.
    // The thumbnail name is checked the same way where it is used.
    bool setFilePath(const std::string& name);

    // Reads the file's size in the documents folder and marks the record closed; on failure logs
    // and changes nothing.
    void close();
    // Removes the file, then (only if that worked) the thumbnail; the first failure, or null.
    platform::ErrorRef deleteFiles();
    std::string description() const override;

    void encodeWithCoder(ODCoder& coder) const override;
    void decodeWithCoder(const ODCoder& coder) override;

    static bool isPlainFileName(const std::string& name);

private:
    BCLocalRecordData() = default;
    explicit BCLocalRecordData(Bare bare) : BCRecordData(bare) {}
    std::string filePath_;
};

class BCLocation;
using BCLocationRef = std::shared_ptr<BCLocation>;

class BCLocation : public platform::Object {
    PLATFORM_OBJECT(BCLocation, platform::Object)
public:
    static BCLocationRef locationWithAltitude(double altitude, double latitude, double longitude);
    double altitude = 0, latitude = 0, longitude = 0;

private:
    BCLocation() = default;
};
