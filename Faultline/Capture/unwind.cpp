/*
 * Steps through a thread's frames from its saved registers, kept in DWARF register numbering
 * inside FLTUnwindContext. FLTUnwindNextFrame only reports the starting PC on its first call. Each
 * later call tries the image's unwind tables, then the frame-pointer chain, and on the first step
 * out a stack scan. The caller reads PC and SP after each successful call. The context caches the
 * last image, and it holds the thread's stack range so stack reads inside it are direct copies.
 */
#include "Faultline/Capture/unwind.h"

#include "Faultline/Capture/binary_images.h"
#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"

#include <cstring>

namespace {

bool valid(std::uint64_t address)
{
    return address >= FLTMinimumValidAddress;
}

// Searches upward from SP, one 8-byte word at a time below FP, for a word that lies inside a
// loaded image and takes it as the return address; SP and FP stay as they were. When FP is not
// above SP only the word at SP is checked.
bool stackScan(FLTUnwindContext* context)
{
    const std::uint64_t sp = context->registers[FLTDwarfStackPointer];
    const std::uint64_t fp = context->registers[FLTDwarfFramePointer];
    for (std::uint64_t address = sp; address == sp || address < fp; address += 8) {
        std::uint64_t word = 0;
        if (!FLTReadMemoryInRange(&context->stack, address, &word, sizeof word))
            return false;
        FLTLOG_DEBUG("Checking address %p => %p\n", reinterpret_cast<void*>(address), reinterpret_cast<void*>(word));
        FLTBinaryImageSlot slot;
        if (FLTBinaryImageSafeFindImageForAddress(word, &slot)) {
            context->registers[FLTDwarfReturnAddress] = word;
            return true;
        }
        if (fp <= sp)
            break;
    }
    return false;
}

} // namespace

