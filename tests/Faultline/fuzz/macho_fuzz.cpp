// Mach-O and fat files as they come from disk: every slice, its load commands, sections and the
// summary objects. The input is written to a file so the mapping path is exercised too.
#include "Faultline/MachO/macho.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/faultline-macho-fuzz-" + std::to_string(getpid());
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    auto binary = FLTMachOBinary::MachOBinaryWithPath(path);
    if (!binary)
        return 0;
    binary->instanceIdentifier();
    for (const FLTMachOSlice& slice : binary->slices()) {
        std::size_t length = 0;
        FLTMachOGetSectionData(slice.record(), "__TEXT", "__unwind_info", &length);
        FLTMachOGetSectionData(slice.record(), "__TEXT", "__eh_frame", &length);
        FLTMachOSliceEnumerateLoadCommands(slice.record(), [](const FLTMachOLoadCommand& command) {
            FLTMachOGetSegment(command);
            FLTMachOGetEncrypted(command);
        });
    }
    return 0;
}
