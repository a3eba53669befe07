/*
 * Symbolicates a report's recorded stack traces against the binaries loaded in the running
 * process. FLTProcessReportOperation loads the report's binary image list into a
 * FLTSymbolResolver. For each symbolicatable file it then builds a thread array of frames and runs
 * symbolication, demangling and serialization over that same shared array, in that order, writing
 * path + ".symbolicated". The resolver maps a recorded address to its recorded image, finds the
 * live image with the same build id through dl_iterate_phdr and rebases the address. It names the
 * address with dladdr or, failing that, the file's .symtab, which is loaded once per path into a
 * process-wide cache.
 */
#include "Faultline/Symbolication/FLTSymbolication.h"

#include "Faultline/Capture/record_file.h"
#include "Faultline/Capture/record_reader.h"
#include "Faultline/Reports/FLTFileManager.h"
#include "Faultline/Reports/FLTInternalReport.h"
#include "Trellis/TRLLog.h"
#include "platform/foundation/object.h"
#include "platform/system/build_id.h"

#include <algorithm>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <link.h>
#include <mutex>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A non-dictionary input gives an empty value, so lookups can be chained without type checks.
platform::Value dictionaryMember(const platform::Value& dictionary, const char* key)
{
    return dictionary.isDictionary() ? platform::valueForKey(dictionary, key) : platform::Value();
}

// In/out block for the dl_iterate_phdr callback: the wanted id goes in, the matching image comes
// out.
struct Search {
    const std::string* buildId;
    std::optional<FLTLoadedImage> found;
};

// Called once per loaded object. It collects the lowest runtime address of the PT_LOAD segments
// and the build id from the first note segment that yields one. Returning 1 stops the iteration at
// the first match; 0 moves on.
int findByBuildId(dl_phdr_info* info, std::size_t, void* data)
{
    auto* search = static_cast<Search*>(data);
    // UINT64_MAX marks "no loadable segment seen"; an object left at this value is skipped.
    std::uint64_t lowest = UINT64_MAX;
    std::string buildId;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD)
            lowest = std::min<std::uint64_t>(lowest, info->dlpi_addr + header.p_vaddr);
        else if (header.p_type == PT_NOTE && buildId.empty()) {
            char hex[80];
            // Only a positive return is taken as an id; otherwise later note segments are still
            // tried.
            if (platform::buildIdHexFromNotes(reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + header.p_vaddr),
                    header.p_memsz, hex, sizeof hex) > 0)
                buildId = hex;
        }
    }
    // The match is exact string equality against the recorded id.
    if (buildId.empty() || buildId != *search->buildId || lowest == UINT64_MAX)
        return 0;
    std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // The main executable is reported with an empty name, so its path comes from /proc/self/exe.
    // readlink does not terminate the buffer, so the returned length bounds the string.
    if (path.empty()) {
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        path = length > 0 ? std::string(self, std::size_t(length)) : std::string();
    }
    // The base is the lowest loaded address and the bias is the load offset; updateStackFrame
    // rebases with the first and converts to file addresses with the second.
    search->found = FLTLoadedImage{lowest, info->dlpi_addr, path};
    return 1;
}

// The function symbols of one ELF file's .symtab, sorted by start; read once per file.
struct SymbolTable {
    // Pairs compare by start, then by size, which is the order the sort below produces.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // start, size
    std::vector<std::string> names;
};

