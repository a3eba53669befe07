// The Mach-O readers against what the LLVM tools say about the committed machoFixtures, and against
// hand-made blobs for what the linker does not write (i386, byte-swapped, damaged files).
#include "Faultline/MachO/macho.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Directory of the committed fixtures and of the `.expected` listings captured from the LLVM
// tools, fixed at build time.
const std::string machoFixtures = FAULTLINE_MACHO_FIXTURES;

// Reads a whole file as lines. A missing file gives an empty vector, because the first `getline`
// already fails.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> result;
    for (std::string line; std::getline(file, line);)
        result.push_back(line);
    return result;
}

// "UUID: 4C4C44E5-5555-... (x86_64) path" -> {lower-case hex without dashes, architecture}
std::vector<std::pair<std::string, std::string>> dwarfdumpUUIDs(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const std::string& line : lines(path)) {
        std::istringstream words(line);
        std::string label, uuid, architecture;
        // Takes the first three whitespace-separated words, for example "UUID:", the dashed UUID
        // and "(x86_64)". Any path after them is ignored.
        words >> label >> uuid >> architecture;
        uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
        std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // Strips the parentheses: "(x86_64)" has size 8, so substr(1, 6) gives "x86_64". Every
        // line must have all three words.
        result.emplace_back(uuid, architecture.substr(1, architecture.size() - 2));
    }
    return result;
}

// Returns the lower-case hex SHA-1 of `text` by writing it to a temporary file and running
// `sha1sum` on that file.
std::string sha1(const std::string& text)
{
    char name[] = "/tmp/sha1-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    FILE* pipe = popen(("sha1sum " + std::string(name)).c_str(), "r");
    char digest[41] = {};
    // The first 40 characters of sha1sum's output are the digest. The file name that follows is
    // left unread.
    EXPECT_EQ(std::fread(digest, 1, 40, pipe), 40u);
    pclose(pipe);
    unlink(name);
    return digest;
}

// A small blob builder: little-endian words, optionally swapped.
struct Blob {
    std::vector<std::uint8_t> bytes;
    bool swap = false;
    void word(std::uint32_t value)
    {
        // Reversing the bytes of each word gives a file whose byte order is the opposite of the
        // host's, which is how the byte-swapped cases are built.
        if (swap)
            value = __builtin_bswap32(value);
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    void raw(const void* data, std::size_t length)
    {
        const auto* raw = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), raw, raw + length);
    }
};

// The same bytes as the `hex` string that HandMadeBlobs expects back from `uuid()`.
const std::uint8_t uuidBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A thin image: header (28 or 32 bytes), LC_UUID, a version-minimum command (10.10 / SDK 10.12.1).
Blob thinImage(bool wide, bool swap, std::uint32_t cpuType, std::uint32_t cpuSubtype, std::uint32_t commands = 2)
{
    Blob blob;
    blob.swap = swap;
    blob.word(wide ? FLTMachOMagic64 : FLTMachOMagic32);
    blob.word(cpuType);
    blob.word(cpuSubtype);
    blob.word(6); // dylib
    blob.word(commands);
    // sizeofcmds is 40: the 24-byte LC_UUID plus the 16-byte version command.
    blob.word(24 + 16);
    blob.word(0);
    // Only the 64-bit header has this extra reserved word, which makes it 32 bytes instead of 28.
    if (wide)
        blob.word(0);
    blob.word(FLTMachOLoadUUID);
    // cmdsize 24 is the 8-byte command header plus the 16 UUID bytes.
    blob.word(24);
    blob.raw(uuidBytes, 16);
    blob.word(36); // LC_VERSION_MIN_MACOSX
    blob.word(16);
    // Versions pack the major number in the top 16 bits and the minor and patch in one byte each,
    // so 0x000A0A00 is 10.10.0 and 0x000A0C01 is 10.12.1.
    blob.word(0x000A0A00);
    blob.word(0x000A0C01);
    return blob;
}

// The caller must unlink the returned path; TemporaryFile does this on destruction.
std::string writeTemporary(const std::vector<std::uint8_t>& bytes)
{
    char name[] = "/tmp/macho-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    return name;
}

struct TemporaryFile {
    explicit TemporaryFile(const std::vector<std::uint8_t>& bytes) : path(writeTemporary(bytes)) {}
    ~TemporaryFile() { unlink(path.c_str()); }
    std::string path;
};

} // namespace

