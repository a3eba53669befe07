// Record data: defaults, the keyed archive of the remote and local kinds, closing and deleting a
// local record's files in the documents folder, and names that would leave that folder.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCRecordData.h"
#include "HVFramework/HVFoundation/HVApplicationFileSystem.h"

#include <QStandardPaths>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Each test runs with Qt's standard-paths test mode switched on and an existing documents folder.
// Test mode is enabled before the folder is looked up, so any location that lookup takes from
// QStandardPaths points at Qt's test locations and not at the user's own folders.
class RecordDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QStandardPaths::setTestModeEnabled(true);
        // create_directories does nothing when the folder is already there, so every test can call
        // it again.
        std::filesystem::create_directories(HV::documentsDirectory());
    }
    void TearDown() override { QStandardPaths::setTestModeEnabled(false); }
    // Writes exactly `bytes` copies of 'x'. The temporary stream is closed at the end of the
    // statement, so the file is complete on disk before the next line reads or deletes it.
    static void write(const std::string& name, int bytes)
    {
        std::ofstream(HV::filePathInDocuments(name)) << std::string(bytes, 'x');
    }
    static bool exists(const std::string& name) { return std::filesystem::exists(HV::filePathInDocuments(name)); }
};

TEST_F(RecordDataTest, FreshRecordAndDescription)
{
    auto data = BCRecordData::create();
    // A fresh record comes with these two tags and a zero duration.
    EXPECT_EQ(data->tags, (std::vector<std::string>{"mobile", "iPhone"}));
    EXPECT_EQ(data->duration(), 0.0f);
    data->recordTitle = "Title";
    data->setDuration(12);
    // The duration prints with six decimals, so 12 becomes "12.000000". Only the tail of the
    // description is checked, because the text before it is not fixed here.
    EXPECT_NE(data->description().find("title:Title, duration:12.000000 }"), std::string::npos) << data->description();
}

// Details round-trip through real archived bytes, while the run-time fields (recordId, stopped,
// actionId) come back empty or false even though they were set.
TEST_F(RecordDataTest, RemoteArchiveKeepsDetailsAndLosesRunTimeState)
{
    auto data = BCRemoteRecordData::create();
    data->recordTitle = "T";
    data->recordDescription = "D";
    data->tags = {"a", "b"};
    data->frameWidth = 1280;
    data->frameHeight = 720;
    data->setDuration(42);
    data->filename = "rec-1.flv";
    data->tinyURL = "http://t/x";
    data->tagline = "line";
    data->diffFile = "diff";
    data->recordId = "id-1";
    data->stopped = true;
    data->actionId = "act";
    ODCoder coder;
    data->encodeWithCoder(coder);
    // The coder is archived to bytes and unarchived again, so the test covers the byte form and
    // not just the in-memory coder.
    auto back = BCRemoteRecordData::createWithCoder(*ODKeyedArchive::unarchive(ODKeyedArchive::archivedData(coder)));
    EXPECT_EQ(back->recordTitle, "T");
    EXPECT_EQ(back->recordDescription, "D");
    EXPECT_EQ(back->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(back->frameWidth, 1280);
    EXPECT_EQ(back->frameHeight, 720);
    EXPECT_EQ(back->duration(), 42.0f);
    EXPECT_EQ(back->filename, "rec-1.flv");
    EXPECT_EQ(back->tinyURL, "http://t/x");
    EXPECT_EQ(back->tagline, "line");
    EXPECT_EQ(back->diffFile, "diff");
    EXPECT_TRUE(back->recordId.empty());
    EXPECT_FALSE(back->stopped);
    EXPECT_TRUE(back->actionId.empty());
}

// The local kind is decoded straight from the coder. When the named file exists, the decoded
// record is marked closed and its size is taken from the file: 1234 bytes, though fileSize was
// never set. When the file is missing, closed stays false and the encoded size of 7 is kept.
TEST_F(RecordDataTest, LocalRecordDecodedOpenIsClosedWhenItsFileExists)
{
    write("local-rec.flv", 1234);
    auto data = BCLocalRecordData::create();
    ASSERT_TRUE(data->setFilePath("local-rec.flv"));
    ODCoder coder;
    data->encodeWithCoder(coder);
    auto back = BCLocalRecordData::createWithCoder(coder);
    EXPECT_TRUE(back->closed);
    EXPECT_EQ(back->fileSize, 1234);

    auto missing = BCLocalRecordData::create();
    ASSERT_TRUE(missing->setFilePath("no-such-record.flv"));
    missing->fileSize = 7;
    ODCoder other;
    missing->encodeWithCoder(other);
    auto stays = BCLocalRecordData::createWithCoder(other);
    EXPECT_FALSE(stays->closed);
    EXPECT_EQ(stays->fileSize, 7);
    // Removes the file written at the start, so it cannot show up in later tests that share the
    // documents folder.
    std::filesystem::remove(HV::filePathInDocuments("local-rec.flv"));
}

// First call: the record file is absent, the result is true and the thumbnail is left alone.
// Second call: the record file exists, both files go and the result is false.
TEST_F(RecordDataTest, DeleteFilesRemovesTheThumbnailOnlyAfterTheRecord)
{
    write("thumb.png", 10);
    auto data = BCLocalRecordData::create();
    ASSERT_TRUE(data->setFilePath("gone.flv"));
    data->thumbnailPath = "thumb.png";
    EXPECT_TRUE(data->deleteFiles());
    EXPECT_TRUE(exists("thumb.png"));
    write("gone.flv", 10);
    EXPECT_FALSE(data->deleteFiles());
    EXPECT_FALSE(exists("gone.flv"));
    EXPECT_FALSE(exists("thumb.png"));
}

// A name with a parent step, a bare "." or "..", a separator or no text at all is refused, and
// refused names leave filePath empty. A thumbnail name that climbs out is not deleted, and
// deleteFiles still returns true.
TEST_F(RecordDataTest, NamesThatLeaveTheDocumentsFolderAreRefused)
{
    // A file next to the documents folder that a crafted name would reach.
    const auto outside = std::filesystem::path(HV::documentsDirectory()).parent_path().parent_path() / "outside.txt";
    std::ofstream(outside) << "keep";
    auto data = BCLocalRecordData::create();
    for (const char* name : {"../outside.txt", ".", "..", "a/b", ""}) {
        EXPECT_FALSE(data->setFilePath(name)) << name;
    }
    EXPECT_TRUE(data->filePath().empty());
    ASSERT_TRUE(data->setFilePath("fine.flv"));
    write("fine.flv", 3);
    data->thumbnailPath = "../outside.txt";
    EXPECT_TRUE(data->deleteFiles());
    EXPECT_TRUE(std::filesystem::exists(outside));
    // The file sits outside the documents folder, so nothing else would clean it up.
    std::filesystem::remove(outside);
}

} // namespace
