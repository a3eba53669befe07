// The .eh_frame_hdr lookup: the first byte splits the input into the header and the records it
// points into, the next eight are the pc looked up.
#include "Faultline/Capture/dwarf.h"
#include "Faultline/Capture/safe_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool prepared = (FLTSafeMemoryPrepare(), true);
    (void)prepared;
    if (size < 10)
        return 0;
    std::uint64_t pcOffset;
    std::memcpy(&pcOffset, data + 1, 8);
    const std::vector<std::uint8_t> bytes(data + 9, data + size);
    const std::size_t split = data[0] % bytes.size();
    const FLTDwarfSection records{bytes.data(), bytes.data() + bytes.size()};
    FLTDwarfRecord record;
    const std::uint64_t pc = reinterpret_cast<std::uint64_t>(bytes.data()) + (pcOffset % (bytes.size() * 2));
    FLTDwarfFindFDE(bytes.data() + split, bytes.size() - split, pc, records, &record);
    return 0;
}
