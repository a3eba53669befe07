// The movie parser on hand-made movie bytes: boxes and units split anywhere, units skipped,
// slices grouped into pictures, the end of the media data, and hostile sizes.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264MovParser.h"
#include "media_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v most significant byte first, the order the movie's box sizes and unit lengths are read
// in: 264 gives 00 00 01 08.
void putBigEndian32(Bytes& b, std::uint32_t v)
{
    b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
// The size written counts its own 4 bytes and the 4 type letters, so an empty body gives a box of
// 8; type must point at four characters.
Bytes box(const char* type, const Bytes& body)
{
    Bytes b;
    putBigEndian32(b, std::uint32_t(body.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// A unit: header byte, then body. A slice body starts with its first macroblock number.
Bytes unit(std::uint8_t header, const Bytes& body)
{
    // The length prefix counts the header byte and the body but not itself: a 3-byte body gives
    // length 4 and 8 bytes in all.
    Bytes b;
    putBigEndian32(b, std::uint32_t(body.size() + 1));
    b.push_back(header);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 0x80: first macroblock 0 (code "1"); 0x40 | x: first macroblock 1 ("010").
const Bytes kSps = unit(0x67, {0x4D, 0x40, 0x1F});
const Bytes kPps = unit(0x68, {0xEE, 0x3C});
const Bytes kSei = unit(0x06, {0x05, 0x01, 0xAA});
// kIdr0 begins at macroblock 0 and so opens a picture, kIdr1 begins at macroblock 1 and so
// continues it, and kP0 begins at 0 again and opens the next picture.
const Bytes kIdr0 = unit(0x65, {0x88, 0x11, 0x22});
const Bytes kIdr1 = unit(0x65, {0x5A, 0x33});
const Bytes kP0 = unit(0x41, {0x9A, 0x44, 0x55, 0x66});

// Layout: ftyp of 16 bytes, wide of 8, the mdat header of 8, the media, then a moov of 48; with
// the mdat size at 0 its end is not stated, so the parser has to find where the media stops from
// the units themselves.
Bytes movie(const Bytes& media)
{
    Bytes mdat;
    putBigEndian32(mdat, 0); // open-ended, as a movie still being written has it
    mdat.insert(mdat.end(), {'m', 'd', 'a', 't'});
    mdat.insert(mdat.end(), media.begin(), media.end());
    return cat({box("ftyp", {'q', 't', ' ', ' ', 0, 0, 2, 0}), box("wide", {}), mdat, box("moov", Bytes(40, 0))});
}

// Keeps every frame the parser hands out, in order.
struct Sink : MFH264MovParserDelegate {
    std::vector<MFFrameRef> frames;
    void frameParsedOut(const MFFrameRef& frame) override { frames.push_back(frame); }
};

// Each parse call's answer and the offset it reached are recorded side by side, so answers[k]
// pairs with ends[k].
struct ParseRun {
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<MFH264MovParser> parser = MFH264MovParser::createWithDelegate(sink);
    std::vector<bool> answers;
    std::vector<std::size_t> ends; // offset after each chunk
    void feed(const Bytes& bytes, const std::vector<std::size_t>& pieces)
    {
        std::size_t pos = 0, i = 0;
        while (pos < bytes.size()) {
            // Piece sizes repeat in a cycle and the last is cut to what remains: 10 bytes with {4,
            // 1} give chunks of 4, 1, 4, 1 ending at 4, 5, 9, 10.
            std::size_t n = std::min(pieces[i++ % pieces.size()], bytes.size() - pos);
            answers.push_back(parser->parse(bytes.data() + pos, n));
            pos += n;
            ends.push_back(pos);
        }
    }
};

} // namespace

TEST(MFH264MovParser, PicturesComeOutWholeHoweverTheBytesAreSplit)
{
    Bytes media = cat({kSei, kSps, kPps, kIdr0, kIdr1, kSei, kP0});
    Bytes file = movie(media);
    // {file.size()} feeds everything in one call and {1} one byte at a time; the others cut box
    // headers, length prefixes and unit bodies at changing offsets.
    const std::vector<std::vector<std::size_t>> splits = {{file.size()}, {1}, {2, 3, 5, 7, 11, 13}, {4, 1}, {9}, {17, 1, 3}};
    for (const auto& split : splits) {
        ParseRun run;
        run.parser->setFrameSize(640, 480);
        run.feed(file, split);
        ASSERT_EQ(run.sink->frames.size(), 2u) << "split starting " << split[0];
        auto key = media_test::bytesOf(run.sink->frames[0]);
        // Each picture comes out as a five-byte prefix, whose first byte is 0x17 for the key
        // picture and 0x27 for the next, then its slices with their length prefixes kept.
        Bytes expectKey = cat({{0x17, 0x01, 0, 0, 0}, kIdr0, kIdr1});
        EXPECT_EQ(key, expectKey) << "both slices of the first picture, SPS, PPS and SEI left out";
        EXPECT_EQ(run.sink->frames[0]->videoFrameType, MFFrame::kVideoKeyFrame);
        EXPECT_EQ(run.sink->frames[0]->width, 640u);
        EXPECT_EQ(media_test::bytesOf(run.sink->frames[1]), cat({{0x27, 0x01, 0, 0, 0}, kP0}));
        // Pictures are numbered from 0 in the order they come out.
        EXPECT_EQ(run.sink->frames[1]->frameIndex, 1u);
        // The last picture comes out when the movie box begins (the first letter of its type, 48
        // bytes from the end): that parse answers NO, the ones before YES, and the rest of the
        // movie box is not read as units.
        std::size_t typeByte = file.size() - 48 + 4;
        // Here the media is 55 bytes and the file 135, so typeByte is 91: with {9} the chunks
        // ending at 9 through 90 answer YES, and those ending at 99 and after answer NO.
        for (std::size_t k = 0; k < run.answers.size(); ++k)
            EXPECT_EQ(run.answers[k], run.ends[k] <= typeByte) << "chunk " << k << " split starting " << split[0];
    }
}

// Each code is a run of n zero bits, a 1, then n more bits, and is worth 2^n - 1 plus those bits:
// 00100 has n = 2 and bits 00, giving 3.
TEST(MFH264MovParser, ExpGolombCodesReadAcrossBytesAndRefuseShortInput)
{
    // Starts at 99 so that the first check shows a value of 0 was really written.
    std::uint64_t code = 99;
    const std::uint8_t one[] = {0x80};
    EXPECT_TRUE(MFH264MovParser::expGolombCode(one, 1, &code));
    EXPECT_EQ(code, 0u);
    const std::uint8_t three[] = {0x20}; // 00100 -> 3
    EXPECT_TRUE(MFH264MovParser::expGolombCode(three, 1, &code));
    EXPECT_EQ(code, 3u);
    const std::uint8_t across[] = {0x00, 0x81, 0x00}; // 8 zeros, 1, then 00000010 -> 255 + 2
    EXPECT_TRUE(MFH264MovParser::expGolombCode(across, 3, &code));
    EXPECT_EQ(code, 257u);
    // With two bytes only seven of the eight bits after the 1 are present, so the read is refused.
    EXPECT_FALSE(MFH264MovParser::expGolombCode(across, 2, &code));
    const std::uint8_t zeros[] = {0, 0};
    // Sixteen zero bits hold no 1, so no code can be finished.
    EXPECT_FALSE(MFH264MovParser::expGolombCode(zeros, 2, &code));
}

TEST(MFH264MovParser, HostileSizesEndTheScanOrResetWithoutAllocating)
{
    auto log = media_test::RecordingLogHandler::install();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes hugeUnit;
    // 2147483647 is the length the log is searched for below.
    putBigEndian32(hugeUnit, 0x7FFFFFFF);
    hugeUnit.push_back(0x65);
    Bytes zeroUnit;
    putBigEndian32(zeroUnit, 0);
    // A box size smaller than the 8 bytes of its own header.
    Bytes smallBox = {0, 0, 0, 4, 'f', 'r', 'e', 'e'};
    // Size 1 is followed by a 64-bit size in the next eight bytes, here 16, the box's whole
    // length.
    Bytes wideBox = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 16};
    const Case cases[] = {
        {"unit above 16 MiB", movie(cat({kIdr0, hugeUnit, Bytes(64, 0x55)}))},
        {"unit of length 0", movie(cat({kIdr0, zeroUnit, kP0}))},
        {"box below 8", cat({smallBox, movie(kIdr0)})},
        {"64-bit box size", cat({wideBox, movie(kIdr0)})},
        {"no media data", cat({box("ftyp", {}), box("moov", Bytes(20, 0))})},
    };
    for (const auto& c : cases) {
        ParseRun run;
        // Three-byte chunks split every length and size field across calls.
        run.feed(c.bytes, {3});
        EXPECT_TRUE(run.sink->frames.empty()) << c.what;
    }
    bool logged = false;
    // Only the huge-unit case can produce this message.
    for (const auto& record : log->records())
        logged = logged || record->message().find("unit length 2147483647") != std::string::npos;
    EXPECT_TRUE(logged);
    log->uninstall();
}

TEST(MFH264MovParser, ResetStartsOverAtTheNextFile)
{
    ParseRun run;
    Bytes file = movie(cat({kIdr0, kP0}));
    // 30 bytes end 6 bytes into the mdat header (ftyp's 16 and wide's 8 come first), so the parser
    // is left partway through a header.
    run.feed(Bytes(file.begin(), file.begin() + 30), {7});
    run.parser->reset();
    run.feed(file, {5});
    ASSERT_EQ(run.sink->frames.size(), 2u);
    // Numbering starts again at 0 after the reset.
    EXPECT_EQ(run.sink->frames[0]->frameIndex, 0u);
}

TEST(MFAVCCParser, FindsTheRecordInsideTheSampleDescription)
{
    Bytes record = {0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x42, 0x01, 0x00, 0x02, 0x68, 0xCE};
    // 78 zero bytes fill the avc1 entry's fixed fields, so avcC begins after them.
    Bytes avc1 = cat({Bytes(78, 0), box("avcC", record)});
    // stsd's body opens with four bytes of version and flags, then an entry count of 1.
    Bytes stsd = cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, box("avc1", avc1)});
    Bytes moov = box("moov", box("trak", box("mdia", box("minf", box("stbl", box("stsd", stsd))))));
    // The mdat comes before moov, so the search has to step over it by its size.
    Bytes file = cat({box("ftyp", {}), box("mdat", Bytes(10, 1)), moov});
    auto found = MFAVCCParser::avccFromMovieBytes(file.data(), file.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, record);
    // Cut anywhere, or with a broken size on the way, there is no record rather than a misread.
    for (std::size_t cut = 0; cut + 1 < file.size(); cut += 7)
        EXPECT_FALSE(MFAVCCParser::avccFromMovieBytes(file.data(), cut)) << cut;
    Bytes broken = file;
    // ftyp is 8 bytes and mdat 18, so offset 29 is the low byte of moov's size; moov is 165 bytes
    // (0xA5), so writing 4 there leaves a size of 4.
    broken[box("ftyp", {}).size() + box("mdat", Bytes(10, 1)).size() + 3] = 4; // moov size 4
    EXPECT_FALSE(MFAVCCParser::avccFromMovieBytes(broken.data(), broken.size()));
}
