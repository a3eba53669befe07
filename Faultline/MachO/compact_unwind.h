#pragma once
// x86_64 compact unwind information (__TEXT,__unwind_info) of Mach-O images: the two-level lookup
// of a PC and the register step each encoding describes (frame-based, frameless with an immediate
// or indirect stack size, or a hand-over to the image's DWARF call-frame information).
//
// The tables are read only inside the section bytes given at init; everything else (the stack,
// the immediate inside a function's stack adjustment) goes through the safe read, so a lookup
// over a hostile file or a simulated stack never faults. No allocation, no lock.
//
// Registers are the unwinder's: x86_64 DWARF numbering, 16 = PC (see Capture/dwarf.h).
//
// Threads: one context belongs to one thread at a time.

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t FLTCompactUnwindModeMask = 0x0F000000;
constexpr std::uint32_t FLTCompactUnwindModeFrame = 0x01000000;
constexpr std::uint32_t FLTCompactUnwindModeFramelessImmediate = 0x02000000;
constexpr std::uint32_t FLTCompactUnwindModeFramelessIndirect = 0x03000000;
constexpr std::uint32_t FLTCompactUnwindModeDwarf = 0x04000000;

struct FLTCompactUnwindContext {
    const std::uint8_t* unwindInfo;
    std::size_t unwindInfoSize;
    const std::uint8_t* ehFrame;
    std::size_t ehFrameSize;
    std::uint64_t loadAddress;
    // version, common encodings offset/count, personality offset/count, index offset/count
    std::uint32_t header[7];
    // function offset, second-level page offset, LSDA index offset of the matching index entry;
    // the function offset of the entry after it
    std::uint32_t firstLevel[4];
};

struct FLTCompactUnwindResult {
    std::uint32_t encoding;
    std::uint64_t functionStart;
    std::uint64_t functionEnd; // exclusive
};

bool FLTCompactUnwindInit(FLTCompactUnwindContext* context, const std::uint8_t* unwindInfo, std::size_t unwindInfoSize,
    const std::uint8_t* ehFrame, std::size_t ehFrameSize, std::uint64_t loadAddress);
// The entry covering `pc`; false for a regular page, an entry without unwind information, or a
// PC outside every entry.
bool FLTCompactUnwindLookup(FLTCompactUnwindContext* context, std::uint64_t pc, FLTCompactUnwindResult* result);
// Looks `registers[16]` up and replaces the registers with the caller's.
bool FLTCompactUnwindLookupAndCompute(FLTCompactUnwindContext* context, std::uint64_t* registers);
bool FLTCompactUnwindComputeRegisters(FLTCompactUnwindContext* context, const FLTCompactUnwindResult& result,
    std::uint64_t* registers);
// The frame-pointer restore: PC and FP from [FP], SP = FP + 16.
bool FLTCompactUnwindBPFrame(std::uint64_t* registers);
bool FLTCompactUnwindDwarfFrame(FLTCompactUnwindContext* context, std::uint64_t fdeOffset, std::uint64_t* registers);

// Digits of a frameless encoding's register permutation (count 1..6); false for other counts.
bool FLTCompactUnwindDecompressPermutation(std::uint32_t permutation, std::uint32_t count, std::uint32_t digits[6]);
// Digits to register numbers 1 rbx, 2 r12, 3 r13, 4 r14, 5 r15, 6 rbp.
bool FLTCompactUnwindRemapRegisters(const std::uint32_t digits[6], std::uint32_t count, std::uint32_t registers[6]);