template <class T>
bool readAt(std::string_view bytes, std::uint64_t offset, T* value)
{
    // The offset is checked first, so bytes.size() - offset cannot wrap. For a 64-byte view,
    // offset 60 with an 8-byte T fails because 8 > 4.
    if (offset > bytes.size() || sizeof(T) > bytes.size() - offset)
        return false;
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

// Any open, stat, map or header failure gives an empty table. Only 64-bit ELF files and SHT_SYMTAB
// sections are read.
SymbolTable loadSymbolTable(const std::string& path)
{
    SymbolTable table;
    // Mapped, not read: executables with debug information run to tens of megabytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        if (fd >= 0)
            ::close(fd);
        return table;
    }
    // The descriptor can be closed right after mmap; the mapping stays valid until munmap.
    void* mapping = ::mmap(nullptr, std::size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED)
        return table;
    // Unmaps on every return path from here on, after the names have been copied out into strings.
    struct Unmap {
        void* address;
        std::size_t size;
        ~Unmap() { ::munmap(address, size); }
    } unmap{mapping, std::size_t(status.st_size)};
    const std::string_view bytes(static_cast<const char*>(mapping), std::size_t(status.st_size));
    Elf64_Ehdr header;
    if (!readAt(bytes, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_shentsize != sizeof(Elf64_Shdr))
        return table;
    // If any section header lies outside the file, the whole table is abandoned.
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (!readAt(bytes, header.e_shoff + i * sizeof(Elf64_Shdr), &sections[i]))
            return table;
    std::vector<std::size_t> order;
    for (const Elf64_Shdr& section : sections) {
        // sh_link names the section holding this table's symbol names; an out-of-range link or an
        // unexpected entry size skips the section.
        if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size() || section.sh_entsize != sizeof(Elf64_Sym))
            continue;
        const Elf64_Shdr& strings = sections[section.sh_link];
        for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            if (!readAt(bytes, section.sh_offset + at, &symbol))
                break;
            // Only function symbols with a nonzero address and a name index inside the string
            // table are kept.
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 || symbol.st_name >= strings.sh_size)
                continue;
            const std::uint64_t nameAt = strings.sh_offset + symbol.st_name;
            if (nameAt >= bytes.size())
                continue;
            const char* name = bytes.data() + nameAt;
            table.ranges.emplace_back(symbol.st_value, symbol.st_size);
            // strnlen is bounded by both the end of the mapping and the end of the string table,
            // so an unterminated name stops at whichever comes first.
            table.names.emplace_back(name, strnlen(name, std::min<std::uint64_t>(bytes.size() - nameAt, strings.sh_size - symbol.st_name)));
        }
    }
    // An index permutation is sorted and both vectors are rebuilt from it, which keeps names
    // parallel to ranges.
    order.resize(table.ranges.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return table.ranges[a] < table.ranges[b]; });
    SymbolTable sorted;
    for (std::size_t i : order) {
        sorted.ranges.push_back(table.ranges[i]);
        sorted.names.push_back(std::move(table.names[i]));
    }
    return sorted;
}

} // namespace

std::optional<FLTLoadedImage> FLTBinaryImageFindImageForUUID(const std::string& buildId)
{
    // An empty id would match nothing, so the loader walk is skipped.
    if (buildId.empty())
        return std::nullopt;
    Search search{&buildId, std::nullopt};
    dl_iterate_phdr(findByBuildId, &search);
    return search.found;
}

std::optional<FLTSymtabSymbol> FLTSymtabLookup(const std::string& path, std::uint64_t fileAddress)
{
    // The cache is keyed by path and never evicted. Failed loads are cached as empty tables, so a
    // file is mapped at most once per process.
    static std::mutex mutex;
    static std::map<std::string, SymbolTable> tables;
    std::lock_guard lock(mutex);
    auto it = tables.find(path);
    if (it == tables.end())
        it = tables.emplace(path, loadSymbolTable(path)).first;
    const SymbolTable& table = it->second;
    // (address, UINT64_MAX) finds the first symbol starting after the address; the loop then walks
    // backwards over candidates starting at or before it.
    auto after = std::upper_bound(table.ranges.begin(), table.ranges.end(), std::make_pair(fileAddress, UINT64_MAX));
    while (after != table.ranges.begin()) {
        --after;
        const auto [start, size] = *after;
        // A zero-size symbol covers just its own first byte.
        if (fileAddress >= start && fileAddress - start < std::max<std::uint64_t>(size, 1))
            return FLTSymtabSymbol{table.names[std::size_t(after - table.ranges.begin())], start};
        // The walk stops at the first sized symbol ending at or before the address; zero-size
        // symbols never stop it. With (0x100, 0x20) and (0x180, 0), address 0x190 misses both and
        // stops at the first.
        if (start + std::max<std::uint64_t>(size, 1) <= fileAddress && size != 0)
            break;
    }
    return std::nullopt;
}

