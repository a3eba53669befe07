#pragma once
// Walks the stack of one thread of this process from its saved registers, one frame per step.
// Each step looks the PC up in its image's .eh_frame_hdr and runs that FDE; without one it falls
// back to the frame pointer, and for the step out of the innermost frame first to a scan of the
// stack for a word that points into a loaded image. Runs in crash handlers: no allocation, no
// lock, stack memory read only through the safe read; at most 600000 frames.
//
// Threads: one context belongs to one thread at a time.

#include "Faultline/Capture/context.h"
#include "Faultline/Capture/dwarf.h"
#include "Faultline/Capture/safe_memory.h"

#include <cstdint>

// The general-purpose registers of a thread as the records name them.
struct FLTThreadRegisters {
    std::uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8, r9, r10, r11, r12, r13, r14, r15, rip, rflags, cs, fs, gs;
};

struct FLTUnwindContext {
    std::uint64_t registers[FLTDwarfRegisterCount]; // DWARF numbering, 16 = PC
    std::uint32_t frameCount;
    std::uint64_t lastPC;
    std::uint32_t repeatCount;
    bool pcIsReturnAddress;
    bool ended;
    // The image of the last step: most steps stay inside the same image.
    FLTBinaryImageSlot image;
    // The thread's stack mapping (found from its first SP), read without kernel copies; empty
    // when it could not be found.
    FLTReadableRange stack;
};

constexpr std::uint32_t FLTUnwindMaximumFrames = 600000;

// `stack`: the thread's stack mapping when the caller found it already; otherwise it is looked up.
// `pcIsReturnAddress`: the registers' rip is a return address (registers a thread took of itself,
// or a frame unwound to) rather than an interrupted instruction, so its rules are those of the
// byte before it: a call that ends its function returns to the next function's first byte.
bool FLTUnwindContextInit(FLTUnwindContext* context, const FLTThreadRegisters& registers, const FLTReadableRange* stack = nullptr,
    bool pcIsReturnAddress = false);
bool FLTUnwindNextFrame(FLTUnwindContext* context);
std::uint64_t FLTUnwindGetPC(const FLTUnwindContext* context);
std::uint64_t FLTUnwindGetSP(const FLTUnwindContext* context);
std::uint32_t FLTUnwindGetRepeatCount(const FLTUnwindContext* context);
// The registers of the current frame as far as the walk knows them (callee-saved ones restored by
// the rules, the others as the inner frame left them).
FLTThreadRegisters FLTUnwindGetRegisters(const FLTUnwindContext* context);
bool FLTUnwindWithFramePointer(FLTUnwindContext* context, bool tryStackScan);

// One DWARF step for `pc` in the image that holds it; false when the image has no FDE for it.
bool FLTUnwindDwarfStep(FLTUnwindContext* context, std::uint64_t lookupPC);
