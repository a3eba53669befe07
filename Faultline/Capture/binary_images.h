#pragma once
// The loaded images of the process: a lock-free table of 512 slots in the kit's writable state
// (what the unwinder needs: range, .eh_frame_hdr, the .eh_frame segment's end) and the log
// "binary_images.fltrecord" with a "load" or "unload" line for each image, named by its build-id.
//
// The table follows the loader by polling: once a second the loader's add/remove counts are
// compared with the last scan's and, when they moved, the image list is walked again. At crash
// time an address outside every slot is looked up in the loader's own list (_r_debug), read
// through the safe read, so an image loaded less than a second earlier still unwinds.
//
// Threads: scans and log lines on the kit's binary-images queue; lookups from any thread,
// including crash handlers.

#include "Faultline/Capture/context.h"

#include <cstdint>

void FLTBinaryImageInit();
// Walks the loader's list now and logs what changed (tests; the poll calls the same).
void FLTBinaryImageRescan();
// Stops the poll (tests that end the kit's queues).
void FLTBinaryImageStopPolling();

// Copies the slot of the image that holds `address` into `slot`. Async-signal-safe.
bool FLTBinaryImageSafeFindImageForAddress(std::uintptr_t address, FLTBinaryImageSlot* slot);

// The "executable" line of the run's metadata.
void FLTBinaryImageWriteExecutable(FLTFile* file);