bool FLTUnwindContextInit(FLTUnwindContext* context, const FLTThreadRegisters& r, const FLTReadableRange* stack, bool pcIsReturnAddress)
{
    if (context == nullptr)
        return false;
    std::memset(context, 0, sizeof *context);
    // Laid out in DWARF's x86-64 numbering with rip last as the return-address column;
    // FLTUnwindGetRegisters reverses this order.
    const std::uint64_t values[FLTDwarfRegisterCount] = {
        r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8, r.r9, r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
    std::memcpy(context->registers, values, sizeof values);
    if (stack != nullptr)
        context->stack = *stack;
    else if (!FLTFindReadableMapping(r.rsp, &context->stack))
        context->stack = FLTReadableRange{0, 0};
    context->pcIsReturnAddress = pcIsReturnAddress;
    return true;
}

std::uint64_t FLTUnwindGetPC(const FLTUnwindContext* context)
{
    return context != nullptr ? context->registers[FLTDwarfReturnAddress] : 0;
}

std::uint64_t FLTUnwindGetSP(const FLTUnwindContext* context)
{
    return context != nullptr ? context->registers[FLTDwarfStackPointer] : 0;
}

FLTThreadRegisters FLTUnwindGetRegisters(const FLTUnwindContext* context)
{
    FLTThreadRegisters r{};
    if (context == nullptr)
        return r;
    const std::uint64_t* g = context->registers;
    r.rax = g[0], r.rdx = g[1], r.rcx = g[2], r.rbx = g[3], r.rsi = g[4], r.rdi = g[5], r.rbp = g[6], r.rsp = g[7];
    r.r8 = g[8], r.r9 = g[9], r.r10 = g[10], r.r11 = g[11], r.r12 = g[12], r.r13 = g[13], r.r14 = g[14], r.r15 = g[15];
    r.rip = g[16];
    return r;
}

std::uint32_t FLTUnwindGetRepeatCount(const FLTUnwindContext* context)
{
    return context != nullptr ? context->repeatCount : 0;
}

bool FLTUnwindDwarfStep(FLTUnwindContext* context, std::uint64_t lookupPC)
{
    FLTBinaryImageSlot& slot = context->image;
    // Reuses the previous step's image while the PC still lies inside it, saving a lookup.
    const bool cached = slot.base != 0 && lookupPC >= slot.base && lookupPC - slot.base < slot.size;
    if (!cached && !FLTBinaryImageSafeFindImageForAddress(lookupPC, &slot)) {
        // Clearing the base keeps a failed lookup from passing as a cached hit on the next step.
        slot.base = 0;
        FLTLOG_DEBUG("Unable to find binary for %p\n", reinterpret_cast<void*>(lookupPC));
        return false;
    }
    if (slot.ehFrameHdr < FLTMinimumValidAddress || slot.loadedEnd <= slot.base) {
        FLTLOG_DEBUG("Binary image at %p has no unwind info\n", reinterpret_cast<void*>(slot.base));
        return false;
    }
    FLTDwarfRecord record;
    const FLTDwarfSection records{reinterpret_cast<const std::uint8_t*>(slot.base), reinterpret_cast<const std::uint8_t*>(slot.loadedEnd)};
    if (!FLTDwarfFindFDE(reinterpret_cast<const std::uint8_t*>(slot.ehFrameHdr), slot.ehFrameHdrSize, lookupPC, records, &record))
        return false;
    // The rules run on a copy, so a failed step leaves the context's registers intact for the
    // frame-pointer fallback.
    std::uint64_t registers[FLTDwarfRegisterCount];
    std::memcpy(registers, context->registers, sizeof registers);
    FLTDwarfStepResult result{};
    if (!FLTDwarfUnwindComputeRegisters(record, lookupPC, registers, &result, &context->stack))
        return false;
    if (result.returnAddressUndefined) {
        // The outermost frame (the thread's entry) says so itself: the walk ends here.
        context->ended = true;
        return true;
    }
    std::memcpy(context->registers, registers, sizeof registers);
    // After a signal frame the restored PC is the interrupted instruction itself, not a return
    // address.
    context->pcIsReturnAddress = !result.signalFrame;
    return true;
}

bool FLTUnwindWithFramePointer(FLTUnwindContext* context, bool tryStackScan)
{
    if (tryStackScan) {
        FLTLOG_DEBUG("Attempting stack scan\n");
        if (stackScan(context)) {
            context->pcIsReturnAddress = true;
            return true;
        }
    }
    // A standard frame holds the caller's FP at [fp] and the return address at [fp + 8], with the
    // caller's SP just above: fp 0x7000 reads 0x7000 to 0x700f and sets SP to 0x7010.
    const std::uint64_t fp = context->registers[FLTDwarfFramePointer];
    std::uint64_t saved[2];
    if (!FLTReadMemoryInRange(&context->stack, fp, saved, sizeof saved)) {
        FLTLOG_DEBUG("Error: failed to read memory at address %p\n", reinterpret_cast<void*>(fp));
        return false;
    }
    context->registers[FLTDwarfReturnAddress] = saved[1];
    context->registers[FLTDwarfFramePointer] = saved[0];
    context->registers[FLTDwarfStackPointer] = fp + 16;
    context->pcIsReturnAddress = true;
    return true;
}

bool FLTUnwindNextFrame(FLTUnwindContext* context)
{
    if (context == nullptr || context->ended)
        return false;
    // The first call only checks the starting registers and counts the frame; no step is taken.
    std::uint64_t pc = FLTUnwindGetPC(context);
    std::uint64_t sp = FLTUnwindGetSP(context);
    if (!valid(pc) || !valid(sp)) {
        if (context->frameCount == 0)
            FLTLOG_DEBUG("Cancelling unwind for thread with invalid PC/SP\n");
        return false;
    }
    if (context->frameCount >= FLTUnwindMaximumFrames) {
        FLTLOG_WARN("Exceeded maximum number of frames\n");
        return false;
    }
    if (context->frameCount > 0) {
        // A return address points after its call: looking up the byte before lands in the
        // calling instruction's own rules. The crashed PC and a PC a signal frame restores are
        // the faulting instruction itself.
        const std::uint64_t lookupPC = context->pcIsReturnAddress ? pc - 1 : pc;
        if (!FLTUnwindDwarfStep(context, lookupPC)) {
            if (context->registers[FLTDwarfFramePointer] != 0) {
                // The stack scan is tried only on the step out of the innermost frame.
                if (!FLTUnwindWithFramePointer(context, context->frameCount == 1)) {
                    FLTLOG_DEBUG("Failed to advance to the next frame\n");
                    return false;
                }
            } else {
                // With no frame pointer either, a zero PC makes the validity check below end the
                // walk.
                context->registers[FLTDwarfReturnAddress] = 0;
            }
        }
        if (context->ended)
            return false;
        pc = FLTUnwindGetPC(context);
        sp = FLTUnwindGetSP(context);
        if (!valid(pc))
            return false;
        if (!valid(sp)) {
            FLTLOG_DEBUG("Error: SP (%p) isn't a valid pointer\n", reinterpret_cast<void*>(sp));
            return false;
        }
    }
    // Counts consecutive frames at the same PC, as in recursion through one call site; it drops
    // back to 0 when the PC changes.
    context->repeatCount = context->frameCount > 0 && pc == context->lastPC ? context->repeatCount + 1 : 0;
    context->lastPC = pc;
    ++context->frameCount;
    return true;
}
