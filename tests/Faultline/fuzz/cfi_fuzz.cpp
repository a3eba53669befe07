// Call-frame information and expressions as an image carries them: the first byte picks where
// in the section the FDE starts and the pc offset; the rest is the section.
#include "Faultline/Capture/dwarf.h"
#include "Faultline/Capture/safe_memory.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The static initializer runs FLTSafeMemoryPrepare once per fuzzing process, before the first
    // input reaches the parsers.
    static const bool prepared = (FLTSafeMemoryPrepare(), true);
    (void)prepared;
    if (size < 2)
        return 0;
    const std::vector<std::uint8_t> section(data + 2, data + size);
    if (section.empty())
        return 0;
    const FLTDwarfSection bounds{section.data(), section.data() + section.size()};
    // The first byte picks the start within the section by wrapping: with a 10-byte section and
    // data[0] of 23, parsing starts at offset 3.
    const std::size_t offset = data[0] % section.size();
    FLTDwarfRecord record;
    if (FLTDwarfParseFDERecord(&record, section.data() + offset, bounds)) {
        FLTDwarfRegisterRules rules;
        // The pc is chosen from pcBegin to pcBegin + pcRange inclusive: a range of 4 and data[1]
        // of 7 give 7 % 5 = 2, so pcBegin + 2. A zero range keeps pcBegin.
        const std::uint64_t pc = record.fde.pcBegin + (record.fde.pcRange != 0 ? data[1] % (record.fde.pcRange + 1) : 0);
        FLTDwarfRulesAt(record, pc, &rules);
        std::uint64_t registers[FLTDwarfRegisterCount] = {};
        std::uint64_t stack[64] = {};
        // Both registers point into the local array, so rule-driven reads relative to them land in
        // real stack memory.
        registers[FLTDwarfStackPointer] = reinterpret_cast<std::uint64_t>(stack);
        registers[FLTDwarfFramePointer] = reinterpret_cast<std::uint64_t>(stack + 32);
        FLTDwarfStepResult result;
        FLTDwarfUnwindComputeRegisters(record, pc, registers, &result);
    }
    // The CIE parse and the expression evaluation run on every input, whether or not an FDE parsed
    // at the offset.
    FLTDwarfCIERecord cie;
    FLTDwarfParseCIERecord(&cie, section.data() + offset, bounds);
    std::uint64_t registers[FLTDwarfRegisterCount] = {};
    std::uint64_t value = 0;
    // The low bit of data[1] sets the evaluator's last flag, so inputs reach both settings.
    FLTDwarfEvaluateExpression(section.data() + offset, section.data() + section.size(), registers, 0, data[1] & 1, &value);
    return 0;
}
