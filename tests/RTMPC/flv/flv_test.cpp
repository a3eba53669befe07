// FLV files on disk: the tag byte layout, reading back (from files and buffers), the recorder's
// time base, its meta tag rewritten in place, read-back while recording, repair and failures.

#include "RTMPC/formats/flv_file.h"
#include "tests/RTMPC/flv/flv_support.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace flv_test;
using rtmpc_test::fromHex;
using rtmpc_test::toHex;
using testing_support::TempDir;

namespace {

// Reads the whole file into memory; a file that cannot be opened gives an empty vector, so callers
// check existence first when that matters.
std::vector<uint8_t> fileBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each case writes one tag into a new file and compares every byte with the expected hex. The
// groups are the type, the 3-byte data size, the low 24 timestamp bits, the extension byte, the
// 3-byte stream id, the payload and the 4-byte trailing tag size. Example: a 2-byte payload gives
// a data size of 2 and a trailer of 11 + 2 = 13 (0x0d).
TEST(FlvFormat, HeaderAndTagsHaveTheirByteLayout)
{
    struct Case {
        const char* what;
        FlvTag* (*make)();
        const char* hex;
    };
    Case cases[] = {
        {"audio tag, stream id 1", [] { return mediaTag(8, 0x000102, {0xAF, 0x01}); },
         "08 000002 000102 00 000001 af01 0000000d"},
        {"timestamp above 24 bits goes to the extension byte", [] { return mediaTag(9, 0x01020304, {0x17}); },
         "09 000001 020304 01 000001 17 0000000c"},
        {"empty payload", [] { return mediaTag(9, 0, {}); }, "09 000000 000000 00 000001 0000000b"},
        {"script tag: name then value",
         [] {
             FlvTag* t = flv_tag_new();
             t->type = 18;
             AMFChain* name = amf_chain_string(nullptr, nullptr, "onCue");
             amf_chain_number(name, nullptr, 1);
             t->payload.chain = name;
             return t;
         },
         "12 000011 000000 00 000001 0200056f6e437565 003ff0000000000000 0000001c"},
    };
    // A fresh directory per case keeps each file holding just that one tag.
    for (auto& c : cases) {
        TempDir dir;
        auto path = dir.path() / "t.flv";
        FILE* f = file_open(path.c_str(), "wb");
        FlvTag* tag = c.make();
        ASSERT_EQ(flv_write_tag(f, tag), 1) << c.what;
        // The trailer equals the 11-byte tag header plus the payload, so this must hold for every
        // case, including the empty payload (11).
        EXPECT_EQ(tag->tag_size, tag->data_size + 11) << c.what;
        flv_tag_release(tag);
        file_close(f);
        auto bytes = fileBytes(path);
        EXPECT_EQ(toHex(bytes.data(), bytes.size()), toHex(fromHex(c.hex).data(), fromHex(c.hex).size())) << c.what;
    }
    // The header is written with no header struct and checked on its own file.
    TempDir dir;
    auto path = dir.path() / "h.flv";
    FILE* f = file_open(path.c_str(), "wb");
    ASSERT_EQ(flv_write_header(f, nullptr), 1);
    file_close(f);
    auto bytes = fileBytes(path);
    EXPECT_EQ(toHex(bytes.data(), bytes.size()), "464c5601050000000900000000");
}

// A script tag carrying only its name and no value must be refused before any byte reaches the
// file, so a half-written tag cannot corrupt the output.
TEST(FlvFormat, ScriptTagWithoutItsValueIsNotWritten)
{
    rtmpc_test::LogCapture log;
    TempDir dir;
    FILE* f = file_open((dir.path() / "s.flv").c_str(), "wb");
    FlvTag* t = flv_tag_new();
    t->type = 18;
    t->payload.chain = amf_chain_string(nullptr, nullptr, "onMetaData");
    EXPECT_EQ(flv_write_tag(f, t), 0);
    flv_tag_release(t);
    file_close(f);
    EXPECT_TRUE(log.contains("[E] cannot get FLV meta tag parameters"));
    // Size 0 proves nothing was written before the refusal.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "s.flv"), 0u);
}

// A 5-byte file is too short for the 9-byte header plus trailer. A 13-byte file has the right
// length but the wrong signature, so each failure takes a different branch with its own log line.
TEST(FlvFormat, ReadingRejectsWhatIsNotAnFlvFile)
{
    struct Case {
        std::vector<uint8_t> bytes;
        const char* line;
    } cases[] = {
        {{'F', 'L', 'V', 1, 5}, "[!] FLV small header"},
        {{'M', 'P', '4', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}, "[!] Not an FLV file"},
    };
    for (auto& c : cases) {
        rtmpc_test::LogCapture log;
        TempDir dir;
        auto path = dir.path() / "x.flv";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), long(c.bytes.size()));
        EXPECT_EQ(flv_read_file(path.c_str()), nullptr);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // A path that cannot be opened is the third rejection and is logged separately.
    rtmpc_test::LogCapture log;
    EXPECT_EQ(flv_read_file("/nonexistent/x.flv"), nullptr);
    EXPECT_TRUE(log.contains("[!] FLV file open error"));
}

