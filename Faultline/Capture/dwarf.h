#pragma once
// Call-frame information of x86_64 ELF images (.eh_frame, found through .eh_frame_hdr): CIE and
// FDE parsers, the call-frame instruction interpreter, register-rule evaluation and a DWARF
// expression machine. Runs in crash handlers: no allocation, no lock; every reader stops at the
// end of the bytes it was given, and memory outside the tables (stacks) is read only through the
// safe read.
//
// Registers use the x86_64 DWARF numbering 0..16 (0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi, 5 rdi,
// 6 rbp, 7 rsp, 8..15 r8..r15, 16 the return address); rules for higher numbers are ignored.
//
// Threads: plain functions over caller-owned records.

#include <cstddef>
#include <cstdint>

constexpr int FLTDwarfRegisterCount = 17;
constexpr int FLTDwarfReturnAddress = 16;
constexpr int FLTDwarfStackPointer = 7;
constexpr int FLTDwarfFramePointer = 6;

// A byte cursor bounded by `end`; a read past the end clears `ok` and yields 0.
struct FLTDwarfCursor {
    const std::uint8_t* position;
    const std::uint8_t* end;
    bool ok = true;
};

std::uint8_t FLTParseU8(FLTDwarfCursor* cursor);
std::uint16_t FLTParseU16(FLTDwarfCursor* cursor);
std::uint32_t FLTParseU32(FLTDwarfCursor* cursor);
std::uint64_t FLTParseU64(FLTDwarfCursor* cursor);
std::int32_t FLTParseS32(FLTDwarfCursor* cursor);
std::uint64_t FLTParseULEB128AndAdvance(FLTDwarfCursor* cursor);
std::int64_t FLTParseSLEB128AndAdvance(FLTDwarfCursor* cursor);
// A DW_EH_PE pointer: all ones on error. Absolute and pc-relative applications, optionally
// indirect; `dataBase` serves the data-relative one when non-zero.
std::uint64_t FLTParseAddressWithEncodingAndAdvance(FLTDwarfCursor* cursor, std::uint8_t encoding, std::uint64_t dataBase = 0);

struct FLTDwarfCIERecord {
    std::uint64_t length;
    std::uint8_t version;
    const char* augmentation;
    std::uint8_t fdePointerEncoding;
    std::uint8_t lsdaEncoding;
    std::uint8_t personalityEncoding;
    std::uint64_t personalityAddress;
    std::uint64_t codeAlignment;
    std::int64_t dataAlignment;
    std::uint64_t returnAddressRegister;
    bool signalFrame;
    bool hasAugmentationData;
    const std::uint8_t* instructions;
    const std::uint8_t* instructionsEnd;
};

struct FLTDwarfFDERecord {
    std::uint64_t length;
    std::uint32_t ciePointer;
    std::uint64_t pcBegin;
    std::uint64_t pcRange;
    const std::uint8_t* instructions;
    const std::uint8_t* instructionsEnd;
};

struct FLTDwarfRecord {
    FLTDwarfCIERecord cie;
    FLTDwarfFDERecord fde;
};

enum FLTDwarfRuleKind : std::uint32_t {
    FLTDwarfRuleUnchanged = 0,
    FLTDwarfRuleOffset = 1,          // saved at CFA + value
    FLTDwarfRuleValueOffset = 2,     // the value CFA + value
    FLTDwarfRuleRegister = 3,        // held in register `value`
    FLTDwarfRuleExpression = 4,      // saved at the address the expression computes
    FLTDwarfRuleValueExpression = 5, // the value the expression computes
    FLTDwarfRuleUndefined = 6,
    FLTDwarfRuleSameValue = 7,
};

struct FLTDwarfRule {
    std::uint32_t kind;
    std::int64_t value;
    const std::uint8_t* expression; // ULEB128 length, then the bytes
    const std::uint8_t* expressionEnd;
};

struct FLTDwarfRegisterRules {
    std::uint64_t cfaRegister; // FLTDwarfCFAByExpression: the CFA comes from `cfaExpression`
    std::int64_t cfaOffset;
    const std::uint8_t* cfaExpression;
    const std::uint8_t* cfaExpressionEnd;
    FLTDwarfRule registers[FLTDwarfRegisterCount];
};
constexpr std::uint64_t FLTDwarfCFAByExpression = 17;

// The bytes of one .eh_frame section: FDE and CIE parsing never reads outside them.
struct FLTDwarfSection {
    const std::uint8_t* start;
    const std::uint8_t* end;
};

bool FLTDwarfParseCIERecord(FLTDwarfCIERecord* cie, const std::uint8_t* address, const FLTDwarfSection& section);
bool FLTDwarfParseFDERecord(FLTDwarfRecord* record, const std::uint8_t* address, const FLTDwarfSection& section);

// Runs a program of call-frame instructions over `rules`, stopping before the first advance that
// would pass `target` (a pc offset from the FDE's start). `initial` holds the rules after the
// CIE's program (for DW_CFA_restore), or null while the CIE's own program runs.
bool FLTDwarfInstructionsEnumerate(const std::uint8_t* start, const std::uint8_t* end, const FLTDwarfRecord& record,
    FLTDwarfRegisterRules* rules, const FLTDwarfRegisterRules* initial, std::int64_t target);

// The rules in force at `pc` (inside the FDE's range).
bool FLTDwarfRulesAt(const FLTDwarfRecord& record, std::uint64_t pc, FLTDwarfRegisterRules* rules);

bool FLTDwarfEvaluateExpression(const std::uint8_t* expression, const std::uint8_t* end,
    const std::uint64_t* registers, std::uint64_t initial, bool pushInitial, std::uint64_t* result);

struct FLTDwarfStepResult {
    bool signalFrame;       // the FDE's CIE carries 'S': the restored PC is not a return address
    bool returnAddressUndefined;
};

// One unwinding step: `registers` (17 values) become the caller's when the rules yield a new
// stack pointer and a new PC.
// `stack`, when given, is a mapping known to be readable: saved registers inside it are copied
// without a kernel call.
struct FLTReadableRange;
bool FLTDwarfUnwindComputeRegisters(const FLTDwarfRecord& record, std::uint64_t lookupPC, std::uint64_t* registers,
    FLTDwarfStepResult* result, const FLTReadableRange* stack = nullptr);

// .eh_frame_hdr: the FDE covering `pc` through the header's sorted table. `header`/`size` are the
// PT_GNU_EH_FRAME segment in memory; every CIE and FDE must lie inside `records` (the loaded
// segment that holds .eh_frame).
bool FLTDwarfFindFDE(const std::uint8_t* header, std::size_t size, std::uint64_t pc, const FLTDwarfSection& records,
    FLTDwarfRecord* record);
