/*
 * Reads GNU build-ids of loaded images through dl_iterate_phdr. Each lookup fills a Search that
 * the visit callback reads for its query and writes with its answer, stopping the walk at the
 * first image reported or at the one whose PT_LOAD segment covers the address. buildIdOf then
 * tries that image's PT_NOTE segments in turn through buildIdHexFromNotes.
 */
#include "platform/system/build_id.h"

#include <cstring>
#include <elf.h>
#include <link.h>

namespace platform {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::size_t align4(std::size_t value)
{
    // Rounds up to a multiple of 4, the padding of note names and descriptors: 5 gives 8, and 4
    // stays 4.
    return (value + 3) & ~std::size_t(3);
}

struct Search {
    std::uintptr_t address = 0;
    bool executableOnly = false;
    std::string hex;
    bool found = false;
};

std::string buildIdOf(const dl_phdr_info* info)
{
    // Room for 128 digits and the NUL, so a build-id longer than 64 bytes comes back cut short.
    char hex[129];
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type != PT_NOTE)
            continue;
        // A segment's run-time address is the image's load bias plus its virtual address.
        const auto* notes = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + header.p_vaddr);
        if (buildIdHexFromNotes(notes, header.p_memsz, hex, sizeof hex) > 0)
            return hex;
    }
    return {};
}

int visit(dl_phdr_info* info, std::size_t, void* data)
{
    auto* search = static_cast<Search*>(data);
    if (search->executableOnly) {
        // The loader reports the executable first.
        search->hex = buildIdOf(info);
        search->found = true;
        return 1;
    }
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type != PT_LOAD)
            continue;
        const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (search->address >= start && search->address < start + header.p_memsz) {
            search->hex = buildIdOf(info);
            search->found = true;
            return 1;
        }
    }
    return 0;
}

} // namespace

std::size_t buildIdHexFromNotes(const std::uint8_t* notes, std::size_t size, char* hex, std::size_t capacity)
{
    if (hex == nullptr || capacity == 0)
        return 0;
    hex[0] = '\0';
    std::size_t offset = 0;
    // Walks note by note while a whole note header still fits in what remains.
    while (notes != nullptr && size - offset >= sizeof(ElfW(Nhdr)) && offset <= size) {
        ElfW(Nhdr) note;
        std::memcpy(&note, notes + offset, sizeof note);
        const std::size_t nameStart = offset + sizeof note;
        const std::size_t nameSize = align4(note.n_namesz);
        const std::size_t descSize = align4(note.n_descsz);
        // Sizes come from the image: a note that claims to reach past its segment ends the walk.
        if (nameSize > size - nameStart || descSize > size - nameStart - nameSize)
            return 0;
        const std::size_t descStart = nameStart + nameSize;
        // The name must be exactly the four bytes of "GNU" and its NUL.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4
            && std::memcmp(notes + nameStart, "GNU", 4) == 0) {
            std::size_t digits = 0;
            // Stops unless two digits and the NUL still fit: capacity 41 holds 20 bytes as 40
            // digits, and capacity 1 yields an empty string and 0.
            for (std::size_t index = 0; index < note.n_descsz && digits + 2 < capacity; ++index) {
                hex[digits++] = kHexDigits[notes[descStart + index] >> 4];
                hex[digits++] = kHexDigits[notes[descStart + index] & 0xf];
            }
            hex[digits] = '\0';
            return digits;
        }
        offset = descStart + descSize;
    }
    return 0;
}

std::string buildIdOfImageContaining(const void* address)
{
    Search search;
    search.address = reinterpret_cast<std::uintptr_t>(address);
    dl_iterate_phdr(visit, &search);
    return search.hex;
}

std::string buildIdOfExecutable()
{
    Search search;
    search.executableOnly = true;
    dl_iterate_phdr(visit, &search);
    return search.hex;
}

} // namespace platform
