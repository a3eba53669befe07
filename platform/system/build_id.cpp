#include "platform/system/build_id.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

std::string hexOf(const std::uint8_t* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Walks the notes of one PT_NOTE segment; a malformed note ends the walk rather than reading
// past the segment.
std::string buildIdInNotes(const std::uint8_t* notes, std::size_t size)
{
    std::size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + offset, sizeof header);
        std::size_t nameOffset = offset + sizeof header;
        std::size_t descOffset = nameOffset + align4(header.n_namesz);
        std::size_t next = descOffset + align4(header.n_descsz);
        if (descOffset > size || header.n_descsz > size - descOffset || next < offset)
            return {};
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4
            && std::memcmp(notes + nameOffset, "GNU", 4) == 0 && header.n_descsz > 0)
            return hexOf(notes + descOffset, header.n_descsz);
        offset = next;
    }
    return {};
}

std::string buildIdOf(const dl_phdr_info* info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE)
            continue;
        auto* notes = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + segment.p_vaddr);
        std::string id = buildIdInNotes(notes, segment.p_memsz);
        if (!id.empty())
            return id;
    }
    return {};
}

struct Search {
    std::uintptr_t address = 0;
    bool executable = false;
    std::string result;
};

int visit(dl_phdr_info* info, std::size_t, void* data)
{
    auto* search = static_cast<Search*>(data);
    if (search->executable) {
        // The loader reports the main program first.
        search->result = buildIdOf(info);
        return 1;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (search->address >= start && search->address - start < segment.p_memsz) {
            search->result = buildIdOf(info);
            return 1;
        }
    }
    return 0;
}

} // namespace

std::string buildIdOfImageContaining(const void* address)
{
    Search search;
    search.address = reinterpret_cast<std::uintptr_t>(address);
    dl_iterate_phdr(visit, &search);
    return search.result;
}

std::string buildIdOfExecutable()
{
    Search search;
    search.executable = true;
    dl_iterate_phdr(visit, &search);
    return search.result;
}

} // namespace platform