TEST(FlvFormat, ParsingFromABufferNeedsTheWholeTag)
{
    // Two whole tags: the first is 11 + 2 + 4 = 17 bytes. The cuts at 10 (inside the header), 11
    // (header only) and 16 (one byte short of the trailer) each stop short of that.
    auto bytes = fromHex("08 000002 000102 00 000001 af01 0000000d  09 000001 000005 00 000001 17 0000000c");
    // Every cut short of a whole tag gives nothing and leaves the cursor.
    for (size_t n : {size_t(0), size_t(10), size_t(11), size_t(16)}) {
        DataBuffer* b = databuffer_new_with_bytes(bytes.data(), int32_t(n));
        EXPECT_EQ(flv_parse_tag(b), nullptr) << n;
        // The write position staying at 0 shows a failed parse consumes nothing, so the caller can
        // retry once more bytes arrive.
        EXPECT_EQ(b->write_position, 0u) << n;
        databuffer_release(b);
    }
    DataBuffer* b = databuffer_new_with_bytes(bytes.data(), int32_t(bytes.size()));
    FlvTag* first = flv_parse_tag(b);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, 8u);
    EXPECT_EQ(first->timestamp, 0x102u);
    EXPECT_EQ(first->stream_id, 1u);
    EXPECT_EQ(toHex(first->payload.buffer->data, first->payload.buffer->size), "af01");
    FlvTag* second = flv_parse_tag(b);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->timestamp, 5u);
    // After both tags the buffer is exhausted. A third parse returns null with the cursor at the
    // end, not past it.
    EXPECT_EQ(flv_parse_tag(b), nullptr);
    EXPECT_EQ(b->write_position, b->size);
    flv_tag_release(first);
    flv_tag_release(second);
    databuffer_release(b);
}

// Each case pushes its tags into a fresh recorder and compares only the (type, timestamp) pairs
// read back from the file. Timestamps at or above 0x80000000 count as negative and vanish from the
// output. Earlier-than-base ones are clamped to 0 rather than dropped.
TEST(FlvRecorder, TimestampsAreRebased)
{
    struct Case {
        const char* what;
        int audioCodec;
        std::vector<FlvTag*> (*tags)();
        std::vector<Written> expected;
    };
    Case cases[] = {
        {"audio first, then key video", 10,
         [] { return std::vector<FlvTag*>{audio(5000), keyVideo(5040), interVideo(5073), audio(5023)}; },
         {{8, 0}, {9, 0}, {9, 73}, {8, 23}}},
        {"video before any audio goes at 0", 10,
         [] { return std::vector<FlvTag*>{sequenceHeader(4900), keyVideo(4900), interVideo(4933), audio(5000), interVideo(5066)}; },
         {{9, 0}, {9, 0}, {9, 0}, {8, 0}, {9, 66}}},
        {"media before the base goes at 0", 10,
         [] { return std::vector<FlvTag*>{audio(5000), audio(4990), keyVideo(5040)}; }, {{8, 0}, {8, 0}, {9, 0}}},
        {"negative timestamps are dropped", 10,
         [] { return std::vector<FlvTag*>{audio(1000), audio(0x80000000u), audio(0xFFFFFFF0u), audio(1023)}; },
         {{8, 0}, {8, 23}}},
        {"without audio the first key frame is the base", 0,
         [] { return std::vector<FlvTag*>{interVideo(900), keyVideo(1000), interVideo(1033), interVideo(1066)}; },
         {{9, 0}, {9, 0}, {9, 33}, {9, 66}}},
        {"without audio a sequence header starts the base", 0,
         [] { return std::vector<FlvTag*>{sequenceHeader(2000), keyVideo(2000), interVideo(2040)}; },
         {{9, 0}, {9, 0}, {9, 40}}},
    };
    for (auto& c : cases) {
        rtmpc_test::LogCapture log;
        TempDir dir;
        auto path = (dir.path() / "r.flv").string();
        FlvRecorder* r = recorderFor(path, c.audioCodec);
        ASSERT_EQ(flv_recorder_open(r), 1);
        // The recorder takes ownership of every pushed tag, so none are released here.
        for (FlvTag* t : c.tags())
            flv_recorder_push_tag(r, t);
        flv_recorder_close(r);
        flv_recorder_free(r);
        EXPECT_EQ(mediaOf(path.c_str()), c.expected) << c.what;
    }
}

