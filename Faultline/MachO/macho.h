#pragma once
// Mach-O images and debug-symbol bundles read as files: architecture, UUID per slice, minimum OS
// and SDK versions, linked libraries, sections. The executables of this port are ELF; these
// readers identify the macOS builds whose reports and symbol bundles pass through the kit.
//
// Every read is bounded by the mapping: a header, load command or section past its end, or a
// load command shorter than 8 bytes, ends the walk. A byte-swapped thin file has its header and
// load-command fields swapped as they are read. LC_BUILD_VERSION is not read.
//
// Threads: plain functions over caller-owned records; the objects are not shared.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr std::uint32_t FLTMachOMagic32 = 0xfeedface;
constexpr std::uint32_t FLTMachOMagic64 = 0xfeedfacf;
constexpr std::uint32_t FLTMachOMagic32Swapped = 0xcefaedfe;
constexpr std::uint32_t FLTMachOMagic64Swapped = 0xcffaedfe;
constexpr std::uint32_t FLTMachOFatMagic = 0xcafebabe;
constexpr std::uint32_t FLTMachOCPUArch64 = 0x01000000;
constexpr std::uint32_t FLTMachOLoadSegment = 1;
constexpr std::uint32_t FLTMachOLoadDylib = 12;
constexpr std::uint32_t FLTMachOLoadSegment64 = 25;
constexpr std::uint32_t FLTMachOLoadUUID = 27;
constexpr std::uint32_t FLTMachOLoadEncryptionInfo = 33;
constexpr std::uint32_t FLTMachOLoadEncryptionInfo64 = 44;

struct FLTMachOSliceRecord {
    const std::uint8_t* header = nullptr;
    const std::uint8_t* end = nullptr; // one past the last readable byte of the slice
    std::uint32_t cpuType = 0;
    std::uint32_t cpuSubtype = 0;
};

struct FLTMachOFileRecord {
    int fd = -1;
    std::size_t size = 0;
    const std::uint8_t* address = nullptr;
};

struct FLTMachOSection {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint32_t offset = 0;
};

struct FLTMachOSegment {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t fileSize = 0;
};

struct FLTMachOVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    bool operator==(const FLTMachOVersion&) const = default;
};

// A load command as the walk hands it out: its fields already in host byte order.
struct FLTMachOLoadCommand {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t command = 0;
    std::uint32_t size = 0;
    bool swapped = false;
    std::uint32_t word(std::size_t offset) const; // 0 past the command's end
    std::uint64_t quad(std::size_t offset) const;
};

FLTMachOSliceRecord FLTMachOSliceWithHeader(const std::uint8_t* header, std::size_t length);
bool FLTMachOSliceIs64Bit(const FLTMachOSliceRecord& slice);
std::string FLTMachOSliceGetArchitectureName(const FLTMachOSliceRecord& slice);
std::string FLTMachOArchitectureName(std::uint32_t cpuType, std::uint32_t cpuSubtype);
void FLTMachOSliceEnumerateLoadCommands(const FLTMachOSliceRecord& slice,
    const std::function<void(const FLTMachOLoadCommand&)>& block);

bool FLTMachOFileMap(FLTMachOFileRecord* file, const char* path);
void FLTMachOFileUnmap(FLTMachOFileRecord* file);
void FLTMachOFileEnumerateSlices(const FLTMachOFileRecord& file, const std::function<void(const FLTMachOSliceRecord&)>& block);
FLTMachOSliceRecord FLTMachOFileSliceForArchitecture(const FLTMachOFileRecord& file, const std::string& name);

std::optional<FLTMachOSection> FLTMachOGetSection(const FLTMachOSliceRecord& slice, const char* segment, const char* section);
// The section's bytes inside the slice (header + file offset); null when they do not fit in it.
const std::uint8_t* FLTMachOGetSectionData(const FLTMachOSliceRecord& slice, const char* segment, const char* section,
    std::size_t* size = nullptr);

bool FLTMachOGetUUID(const FLTMachOLoadCommand& command, std::uint8_t uuid[16]);
std::string FLTMachOGetDylibName(const FLTMachOLoadCommand& command);
bool FLTMachOGetEncrypted(const FLTMachOLoadCommand& command);
FLTMachOVersion FLTMachOGetMinimumOSVersion(const FLTMachOLoadCommand& command);
FLTMachOVersion FLTMachOGetLinkedSDKVersion(const FLTMachOLoadCommand& command);
FLTMachOSegment FLTMachOGetSegment(const FLTMachOLoadCommand& command);
FLTMachOVersion FLTMachODecodeVersion(std::uint32_t packed);
std::string FLTMachOUUIDString(const std::uint8_t uuid[16]);
std::string FLTMachOFormatVersion(const FLTMachOVersion& version);

// One architecture of a Mach-O file.
class FLTMachOSlice {
public:
    explicit FLTMachOSlice(const FLTMachOSliceRecord& slice);
    const FLTMachOSliceRecord& record() const { return slice_; }
    const std::string& uuid() const { return uuid_; }
    const std::vector<std::string>& linkedDylibs() const { return linkedDylibs_; }
    FLTMachOVersion minimumOSVersion() const { return minimumOSVersion_; }
    FLTMachOVersion linkedSDKVersion() const { return linkedSDKVersion_; }
    const std::string& architectureName() const { return architectureName_; }

private:
    FLTMachOSliceRecord slice_;
    std::string uuid_;
    std::vector<std::string> linkedDylibs_;
    FLTMachOVersion minimumOSVersion_;
    FLTMachOVersion linkedSDKVersion_;
    std::string architectureName_;
};

// A mapped Mach-O file (thin or fat) and its slices, in file order. Owns the mapping.
class FLTMachOBinary {
public:
    static std::unique_ptr<FLTMachOBinary> MachOBinaryWithPath(const std::string& path);
    ~FLTMachOBinary();
    FLTMachOBinary(const FLTMachOBinary&) = delete;
    FLTMachOBinary& operator=(const FLTMachOBinary&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<FLTMachOSlice>& slices() const { return slices_; }
    // SHA-1 (40 lower-case hex digits) of the slices' UUID strings in architecture-name order.
    const std::string& instanceIdentifier();
    void enumerateUUIDs(const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const;
    const FLTMachOSlice* sliceForArchitecture(const std::string& name) const;
    static std::string hashString(const std::string& text);

private:
    FLTMachOBinary() = default;
    std::string path_;
    FLTMachOFileRecord file_;
    std::vector<FLTMachOSlice> slices_;
    std::string instanceIdentifier_;
};

// A debug-symbol bundle: "<name>.dSYM/Contents/Resources/DWARF/<first entry>".
class FLTdSYM {
public:
    static std::unique_ptr<FLTdSYM> dSYMWithPath(const std::string& path);
    const std::string& path() const { return path_; }
    const std::string& executablePath() const { return executablePath_; }
    // From Contents/Info.plist, "" when absent; the identifier without "com.apple.xcode.dsym.".
    std::string bundleIdentifier() const;
    std::string bundleVersion() const;
    std::string shortBundleVersion() const;
    void enumerateUUIDs(const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const;
    FLTMachOBinary& binary() const { return *binary_; }

private:
    std::string infoValue(const char* key) const;
    std::string path_;
    std::string executablePath_;
    std::unique_ptr<FLTMachOBinary> binary_;
};

// A URL with a source kind and name that nothing in the kit sets yet.
struct FLTCodeMapping {
    std::string URL;
    std::uint32_t source = 0;
    std::string sourceName;
    static FLTCodeMapping mappingWithURL(std::string url) { return FLTCodeMapping{std::move(url), 0, {}}; }
};