TEST(MachOBinary, FatFileSlicesMatchTheToolsInFileOrder)
{
    auto binary = FLTMachOBinary::MachOBinaryWithPath(machoFixtures + "/libfat.dylib");
    ASSERT_TRUE(binary);
    const auto expected = dwarfdumpUUIDs(machoFixtures + "/libfat.uuid.expected");
    // Slices come back in the order the fat file lists them, which is the order of the dwarfdump
    // listing.
    ASSERT_EQ(binary->slices().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(binary->slices()[i].uuid(), expected[i].first);
        EXPECT_EQ(binary->slices()[i].architectureName(), expected[i].second);
    }
    std::vector<std::string> seen;
    binary->enumerateUUIDs([&](const std::string& uuid, const std::string& architecture) { seen.push_back(architecture + ":" + uuid); });
    EXPECT_EQ(seen.size(), expected.size());

    // Sorted by architecture name: arm64 before x86_64.
    std::string sorted;
    for (const char* name : {"arm64", "x86_64"})
        sorted += binary->sliceForArchitecture(name)->uuid();
    // The instance identifier is the SHA-1 of the slices' UUIDs concatenated in architecture-name
    // order.
    EXPECT_EQ(binary->instanceIdentifier(), sha1(sorted));
    EXPECT_EQ(binary->sliceForArchitecture("i386"), nullptr);

    // lld writes a version-minimum command below macOS 10.14 and a build-version command (not
    // read) for the arm64 slice.
    const FLTMachOSlice* x86 = binary->sliceForArchitecture("x86_64");
    EXPECT_EQ(FLTMachOFormatVersion(x86->minimumOSVersion()), "10.10.0");
    EXPECT_EQ(FLTMachOFormatVersion(x86->linkedSDKVersion()), "10.10.0");
    // The arm64 slice has no version-minimum command, so its minimum version decodes as 0.0.0.
    EXPECT_EQ(FLTMachOFormatVersion(binary->sliceForArchitecture("arm64")->minimumOSVersion()), "0.0.0");
}

TEST(MachOBinary, LinkedLibrariesMatchOtool)
{
    auto binary = FLTMachOBinary::MachOBinaryWithPath(machoFixtures + "/libframes.dylib");
    ASSERT_TRUE(binary);
    ASSERT_EQ(binary->slices().size(), 1u);
    // otool -L: the file name, the image's own install name, then each linked library.
    std::vector<std::string> expected;
    const auto output = lines(machoFixtures + "/libframes.otool-L.expected");
    // Skips otool's first two lines.
    for (std::size_t i = 2; i < output.size(); ++i) {
        const std::string& line = output[i];
        const auto start = line.find_first_not_of(" \t");
        // Trims leading whitespace and cuts at " (", which drops the trailing compatibility and
        // current versions.
        expected.push_back(line.substr(start, line.find(" (") - start));
    }
    EXPECT_EQ(binary->slices()[0].linkedDylibs(), expected);
    // Guards against an empty listing, which would make the comparison above pass trivially.
    EXPECT_FALSE(expected.empty());
}

