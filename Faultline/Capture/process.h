#pragma once
// The state of the whole process at crash time: every thread's registers and stack (the other
// threads stopped by a reserved real-time signal whose handler saves its registers and parks),
// queue labels and thread names, memory and CPU figures, free storage. Written into the open
// record file; no allocation, no lock, foreign memory only through the safe read.
//
// Threads: the recording thread only (the one that claimed the crash).

#include "Faultline/Capture/record_file.h"
#include "Faultline/Capture/unwind.h"

#include <csignal>
#include <cstdint>
#include <ucontext.h>

struct FLTProcess {
    int ownTid;
    int crashedTid;
    const ucontext_t* userContext; // null: the crashed thread is the recording one, registers faked
    // The crashed thread's registers at a frame its recorder chose (an uncaught exception: the
    // code that threw); their rip is a return address. Null: the user context or the recorder's own.
    const FLTThreadRegisters* crashedRegisters;
    int threadCount;
    bool frozen;
};

// The stop signal's handler; installed at preparation.
bool FLTProcessInstallStopHandler();

bool FLTProcessInit(FLTProcess* process, int crashedTid, const ucontext_t* userContext,
    const FLTThreadRegisters* crashedRegisters = nullptr);
bool FLTProcessFreezeOthers(FLTProcess* process);
bool FLTProcessThawOthers(FLTProcess* process);
bool FLTProcessRecordAllThreads(FLTProcess* process, FLTFile* file);
void FLTProcessRecordRuntimeInfo(FLTProcess* process, FLTFile* file);
void FLTProcessWriteQueueLabels(FLTProcess* process, FLTFile* file);
void FLTProcessWriteThreadNames(FLTProcess* process, FLTFile* file);
void FLTProcessRecordStats(FLTProcess* process, FLTFile* file);
void FLTHostWriteStorage(FLTFile* file);
bool FLTProcessDebuggerAttached();

// The registers of a ucontext as the records name them.
void FLTThreadRegistersFromGregs(const std::uint64_t* gregs, FLTThreadRegisters* registers);

// The crash-time sequence: capture, stop the others, the six records, resume. `crashedRegisters`:
// see FLTProcess.
void FLTHandler(FLTFile* file, int crashedTid, const ucontext_t* userContext, const FLTThreadRegisters* crashedRegisters = nullptr);

// The calling thread's registers as they are in the caller (for the recording thread itself).
FLTThreadRegisters FLTProcessCurrentRegisters() __attribute__((noinline));

int FLTGetTid();