// Starts with audio at 5000, so the base is 5000. Example: the last tag at 65000 is written at
// 60000, which gives a duration of 60.0 s in the meta tag.
TEST(FlvRecorder, CloseWritesEveryQueuedTagAndTheDurationInPlace)
{
    TempDir dir;
    auto path = (dir.path() / "d.flv").string();
    FlvRecorder* r = recorderFor(path);
    ASSERT_EQ(flv_recorder_open(r), 1);
    auto sizeAtOpen = std::filesystem::file_size(path);
    // Right after open, the meta tag already exists with duration 0. It is later overwritten in
    // place, not appended.
    EXPECT_EQ(metaNumber(path.c_str(), "duration"), 0.0);
    flv_recorder_push_tag(r, audio(5000));
    flv_recorder_push_tag(r, keyVideo(5000));
    // Pushed faster than they are written: close must still write all of them.
    for (uint32_t ts = 5023; ts <= 65000; ts += 23)
        flv_recorder_push_tag(r, audio(ts));
    flv_recorder_push_tag(r, audio(65000));
    flv_recorder_close(r);
    flv_recorder_free(r);

    auto media = mediaOf(path.c_str());
    // Two first tags, then the loop: 5023 to 64984 in steps of 23 is 59977 / 23 = 2607 steps plus
    // the first, so 2608 tags. The extra 65000 tag brings the total to 2611.
    EXPECT_EQ(media.size(), 2u + (65000 - 5023) / 23 + 1 + 1);
    EXPECT_EQ(media.back().timestamp, 60000u);
    EXPECT_EQ(metaNumber(path.c_str(), "duration"), 60.0);
    EXPECT_EQ(metaNumber(path.c_str(), "width"), 320.0);
    EXPECT_EQ(metaNumber(path.c_str(), "audiocodecid"), 10.0);
    // The rewritten header and meta tag have the size of the first ones: nothing moved.
    FILE* f = file_open(path.c_str(), "rb");
    FlvHeader* h = flv_read_header(f);
    FlvTag* meta = flv_read_tag(f);
    EXPECT_EQ(h->flags, 5);
    // After reading the header and meta tag, the position equals the file size at open. The
    // rewritten meta tag therefore fills exactly its original bytes, and the first media tag still
    // follows it directly.
    EXPECT_EQ(file_tell(f), int64_t(sizeAtOpen));
    FlvTag* first = flv_read_tag(f);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, 8u);
    flv_tag_release(first);
    flv_tag_release(meta);
    free(h);
    file_close(f);
}

// Closing and reopening the same recorder must reset its time base. It must also pick up the
// changed file name and width.
TEST(FlvRecorder, OpensAgainAfterCloseWithNewSettings)
{
    TempDir dir;
    auto first = (dir.path() / "first.flv").string();
    auto second = (dir.path() / "second.flv").string();
    FlvRecorder* r = recorderFor(first);
    ASSERT_EQ(flv_recorder_open(r), 1);
    flv_recorder_push_tag(r, audio(7000));
    flv_recorder_push_tag(r, audio(9000));
    flv_recorder_close(r);
    // The recorder owns file_name, so the old string is freed before a new copy replaces it.
    free(r->file_name);
    r->file_name = util_strdup(second.c_str());
    r->width = 1280;
    ASSERT_EQ(flv_recorder_open(r), 1);
    // A new time base, not the first recording's.
    flv_recorder_push_tag(r, audio(100));
    flv_recorder_push_tag(r, audio(600));
    flv_recorder_close(r);
    flv_recorder_free(r);
    // The first file is rebased on 7000, so 9000 becomes 2000 (2.0 s). The second is rebased on
    // 100, so 600 becomes 500 (0.5 s).
    EXPECT_EQ(mediaOf(first.c_str()), (std::vector<Written>{{8, 0}, {8, 2000}}));
    EXPECT_EQ(metaNumber(first.c_str(), "duration"), 2.0);
    EXPECT_EQ(mediaOf(second.c_str()), (std::vector<Written>{{8, 0}, {8, 500}}));
    EXPECT_EQ(metaNumber(second.c_str(), "duration"), 0.5);
    EXPECT_EQ(metaNumber(second.c_str(), "width"), 1280.0);
}

