#pragma once
// ELF build-ids of the images loaded in this process: the GNU build-id note (NT_GNU_BUILD_ID in a
// PT_NOTE segment), as lower-case hex. Crash reports and the kit's instance identifier name
// images by it.
//
// Threads: any thread (dl_iterate_phdr takes the loader's lock).

#include <string>

namespace platform {

// The build-id of the loaded image whose segments hold the address; "" when no image holds it
// or the image has none.
std::string buildIdOfImageContaining(const void* address);
// The build-id of the main executable; "" when it has none.
std::string buildIdOfExecutable();

} // namespace platform
