/*
 * Tracks the process's loaded ELF images in a fixed table of slots in the writable state and logs
 * each load and unload with its path, build-id, base and size. rescanOnQueue compares the loader's
 * add and remove counters with the last scan; when they moved it walks dl_iterate_phdr, clears
 * slots for images that disappeared, then claims slots for new ones. Slots are published with
 * atomic compare-and-swap so crash-time lookups can copy them without locks, falling back to
 * reading _r_debug through the safe read. Init runs a forced scan and starts a one-second
 * repeating timer on the binary-images queue.
 */
#include "Faultline/Capture/binary_images.h"

#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_timer.h"
#include "platform/system/build_id.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The path stays beside the slot rather than in it, because slots live in the fixed writable state
// and hold only fixed-size fields.
struct ImageDescription {
    FLTBinaryImageSlot slot;
    std::string path;
};

// The poll lives as long as the process: neither it nor the path list is destroyed at exit,
// where a last firing could otherwise meet them half torn down.
std::mutex g_timerMutex;
platform::DispatchTimer* g_timer = nullptr;

std::string executablePath()
{
    char path[PATH_MAX];
    // readlink does not terminate the buffer; the length bounds the string, and a failure yields
    // an empty path.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Fills a slot from an image's program headers, which `read` copies into `headers`.
template <class HeaderAt>
bool describeFromHeaders(std::uintptr_t bias, int count, HeaderAt headerAt, FLTBinaryImageSlot* slot)
{
    *slot = FLTBinaryImageSlot{};
    // base is the lowest PT_LOAD address and size reaches the end of the highest executable
    // segment. With bias 0x7f0000 and loads at vaddr 0 (0x1000, read), 0x1000 (0x3000, exec) and
    // 0x4000 (0x2000, write): base 0x7f0000, size 0x4000, loadedEnd 0x7f6000.
    std::uintptr_t lowest = UINTPTR_MAX;
    std::uintptr_t executableEnd = 0;
    std::uintptr_t loadedEnd = 0;
    std::uintptr_t frameHeader = 0;
    std::uintptr_t frameHeaderSize = 0;
    for (int index = 0; index < count; ++index) {
        ElfW(Phdr) header;
        if (!headerAt(index, &header))
            return false;
        if (header.p_type == PT_LOAD) {
            lowest = std::min<std::uintptr_t>(lowest, bias + header.p_vaddr);
            loadedEnd = std::max<std::uintptr_t>(loadedEnd, bias + header.p_vaddr + header.p_memsz);
            if (header.p_flags & PF_X)
                executableEnd = std::max<std::uintptr_t>(executableEnd, bias + header.p_vaddr + header.p_memsz);
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            frameHeader = bias + header.p_vaddr;
            frameHeaderSize = header.p_memsz;
        }
    }
    // An image with no loadable segment or no executable one is not described.
    if (lowest == UINTPTR_MAX || executableEnd <= lowest)
        return false;
    slot->base = lowest;
    slot->size = executableEnd - lowest;
    slot->ehFrameHdr = frameHeader;
    slot->ehFrameHdrSize = frameHeaderSize;
    slot->bias = bias;
    slot->loadedEnd = loadedEnd;
    return true;
}

// Returning 0 keeps dl_iterate_phdr walking; undescribable images are skipped rather than ending
// the walk.
int collect(dl_phdr_info* info, std::size_t, void* data)
{
    auto* images = static_cast<std::vector<ImageDescription>*>(data);
    ImageDescription image;
    const bool described = describeFromHeaders(info->dlpi_addr, info->dlpi_phnum,
        [info](int index, ElfW(Phdr)* header) {
            *header = info->dlpi_phdr[index];
            return true;
        },
        &image.slot);
    if (!described)
        return 0;
    // Takes the build-id from the first note segment that yields one.
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type == PT_NOTE
            && platform::buildIdHexFromNotes(reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + header.p_vaddr),
                   header.p_memsz, image.slot.buildId, sizeof image.slot.buildId) > 0)
            break;
    }
    image.path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : std::string();
    // The first entry with no name takes the target of /proc/self/exe as its path.
    if (images->empty() && image.path.empty())
        image.path = executablePath();
    images->push_back(std::move(image));
    return 0;
}

// Returning 1 stops after the first entry; the counters are read from that entry alone.
int countChanges(dl_phdr_info* info, std::size_t, void* data)
{
    auto* counts = static_cast<unsigned long long*>(data);
    counts[0] = info->dlpi_adds;
    counts[1] = info->dlpi_subs;
    return 1;
}