// A producer thread pushes 300 tags while this thread reads them back through the recorder.
// read_next returns null while the writer has not yet written the next tag, so the loop yields and
// retries.
TEST(FlvRecorder, TagsCanBeReadBackWhileRecording)
{
    TempDir dir;
    auto path = (dir.path() / "rw.flv").string();
    FlvRecorder* r = recorderFor(path);
    r->read_write_mode = 1;
    ASSERT_EQ(flv_recorder_open(r), 1);
    const int count = 300;
    std::thread producer([&] {
        flv_recorder_push_tag(r, audio(1000));
        flv_recorder_push_tag(r, keyVideo(1000));
        for (int i = 2; i < count; ++i)
            flv_recorder_push_tag(r, i % 2 ? interVideo(1000 + uint32_t(i) * 10) : audio(1000 + uint32_t(i) * 10));
    });
    std::vector<Written> read;
    while (read.size() < size_t(count)) {
        FlvTag* t = flv_recorder_read_next(r);
        if (!t) {
            std::this_thread::yield();
            continue;
        }
        read.push_back({uint8_t(t->type), t->timestamp});
        // The payload sizes match the helpers: 4 bytes for audio, 7 for video. This shows each tag
        // was read back in full, not just its header.
        ASSERT_EQ(t->payload.buffer->size, t->type == 8 ? 4u : 7u);
        flv_tag_release(t);
    }
    producer.join();
    // Once all 300 have been read and the producer has joined, nothing further is pending.
    EXPECT_EQ(flv_recorder_read_next(r), nullptr);
    flv_recorder_close(r);
    flv_recorder_free(r);
    // The tags read live must be the same, and in the same order, as a full read of the finished
    // file. The last tag (i = 299, video at 3990) sits at 3990 - 1000 = 2990.
    EXPECT_EQ(read, mediaOf(path.c_str()));
    EXPECT_EQ(read.back().timestamp, uint32_t(count - 1) * 10);
}

// Without read_write_mode the recorder refuses read-back with a logged error rather than reading
// the file.
TEST(FlvRecorder, ReadBackNeedsReadWriteMode)
{
    rtmpc_test::LogCapture log;
    TempDir dir;
    FlvRecorder* r = recorderFor((dir.path() / "n.flv").string());
    ASSERT_EQ(flv_recorder_open(r), 1);
    flv_recorder_push_tag(r, audio(0));
    EXPECT_EQ(flv_recorder_read_next(r), nullptr);
    EXPECT_TRUE(log.contains("[E] recorder->readWriteMode=0"));
    flv_recorder_free(r);
}

// Counted on the recorder's writer thread.
std::atomic<int> g_errors{0};

// Open fails on a missing directory. It reports exactly once through the callback and leaves the
// recorder not running.
TEST(FlvRecorder, AFileThatCannotBeOpenedIsReported)
{
    g_errors = 0;
    FlvRecorder* r = recorderFor("/nonexistent-folder/x.flv");
    r->error_callback = [](FlvRecorder*) { g_errors++; };
    EXPECT_EQ(flv_recorder_open(r), 0);
    EXPECT_EQ(g_errors, 1);
    EXPECT_EQ(r->running, 0);
    // Tags pushed to a recorder that never started are freed with it.
    flv_recorder_push_tag(r, audio(0));
    flv_recorder_close(r);
    flv_recorder_free(r);
}

// Writes to /dev/full fail with no space. The failure surfaces when the header is flushed, so open
// itself returns 0.
TEST(FlvRecorder, AFailedWriteEndsTheWriterAndIsReported)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    g_errors = 0;
    FlvRecorder* r = recorderFor("/dev/full");
    r->error_callback = [](FlvRecorder*) { g_errors++; };
    // The header goes to the stdio buffer; the flush after it fails.
    EXPECT_EQ(flv_recorder_open(r), 0);
    EXPECT_GE(g_errors, 1);
    flv_recorder_free(r);
}