FLTStackFrame FLTStackFrame::stackFrameWithAddress(std::uint64_t address)
{
    FLTStackFrame frame;
    frame.address = address;
    return frame;
}

FLTStackFrame FLTStackFrame::stackFrameWithSymbol(const std::string& symbol)
{
    FLTStackFrame frame;
    frame.symbol = symbol;
    frame.rawSymbol = symbol;
    return frame;
}

// With a file name: "{[0x10] f - main:12}"; without one, the line number follows the address:
// "{[0x10 + 12] main}". A missing symbol prints "(null)".
std::string FLTStackFrame::description() const
{
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(this->address));
    const std::string name = symbol.value_or("(null)");
    if (fileName)
        return "{[" + std::string(address) + "] " + *fileName + " - " + name + ":" + std::to_string(lineNumber) + "}";
    return "{[" + std::string(address) + " + " + std::to_string(lineNumber) + "] " + name + "}";
}

bool FLTSymbolResolver::loadBinaryImagesFromFile(const std::string& path)
{
    if (path.empty())
        return false;
    const platform::Value lines = FLTFileReadSections(path.c_str(), false);
    // The previous image list is cleared only after the new file has been read successfully.
    if (!lines.isArray() || lines.length() == 0) {
        TRLLog("[Faultline:Crash:SymbolResolver] failed to read binary image file " + path);
        return false;
    }
    binaryImages_.clear();
    for (const platform::Value& line : *lines.array()) {
        const platform::Value load = dictionaryMember(line, "load");
        // Entries without a "load" dictionary holding numeric base and size are dropped.
        if (!load.isDictionary() || !dictionaryMember(load, "base").isNumber() || !dictionaryMember(load, "size").isNumber())
            continue;
        binaryImages_.push_back(load);
    }
    // A stable sort keeps the file order of images that share a base.
    std::stable_sort(binaryImages_.begin(), binaryImages_.end(), [](const platform::Value& a, const platform::Value& b) {
        return dictionaryMember(a, "base").unsignedLongLongValue() < dictionaryMember(b, "base").unsignedLongLongValue();
    });
    return true;
}

platform::Value FLTSymbolResolver::loadedBinaryImageForPC(std::uint64_t address) const
{
    for (const platform::Value& image : binaryImages_) {
        const std::uint64_t base = dictionaryMember(image, "base").unsignedLongLongValue();
        const std::uint64_t size = dictionaryMember(image, "size").unsignedLongLongValue();
        // The first image containing the address wins. The address - base < size form avoids
        // overflowing base + size.
        if (address >= base && address - base < size)
            return image;
    }
    return {};
}

bool FLTSymbolResolver::updateStackFrame(FLTStackFrame& frame) const
{
    // A zero address is never resolved.
    if (frame.address == 0)
        return false;
    // The byte before a return address belongs to the call, and so to the calling function, even
    // when the call ends it and the return address is the next function's first byte or padding.
    const std::uint64_t back = frame.isReturnAddress ? 1 : 0;
    const std::uint64_t lookupAddress = frame.address - back;
    const platform::Value image = loadedBinaryImageForPC(lookupAddress);
    const platform::Value uuid = dictionaryMember(image, "uuid");
    // An image with no string uuid, or an address in no recorded image, leaves the frame
    // unchanged.
    if (!uuid.isString())
        return false;
    // running_ caches lookups per uuid, misses included, so each build id is searched for at most
    // once per resolver.
    auto cached = running_.find(uuid.string());
    if (cached == running_.end())
        cached = running_.emplace(uuid.string(), FLTBinaryImageFindImageForUUID(uuid.string())).first;
    if (!cached->second)
        return false;
    const FLTLoadedImage& running = *cached->second;
    // Recorded base 0x1000, lookup address 0x1234 and running base 0x7f0000 give 0x7f0234.
    const std::uint64_t local = running.base + (lookupAddress - dictionaryMember(image, "base").unsignedLongLongValue());

    // dladdr, then the file's own symbol table for what the loader does not export.
    Dl_info info{};
    // If dladdr fails the frame stays unresolved, even though the image was found.
    if (dladdr(reinterpret_cast<void*>(local), &info) == 0)
        return false;
    std::optional<std::string> name;
    std::uint64_t start = 0;
    if (info.dli_sname != nullptr) {
        name = info.dli_sname;
        start = reinterpret_cast<std::uint64_t>(info.dli_saddr);
    } else if (const auto symbol = FLTSymtabLookup(running.path, local - running.bias)) {
        name = symbol->name;
        start = symbol->start + running.bias;
    }
    if (name) {
        frame.symbol = name;
        frame.rawSymbol = name;
        // From the symbol to the recorded address itself.
        if (local + back > start)
            frame.offset = local + back - start;
    }
    // The library is set whenever an image matched, even if no symbol name was found.
    frame.library = FLTLastPathComponent(dictionaryMember(image, "path").string());
    return true;
}

