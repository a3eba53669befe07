/*
 * Finds the compact unwind entry covering a PC in an x86_64 image and steps the register set to
 * the caller's frame. FLTCompactUnwindInit checks the section header and copies it into the
 * context. A lookup then walks the first-level index to pick a second-level page, keeping the
 * matching entry in context->firstLevel, and searches that compressed page for the function and
 * its encoding. FLTCompactUnwindComputeRegisters dispatches on the encoding's mode to the
 * frame-pointer step, the frameless step or the function's FDE in eh_frame. Table reads are
 * bounds-checked against the section, while stack and code reads go through FLTReadMemorySafely
 * and refuse addresses in the first page.
 */
#include "Faultline/MachO/compact_unwind.h"

#include "Faultline/Capture/dwarf.h"
#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"

#include <cstring>

namespace {

// Addresses below this, the first 4 KiB page, are refused before any read, so a zero or tiny
// pointer or register value counts as invalid instead of being dereferenced.
constexpr std::uint64_t minimumAddress = 4096;

// A table read inside the section: false when [offset, offset + length) leaves it.
bool readTable(const FLTCompactUnwindContext* context, std::uint64_t offset, void* output, std::size_t length)
{
    // Checking the offset first and then comparing the length with the remaining space avoids
    // computing offset + length, which could wrap; with size 100, offset 96 and length 8 the read
    // fails because 8 > 4.
    if (offset > context->unwindInfoSize || length > context->unwindInfoSize - offset)
        return false;
    std::memcpy(output, context->unwindInfo + offset, length);
    return true;
}

bool tableWord(const FLTCompactUnwindContext* context, std::uint64_t offset, std::uint32_t* value)
{
    return readTable(context, offset, value, 4);
}

bool tableHalf(const FLTCompactUnwindContext* context, std::uint64_t offset, std::uint16_t* value)
{
    return readTable(context, offset, value, 2);
}

// Walks the index linearly in 12-byte entries (function offset, second-level page offset, LSDA
// offset), comparing each entry with the one after it. The last entry only serves as an upper
// bound, which is why fewer than two entries find nothing. With function offsets 0x1000, 0x5000
// and 0x9000 and a target of 0x6000, the second entry is picked and firstLevel[3] becomes 0x9000.
bool lookupFirstLevel(FLTCompactUnwindContext* context, std::uint64_t pc)
{
    // Index offsets are relative to the load address; FLTCompactUnwindLookup has already refused a
    // PC below it, so this subtraction does not wrap.
    const std::uint64_t target = pc - context->loadAddress;
    const std::uint32_t count = context->header[6];
    const std::uint64_t index = context->header[5];
    std::uint32_t current[3];
    if (count >= 2 && readTable(context, index, current, sizeof current)) {
        for (std::uint64_t i = 0; i + 1 < count; ++i) {
            std::uint32_t next[3];
            // An entry outside the section ends the walk with a failure instead of reading past
            // the section.
            if (!readTable(context, index + (i + 1) * 12, next, sizeof next))
                break;
            if (current[0] <= target && target < next[0]) {
                std::memcpy(context->firstLevel, current, sizeof current);
                context->firstLevel[3] = next[0];
                FLTLOG_DEBUG("Found first level (second => %u)\n", current[1]);
                return true;
            }
            std::memcpy(current, next, sizeof current);
        }
    }
    FLTLOG_WARN("Unable to find pc in first level\n");
    return false;
}

bool lookupSecondLevelCompressed(FLTCompactUnwindContext* context, std::uint64_t pc, FLTCompactUnwindResult* result)
{
    // The compressed page header is a kind word followed by halves for the entry array offset,
    // entry count, page-local encodings offset and count, all relative to the page start.
    const std::uint64_t page = context->firstLevel[1];
    std::uint16_t entryOffset = 0, entryCount = 0, encodingsOffset = 0, encodingsCount = 0;
    if (!tableHalf(context, page + 4, &entryOffset) || !tableHalf(context, page + 6, &entryCount)
        || !tableHalf(context, page + 8, &encodingsOffset) || !tableHalf(context, page + 10, &encodingsCount))
        return false;
    // Entry offsets in a compressed page count from the first-level entry's function offset, so
    // base is the absolute address they are added to.
    const std::uint64_t base = context->loadAddress + context->firstLevel[0];
    std::uint64_t target = 0;
    if (pc >= base)
        target = pc - base;
    else
        FLTLOG_WARN("Error: PC is invalid\n");
    // The last entry whose offset is at most the target, an offset of 0 included: a PC on the
    // first byte of the page's first function (a crash in its first instruction) finds it.
    std::uint32_t low = 0, high = entryCount;
    bool found = false;
    std::uint32_t chosen = 0, chosenWord = 0;
    // Binary search over entries sorted by their low 24 bits. With offsets 0x0, 0x40 and 0x100 and
    // a target of 0x50, middle 1 (0x40 <= 0x50) is recorded and the search moves up; middle 2
    // (0x100 > 0x50) moves it down, leaving entry 1.
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        std::uint32_t word;
        if (!tableWord(context, page + entryOffset + std::uint64_t(middle) * 4, &word))
            return false;
        if ((word & 0x00FFFFFF) <= target) {
            found = true;
            chosen = middle;
            chosenWord = word;
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // Only reached when the page's first entry already starts past the target.
    if (!found) {
        FLTLOG_INFO("Unable to find PC in second level\n");
        return false;
    }
    const std::uint64_t start = base + (chosenWord & 0x00FFFFFF);
    // For the page's last entry, the function ends where the next first-level entry begins.
    std::uint64_t end = context->loadAddress + context->firstLevel[3];
    if (chosen + 1 < entryCount) {
        std::uint32_t next;
        if (!tableWord(context, page + entryOffset + std::uint64_t(chosen + 1) * 4, &next))
            return false;
        end = base + (next & 0x00FFFFFF);
    }
    // The PC must fall inside the computed range; otherwise the entry describes another function
    // and its encoding is not used.
    if (pc < start || pc >= end) {
        FLTLOG_WARN("PC does not match computed function range\n");
        return false;
    }
    // The top byte selects an encoding. Indices below the common count (header[2]) read the
    // section-wide table at header[1], and higher ones read the page's own table; with 3 common
    // encodings, index 5 reads page-local entry 2.
    const std::uint32_t encodingIndex = chosenWord >> 24;
    std::uint32_t encoding = 0;
    const bool read = encodingIndex < context->header[2]
        ? tableWord(context, std::uint64_t(context->header[1]) + std::uint64_t(encodingIndex) * 4, &encoding)
        : tableWord(context, page + encodingsOffset + std::uint64_t(encodingIndex - context->header[2]) * 4, &encoding);
    if (!read)
        return false;
    // An encoding of 0 marks a function without unwind information and is reported as a failed
    // lookup.
    if (encoding == 0) {
        FLTLOG_INFO("Entry has has no unwind info\n");
        return false;
    }
    *result = {encoding, start, end};
    return true;
}

bool lookupSecondLevel(FLTCompactUnwindContext* context, std::uint64_t pc, FLTCompactUnwindResult* result)
{
    std::uint32_t kind = 0;
    bool found = false;
    // Only compressed pages (kind 3) are decoded; a regular page (kind 2), an unknown kind or an
    // unreadable kind word leaves found false.
    if (tableWord(context, context->firstLevel[1], &kind)) {
        if (kind == 3) {
            FLTLOG_INFO("Found a second level compressed header\n");
            found = lookupSecondLevelCompressed(context, pc, result);
        } else if (kind == 2) {
            FLTLOG_INFO("Found a second level regular header\n");
            FLTLOG_WARN("Encountered a regular second-level page\n");
        } else {
            FLTLOG_ERROR("Unrecognized header kind - unable to continue\n");
        }
    }
    if (!found)
        FLTLOG_INFO("Second-level PC lookup failed\n");
    return found;
}

bool readStack(std::uint64_t address, std::uint64_t* value)
{
    // Stack reads go through FLTReadMemorySafely, so a corrupt stack pointer yields false instead
    // of a fault.
    return address >= minimumAddress && FLTReadMemorySafely(std::uintptr_t(address), value, sizeof *value);
}

bool frameless(const FLTCompactUnwindResult& result, std::uint64_t* registers)
{
    const std::uint32_t encoding = result.encoding;
    FLTLOG_WARN("Frameless unwind encountered with encoding %x\n", encoding);
    // In the immediate form, bits 16–23 hold the frame size in 8-byte units, the return address
    // included; a value of 4 gives 32 bytes.
    std::uint64_t stackSize = ((encoding >> 16) & 0xFF) * 8ull;
    // In the indirect form, bits 16–23 are instead a byte offset into the function where the
    // 32-bit stack adjustment is stored, and bits 13–15 add further 8-byte words to it.
    if ((encoding & FLTCompactUnwindModeMask) == FLTCompactUnwindModeFramelessIndirect) {
        std::uint32_t immediate = 0;
        const std::uint64_t at = result.functionStart + ((encoding >> 16) & 0xFF);
        if (at < minimumAddress || !FLTReadMemorySafely(std::uintptr_t(at), &immediate, sizeof immediate)) {
            FLTLOG_WARN("Error: unable to read subl value\n");
            FLTLOG_WARN("Error: unable to compute stack size for encoding %x\n", encoding);
            return false;
        }
        stackSize = immediate + ((encoding >> 13) & 7) * 8ull;
    }
    // Bits 10–12 count the saved registers, and bits 0–9 encode their order as a permutation
    // number.
    const std::uint32_t count = (encoding >> 10) & 7;
    std::uint32_t digits[6] = {};
    std::uint32_t saved[6] = {};
    if (!FLTCompactUnwindDecompressPermutation(encoding & 0x3FF, count, digits)) {
        FLTLOG_WARN("Error: unable to decompress registers %x\n", encoding);
        return false;
    }
    if (!FLTCompactUnwindRemapRegisters(digits, count, saved)) {
        FLTLOG_WARN("Error: unable to remap registers %x\n", encoding);
        return false;
    }
    const std::uint64_t sp = registers[FLTDwarfStackPointer];
    // The return address sits in the frame's top slot, with the saved registers directly below it.
    // With sp 0x7000, size 32 and two registers, the return slot is 0x7018, the registers are at
    // 0x7008 and 0x7010, and the new sp is 0x7020.
    const std::uint64_t returnSlot = sp + stackSize - 8;
    std::uint64_t slot = returnSlot - std::uint64_t(count) * 8;
    for (std::uint32_t i = 0; i < count; ++i, slot += 8) {
        // Only register 6 is written back, into the frame-pointer slot; any other saved register
        // is logged and passed over.
        if (saved[i] != 6) {
            FLTLOG_WARN("Error: skipping a restore of register %d at %p\n", int(saved[i]), reinterpret_cast<void*>(slot));
            continue;
        }
        std::uint64_t value;
        if (!readStack(slot, &value)) {
            FLTLOG_WARN("Error: unable to read memory to set register\n");
            FLTLOG_WARN("Error: unable to restore registers\n");
            return false;
        }
        registers[FLTDwarfFramePointer] = value;
    }
    FLTLOG_WARN("SP is %p and we are reading %p\n", reinterpret_cast<void*>(sp), reinterpret_cast<void*>(returnSlot));
    std::uint64_t returnAddress;
    if (!readStack(returnSlot, &returnAddress)) {
        FLTLOG_WARN("Error: unable to read memory to set register\n");
        return false;
    }
    FLTLOG_WARN("Read PC to be %p\n", reinterpret_cast<void*>(returnAddress));
    // A return address inside the first page ends the unwind instead of producing another frame.
    if (returnAddress < minimumAddress) {
        FLTLOG_WARN("Error: computed PC is invalid\n");
        return false;
    }
    registers[FLTDwarfReturnAddress] = returnAddress;
    registers[FLTDwarfStackPointer] = returnSlot + 8;
    return true;
}

} // namespace

bool FLTCompactUnwindInit(FLTCompactUnwindContext* context, const std::uint8_t* unwindInfo, std::size_t unwindInfoSize,
    const std::uint8_t* ehFrame, std::size_t ehFrameSize, std::uint64_t loadAddress)
{
    if (context == nullptr) {
        FLTLOG_WARN("Error: invalid context passed to compact unwind init");
        return false;
    }
    if (reinterpret_cast<std::uintptr_t>(unwindInfo) < minimumAddress) {
        FLTLOG_WARN("Error: invalid unwind info passed to compact unwind init");
        return false;
    }
    if (loadAddress < minimumAddress) {
        FLTLOG_WARN("Error: invalid load address passed to compact unwind init");
        return false;
    }
    // The context is zeroed only after the argument checks, so a context rejected by them keeps
    // its previous contents.
    std::memset(context, 0, sizeof *context);
    context->unwindInfo = unwindInfo;
    context->unwindInfoSize = unwindInfoSize;
    // All seven header words must lie inside the section; readTable checks against the size stored
    // just above.
    if (!readTable(context, 0, context->header, sizeof context->header)) {
        FLTLOG_WARN("Error: could not read memory contents of unwindInfo\n");
        return false;
    }
    if (context->header[0] != 1) {
        FLTLOG_WARN("Error: bad unwind_info structure version (%d != %d)\n", int(context->header[0]), 1);
        return false;
    }
    context->ehFrame = ehFrame;
    // A null eh_frame gets size 0, so the bound check in FLTCompactUnwindDwarfFrame rejects every
    // DWARF encoding.
    context->ehFrameSize = ehFrame == nullptr ? 0 : ehFrameSize;
    context->loadAddress = loadAddress;
    return true;
}

bool FLTCompactUnwindLookup(FLTCompactUnwindContext* context, std::uint64_t pc, FLTCompactUnwindResult* result)
{
    // A PC below the image would wrap in the first-level offset subtraction, so it is refused
    // here.
    if (context == nullptr || result == nullptr || pc < context->loadAddress)
        return false;
    return lookupFirstLevel(context, pc) && lookupSecondLevel(context, pc, result);
}

bool FLTCompactUnwindLookupAndCompute(FLTCompactUnwindContext* context, std::uint64_t* registers)
{
    const std::uint64_t pc = registers[FLTDwarfReturnAddress];
    if (context == nullptr || pc < context->loadAddress)
        return false;
    FLTCompactUnwindResult result{};
    if (!FLTCompactUnwindLookup(context, pc, &result)) {
        FLTLOG_INFO("Unable to lookup compact unwind for pc %p\n", reinterpret_cast<void*>(pc));
        return false;
    }
    if (!FLTCompactUnwindComputeRegisters(context, result, registers)) {
        FLTLOG_ERROR("Failed to compute registers\n");
        return false;
    }
    return true;
}

bool FLTCompactUnwindBPFrame(std::uint64_t* registers)
{
    const std::uint64_t fp = registers[FLTDwarfFramePointer];
    std::uint64_t saved[2];
    // The frame pointer addresses the caller's saved frame pointer, with the return address 8
    // bytes above it; an fp of 0x7ff0 gives the caller an sp of 0x8000.
    if (fp < minimumAddress || !FLTReadMemorySafely(std::uintptr_t(fp), saved, sizeof saved)) {
        FLTLOG_WARN("Error: failed to read memory at address %p\n", reinterpret_cast<void*>(fp));
        return false;
    }
    registers[FLTDwarfReturnAddress] = saved[1];
    registers[FLTDwarfFramePointer] = saved[0];
    registers[FLTDwarfStackPointer] = fp + 16;
    return true;
}

bool FLTCompactUnwindComputeRegisters(FLTCompactUnwindContext* context, const FLTCompactUnwindResult& result,
    std::uint64_t* registers)
{
    FLTLOG_DEBUG("Computing registers for encoding %x\n", result.encoding);
    // The mode lives in bits 24–27; any mode not listed here, 0 included, fails.
    switch (result.encoding & FLTCompactUnwindModeMask) {
    case FLTCompactUnwindModeFrame:
        return FLTCompactUnwindBPFrame(registers);
    case FLTCompactUnwindModeFramelessImmediate:
    case FLTCompactUnwindModeFramelessIndirect:
        return frameless(result, registers);
    case FLTCompactUnwindModeDwarf:
        // For the DWARF mode, the low 24 bits are the offset of the function's FDE inside
        // eh_frame.
        return FLTCompactUnwindDwarfFrame(context, result.encoding & 0x00FFFFFF, registers);
    default:
        FLTLOG_ERROR("Invalid encoding %x\n", result.encoding);
        return false;
    }
}

bool FLTCompactUnwindDwarfFrame(FLTCompactUnwindContext* context, std::uint64_t fdeOffset, std::uint64_t* registers)
{
    FLTLOG_INFO("Trying to read dwarf data with offset %lx\n", static_cast<unsigned long>(fdeOffset));
    FLTDwarfRecord record{};
    // The FDE must start inside eh_frame, and the parser is handed the whole section as its
    // bounds.
    if (context->ehFrame == nullptr || fdeOffset >= context->ehFrameSize
        || !FLTDwarfParseFDERecord(&record, context->ehFrame + fdeOffset,
            FLTDwarfSection{context->ehFrame, context->ehFrame + context->ehFrameSize})) {
        FLTLOG_ERROR("Unable to init FDE\n");
        return false;
    }
    FLTDwarfStepResult step{};
    // Evaluated at the current PC (the return-address register), with the register array passed in
    // for the step to update; the step details are not used afterwards.
    if (!FLTDwarfUnwindComputeRegisters(record, registers[FLTDwarfReturnAddress], registers, &step)) {
        FLTLOG_ERROR("Failed to compute DWARF registers\n");
        return false;
    }
    return true;
}

// Mixed-radix decoding: the first digit has 120, 60, 20 or 5 positions depending on the count, and
// each later digit has one choice fewer. For count 3 and p = 27 this gives 27/20 = 1, 7/4 = 1 and
// 27%4 = 3.
bool FLTCompactUnwindDecompressPermutation(std::uint32_t p, std::uint32_t count, std::uint32_t digits[6])
{
    switch (count) {
    case 0:
        return true;
    case 1:
        digits[0] = p;
        return true;
    case 2:
        digits[0] = p / 5;
        digits[1] = p % 5;
        return true;
    case 3:
        digits[0] = p / 20;
        digits[1] = (p % 20) / 4;
        digits[2] = p % 4;
        return true;
    case 4:
        digits[0] = p / 60;
        digits[1] = (p % 60) / 12;
        digits[2] = (p % 60 % 12) / 3;
        digits[3] = p % 60 % 12 % 3;
        return true;
    case 5:
    // Five and six registers share one decoding; with six, the last digit is always 0 because only
    // one register remains.
    case 6:
        digits[0] = p / 120;
        digits[1] = (p % 120) / 24;
        digits[2] = (p % 120 % 24) / 6;
        digits[3] = (p % 120 % 24 % 6) / 2;
        digits[4] = p % 2;
        digits[5] = 0;
        return true;
    default:
        FLTLOG_WARN("Error: unhandled number of register permutations for encoding %x\n", p);
        return false;
    }
}

bool FLTCompactUnwindRemapRegisters(const std::uint32_t digits[6], std::uint32_t count, std::uint32_t registers[6])
{
    if (count > 6) {
        FLTLOG_WARN("Error: invalid register number count %d\n", int(count));
        return false;
    }
    // Each digit indexes the registers not yet used, taken in order 1–6. Digits 1, 1, 3 pick 2,
    // then 3 (from 1, 3, 4, 5, 6), then 6 (from 1, 4, 5, 6).
    bool taken[7] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t skip = digits[i];
        std::uint32_t chosen = 0;
        for (std::uint32_t number = 1; number <= 6; ++number) {
            if (taken[number])
                continue;
            if (skip == 0) {
                chosen = number;
                break;
            }
            --skip;
        }
        if (chosen == 0)
            return false; // a digit past the free registers: a damaged encoding
        taken[chosen] = true;
        registers[i] = chosen;
    }
    return true;
}