// The file-size limit is set 20 bytes past the current end. A 4-byte audio tag (19 bytes with
// header and trailer) can fit, but the 500-byte video tag cannot, so a write fails partway.
TEST(FlvRecorder, AfterAFailedWriteEveryTagIsRefusedAndTheQueueReleased)
{
    TempDir dir;
    std::string path = (dir.path() / "limited.flv").string();
    rtmpc_test::LogCapture log;
    g_errors = 0;
    FlvRecorder* r = recorderFor(path);
    r->error_callback = [](FlvRecorder*) { g_errors++; };
    ASSERT_EQ(flv_recorder_open(r), 1);
    // The file may grow a little past the header: the first tags fail to be written.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = rlim_t(std::filesystem::file_size(path) + 20);
    // Ignoring SIGXFSZ turns exceeding the limit into a failed write instead of killing the test
    // process.
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &tight);
    flv_recorder_push_tag(r, audio(0));
    flv_recorder_push_tag(r, mediaTag(9, 0, std::vector<uint8_t>(500, 0x17)));
    // Polls for up to 500 × 10 ms = 5 s for the writer thread to notice the failure.
    for (int i = 0; i < 500 && !flv_recorder_write_failed(r); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The limit and handler are restored before any ASSERT, so a failing assertion cannot leave
    // them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(flv_recorder_write_failed(r));
    EXPECT_EQ(g_errors, 1);
    // After the failure the writer released everything still queued.
    EXPECT_EQ(deque_length(r->queue), 0);

    log.clear();
    // Every push after the failure is refused, logged and reported. With the first failure, that
    // makes 11 callback calls.
    for (int i = 1; i <= 10; ++i)
        flv_recorder_push_tag(r, interVideo(uint32_t(i) * 33));
    EXPECT_EQ(log.count("[!] Cannot enqueue FLV tag"), 10);
    EXPECT_EQ(g_errors, 11);
    EXPECT_EQ(deque_length(r->queue), 0);
    flv_recorder_free(r);
}

// Holding the recorder's mutex stops the writer draining the queue, so its byte limit is reached
// deterministically.
TEST(FlvRecorder, QueuePastItsByteLimitRefusesTheNewTagAndKeepsTheQueuedOnes)
{
    TempDir dir;
    std::string path = (dir.path() / "bounded.flv").string();
    rtmpc_test::LogCapture log;
    g_errors = 0;
    FlvRecorder* r = recorderFor(path);
    r->error_callback = [](FlvRecorder*) { g_errors++; };
    r->read_write_mode = 1;
    EXPECT_EQ(r->queue->max_size, FLV_RECORDER_QUEUE_LIMIT);
    r->queue->max_size = 10000;
    ASSERT_EQ(flv_recorder_open(r), 1);
    // The writer takes the recorder's mutex for every tag: holding it holds the writer.
    pthread_mutex_lock(&r->mutex);
    flv_recorder_push_tag(r, audio(0));
    for (uint32_t i = 0; i < 4; ++i)
        flv_recorder_push_tag(r, mediaTag(9, 40 + i * 33, std::vector<uint8_t>(3000, i == 0 ? 0x17 : 0x27)));
    EXPECT_EQ(deque_length(r->queue), 4) << "the fourth frame would pass 10000 bytes";
    EXPECT_EQ(g_errors, 1);
    EXPECT_EQ(log.count("[!] Cannot enqueue FLV tag"), 1);
    pthread_mutex_unlock(&r->mutex);
    flv_recorder_close(r);
    // The first key frame starts the video at 0; the refused one is simply missing at the end.
    EXPECT_EQ(mediaOf(path.c_str()), (std::vector<Written>{{8, 0}, {9, 0}, {9, 73}, {9, 106}}));
    flv_recorder_free(r);
}