std::optional<FLTStackFrame> FLTSymbolResolver::frameForAddress(std::uint64_t address) const
{
    FLTStackFrame frame = FLTStackFrame::stackFrameWithAddress(address);
    if (!updateStackFrame(frame))
        return std::nullopt;
    return frame;
}

void FLTThreadArrayOperation::enumerateFramesWithBlock(const std::function<void(FLTStackFrame&)>& block)
{
    for (auto& thread : *threadArray) {
        for (FLTStackFrame& frame : thread) {
            block(frame);
            if (isCancelled())
                break;
        }
    }
}

void FLTSymbolicationOperation::main()
{
    // Frames are updated in place; a frame that fails to resolve keeps its address only.
    enumerateFramesWithBlock([this](FLTStackFrame& frame) { symbolResolver->updateStackFrame(frame); });
}

std::optional<std::string> FLTDemangleOperation::demangleCppSymbol(const char* symbol)
{
    int status = 0;
    // The result buffer comes from malloc and is released with free on both paths.
    char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (demangled == nullptr || status != 0) {
        std::free(demangled);
        return std::nullopt;
    }
    std::string result(demangled);
    std::free(demangled);
    return result;
}

// "__Z3foov_block_invoke" drops the first underscore to give "_Z3foov", which demangles to
// "foo()", and the suffix is appended: "foo()_block_invoke".
std::optional<std::string> FLTDemangleOperation::demangleBlockInvokeCppSymbol(const char* symbol)
{
    const std::string text(symbol);
    const auto suffix = text.rfind("_block_invoke");
    if (suffix == std::string::npos || suffix < 5)
        return std::nullopt;
    const auto demangled = demangleSymbol(text.substr(1, suffix - 1).c_str());
    if (!demangled)
        return std::nullopt;
    return *demangled + text.substr(suffix);
}

std::optional<std::string> FLTDemangleOperation::demangleSymbol(const char* symbol)
{
    if (symbol == nullptr)
        return std::nullopt;
    // "__Z" does not match this test because its second character is '_', so the two prefixes stay
    // separate.
    if (std::strncmp(symbol, "_Z", 2) == 0)
        return demangleCppSymbol(symbol);
    if (std::strncmp(symbol, "__Z", 3) == 0)
        return demangleBlockInvokeCppSymbol(symbol);
    return std::nullopt;
}

void FLTDemangleOperation::main()
{
    enumerateFramesWithBlock([](FLTStackFrame& frame) {
        // The raw symbol is kept; only the displayed symbol is replaced, and only when demangling
        // succeeds.
        if (!frame.rawSymbol)
            return;
        if (auto demangled = demangleSymbol(frame.rawSymbol->c_str()))
            frame.symbol = std::move(demangled);
    });
}

