// The compact-unwind lookup and register step over hostile tables. Input: the PC's offset
// (4 bytes), the size of the __unwind_info bytes (4 bytes), those bytes, then __eh_frame. The
// whole input also stands as the image (load address) and a small array as the stack.
#include "Faultline/Capture/dwarf.h"
#include "Faultline/Capture/safe_memory.h"
#include "Faultline/MachO/compact_unwind.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool prepared = (FLTSafeMemoryPrepare(), true);
    (void)prepared;
    if (size < 8)
        return 0;
    std::uint32_t pcOffset, unwindSize;
    std::memcpy(&pcOffset, data, 4);
    std::memcpy(&unwindSize, data + 4, 4);
    const std::vector<std::uint8_t> image(data, data + size);
    const std::size_t available = size - 8;
    if (unwindSize > available)
        unwindSize = std::uint32_t(available);
    const std::vector<std::uint8_t> unwind(data + 8, data + 8 + unwindSize);
    const std::vector<std::uint8_t> ehFrame(data + 8 + unwindSize, data + size);
    if (unwind.empty())
        return 0;
    const auto load = reinterpret_cast<std::uint64_t>(image.data());
    FLTCompactUnwindContext context;
    if (!FLTCompactUnwindInit(&context, unwind.data(), unwind.size(), ehFrame.empty() ? nullptr : ehFrame.data(),
            ehFrame.size(), load))
        return 0;
    std::uint64_t stack[64] = {};
    std::uint64_t registers[FLTDwarfRegisterCount] = {};
    registers[FLTDwarfReturnAddress] = load + pcOffset;
    registers[FLTDwarfStackPointer] = reinterpret_cast<std::uint64_t>(stack);
    registers[FLTDwarfFramePointer] = reinterpret_cast<std::uint64_t>(stack + 32);
    FLTCompactUnwindLookupAndCompute(&context, registers);
    return 0;
}
