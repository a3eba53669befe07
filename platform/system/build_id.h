#pragma once
// ELF build identifiers of the images loaded into this process: the GNU build-id note that the
// linker writes with --build-id, as lower-case hex. Crash reports and the kit's instance
// identifier name images by it.
//
// Threads: any thread. Not for signal handlers (dl_iterate_phdr takes the loader's lock).

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Hex of the build-id of the loaded image whose segments hold `address`; "" when no image holds
// it or the image has no build-id note.
std::string buildIdOfImageContaining(const void* address);

// Hex of the running executable's build-id; "" when it has none.
std::string buildIdOfExecutable();

// Finds the GNU build-id in a block of ELF notes (the bytes of one PT_NOTE segment) and writes its
// hex, NUL-terminated, into `hex` (at most `capacity` - 1 digits). Returns the number of digits,
// 0 when the block holds no build-id. Reads only inside [notes, notes + size); no allocation, so
// crash-time code may call it on a copy it read safely.
std::size_t buildIdHexFromNotes(const std::uint8_t* notes, std::size_t size, char* hex, std::size_t capacity);

} // namespace platform
