/*
 * Reads Mach-O files that are mapped read-only. It splits a fat or thin file into slices and walks
 * each slice's load commands with bounds and byte-order checks, extracting sections, segments,
 * UUIDs, linked library names and version fields. FLTMachOBinary owns the mapping and builds one
 * FLTMachOSlice per slice; their records point into that mapping, so slices and section pointers
 * stay usable only while the binary lives. FLTdSYM opens the first visible file in a dSYM bundle's
 * DWARF folder as such a binary and reads the bundle's Info.plist for its identifier and versions.
 */
#include "Faultline/MachO/macho.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "platform/foundation/object.h"
#include "platform/foundation/property_list.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// memcpy keeps the read valid at any alignment; the four bytes come out in host order.
std::uint32_t readLE32(const std::uint8_t* bytes)
{
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// Byte-swaps the host-order word; used for the fat header, whose fields are read big-endian.
std::uint32_t readBE32(const std::uint8_t* bytes)
{
    return __builtin_bswap32(readLE32(bytes));
}

// Header fields: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags (+ reserved).
constexpr std::size_t headerSize32 = 28;
constexpr std::size_t headerSize64 = 32;

struct HeaderShape {
    bool valid = false;
    bool swapped = false;
    std::size_t size = 0;
};

// A null header or an end before the header is invalid. The 28-byte minimum is checked before the
// magic is read, and a 64-bit magic also needs the longer header, so headerWord never reads past
// the slice. A magic in the other byte order sets swapped, and every later word is then
// byte-swapped.
HeaderShape shapeOf(const FLTMachOSliceRecord& slice)
{
    HeaderShape shape;
    if (slice.header == nullptr || slice.end < slice.header || slice.end - slice.header < std::ptrdiff_t(headerSize32))
        return shape;
    switch (readLE32(slice.header)) {
    case FLTMachOMagic32: shape = {true, false, headerSize32}; break;
    case FLTMachOMagic32Swapped: shape = {true, true, headerSize32}; break;
    case FLTMachOMagic64: shape = {true, false, headerSize64}; break;
    case FLTMachOMagic64Swapped: shape = {true, true, headerSize64}; break;
    default: return shape;
    }
    if (slice.end - slice.header < std::ptrdiff_t(shape.size))
        shape.valid = false;
    return shape;
}

// The index counts 32-bit header words: 1 is the CPU type, 2 the subtype, 4 the load command
// count.
std::uint32_t headerWord(const FLTMachOSliceRecord& slice, const HeaderShape& shape, std::size_t index)
{
    const std::uint32_t value = readLE32(slice.header + index * 4);
    return shape.swapped ? __builtin_bswap32(value) : value;
}

std::string fixedName(const std::uint8_t* bytes)
{
    // Segment and section names fill a fixed 16-byte field with no terminator when all 16 bytes
    // are used, so the length is capped at 16.
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), 16));
}

} // namespace

std::uint32_t FLTMachOLoadCommand::word(std::size_t offset) const
{
    // Reads beyond the command's declared size return 0 instead of reaching into the next command.
    if (offset + 4 > size)
        return 0;
    const std::uint32_t value = readLE32(bytes + offset);
    return swapped ? __builtin_bswap32(value) : value;
}

std::uint64_t FLTMachOLoadCommand::quad(std::size_t offset) const
{
    if (offset + 8 > size)
        return 0;
    std::uint64_t value;
    std::memcpy(&value, bytes + offset, 8);
    return swapped ? __builtin_bswap64(value) : value;
}

FLTMachOSliceRecord FLTMachOSliceWithHeader(const std::uint8_t* header, std::size_t length)
{
    // A null header gets a null end so that shapeOf sees an invalid slice; the CPU fields then
    // stay 0.
    FLTMachOSliceRecord slice{header, header == nullptr ? nullptr : header + length, 0, 0};
    const HeaderShape shape = shapeOf(slice);
    if (shape.valid) {
        slice.cpuType = headerWord(slice, shape, 1);
        slice.cpuSubtype = headerWord(slice, shape, 2);
    }
    return slice;
}

bool FLTMachOSliceIs64Bit(const FLTMachOSliceRecord& slice)
{
    // Tests the 64-bit flag in the CPU type, so a slice whose header could not be read counts as
    // 32-bit.
    return (slice.cpuType & FLTMachOCPUArch64) != 0;
}