void FLTSerializeSymbolicatedFramesOperation::main()
{
    FLTFile file;
    if (!FLTFileInitWithPathMode(&file, outputPath.c_str(), false, false)) {
        TRLLog("[Faultline:Crash:Symbolication] Failed to create output file");
        return;
    }
    FLTFileBeginSection(&file, "threads");
    FLTFileBeginArray(&file);
    for (const auto& thread : *threadArray) {
        FLTFileBeginArray(&file);
        for (const FLTStackFrame& frame : thread) {
            FLTFileBeginObject(&file);
            if (frame.symbol)
                FLTFilePutString(&file, "symbol", frame.symbol->c_str());
            else
                FLTFilePutNull(&file, "symbol");
            // raw_symbol is written only when it differs from symbol or is missing. An undemangled
            // frame whose two names are equal writes symbol alone.
            if (frame.rawSymbol != frame.symbol || !frame.rawSymbol) {
                if (frame.rawSymbol)
                    FLTFilePutString(&file, "raw_symbol", frame.rawSymbol->c_str());
                else
                    FLTFilePutNull(&file, "raw_symbol");
            }
            // The offset is written for every frame, including unresolved ones.
            FLTFilePutUInt(&file, "offset", frame.offset);
            if (frame.library)
                FLTFilePutString(&file, "library", frame.library->c_str());
            else
                FLTFilePutNull(&file, "library");
            FLTFileEndObject(&file);
        }
        FLTFileEndArray(&file);
    }
    FLTFileEndArray(&file);
    FLTFileEndSection(&file);
    FLTFileClose(&file);
}

std::string FLTProcessReportOperation::binaryImagePath() const
{
    return report_->binaryImagePath();
}

std::shared_ptr<FLTThreadArray> FLTProcessReportOperation::threadArrayFromFile(const std::string& path)
{
    // The filter keeps only lines that carry threads or an exception; all other lines are dropped.
    const platform::Value lines = FLTFileReadSections(path.c_str(), false, [](const platform::Value& line) {
        return dictionaryMember(line, "threads").isNil() && dictionaryMember(line, "exception").isNil() ? platform::Value() : line;
    });
    if (!lines.isArray())
        return nullptr;
    platform::Value threads;
    bool exceptionRecord = false;
    for (const platform::Value& line : *lines.array()) {
        // The exception flag is set by any line, while the threads value comes from the first line
        // that has one.
        exceptionRecord = exceptionRecord || !dictionaryMember(line, "exception").isNil();
        if (threads.isNil())
            threads = dictionaryMember(line, "threads");
    }
    // A file without threads gives null, and symbolicateFile then skips it; a non-array threads
    // value gives an empty array instead.
    if (threads.isNil())
        return nullptr;
    auto result = std::make_shared<FLTThreadArray>();
    if (!threads.isArray())
        return result;
    for (const platform::Value& thread : *threads.array()) {
        std::vector<FLTStackFrame> frames;
        const platform::Value stack = dictionaryMember(thread, "stacktrace");
        if (stack.isArray())
            for (const platform::Value& address : *stack.array())
                frames.push_back(FLTStackFrame::stackFrameWithAddress(address.unsignedLongLongValue()));
        // A thread's first frame is the instruction a signal interrupted (the crash itself, or
        // where the capture stopped the thread), except on a thread that recorded an exception
        // of its own: its stack starts at a return address, the call that threw.
        const bool crashed = dictionaryMember(thread, "crashed").isNumber() && dictionaryMember(thread, "crashed").boolValue();
        if (!frames.empty() && !(crashed && exceptionRecord))
            frames.front().isReturnAddress = false;
        result->push_back(std::move(frames));
    }
    return result;
}

bool FLTProcessReportOperation::symbolicateFile(const std::string& path, const std::shared_ptr<FLTSymbolResolver>& resolver)
{
    // The three operations run synchronously, in order, over one shared array: addresses are
    // resolved, then demangled, then written.
    auto threads = threadArrayFromFile(path);
    if (!threads)
        return false;
    FLTSymbolicationOperation(threads, resolver).start();
    FLTDemangleOperation(threads).start();
    FLTSerializeSymbolicatedFramesOperation(threads, path + ".symbolicated").start();
    return true;
}

void FLTProcessReportOperation::main()
{
    // When the binary image list cannot be read, none of the report's files are symbolicated.
    if (!resolver_->loadBinaryImagesFromFile(binaryImagePath()))
        return;
    report_->enumerateSymbolicatableFilesInContent([this](const std::string& path) { symbolicateFile(path, resolver_); });
}
