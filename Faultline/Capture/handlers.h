#pragma once
// The paths that catch a crash and write its record in the running launch's directory: POSIX
// signals ("signal.fltrecord") and the C++ terminate handler ("exception.fltrecord"). Each
// writes its own first line and hands the open file to FLTHandler (process state). The first
// crash is claimed by the thread that records it; a crash on another thread meanwhile waits
// until the process dies, a fault of the recording thread itself ends in _exit(1). After the
// record is closed the previous handlers come back and the process dies of its signal.
//
// The same exception writer records non-fatal script and custom exceptions into the rotating
// custom-exception store.
//
// Threads: installed on the thread that starts the kit; the handlers run on the crashing thread.

#include "Faultline/Capture/unwind.h"

#include <csignal>
#include <cstdint>

enum FLTExceptionKind : int {
    FLTExceptionObjectiveC = 1,
    FLTExceptionCPlusPlus = 2,
    FLTExceptionScript = 3,
    FLTExceptionCustom = 4,
};

struct FLTSignalDescription {
    const char* name;
    int number;
};
// The handled signals, in installation order.
extern const FLTSignalDescription FLTHandledSignals[7];

const char* FLTSignalNameForNumber(int number);
const char* FLTSignalCodeName(int number, int code);

void FLTSignalInitialize();
bool FLTSignalSafeInstallPreexistingHandlers();
void FLTSignalHandler(int signal, siginfo_t* info, void* userContext);
void FLTExceptionInitialize();
void FLTTerminateHandler();
// Start-up checks: print a warning for each handled signal whose handler is not the kit's, and
// for a terminate handler that is not the kit's (nothing under a debugger).
void FLTSignalWarnForeignHandlers();
void FLTExceptionWarnForeignHandlers();
// Crash kinds are recorded with the crashed thread's stack starting at the caller of this
// function (the kit's own frames and the C++ runtime's left out).
void FLTExceptionRecord(int kind, const char* name, const char* reason, bool attemptDelivery);
// The same with the crashed thread's registers at a chosen frame (a return address in rip); null
// records the recording thread as it is.
void FLTExceptionRecordAt(int kind, const char* name, const char* reason, bool attemptDelivery,
    const FLTThreadRegisters* crashedRegisters);
const char* FLTExceptionTypeName(int kind);