TEST(MachOBinary, HandMadeBlobs)
{
    struct Case {
        const char* name;
        Blob blob;
        std::string architecture;
        std::string uuid;
        std::string version;
    };
    const std::string hex = "00112233445566778899aabbccddeeff";
    Blob truncated = thinImage(true, false, 0x01000007, 3);
    // With the last 4 bytes gone, the version command runs past the end of the data. The UUID is
    // still read, but the version stays 0.0.0.
    truncated.bytes.resize(truncated.bytes.size() - 4); // the version command runs past the end
    Blob shortCommand = thinImage(true, false, 0x01000007, 3);
    // Offset 36 is LC_UUID's cmdsize in a 64-bit image (32-byte header, then cmd). Because the
    // size is below 8, no UUID is recorded and the version command after it is never reached.
    shortCommand.bytes[32 + 4] = 4; // LC_UUID claims 4 bytes: the walk ends there
    // The header claims 1000 commands although only two are present. Both are still read, as the
    // expected UUID and version show.
    Blob tooManyCommands = thinImage(false, false, 7, 3, 1000);
    std::vector<Case> cases = {
        {"i386", thinImage(false, false, 7, 3), "i386", hex, "10.10.0"},
        {"byte-swapped x86_64", thinImage(true, true, 0x01000007, 3), "x86_64", hex, "10.10.0"},
        {"byte-swapped i386", thinImage(false, true, 7, 3), "i386", hex, "10.10.0"},
        {"truncated", truncated, "x86_64", hex, "0.0.0"},
        {"command below 8 bytes", shortCommand, "x86_64", "", "0.0.0"},
        {"count past the commands", tooManyCommands, "i386", hex, "10.10.0"},
        {"unknown CPU", thinImage(true, false, 0x01000099, 0), "unknown", hex, "10.10.0"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryFile file(test.blob.bytes);
        auto binary = FLTMachOBinary::MachOBinaryWithPath(file.path);
        ASSERT_TRUE(binary);
        ASSERT_EQ(binary->slices().size(), 1u);
        const FLTMachOSlice& slice = binary->slices()[0];
        EXPECT_EQ(slice.architectureName(), test.architecture);
        EXPECT_EQ(slice.uuid(), test.uuid);
        EXPECT_EQ(FLTMachOFormatVersion(slice.minimumOSVersion()), test.version);
    }
    // Decodes the SDK word that `thinImage` writes.
    EXPECT_EQ(FLTMachOFormatVersion(FLTMachODecodeVersion(0x000A0C01)), "10.12.1");
}

TEST(MachOBinary, FatBlobsWithBrokenEntries)
{
    const Blob i386 = thinImage(false, false, 7, 3);
    const Blob x86 = thinImage(true, false, 0x01000007, 3);
    // Fat headers are big-endian on every host, so this writes the most significant byte first.
    auto be = [](std::vector<std::uint8_t>& out, std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(std::uint8_t(value >> shift));
    };
    std::vector<std::uint8_t> fat;
    be(fat, FLTMachOFatMagic);
    be(fat, 3);
    // The fat header plus three 20-byte entries is 68 bytes, which fits below 128. The 72-byte
    // x86_64 image at 128 ends before 256.
    const std::uint32_t first = 128, second = 256;
    for (auto [type, subtype, offset, size] : {std::array<std::uint32_t, 4>{0x01000007, 3, first, std::uint32_t(x86.bytes.size())},
             std::array<std::uint32_t, 4>{7, 3, second, std::uint32_t(i386.bytes.size())},
             std::array<std::uint32_t, 4>{7, 3, 0xFFFFFF00, 64}}) { // past the file: left out
        be(fat, type);
        be(fat, subtype);
        be(fat, offset);
        be(fat, size);
        be(fat, 0);
    }
    fat.resize(first);
    fat.insert(fat.end(), x86.bytes.begin(), x86.bytes.end());
    fat.resize(second);
    fat.insert(fat.end(), i386.bytes.begin(), i386.bytes.end());
    TemporaryFile file(fat);
    auto binary = FLTMachOBinary::MachOBinaryWithPath(file.path);
    ASSERT_TRUE(binary);
    // The third entry points past the end of the file and is dropped, leaving two slices.
    ASSERT_EQ(binary->slices().size(), 2u);
    EXPECT_EQ(binary->slices()[0].architectureName(), "x86_64");
    EXPECT_EQ(binary->slices()[1].architectureName(), "i386");
    // i386 sorts before x86_64 (both carry the same UUID here).
    EXPECT_EQ(binary->instanceIdentifier(), sha1(binary->slices()[1].uuid() + binary->slices()[0].uuid()));

    // Too short, not a regular file.
    TemporaryFile tiny(std::vector<std::uint8_t>(15, 0xcf));
    // A file of 15 bytes, a directory and a missing path all give no binary.
    EXPECT_FALSE(FLTMachOBinary::MachOBinaryWithPath(tiny.path));
    EXPECT_FALSE(FLTMachOBinary::MachOBinaryWithPath("/tmp"));
    EXPECT_FALSE(FLTMachOBinary::MachOBinaryWithPath(machoFixtures + "/missing"));
}

TEST(MachOBinary, SectionsStayInsideTheSlice)
{
    auto binary = FLTMachOBinary::MachOBinaryWithPath(machoFixtures + "/libframes.dylib");
    ASSERT_TRUE(binary);
    const FLTMachOSliceRecord& slice = binary->slices()[0].record();
    const auto unwind = FLTMachOGetSection(slice, "__TEXT", "__unwind_info");
    ASSERT_TRUE(unwind);
    EXPECT_EQ(unwind->address, 0x620u); // llvm-objdump -h
    EXPECT_EQ(unwind->size, 0x104cu);
    std::size_t size = 0;
    // The section's data is located 0x1670 bytes into the slice and is 0x70 bytes long.
    EXPECT_EQ(FLTMachOGetSectionData(slice, "__TEXT", "__eh_frame", &size), slice.header + 0x1670);
    EXPECT_EQ(size, 0x70u);
    EXPECT_FALSE(FLTMachOGetSection(slice, "__TEXT", "__nothing"));

    FLTMachOSliceRecord cut = slice;
    // Once the mapping ends inside `__eh_frame`, the section no longer fits, and no data pointer
    // is returned for it.
    cut.end = slice.header + 0x1670 + 0x10; // the mapping ends inside __eh_frame
    EXPECT_EQ(FLTMachOGetSectionData(cut, "__TEXT", "__eh_frame"), nullptr);
}

TEST(dSYM, BundleUUIDsAndAnEmptyBundle)
{
    auto bundle = FLTdSYM::dSYMWithPath(machoFixtures + "/libframes.dylib.dSYM");
    ASSERT_TRUE(bundle);
    const auto expected = dwarfdumpUUIDs(machoFixtures + "/dsym.uuid.expected");
    std::vector<std::pair<std::string, std::string>> seen;
    bundle->enumerateUUIDs([&](const std::string& uuid, const std::string& architecture) { seen.emplace_back(uuid, architecture); });
    // The dSYM's UUIDs, with their architectures, match llvm-dwarfdump's listing in the same
    // order.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(bundle->bundleIdentifier(), "libframes.dylib");

    // A bundle that holds no image fails to open, just as a missing one does.
    EXPECT_FALSE(FLTdSYM::dSYMWithPath(machoFixtures + "/empty.dSYM"));
    EXPECT_FALSE(FLTdSYM::dSYMWithPath(machoFixtures + "/missing.dSYM"));
}