// An interrupted recording: header, meta tag with no duration, tags, and a last tag cut short.
void writeInterrupted(const std::string& path, int tags)
{
    // Builds the file directly with the tag writer, bypassing the recorder, so the meta tag keeps
    // duration 0.
    FILE* f = file_open(path.c_str(), "wb");
    flv_write_header(f, nullptr);
    FlvTag* meta = flv_tag_new();
    meta->type = 18;
    AMFChain* name = amf_chain_string(nullptr, nullptr, "onMetaData");
    AMFChain* data = amf_chain_number(nullptr, "duration", 0);
    // The chained calls append width, height, video codec id and audio codec id after duration.
    amf_chain_number(amf_chain_number(amf_chain_number(amf_chain_number(data, "width", 640), "height", 360),
                                      "videocodecid", 7),
                     "audiocodecid", 10);
    amf_chain_ecma_array(name, nullptr, data);
    meta->payload.chain = name;
    flv_write_tag(f, meta);
    flv_tag_release(meta);
    for (int i = 0; i < tags; ++i) {
        // Tags are audio 0, key video 0, then audio at i × 100. With 31 tags the last one is at
        // 3000 ms.
        FlvTag* t = i == 0 ? audio(0) : i == 1 ? keyVideo(0) : audio(uint32_t(i) * 100);
        flv_write_tag(f, t);
        flv_tag_release(t);
    }
    file_close(f);
    // Appends a 5-byte fragment, shorter than an 11-byte tag header, as a cut-off last tag.
    std::ofstream(path, std::ios::binary | std::ios::app).write("\x08\x00\x00\x10\x00", 5);
}

// Repair must keep all 31 whole tags, drop the fragment and set the duration from the last tag
// (3000 ms, so 3.0). It keeps width and height from the old meta tag and replaces the file without
// leaving a .repaired copy.
TEST(FlvRecorder, RepairRewritesAnInterruptedRecording)
{
    rtmpc_test::LogCapture log;
    TempDir dir;
    auto path = (dir.path() / "broken.flv").string();
    writeInterrupted(path, 31);
    FlvRecorder* r = flv_recorder_new();
    EXPECT_EQ(flv_recorder_repair(r, path.c_str()), 1);
    flv_recorder_free(r);
    EXPECT_FALSE(std::filesystem::exists(path + ".repaired"));
    auto media = mediaOf(path.c_str());
    EXPECT_EQ(media.size(), 31u);
    EXPECT_EQ(metaNumber(path.c_str(), "duration"), 3.0);
    EXPECT_EQ(metaNumber(path.c_str(), "width"), 640.0);
    EXPECT_EQ(metaNumber(path.c_str(), "height"), 360.0);
}

TEST(FlvRecorder, RepairRefusesWhatItCannotSave)
{
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
        bool sourceKept;
        const char* line;
    };
    Case cases[] = {
        {"missing file", [](const std::string&) {}, false, "[!] File not found!"},
        {"no meta tag first",
         [](const std::string& p) {
             FILE* f = file_open(p.c_str(), "wb");
             flv_write_header(f, nullptr);
             FlvTag* t = audio(0);
             flv_write_tag(f, t);
             flv_tag_release(t);
             file_close(f);
         },
         true, "no usable meta tag"},
        {"nothing after the meta tag", [](const std::string& p) { writeInterrupted(p, 0); }, true, nullptr},
    };
    for (auto& c : cases) {
        rtmpc_test::LogCapture log;
        TempDir dir;
        auto path = (dir.path() / "x.flv").string();
        c.make(path);
        // The contents before repair, used to prove the source was not touched. A missing file has
        // none.
        auto before = std::filesystem::exists(path) ? fileBytes(path) : std::vector<uint8_t>{};
        FlvRecorder* r = flv_recorder_new();
        EXPECT_EQ(flv_recorder_repair(r, path.c_str()), 0) << c.what;
        flv_recorder_free(r);
        if (c.sourceKept) {
            EXPECT_EQ(fileBytes(path), before) << c.what;
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".repaired")) << c.what;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.what;
        }
    }
}

// Changing the original's payload must not show in the clone. A cloned script tag must still hold
// its name after the original is released.
TEST(FlvTagCopy, CloneIsIndependent)
{
    FlvTag* a = keyVideo(40);
    FlvTag* b = flv_tag_clone(a);
    a->payload.buffer->data[0] = 0;
    EXPECT_EQ(b->payload.buffer->data[0], 0x17);
    EXPECT_EQ(b->timestamp, 40u);
    flv_tag_release(a);
    flv_tag_release(b);
    FlvTag* s = flv_tag_new();
    s->type = 18;
    s->payload.chain = amf_chain_string(nullptr, nullptr, "onCue");
    FlvTag* c = flv_tag_clone(s);
    flv_tag_release(s);
    EXPECT_EQ(amf_chain_compare(c->payload.chain, 1, "onCue"), 0);
    flv_tag_release(c);
}

} // namespace