bool storeSlot(FLTWritableState* state, const FLTBinaryImageSlot& image)
{
    for (FLTBinaryImageSlot& slot : state->images) {
        std::uintptr_t expected = 0;
        // Non-zero bases, including the placeholder 1 of a slot being filled, are skipped.
        if (__atomic_load_n(&slot.base, __ATOMIC_SEQ_CST) != 0)
            continue;
        // Claim with a placeholder, fill, then publish the real base: readers never see a slot
        // whose other fields are half written.
        if (!__atomic_compare_exchange_n(&slot.base, &expected, std::uintptr_t(1), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            continue;
        slot.size = image.size;
        slot.ehFrameHdr = image.ehFrameHdr;
        slot.ehFrameHdrSize = image.ehFrameHdrSize;
        slot.bias = image.bias;
        slot.loadedEnd = image.loadedEnd;
        std::memcpy(slot.buildId, image.buildId, sizeof slot.buildId);
        __atomic_store_n(&slot.base, image.base, __ATOMIC_SEQ_CST);
        return true;
    }
    // Reached only when every slot is taken; the image is then neither tracked nor logged.
    FLTLOG_WARN("Error: Unable to track a %s node %p\n", "loaded", reinterpret_cast<void*>(image.base));
    return false;
}

void clearSlot(FLTBinaryImageSlot* slot)
{
    // The swap fails only if the base changed between the read and the exchange.
    std::uintptr_t expected = slot->base;
    if (!__atomic_compare_exchange_n(&slot->base, &expected, std::uintptr_t(0), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        FLTLOG_WARN("Error: Failed to swap during image unload\n");
}

void writeImageLine(FLTFile* file, const char* section, const std::string& path, const FLTBinaryImageSlot& slot)
{
    FLTFileBeginSection(file, section);
    FLTFileBeginObject(file);
    FLTFilePutString(file, "path", path.c_str());
    FLTFilePutString(file, "uuid", slot.buildId);
    FLTFilePutUInt(file, "base", slot.base);
    FLTFilePutUInt(file, "size", slot.size);
    FLTFileEndObject(file);
    FLTFileEndSection(file);
}

// Paths of tracked images, by slot index; touched only on the binary-images queue.
std::vector<std::string>& trackedPaths()
{
    // Allocated once and never freed; index i holds the path of state->images[i].
    static auto* paths = new std::vector<std::string>(FLTImageSlotCount);
    return *paths;
}

void rescanOnQueue(bool force)
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    if (context == nullptr || state == nullptr)
        return;
    unsigned long long counts[2] = {0, 0};
    dl_iterate_phdr(countChanges, counts);
    // Unchanged counters mean no load or unload since the last scan, so nothing is walked.
    if (!force && counts[0] == state->loaderAdds && counts[1] == state->loaderSubs)
        return;
    state->loaderAdds = counts[0];
    state->loaderSubs = counts[1];
    std::vector<ImageDescription> images;
    dl_iterate_phdr(collect, &images);

    // Init opens the log itself; a poll opens it here and closes it at the end only when it did
    // the opening.
    const bool opened = !FLTFileHasDescriptor(&state->binaryImageFile);
    if (opened && !FLTFileOpenAppending(&state->binaryImageFile, context->binaryImagesPath, false))
        FLTLOG_WARN("Error: unable to open binary image log file\n");
    auto& paths = trackedPaths();
    // Unloads first: a library unloaded and another loaded at the same address in one poll.
    for (int index = 0; index < FLTImageSlotCount; ++index) {
        FLTBinaryImageSlot& slot = state->images[index];
        if (slot.base == 0)
            continue;
        bool present = false;
        for (const ImageDescription& image : images)
            present = present || (image.slot.base == slot.base && std::strcmp(image.slot.buildId, slot.buildId) == 0);
        if (present)
            continue;
        // The slot is copied before clearing, so the unload line still shows its base and size.
        const FLTBinaryImageSlot copy = slot;
        clearSlot(&slot);
        writeImageLine(&state->binaryImageFile, "unload", paths[index], copy);
        paths[index].clear();
    }
    for (const ImageDescription& image : images) {
        bool tracked = false;
        for (const FLTBinaryImageSlot& slot : state->images)
            tracked = tracked || (slot.base == image.slot.base && std::strcmp(image.slot.buildId, slot.buildId) == 0);
        // A full table makes storeSlot fail, and such an image gets no load line.
        if (tracked || !storeSlot(state, image.slot))
            continue;
        // The claimed slot is found again by its published base to record the path at the same
        // index.
        for (int index = 0; index < FLTImageSlotCount; ++index) {
            if (state->images[index].base == image.slot.base) {
                paths[index] = image.path;
                break;
            }
        }
        writeImageLine(&state->binaryImageFile, "load", image.path, image.slot);
    }
    if (opened && FLTFileHasDescriptor(&state->binaryImageFile))
        FLTFileClose(&state->binaryImageFile);
}

// Crash time: the loader's own list, for an image the last poll has not seen.
bool findInLoaderList(std::uintptr_t address, FLTBinaryImageSlot* slot)
{
    link_map* entry = nullptr;
    if (!FLTReadMemorySafely(&_r_debug.r_map, &entry, sizeof entry))
        return false;
    // The walk stops after 4096 entries even if the list never ends.
    for (int guard = 0; entry != nullptr && guard < 4096; ++guard) {
        link_map node;
        if (!FLTReadMemorySafely(entry, &node, sizeof node))
            return false;
        entry = node.l_next;
        // The ELF header of a shared object sits at its load bias (its first segment starts at
        // address 0); the executable itself is always in the table.
        if (node.l_addr < FLTMinimumValidAddress)
            continue;
        ElfW(Ehdr) elf;
        // Entries whose first bytes are not an ELF header, or whose program-header size differs
        // from this build's, are skipped.
        if (!FLTReadMemorySafely(node.l_addr, &elf, sizeof elf) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0
            || elf.e_phentsize != sizeof(ElfW(Phdr)))
            continue;
        const std::uintptr_t headers = node.l_addr + elf.e_phoff;
        const bool described = describeFromHeaders(node.l_addr, elf.e_phnum,
            [headers](int index, ElfW(Phdr)* header) {
                return FLTReadMemorySafely(headers + static_cast<std::uintptr_t>(index) * sizeof *header, header, sizeof *header);
            },
            slot);
        // Only an address inside the executable span counts, matching the table lookup.
        if (described && address >= slot->base && address - slot->base < slot->size)
            return true;
    }
    return false;
}

} // namespace

void FLTBinaryImageInit()
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    if (state == nullptr || context == nullptr) {
        FLTLOG_WARN("Error: Writable context is NULL\n");
        return;
    }
    // Clears the slot table and file handle before the forced scan, so every image found is logged
    // as a fresh load.
    std::memset(static_cast<void*>(state->images), 0, sizeof state->images);
    state->binaryImageFile = FLTFile{};
    auto queue = FLTBinaryImagesQueue();
    queue->sync([context, state] {
        // The old log is removed so each run's log starts empty.
        if (!FLTUnlinkIfExists(context->binaryImagesPath))
            FLTLOG_WARN("Unable to reset the binary image log file %s\n", context->binaryImagesPath);
        if (!FLTFileOpenAppending(&state->binaryImageFile, context->binaryImagesPath, false))
            FLTLOG_WARN("Error: Unable to open the binary image log file during init\n");
        rescanOnQueue(true);
        if (FLTFileHasDescriptor(&state->binaryImageFile))
            FLTFileClose(&state->binaryImageFile);
    });
    std::lock_guard lock(g_timerMutex);
    // The timer is created once; later calls restart the same one-second repeating poll.
    if (g_timer == nullptr)
        g_timer = new platform::DispatchTimer(queue, [] { rescanOnQueue(false); });
    g_timer->start(std::chrono::seconds(1), true);
}

void FLTBinaryImageRescan()
{
    FLTBinaryImagesQueue()->sync([] { rescanOnQueue(false); });
}

void FLTBinaryImageStopPolling()
{
    std::lock_guard lock(g_timerMutex);
    if (g_timer != nullptr)
        g_timer->stop();
}

bool FLTBinaryImageSafeFindImageForAddress(std::uintptr_t address, FLTBinaryImageSlot* slot)
{
    FLTWritableState* state = FLTWritableStateGet();
    if (state == nullptr || address < FLTMinimumValidAddress)
        return false;
    for (const FLTBinaryImageSlot& candidate : state->images) {
        const std::uintptr_t base = __atomic_load_n(&candidate.base, __ATOMIC_SEQ_CST);
        // A base below the minimum covers both empty slots (0) and slots still being claimed (1).
        if (base < FLTMinimumValidAddress || address < base || address - base >= candidate.size)
            continue;
        *slot = candidate;
        // A slot cleared while it was copied is not trusted.
        if (__atomic_load_n(&candidate.base, __ATOMIC_SEQ_CST) == base) {
            slot->base = base;
            return true;
        }
    }
    // Reached when no slot covers the address.
    return findInLoaderList(address, slot);
}

void FLTBinaryImageWriteExecutable(FLTFile* file)
{
    std::vector<ImageDescription> images;
    // The main program is the first entry of the walk, so its slot describes the executable.
    dl_iterate_phdr(collect, &images);
    FLTFileBeginSection(file, "executable");
    FLTFileBeginObject(file);
    FLTFilePutString(file, "architecture", "x86_64");
    if (!images.empty()) {
        FLTFilePutString(file, "uuid", images.front().slot.buildId);
        FLTFilePutUInt(file, "base", images.front().slot.base);
        FLTFilePutUInt(file, "size", images.front().slot.size);
    }
    FLTFilePutBool(file, "encrypted", false);
    FLTFilePutString(file, "minimum_sdk_version", "0.0.0");
    FLTFilePutString(file, "built_sdk_version", "0.0.0");
    FLTFileEndObject(file);
    FLTFileEndSection(file);
}