std::string FLTMachOArchitectureName(std::uint32_t cpuType, std::uint32_t cpuSubtype)
{
    // For example, a subtype of 0x80000002 masks to 2 and matches the arm64e table entry.
    const std::uint32_t subtype = cpuSubtype & 0x00ffffff; // the top byte carries capability bits
    // These three pairs are answered before the table; any pair matching neither, including a
    // zeroed CPU type and subtype, gives unknown.
    if (cpuType == 0x0100000C && subtype == 0)
        return "arm64";
    if (cpuType == 12 && subtype == 11)
        return "armv7s";
    if (cpuType == 12 && subtype == 12)
        return "armv7k";
    struct Entry {
        std::uint32_t type;
        std::uint32_t subtype;
        const char* name;
    };
    static constexpr Entry table[] = {
        {7, 3, "i386"}, {0x01000007, 3, "x86_64"}, {0x01000007, 8, "x86_64h"}, {0x0100000C, 1, "arm64v8"},
        {0x0100000C, 2, "arm64e"}, {12, 0, "arm"}, {12, 5, "armv4t"}, {12, 6, "armv6"}, {12, 7, "armv5"},
        {12, 9, "armv7"}, {12, 10, "armv7f"}, {12, 14, "armv6m"}, {12, 15, "armv7m"}, {12, 16, "armv7em"},
        {18, 0, "ppc"}, {0x01000012, 0, "ppc64"}, {0x0200000C, 1, "arm64_32"},
    };
    for (const Entry& entry : table)
        if (entry.type == cpuType && entry.subtype == subtype)
            return entry.name;
    return "unknown";
}

std::string FLTMachOSliceGetArchitectureName(const FLTMachOSliceRecord& slice)
{
    return FLTMachOArchitectureName(slice.cpuType, slice.cpuSubtype);
}

void FLTMachOSliceEnumerateLoadCommands(const FLTMachOSliceRecord& slice,
    const std::function<void(const FLTMachOLoadCommand&)>& block)
{
    const HeaderShape shape = shapeOf(slice);
    if (!shape.valid)
        return;
    // A count larger than the number of commands actually present is cut short by the bounds
    // checks below.
    const std::uint32_t count = headerWord(slice, shape, 4);
    const std::uint8_t* cursor = slice.header + shape.size;
    for (std::uint32_t index = 0; index < count; ++index) {
        if (slice.end - cursor < 8)
            return;
        FLTMachOLoadCommand command;
        command.bytes = cursor;
        command.swapped = shape.swapped;
        // The size is set to 8 first so that word() may read the cmd and cmdsize fields; it is
        // then replaced with the declared size.
        command.size = 8;
        command.command = command.word(0);
        command.size = command.word(4);
        // A size under 8 would leave the cursor stuck or overlapping, and a size past the slice
        // end would let the callback read outside it. Either ends the walk, dropping any remaining
        // commands.
        if (command.size < 8 || std::uint64_t(slice.end - cursor) < command.size)
            return;
        block(command);
        cursor += command.size;
    }
}

