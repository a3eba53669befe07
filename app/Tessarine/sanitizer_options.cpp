// Built into the program only in the sanitizer build (TESSARINE_SANITIZE). Two libraries that we do
// not own would make the sanitizers stop the program at its end, on faults of their own:
// - the embedded browser's engine (Chromium inside libQt6WebEngineCore) deletes some of its own
//   objects through a pointer to a type of another size when a page goes (its WebContentsAdapter
//   teardown): AddressSanitizer's new-delete-type-mismatch;
// - libdbus keeps the read buffer (about 1 KB, allocated under _dbus_read) of the session-bus
//   connection that Qt's D-Bus thread still holds when the process exits: a leak. So do the
//   engine (allocations of its own threads, kept to the end), fontconfig (the font set the
//   engine's first page loaded) and libudev (the engine's device monitor; its allocations carry
//   no stack past the library, which is built without frame pointers).
// They are let through for those libraries only. A size mismatch in a delete called from anywhere
// else, and a leak with no frame in those libraries, still stop the program.
//
// AddressSanitizer can turn the size check off only for the whole process (its suppressions do not
// reach it), so the sized deletes are replaced here: called from the engine's library they free as
// an unsized delete (no size to compare), called from anywhere else they go on to the sanitizer's.

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr const char* kEngineLibrary = "libQt6WebEngineCore.so";

struct AddressRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool contains(const void* address) const
    {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        return at >= begin && at < end;
    }
};

// Where a loaded library's segments lie; empty when it is not loaded. The program links the engine,
// so it is loaded before the first delete that could come from it.
AddressRange loadedRange(const char* library)
{
    struct Search {
        const char* library;
        AddressRange range;
    } search{library, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, search->library))
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD)
                    continue;
                const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
                const std::uintptr_t end = begin + segment.p_memsz;
                if (search->range.begin == 0 || begin < search->range.begin)
                    search->range.begin = begin;
                if (end > search->range.end)
                    search->range.end = end;
            }
            return 1;
        },
        &search);
    return search.range;
}

bool calledFromEngine(const void* caller)
{
    static const AddressRange engine = loadedRange(kEngineLibrary);
    return engine.contains(caller);
}

using SizedDelete = void (*)(void*, std::size_t) noexcept;

// The definition after this program's: the sanitizer's own (its library comes first).
SizedDelete nextDefinition(const char* symbol)
{
    return reinterpret_cast<SizedDelete>(dlsym(RTLD_NEXT, symbol));
}

} // namespace

// Only the sized forms are replaced: the unsized ones stay the sanitizer's, which the replacements
// call. GCC asks for both forms together (-Wsized-deallocation), an error in a tree built with
// warnings as errors.
#pragma GCC diagnostic ignored "-Wsized-deallocation"

void operator delete(void* pointer, std::size_t size) noexcept
{
    static const SizedDelete sanitizers = nextDefinition("_ZdlPvm");
    if (!sanitizers || calledFromEngine(__builtin_return_address(0)))
        ::operator delete(pointer);
    else
        sanitizers(pointer, size);
}

void operator delete[](void* pointer, std::size_t size) noexcept
{
    static const SizedDelete sanitizers = nextDefinition("_ZdaPvm");
    if (!sanitizers || calledFromEngine(__builtin_return_address(0)))
        ::operator delete[](pointer);
    else
        sanitizers(pointer, size);
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libQt6WebEngineCore.so\nleak:libfontconfig.so\nleak:libudev.so\n";
}
