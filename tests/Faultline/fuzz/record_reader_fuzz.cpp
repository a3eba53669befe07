// Record files come back from disk on the next launch: any bytes must parse or be skipped.
#include "Faultline/Capture/record_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const platform::Value sections = FLTFileParseSections(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)sections;
    return 0;
}