bool FLTMachOFileMap(FLTMachOFileRecord* file, const char* path)
{
    if (file == nullptr || path == nullptr)
        return false;
    *file = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    // Files that cannot be stat'ed, files under 16 bytes and modes without the 0x8000 bit are
    // refused before mapping.
    if (::fstat(fd, &status) != 0 || status.st_size < 16 || (status.st_mode & 0x8000) == 0) {
        ::close(fd);
        return false;
    }
    // The descriptor stays open beside the mapping; FLTMachOFileUnmap releases both and resets the
    // record.
    void* mapping = ::mmap(nullptr, std::size_t(status.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    *file = {fd, std::size_t(status.st_size), static_cast<const std::uint8_t*>(mapping)};
    return true;
}

void FLTMachOFileUnmap(FLTMachOFileRecord* file)
{
    if (file == nullptr)
        return;
    if (file->address != nullptr)
        ::munmap(const_cast<std::uint8_t*>(file->address), file->size);
    if (file->fd >= 0)
        ::close(file->fd);
    *file = {};
}

void FLTMachOFileEnumerateSlices(const FLTMachOFileRecord& file, const std::function<void(const FLTMachOSliceRecord&)>& block)
{
    if (file.address == nullptr || file.size < 8)
        return;
    const std::uint32_t magic = readLE32(file.address);
    // A fat magic in either byte order marks a fat file, but its count and entries are always read
    // big-endian.
    if (magic == FLTMachOFatMagic || magic == __builtin_bswap32(FLTMachOFatMagic)) {
        // The fat header and its entries are big-endian: cputype, cpusubtype, offset, size, align.
        const std::uint32_t count = readBE32(file.address + 4);
        for (std::uint64_t index = 0; index < count; ++index) {
            // Entries follow the 8-byte fat header at 20 bytes each, so entry 2 starts at byte 48.
            // An entry table running past the file ends the walk.
            const std::uint64_t entry = 8 + index * 20;
            if (entry + 20 > file.size)
                return;
            const std::uint8_t* bytes = file.address + entry;
            const std::uint64_t offset = readBE32(bytes + 8);
            const std::uint64_t size = readBE32(bytes + 12);
            // Written as a subtraction so that offset + size cannot wrap.
            if (offset > file.size || size > file.size - offset)
                continue; // a slice outside the file is not handed out
            FLTMachOSliceRecord slice{file.address + offset, file.address + offset + size, readBE32(bytes), readBE32(bytes + 4)};
            block(slice);
        }
        return;
    }
    // Any other magic is handed on as one slice spanning the whole file; the slice's own header
    // check decides whether it is usable.
    FLTMachOSliceRecord slice = FLTMachOSliceWithHeader(file.address, file.size);
    block(slice);
}

FLTMachOSliceRecord FLTMachOFileSliceForArchitecture(const FLTMachOFileRecord& file, const std::string& name)
{
    FLTMachOSliceRecord found;
    bool done = false;
    // The enumeration cannot stop early, so done keeps the first matching slice; with no match,
    // the record stays default-constructed.
    FLTMachOFileEnumerateSlices(file, [&](const FLTMachOSliceRecord& slice) {
        if (!done && FLTMachOSliceGetArchitectureName(slice) == name) {
            found = slice;
            done = true;
        }
    });
    return found;
}

std::optional<FLTMachOSection> FLTMachOGetSection(const FLTMachOSliceRecord& slice, const char* segment, const char* section)
{
    std::optional<FLTMachOSection> found;
    FLTMachOSliceEnumerateLoadCommands(slice, [&](const FLTMachOLoadCommand& command) {
        if (found)
            return;
        // 64-bit segment commands have a 72-byte header and 80-byte section records; 32-bit ones
        // have 56 and 68. The segment name sits at byte 8, and the section count at 64 or 48.
        const bool wide = command.command == FLTMachOLoadSegment64;
        if (!wide && command.command != FLTMachOLoadSegment)
            return;
        const std::size_t headerLength = wide ? 72 : 56;
        const std::size_t sectionLength = wide ? 80 : 68;
        if (command.size < headerLength || fixedName(command.bytes + 8) != segment)
            return;
        const std::uint32_t count = command.word(wide ? 64 : 48);
        // Only the first matching segment and section is taken; a section record running past the
        // command ends the search within that command.
        for (std::uint64_t index = 0; index < count; ++index) {
            const std::uint64_t at = headerLength + index * sectionLength;
            if (at + sectionLength > command.size)
                return;
            if (fixedName(command.bytes + at) != section)
                continue;
            FLTMachOSection result;
            if (wide) {
                // 64-bit records hold address and size as 8-byte fields at 32 and 40 and the file
                // offset at 48; 32-bit records use 4-byte fields at 32, 36 and 40.
                result.address = command.quad(at + 32);
                result.size = command.quad(at + 40);
                result.offset = command.word(at + 48);
            } else {
                result.address = command.word(at + 32);
                result.size = command.word(at + 36);
                result.offset = command.word(at + 40);
            }
            found = result;
            return;
        }
    });
    return found;
}

const std::uint8_t* FLTMachOGetSectionData(const FLTMachOSliceRecord& slice, const char* segment, const char* section,
    std::size_t* size)
{
    const auto found = FLTMachOGetSection(slice, segment, section);
    if (!found)
        return nullptr;
    // The section's file offset counts from the slice header. The range is checked against the
    // slice length without an addition that could wrap, so a section outside the slice gives null.
    const std::uint64_t available = std::uint64_t(slice.end - slice.header);
    if (found->offset > available || found->size > available - found->offset)
        return nullptr;
    if (size != nullptr)
        *size = std::size_t(found->size);
    return slice.header + found->offset;
}

bool FLTMachOGetUUID(const FLTMachOLoadCommand& command, std::uint8_t uuid[16])
{
    // 24 bytes cover the 8-byte command header plus the 16 UUID bytes.
    if (command.command != FLTMachOLoadUUID || command.size < 24)
        return false;
    std::memcpy(uuid, command.bytes + 8, 16);
    return true;
}

std::string FLTMachOGetDylibName(const FLTMachOLoadCommand& command)
{
    // Word 8 is the name's offset from the command start. It must lie past the 24-byte fixed part
    // and inside the command, and an unterminated name is cut at the command's end.
    const std::uint32_t offset = command.word(8);
    if (offset < 24 || offset >= command.size)
        return {};
    const char* name = reinterpret_cast<const char*>(command.bytes + offset);
    return std::string(name, strnlen(name, command.size - offset));
}

bool FLTMachOGetEncrypted(const FLTMachOLoadCommand& command)
{
    // A command shorter than 20 bytes reads 0 here and counts as not encrypted.
    return command.word(16) != 0; // cryptoff, cryptsize, cryptid
}

FLTMachOVersion FLTMachODecodeVersion(std::uint32_t packed)
{
    // Packed as 16.8.8 bits, so 0x000A0F02 gives 10.15.2.
    return {packed >> 16, (packed >> 8) & 255, packed & 255};
}

FLTMachOVersion FLTMachOGetMinimumOSVersion(const FLTMachOLoadCommand& command)
{
    return FLTMachODecodeVersion(command.word(8));
}

FLTMachOVersion FLTMachOGetLinkedSDKVersion(const FLTMachOLoadCommand& command)
{
    return FLTMachODecodeVersion(command.word(12));
}

FLTMachOSegment FLTMachOGetSegment(const FLTMachOLoadCommand& command)
{
    // Address, size, file offset and file size start at byte 24, as 8-byte fields for 64-bit
    // segments and 4-byte ones otherwise; any other command gives the default segment.
    if (command.command == FLTMachOLoadSegment64)
        return {command.quad(24), command.quad(32), command.quad(40), command.quad(48)};
    if (command.command == FLTMachOLoadSegment)
        return {command.word(24), command.word(28), command.word(32), command.word(36)};
    return {};
}

std::string FLTMachOUUIDString(const std::uint8_t uuid[16])
{
    return TRLHexStringFromBytes(uuid, 16);
}

std::string FLTMachOFormatVersion(const FLTMachOVersion& version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

FLTMachOSlice::FLTMachOSlice(const FLTMachOSliceRecord& slice) : slice_(slice)
{
    architectureName_ = FLTMachOSliceGetArchitectureName(slice_);
    FLTMachOSliceEnumerateLoadCommands(slice_, [this](const FLTMachOLoadCommand& command) {
        std::uint8_t uuid[16];
        switch (command.command) {
        // A later version command overwrites the values from an earlier one, so the last of them
        // wins.
        case 36: case 37: case 47: case 48: // the version-minimum commands
            minimumOSVersion_ = FLTMachOGetMinimumOSVersion(command);
            linkedSDKVersion_ = FLTMachOGetLinkedSDKVersion(command);
            break;
        case FLTMachOLoadDylib:
            // Names are added even when empty, keeping one entry per dylib command.
            linkedDylibs_.push_back(FLTMachOGetDylibName(command));
            break;
        case FLTMachOLoadUUID:
            if (FLTMachOGetUUID(command, uuid))
                uuid_ = FLTMachOUUIDString(uuid);
            break;
        default:
            break;
        }
    });
}

std::unique_ptr<FLTMachOBinary> FLTMachOBinary::MachOBinaryWithPath(const std::string& path)
{
    std::unique_ptr<FLTMachOBinary> binary(new FLTMachOBinary);
    // A file that cannot be mapped gives null. The slices point into file_, so they live only as
    // long as this binary.
    if (!FLTMachOFileMap(&binary->file_, path.c_str()))
        return nullptr;
    binary->path_ = path;
    FLTMachOFileEnumerateSlices(binary->file_, [&](const FLTMachOSliceRecord& slice) { binary->slices_.emplace_back(slice); });
    return binary;
}

FLTMachOBinary::~FLTMachOBinary()
{
    FLTMachOFileUnmap(&file_);
}

std::string FLTMachOBinary::hashString(const std::string& text)
{
    return TRLSHA1HexString(text);
}

const std::string& FLTMachOBinary::instanceIdentifier()
{
    // Computed once and then cached. The UUIDs are concatenated in architecture-name order and
    // hashed, so the same set of slices gives the same identifier whatever their order in the fat
    // file; stable_sort keeps file order between slices with equal names.
    if (instanceIdentifier_.empty()) {
        std::vector<const FLTMachOSlice*> ordered;
        for (const FLTMachOSlice& slice : slices_)
            ordered.push_back(&slice);
        std::stable_sort(ordered.begin(), ordered.end(),
            [](const FLTMachOSlice* a, const FLTMachOSlice* b) { return a->architectureName() < b->architectureName(); });
        std::string text;
        for (const FLTMachOSlice* slice : ordered)
            text += slice->uuid();
        instanceIdentifier_ = hashString(text);
    }
    return instanceIdentifier_;
}

void FLTMachOBinary::enumerateUUIDs(const std::function<void(const std::string&, const std::string&)>& block) const
{
    for (const FLTMachOSlice& slice : slices_)
        block(slice.uuid(), slice.architectureName());
}

const FLTMachOSlice* FLTMachOBinary::sliceForArchitecture(const std::string& name) const
{
    for (const FLTMachOSlice& slice : slices_)
        if (slice.architectureName() == name)
            return &slice;
    return nullptr;
}

std::unique_ptr<FLTdSYM> FLTdSYM::dSYMWithPath(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path dwarf = fs::path(path) / "Contents" / "Resources" / "DWARF";
    // The error_code overloads keep a missing or unreadable path from throwing; both the bundle
    // and its DWARF folder must be directories.
    if (!fs::is_directory(path, error) || !fs::is_directory(dwarf, error))
        return nullptr;
    std::string first;
    // Takes the first visible entry in iteration order, which std::filesystem leaves unspecified,
    // so a folder holding several binaries may yield any one of them.
    for (const auto& entry : fs::directory_iterator(dwarf, error)) {
        // Hidden files (a checkout's placeholder, the desktop's metadata) are no binaries.
        if (entry.path().filename().string().rfind('.', 0) == 0)
            continue;
        first = entry.path().string();
        break;
    }
    if (first.empty())
        return nullptr;
    auto binary = FLTMachOBinary::MachOBinaryWithPath(first);
    if (!binary)
        return nullptr;
    std::unique_ptr<FLTdSYM> bundle(new FLTdSYM);
    bundle->path_ = path;
    bundle->executablePath_ = first;
    bundle->binary_ = std::move(binary);
    return bundle;
}

std::string FLTdSYM::infoValue(const char* key) const
{
    // The Info.plist is read anew on every call; a missing or unreadable file yields an empty
    // string.
    const auto plist = platform::readPropertyListFile(path_ + "/Contents/Info.plist");
    if (!plist)
        return {};
    return platform::valueForKey(*plist, key).string();
}

std::string FLTdSYM::bundleIdentifier() const
{
    std::string identifier = infoValue("CFBundleIdentifier");
    constexpr std::string_view prefix = "com.apple.xcode.dsym.";
    // The dSYM prefix is removed only when the identifier starts with it; any other identifier
    // passes through unchanged.
    if (identifier.rfind(prefix, 0) == 0)
        identifier.erase(0, prefix.size());
    return identifier;
}

std::string FLTdSYM::bundleVersion() const { return infoValue("CFBundleVersion"); }
std::string FLTdSYM::shortBundleVersion() const { return infoValue("CFBundleShortVersionString"); }

void FLTdSYM::enumerateUUIDs(const std::function<void(const std::string&, const std::string&)>& block) const
{
    // binary_ is always set here, because dSYMWithPath returns a bundle only after assigning it.
    binary_->enumerateUUIDs(block);
}
