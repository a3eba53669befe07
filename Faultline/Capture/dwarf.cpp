/*
 * Reads DWARF call-frame information from an image's .eh_frame data and uses it to step a captured
 * register set from one frame to its caller, without allocating. FLTDwarfFindFDE binary-searches
 * the .eh_frame_hdr table for the FDE covering a PC, and FLTDwarfParseFDERecord parses that FDE
 * together with its CIE. FLTDwarfRulesAt runs the CIE's and then the FDE's call-frame instructions
 * up to the PC to get register rules. FLTDwarfUnwindComputeRegisters applies those rules, using a
 * small stack machine for DWARF expressions. Every parse goes through a bounds-checked cursor
 * whose cleared ok flag turns all later reads into zero results, so callers check it once after a
 * group of reads.
 */
#include "Faultline/Capture/dwarf.h"

#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"

#include <cstring>

namespace {

// Failure value of FLTParseAddressWithEncodingAndAdvance; callers compare against it rather than a
// separate flag.
constexpr std::uint64_t kAllOnes = ~std::uint64_t(0);
// Depth of the expression stack; a push beyond it marks the machine invalid.
constexpr int kExpressionStackSize = 100;
// Nesting limit for remember_state; a ninth remember without a restore fails the instruction run.
constexpr int kRememberDepth = 8;

// Copies sizeof(T) bytes as stored, using memcpy so unaligned fields are fine. A short buffer or
// an earlier failure clears ok, returns zero and leaves the position where it was, so once ok is
// false every later read does nothing.
template <class T>
T readLittle(FLTDwarfCursor* cursor)
{
    if (!cursor->ok || cursor->end - cursor->position < static_cast<std::ptrdiff_t>(sizeof(T))) {
        cursor->ok = false;
        return T{};
    }
    T value;
    std::memcpy(&value, cursor->position, sizeof value);
    cursor->position += sizeof value;
    return value;
}

// Register numbers below FLTDwarfRegisterCount index the rule and register arrays; anything else
// is treated as untracked.
bool validRegister(std::uint64_t number)
{
    return number < FLTDwarfRegisterCount;
}

void setRule(FLTDwarfRegisterRules* rules, std::uint64_t number, std::uint32_t kind, std::int64_t value)
{
    // Registers the unwinder does not track (vector and flag registers) are ignored.
    if (!validRegister(number))
        return;
    rules->registers[number] = FLTDwarfRule{kind, value, nullptr, nullptr};
}

// Reads a ULEB128 length and skips that many bytes. `start` points at the length itself, not at
// the data, because FLTDwarfEvaluateExpression reads that length again. A length past the cursor's
// end fails the cursor.
bool skipBlock(FLTDwarfCursor* cursor, const std::uint8_t** start, const std::uint8_t** end)
{
    *start = cursor->position;
    const std::uint64_t length = FLTParseULEB128AndAdvance(cursor);
    if (!cursor->ok || length > static_cast<std::uint64_t>(cursor->end - cursor->position)) {
        cursor->ok = false;
        return false;
    }
    cursor->position += length;
    *end = cursor->position;
    return true;
}

// Reads a record's initial length (32-bit, or 64-bit after 0xffffffff) and narrows the cursor
// to the record's body; false for a zero length or one that runs past the section.
bool openRecord(FLTDwarfCursor* cursor, const FLTDwarfSection& section, std::uint64_t* length)
{
    // A cursor outside the section is refused before any read, so a bad CIE pointer or table entry
    // cannot start a read outside it.
    if (cursor->position < section.start || cursor->position >= section.end)
        return false;
    *length = readLittle<std::uint32_t>(cursor);
    if (*length == 0xffffffff)
        *length = readLittle<std::uint64_t>(cursor);
    // The body must fit in what remains of the section after the length field: with 20 bytes left,
    // a length of 24 fails.
    if (!cursor->ok || *length == 0 || *length > static_cast<std::uint64_t>(section.end - cursor->position))
        return false;
    // From here on, reads stop at the record's end instead of the section's end.
    cursor->end = cursor->position + *length;
    return true;
}

} // namespace

std::uint8_t FLTParseU8(FLTDwarfCursor* cursor) { return readLittle<std::uint8_t>(cursor); }
std::uint16_t FLTParseU16(FLTDwarfCursor* cursor) { return readLittle<std::uint16_t>(cursor); }
std::uint32_t FLTParseU32(FLTDwarfCursor* cursor) { return readLittle<std::uint32_t>(cursor); }
std::uint64_t FLTParseU64(FLTDwarfCursor* cursor) { return readLittle<std::uint64_t>(cursor); }
std::int32_t FLTParseS32(FLTDwarfCursor* cursor) { return readLittle<std::int32_t>(cursor); }

// Each byte adds its low 7 bits at the next shift, and a clear top bit ends the number. Bytes E5
// 8E 26 give 0x65 + (0x0e << 7) + (0x26 << 14) = 624485. Bits past 64 are dropped instead of
// shifted, and a truncated number returns 0 with ok cleared.
std::uint64_t FLTParseULEB128AndAdvance(FLTDwarfCursor* cursor)
{
    std::uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
        const std::uint8_t byte = readLittle<std::uint8_t>(cursor);
        if (!cursor->ok)
            return 0;
        if (shift < 64)
            result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        shift += 7;
        if (!(byte & 0x80))
            return result;
    }
}

// Works like the unsigned form, then sign-extends from bit 6 of the last byte. The single byte
// 0x7f has that bit set, so ones fill bits 7 and up and the result is -1; 0x3f gives 63.
std::int64_t FLTParseSLEB128AndAdvance(FLTDwarfCursor* cursor)
{
    std::uint64_t result = 0;
    unsigned shift = 0;
    std::uint8_t byte = 0;
    do {
        byte = readLittle<std::uint8_t>(cursor);
        if (!cursor->ok)
            return 0;
        if (shift < 64)
            result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40))
        result |= kAllOnes << shift;
    return static_cast<std::int64_t>(result);
}

// The low nibble of `encoding` picks the field format, bits 0x70 the base and 0x80 an indirection
// through memory. For example, 0x1b is a signed 32-bit field relative to its own address: a field
// at 0x1000 holding -0x20 gives 0xfe0. Returns 0 for 0xff (omitted) and kAllOnes on any failure.
std::uint64_t FLTParseAddressWithEncodingAndAdvance(FLTDwarfCursor* cursor, std::uint8_t encoding, std::uint64_t dataBase)
{
    if (encoding == 0xff)
        return 0;
    if (cursor == nullptr)
        return kAllOnes;
    // The field's own address, taken before the read, is the base for pc-relative encodings.
    const auto fieldAddress = reinterpret_cast<std::uint64_t>(cursor->position);
    std::uint64_t value = 0;
    switch (encoding & 0x0f) {
    case 0x00:
    case 0x04:
    case 0x0c:
        value = readLittle<std::uint64_t>(cursor);
        break;
    case 0x01:
        value = FLTParseULEB128AndAdvance(cursor);
        break;
    case 0x02:
        value = readLittle<std::uint16_t>(cursor);
        break;
    case 0x03:
        value = readLittle<std::uint32_t>(cursor);
        break;
    case 0x09:
        value = static_cast<std::uint64_t>(FLTParseSLEB128AndAdvance(cursor));
        break;
    case 0x0a:
        value = static_cast<std::uint64_t>(static_cast<std::int64_t>(readLittle<std::int16_t>(cursor)));
        break;
    case 0x0b:
        value = static_cast<std::uint64_t>(static_cast<std::int64_t>(readLittle<std::int32_t>(cursor)));
        break;
    default:
        FLTLOG_DEBUG("Unhandled: encoding 0x%02x\n", encoding);
        return kAllOnes;
    }
    if (!cursor->ok)
        return kAllOnes;
    // Only absolute, pc-relative and data-relative bases are handled, and data-relative fails when
    // dataBase is zero.
    switch (encoding & 0x70) {
    case 0x00:
        break;
    case 0x10:
        value += fieldAddress;
        break;
    case 0x30:
        if (dataBase == 0)
            return kAllOnes;
        value += dataBase;
        break;
    default:
        FLTLOG_DEBUG("Unhandled: relative encoding 0x%02x\n", encoding);
        return kAllOnes;
    }
    // The indirect bit reads the final pointer through a safe read; a null target counts as a
    // failure too.
    if (encoding & 0x80) {
        std::uint64_t target = 0;
        if (!FLTReadMemorySafely(value, &target, sizeof target) || target == 0)
            return kAllOnes;
        value = target;
    }
    return value;
}

// Parses a CIE starting at its length field, accepting versions 1, 3 and 4 and an augmentation
// string that is empty or starts with 'z'. Fills the alignment factors, the return address
// register and the augmentation encodings. The instruction range runs from just after the
// augmentation data to the record end.
bool FLTDwarfParseCIERecord(FLTDwarfCIERecord* cie, const std::uint8_t* address, const FLTDwarfSection& section)
{
    *cie = FLTDwarfCIERecord{};
    FLTDwarfCursor cursor{address, section.end};
    if (!openRecord(&cursor, section, &cie->length)) {
        FLTLOG_DEBUG("Error: CIE length invalid\n");
        return false;
    }
    const std::uint8_t* recordEnd = cursor.end;
    // The CIE id is only logged when it is non-zero, and parsing goes on either way.
    if (FLTParseU32(&cursor) != 0)
        FLTLOG_DEBUG("Error: CIE flag not found\n");
    cie->version = FLTParseU8(&cursor);
    // The augmentation string is NUL-terminated in place. The loop steps past it with checked
    // reads, so a string with no terminator inside the record fails the cursor.
    const char* augmentation = reinterpret_cast<const char*>(cursor.position);
    while (cursor.ok && FLTParseU8(&cursor) != 0) {
    }
    if (!cursor.ok)
        return false;
    cie->augmentation = augmentation;
    if (cie->version != 1 && cie->version != 3 && cie->version != 4) {
        FLTLOG_DEBUG("Error: CIE version %u unsupported\n", cie->version);
        return false;
    }
    if (cie->version == 4) {
        // Address and segment selector sizes.
        if (FLTParseU8(&cursor) != 8 || FLTParseU8(&cursor) != 0)
            return false;
    }
    cie->codeAlignment = FLTParseULEB128AndAdvance(&cursor);
    cie->dataAlignment = FLTParseSLEB128AndAdvance(&cursor);
    // Version 1 stores the return address register as one byte, later versions as ULEB128.
    cie->returnAddressRegister = cie->version == 1 ? FLTParseU8(&cursor) : FLTParseULEB128AndAdvance(&cursor);
    if (!cursor.ok)
        return false;
    if (augmentation[0] != '\0') {
        if (augmentation[0] != 'z') {
            FLTLOG_DEBUG("Error: Unimplemented: augmentation string %s\n", augmentation);
            return false;
        }
        // With 'z' the augmentation data has a length prefix. Its entries are decoded in their own
        // cursor, and the main cursor then jumps to the data end, skipping any bytes the entries
        // left unread.
        cie->hasAugmentationData = true;
        const std::uint64_t dataLength = FLTParseULEB128AndAdvance(&cursor);
        if (!cursor.ok || dataLength > static_cast<std::uint64_t>(cursor.end - cursor.position))
            return false;
        const std::uint8_t* dataEnd = cursor.position + dataLength;
        FLTDwarfCursor data{cursor.position, dataEnd};
        for (const char* entry = augmentation + 1; *entry != '\0'; ++entry) {
            switch (*entry) {
            case 'L':
                cie->lsdaEncoding = FLTParseU8(&data);
                break;
            case 'P':
                cie->personalityEncoding = FLTParseU8(&data);
                // The personality routine is never called here; its pointer is read without
                // following an indirection so that a bad one cannot fault the parse.
                cie->personalityAddress = FLTParseAddressWithEncodingAndAdvance(&data, cie->personalityEncoding & 0x7f);
                if (cie->personalityAddress == kAllOnes) {
                    FLTLOG_DEBUG("Error: Found an invalid start address\n");
                    return false;
                }
                break;
            case 'R':
                cie->fdePointerEncoding = FLTParseU8(&data);
                break;
            case 'S':
                cie->signalFrame = true;
                break;
            default:
                FLTLOG_DEBUG("Error: Unhandled augmentation string entry %c\n", *entry);
                return false;
            }
            if (!data.ok)
                return false;
        }
        cursor.position = dataEnd;
    }
    cie->instructions = cursor.position;
    cie->instructionsEnd = recordEnd;
    return true;
}

// Parses the FDE at `address` and the CIE it refers to. The CIE pointer is an offset back from the
// pointer field itself, so it must be non-zero and no larger than the distance from the section
// start to that field. pcRange uses only the format nibble of the encoding, because it is a
// length, not an address.
bool FLTDwarfParseFDERecord(FLTDwarfRecord* record, const std::uint8_t* address, const FLTDwarfSection& section)
{
    *record = FLTDwarfRecord{};
    FLTDwarfCursor cursor{address, section.end};
    if (!openRecord(&cursor, section, &record->fde.length)) {
        FLTLOG_DEBUG("Error: FDE has zero length\n");
        return false;
    }
    const std::uint8_t* recordEnd = cursor.end;
    const std::uint8_t* ciePointerField = cursor.position;
    record->fde.ciePointer = FLTParseU32(&cursor);
    if (!cursor.ok || record->fde.ciePointer == 0) {
        FLTLOG_DEBUG("Error: CIE offset invalid\n");
        return false;
    }
    // A pointer field at section start + 0x40 holding 0x48 would reach before the section, so it
    // is refused.
    if (record->fde.ciePointer > static_cast<std::uint64_t>(ciePointerField - section.start))
        return false;
    if (!FLTDwarfParseCIERecord(&record->cie, ciePointerField - record->fde.ciePointer, section)) {
        FLTLOG_DEBUG("Error: Unable to parse CIE record\n");
        return false;
    }
    const std::uint8_t encoding = record->cie.fdePointerEncoding;
    record->fde.pcBegin = FLTParseAddressWithEncodingAndAdvance(&cursor, encoding);
    if (record->fde.pcBegin == kAllOnes) {
        FLTLOG_DEBUG("Error: Found an invalid start address\n");
        return false;
    }
    record->fde.pcRange = FLTParseAddressWithEncodingAndAdvance(&cursor, encoding & 0x0f);
    if (record->fde.pcRange == kAllOnes) {
        FLTLOG_DEBUG("Error: Found an invalid address range\n");
        return false;
    }
    // FDE augmentation data is not needed to compute registers and is skipped by its length.
    if (record->cie.hasAugmentationData) {
        const std::uint64_t skip = FLTParseULEB128AndAdvance(&cursor);
        if (!cursor.ok || skip > static_cast<std::uint64_t>(cursor.end - cursor.position))
            return false;
        cursor.position += skip;
    }
    record->fde.instructions = cursor.position;
    record->fde.instructionsEnd = recordEnd;
    return true;
}

// Runs call-frame instructions from start to end and updates `rules` in place. `initial` holds the
// rules left by the CIE program and is what restore opcodes return to; while the CIE program runs
// it is null, and restores set Unchanged. `target` is the PC's offset from pcBegin. Returns true
// when the program ends or stops at the target, false on a malformed or unknown instruction.
bool FLTDwarfInstructionsEnumerate(const std::uint8_t* start, const std::uint8_t* end, const FLTDwarfRecord& record,
    FLTDwarfRegisterRules* rules, const FLTDwarfRegisterRules* initial, std::int64_t target)
{
    if (rules == nullptr || start == nullptr || end < start) {
        FLTLOG_DEBUG("Error: inputs invalid\n");
        return false;
    }
    const FLTDwarfCIERecord& cie = record.cie;
    FLTDwarfRegisterRules remembered[kRememberDepth];
    int rememberedCount = 0;
    FLTDwarfCursor cursor{start, end};
    std::uint64_t location = 0;
    const auto advance = [&](std::uint64_t newLocation) {
        // The rules at `target` are those of the last row at or before it: an advance past it
        // ends the program before taking effect.
        if (static_cast<std::int64_t>(newLocation) > target || newLocation < location)
            return false;
        location = newLocation;
        return true;
    };
    while (cursor.ok && cursor.position < cursor.end) {
        const std::uint8_t opcode = FLTParseU8(&cursor);
        const std::uint8_t high = opcode & 0xc0;
        const std::uint8_t low = opcode & 0x3f;
        if (high == 0x40) {
            // advance_loc carries its delta in the low 6 bits: with codeAlignment 1 and location
            // 4, opcode 0x43 moves to 7. Stopping at the target is a success.
            if (!advance(location + low * cie.codeAlignment))
                return true;
            continue;
        }
        if (high == 0x80) {
            const std::uint64_t offset = FLTParseULEB128AndAdvance(&cursor);
            // offset puts the register in the low 6 bits and a factored ULEB128 offset after it:
            // with dataAlignment -8, an offset of 2 saves the register at CFA-16.
            setRule(rules, low, FLTDwarfRuleOffset, static_cast<std::int64_t>(offset) * cie.dataAlignment);
            continue;
        }
        if (high == 0xc0) {
            // restore returns the register to its CIE rule, or to Unchanged while the CIE program
            // itself runs.
            if (initial == nullptr || !validRegister(low))
                setRule(rules, low, FLTDwarfRuleUnchanged, 0);
            else
                rules->registers[low] = initial->registers[low];
            continue;
        }
        switch (opcode) {
        case 0x00: // nop
            break;
        case 0x01: { // set_loc
            const std::uint64_t address = FLTParseAddressWithEncodingAndAdvance(&cursor, cie.fdePointerEncoding);
            // set_loc gives an absolute address, turned into an offset from pcBegin; an address
            // below pcBegin is malformed.
            if (address == kAllOnes || address < record.fde.pcBegin)
                return false;
            if (!advance(address - record.fde.pcBegin))
                return true;
            break;
        }
        case 0x02:
            // Stopping here is a success as long as the operand was read.
            if (!advance(location + FLTParseU8(&cursor) * cie.codeAlignment))
                return cursor.ok;
            break;
        case 0x03:
            if (!advance(location + FLTParseU16(&cursor) * cie.codeAlignment))
                return cursor.ok;
            break;
        case 0x04:
            if (!advance(location + FLTParseU32(&cursor) * cie.codeAlignment))
                return cursor.ok;
            break;
        case 0x05: { // offset_extended
            const std::uint64_t reg = FLTParseULEB128AndAdvance(&cursor);
            const std::uint64_t offset = FLTParseULEB128AndAdvance(&cursor);
            setRule(rules, reg, FLTDwarfRuleOffset, static_cast<std::int64_t>(offset) * cie.dataAlignment);
            break;
        }
        case 0x06: { // restore_extended
            const std::uint64_t reg = FLTParseULEB128AndAdvance(&cursor);
            if (initial != nullptr && validRegister(reg))
                rules->registers[reg] = initial->registers[reg];
            else
                setRule(rules, reg, FLTDwarfRuleUnchanged, 0);
            break;
        }
        case 0x07: // undefined
            setRule(rules, FLTParseULEB128AndAdvance(&cursor), FLTDwarfRuleUndefined, 0);
            break;
        case 0x08: // same_value
            setRule(rules, FLTParseULEB128AndAdvance(&cursor), FLTDwarfRuleSameValue, 0);
            break;
        case 0x09: { // register
            const std::uint64_t reg = FLTParseULEB128AndAdvance(&cursor);
            const std::uint64_t source = FLTParseULEB128AndAdvance(&cursor);
            if (validRegister(source))
                setRule(rules, reg, FLTDwarfRuleRegister, static_cast<std::int64_t>(source));
            else
                setRule(rules, reg, FLTDwarfRuleUndefined, 0);
            break;
        }
        case 0x0a: // remember_state
            // The saved rows form a stack of at most kRememberDepth entries, copied whole.
            if (rememberedCount == kRememberDepth)
                return false;
            remembered[rememberedCount++] = *rules;
            break;
        case 0x0b: { // restore_state: the rows' registers come back, the CFA included
            if (rememberedCount == 0)
                return false;
            *rules = remembered[--rememberedCount];
            break;
        }
        case 0x0c: // def_cfa
            // Setting a CFA register clears any CFA expression, so the register-plus-offset form
            // applies again.
            rules->cfaRegister = FLTParseULEB128AndAdvance(&cursor);
            rules->cfaOffset = static_cast<std::int64_t>(FLTParseULEB128AndAdvance(&cursor));
            rules->cfaExpression = nullptr;
            break;
        case 0x0d: // def_cfa_register
            rules->cfaRegister = FLTParseULEB128AndAdvance(&cursor);
            rules->cfaExpression = nullptr;
            break;
        case 0x0e: // def_cfa_offset
            // This form keeps the current register and takes an unfactored offset; the _sf forms
            // below multiply by dataAlignment instead.
            rules->cfaOffset = static_cast<std::int64_t>(FLTParseULEB128AndAdvance(&cursor));
            break;
        case 0x0f: // def_cfa_expression
            // The CFA register is set to FLTDwarfCFAByExpression, which tells
            // FLTDwarfUnwindComputeRegisters to evaluate the stored block.
            rules->cfaRegister = FLTDwarfCFAByExpression;
            if (!skipBlock(&cursor, &rules->cfaExpression, &rules->cfaExpressionEnd))
                return false;
            break;
        case 0x10:   // expression
        case 0x16: { // val_expression
            const std::uint64_t reg = FLTParseULEB128AndAdvance(&cursor);
            const std::uint8_t* blockStart;
            const std::uint8_t* blockEnd;
            if (!skipBlock(&cursor, &blockStart, &blockEnd))
                return false;
            // Expression rules for untracked registers are read past and dropped.
            if (validRegister(reg))
                rules->registers[reg] = FLTDwarfRule{opcode == 0x10 ? FLTDwarfRuleExpression : FLTDwarfRuleValueExpression, 0, blockStart, blockEnd};
            break;
        }
        case 0x11: { // offset_extended_sf
            const std::uint64_t reg = FLTParseULEB128AndAdvance(&cursor);
            const std::int64_t offset = FLTParseSLEB128AndAdvance(&cursor);
            setRule(rules, reg, FLTDwarfRuleOffset, offset * cie.dataAlignment);
            break;
        }
        case 0x12: // def_cfa_sf
            rules->cfaRegister = FLTParseULEB128AndAdvance(&cursor);
            rules->cfaOffset = FLTParseSLEB128AndAdvance(&cursor) * cie.dataAlignment;
            rules->cfaExpression = nullptr;
            break;
        case 0x13: // def_cfa_offset_sf
            rules->cfaOffset = FLTParseSLEB128AndAdvance(&cursor) * cie.dataAlignment;
            break;
        case 0x14: { // val_offset
            const std::uint64_t reg = FLTParseULEB128AndAdvance(&cursor);
            const std::uint64_t offset = FLTParseULEB128AndAdvance(&cursor);
            setRule(rules, reg, FLTDwarfRuleValueOffset, static_cast<std::int64_t>(offset) * cie.dataAlignment);
            break;
        }
        case 0x15: { // val_offset_sf
            const std::uint64_t reg = FLTParseULEB128AndAdvance(&cursor);
            const std::int64_t offset = FLTParseSLEB128AndAdvance(&cursor);
            setRule(rules, reg, FLTDwarfRuleValueOffset, offset * cie.dataAlignment);
            break;
        }
        case 0x2e: // GNU_args_size: matters to exception handling only
            FLTParseULEB128AndAdvance(&cursor);
            break;
        case 0x2f: { // GNU_negative_offset_extended
            const std::uint64_t reg = FLTParseULEB128AndAdvance(&cursor);
            const std::uint64_t offset = FLTParseULEB128AndAdvance(&cursor);
            // The offset is negated before factoring: an offset of 2 with dataAlignment -8 gives
            // +16.
            setRule(rules, reg, FLTDwarfRuleOffset, -static_cast<std::int64_t>(offset) * cie.dataAlignment);
            break;
        }
        default:
            // An unknown opcode fails the whole run, since the length of its operands cannot be
            // known.
            FLTLOG_DEBUG("Error: Unrecognized DWARF instruction 0x%x\n", opcode);
            return false;
        }
    }
    return cursor.ok;
}

// Starts from empty rules and runs the CIE program with no target limit to get the initial rules.
// It keeps a copy for restore opcodes, then runs the FDE program up to the PC's offset. With
// pcBegin 0x1000 and pc 0x1010 the target is 16, so rows for locations up to 16 apply.
bool FLTDwarfRulesAt(const FLTDwarfRecord& record, std::uint64_t pc, FLTDwarfRegisterRules* rules)
{
    *rules = FLTDwarfRegisterRules{};
    if (pc < record.fde.pcBegin) {
        FLTLOG_DEBUG("Error: The FDE pcOffset value cannot be negative\n");
        return false;
    }
    const std::int64_t offset = static_cast<std::int64_t>(pc - record.fde.pcBegin);
    if (!FLTDwarfInstructionsEnumerate(record.cie.instructions, record.cie.instructionsEnd, record, rules, nullptr, INT64_MAX)) {
        FLTLOG_DEBUG("Error: Unable to run CIE instructions\n");
        return false;
    }
    const FLTDwarfRegisterRules initial = *rules;
    if (!FLTDwarfInstructionsEnumerate(record.fde.instructions, record.fde.instructionsEnd, record, rules, &initial, offset)) {
        FLTLOG_DEBUG("Error: Unable to run FDE instructions\n");
        return false;
    }
    return true;
}

namespace {

// An overflow or underflow sets `valid` to false, which stops the evaluation loop and fails the
// result, so most operators need no checks of their own.
struct ExpressionMachine {
    std::uint64_t stack[kExpressionStackSize];
    int depth = 0;
    bool valid = true;

    bool push(std::uint64_t value)
    {
        if (!valid || depth == kExpressionStackSize)
            return valid = false;
        stack[depth++] = value;
        return true;
    }
    bool pop(std::uint64_t* value)
    {
        if (!valid || depth == 0)
            return valid = false;
        *value = stack[--depth];
        return true;
    }
};

} // namespace

// Evaluates an expression block that begins with its ULEB128 length, as the rule parser stores it.
// Register operands read `registers`. With pushInitial, `initial` (the CFA) is pushed first, as
// register expression rules require. The result is the top of the stack once the program has run
// exactly to its end.
bool FLTDwarfEvaluateExpression(const std::uint8_t* expression, const std::uint8_t* end,
    const std::uint64_t* registers, std::uint64_t initial, bool pushInitial, std::uint64_t* result)
{
    if (expression == nullptr || result == nullptr || end == nullptr || expression >= end) {
        FLTLOG_DEBUG("Error: inputs invalid\n");
        return false;
    }
    FLTDwarfCursor cursor{expression, end};
    const std::uint64_t length = FLTParseULEB128AndAdvance(&cursor);
    if (!cursor.ok || length == 0 || length > static_cast<std::uint64_t>(end - cursor.position)) {
        FLTLOG_DEBUG("Error: DWARF expression length is zero\n");
        return false;
    }
    const std::uint8_t* programStart = cursor.position;
    // Reads stop at this expression's end even when `end` lies further on.
    cursor.end = cursor.position + length;
    ExpressionMachine machine;
    if (pushInitial)
        machine.push(initial);
    // A branch may loop: the number of operations run is bounded.
    for (int steps = 0; cursor.ok && machine.valid && cursor.position < cursor.end; ++steps) {
        // A bra that jumps back to itself would otherwise never end; the evaluation fails after
        // 10001 operations.
        if (steps > 10000)
            return false;
        const std::uint8_t op = FLTParseU8(&cursor);
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (op >= 0x30 && op <= 0x4f) {
            // lit0 to lit31 push 0 to 31.
            machine.push(op - 0x30);
            continue;
        }
        if ((op >= 0x50 && op <= 0x6f) || (op >= 0x70 && op <= 0x8f)) {
            // reg0 to reg31 push a register's value, and breg0 to breg31 also add a signed offset:
            // 0x77 0x10 pushes register 7 plus 16.
            const unsigned number = op >= 0x70 ? op - 0x70 : op - 0x50;
            if (!validRegister(number))
                return false;
            const std::int64_t offset = op >= 0x70 ? FLTParseSLEB128AndAdvance(&cursor) : 0;
            machine.push(registers[number] + static_cast<std::uint64_t>(offset));
            continue;
        }
        switch (op) {
        case 0x03: machine.push(FLTParseU64(&cursor)); break;
        case 0x06: // deref
            if (!machine.pop(&a) || !FLTReadMemorySafely(a, &b, 8)) {
                FLTLOG_DEBUG("Error: DW_OP_deref failed to read memory\n");
                return false;
            }
            machine.push(b);
            break;
        case 0x08: machine.push(FLTParseU8(&cursor)); break;
        case 0x09: machine.push(static_cast<std::uint64_t>(static_cast<std::int8_t>(FLTParseU8(&cursor)))); break;
        case 0x0a: machine.push(FLTParseU16(&cursor)); break;
        case 0x0b: machine.push(static_cast<std::uint64_t>(static_cast<std::int16_t>(FLTParseU16(&cursor)))); break;
        case 0x0c: machine.push(FLTParseU32(&cursor)); break;
        case 0x0d: machine.push(static_cast<std::uint64_t>(static_cast<std::int64_t>(FLTParseS32(&cursor)))); break;
        case 0x0e:
        // const8u and const8s both read 8 bytes, so no sign extension is needed.
        case 0x0f: machine.push(FLTParseU64(&cursor)); break;
        case 0x10: machine.push(FLTParseULEB128AndAdvance(&cursor)); break;
        case 0x11: machine.push(static_cast<std::uint64_t>(FLTParseSLEB128AndAdvance(&cursor))); break;
        case 0x12: // dup
            if (machine.pop(&a)) {
                machine.push(a);
                machine.push(a);
            }
            break;
        case 0x13: machine.pop(&a); break; // drop
        case 0x14: // over
            if (machine.depth < 2)
                return false;
            // over copies the second entry from the top.
            machine.push(machine.stack[machine.depth - 2]);
            break;
        case 0x15: { // pick
            const std::uint8_t index = FLTParseU8(&cursor);
            // The pick index counts down from the top, so pick 0 is dup; an index not below the
            // depth fails.
            if (index >= machine.depth)
                return false;
            machine.push(machine.stack[machine.depth - 1 - index]);
            break;
        }
        case 0x16: // swap
            if (machine.pop(&a) && machine.pop(&b)) {
                machine.push(a);
                machine.push(b);
            }
            break;
        case 0x17: { // rot
            std::uint64_t c = 0;
            // rot moves the top entry down two places: c b a, with a on top, becomes a c b.
            if (machine.pop(&a) && machine.pop(&b) && machine.pop(&c)) {
                machine.push(a);
                machine.push(c);
                machine.push(b);
            }
            break;
        }
        case 0x19: // abs
            if (machine.pop(&a))
                machine.push(static_cast<std::int64_t>(a) < 0 ? 0 - a : a);
            break;
        case 0x1f: // neg
            if (machine.pop(&a))
                machine.push(0 - a);
            break;
        case 0x20: // not
            if (machine.pop(&a))
                machine.push(~a);
            break;
        case 0x23: // plus_uconst
            if (machine.pop(&a))
                machine.push(a + FLTParseULEB128AndAdvance(&cursor));
            break;
        case 0x28: // bra
        case 0x2f: { // skip
            // The signed 16-bit offset counts from the byte after the operand. A target outside
            // the program fails, and the end itself is allowed so that a jump can finish the
            // program.
            const std::int16_t delta = static_cast<std::int16_t>(FLTParseU16(&cursor));
            bool take = true;
            if (op == 0x28) {
                if (!machine.pop(&a))
                    return false;
                take = a != 0;
            }
            if (take) {
                const std::ptrdiff_t target = (cursor.position - programStart) + delta;
                if (target < 0 || target > cursor.end - programStart)
                    return false;
                cursor.position = programStart + target;
            }
            break;
        }
        case 0x90: { // regx
            const std::uint64_t number = FLTParseULEB128AndAdvance(&cursor);
            if (!validRegister(number))
                return false;
            machine.push(registers[number]);
            break;
        }
        case 0x92: { // bregx
            const std::uint64_t number = FLTParseULEB128AndAdvance(&cursor);
            const std::int64_t offset = FLTParseSLEB128AndAdvance(&cursor);
            if (!validRegister(number)) {
                FLTLOG_DEBUG("Error: DW_OP_breg invalid register number\n");
                return false;
            }
            machine.push(registers[number] + static_cast<std::uint64_t>(offset));
            break;
        }
        case 0x94: { // deref_size
            const std::uint8_t size = FLTParseU8(&cursor);
            if (size != 1 && size != 2 && size != 4 && size != 8) {
                FLTLOG_DEBUG("Error: unrecognized DW_OP_deref_size argument %x\n", size);
                return false;
            }
            std::uint64_t value = 0;
            // The read fills the low bytes of a zeroed value on a little-endian host, so smaller
            // reads are zero-extended.
            if (!machine.pop(&a) || !FLTReadMemorySafely(a, &value, size))
                return false;
            machine.push(value);
            break;
        }
        case 0x96: // nop
            break;
        default: {
            // The binary operators: the second entry from the top is the left operand.
            if (op < 0x1a || op > 0x2e || op == 0x1f || op == 0x20 || op == 0x23 || op == 0x28) {
                FLTLOG_DEBUG("Error: Unrecognized DWARF expression opcode 0x%x\n", op);
                return false;
            }
            // b is popped first: for minus with 10 under 3, a is 10, b is 3 and the result is 7.
            if (!machine.pop(&b) || !machine.pop(&a))
                return false;
            const auto sa = static_cast<std::int64_t>(a);
            const auto sb = static_cast<std::int64_t>(b);
            std::uint64_t value = 0;
            switch (op) {
            case 0x1a: value = a & b; break;
            case 0x1b:
                // div is signed; division by zero and INT64_MIN / -1 fail instead of trapping.
                if (b == 0 || (sa == INT64_MIN && sb == -1))
                    return false;
                value = static_cast<std::uint64_t>(sa / sb);
                break;
            case 0x1c: value = a - b; break;
            case 0x1d:
                if (b == 0)
                    return false;
                value = a % b;
                break;
            case 0x1e: value = a * b; break;
            case 0x21: value = a | b; break;
            case 0x22: value = a + b; break;
            // Shift counts of 64 or more give 0, or all sign bits for shra, instead of a shift C++
            // leaves undefined.
            case 0x24: value = b >= 64 ? 0 : a << b; break;
            case 0x25: value = b >= 64 ? 0 : a >> b; break;
            case 0x26: value = static_cast<std::uint64_t>(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b); break;
            case 0x27: value = a ^ b; break;
            case 0x29: value = sa == sb; break;
            case 0x2a: value = sa >= sb; break;
            case 0x2b: value = sa > sb; break;
            case 0x2c: value = sa <= sb; break;
            case 0x2d: value = sa < sb; break;
            case 0x2e: value = sa != sb; break;
            default: return false;
            }
            machine.push(value);
        }
        }
    }
    // The program must stop exactly at its last byte with at least one value on the stack.
    if (!cursor.ok || !machine.valid || cursor.position != cursor.end || machine.depth == 0) {
        FLTLOG_DEBUG("Error: failed to get DWARF expression result\n");
        return false;
    }
    *result = machine.stack[machine.depth - 1];
    return true;
}

// Steps `registers` from the frame at lookupPC to its caller, and changes them only on success.
// The CFA comes from an expression or from a register plus an offset. Memory reads of saved
// registers are limited to `stack`.
bool FLTDwarfUnwindComputeRegisters(const FLTDwarfRecord& record, std::uint64_t lookupPC, std::uint64_t* registers,
    FLTDwarfStepResult* result, const FLTReadableRange* stack)
{
    FLTDwarfRegisterRules rules;
    if (!FLTDwarfRulesAt(record, lookupPC, &rules))
        return false;
    std::uint64_t cfa = 0;
    if (rules.cfaRegister == FLTDwarfCFAByExpression) {
        if (!FLTDwarfEvaluateExpression(rules.cfaExpression, rules.cfaExpressionEnd, registers, 0, false, &cfa)) {
            FLTLOG_DEBUG("Error: failed to compute CFA expression\n");
            return false;
        }
    } else if (validRegister(rules.cfaRegister)) {
        cfa = registers[rules.cfaRegister] + static_cast<std::uint64_t>(rules.cfaOffset);
    } else {
        FLTLOG_DEBUG("Error: failed to get CFA\n");
        return false;
    }
    // Rules are applied to a copy so that rules reading other registers see the callee's values,
    // not partly updated ones.
    std::uint64_t next[FLTDwarfRegisterCount];
    std::memcpy(next, registers, sizeof next);
    result->signalFrame = record.cie.signalFrame;
    result->returnAddressUndefined = false;
    // The saved registers of a frame lie next to each other below the CFA: one safe read (one
    // system call) fetches them all instead of one read each.
    std::int64_t lowest = INT64_MAX;
    std::int64_t highest = INT64_MIN;
    for (const FLTDwarfRule& rule : rules.registers) {
        if (rule.kind == FLTDwarfRuleOffset) {
            lowest = rule.value < lowest ? rule.value : lowest;
            highest = rule.value > highest ? rule.value : highest;
        }
    }
    std::uint64_t saved[64];
    bool haveSaved = false;
    // The span plus the last register's own 8 bytes must fit the buffer; offsets come from the
    // image's tables, so their difference is computed without overflowing.
    std::int64_t span = 0;
    // Offsets -16 and -8 give span 8, so one 16-byte read at CFA-16 is enough. When the span
    // exceeds 504 bytes or the read fails, each register is read on its own.
    if (lowest <= highest && !__builtin_sub_overflow(highest, lowest, &span)
        && span <= static_cast<std::int64_t>(sizeof saved) - 8)
        haveSaved = FLTReadMemoryInRange(stack, cfa + static_cast<std::uint64_t>(lowest), saved, static_cast<std::size_t>(span) + 8);
    for (int number = 0; number < FLTDwarfRegisterCount; ++number) {
        const FLTDwarfRule& rule = rules.registers[number];
        std::uint64_t value = 0;
        if (rule.kind == FLTDwarfRuleOffset && haveSaved) {
            // A register's slot lies rule.value - lowest bytes into the batch: with lowest -16,
            // offset -8 is at byte 8.
            std::memcpy(&value, reinterpret_cast<const char*>(saved) + (rule.value - lowest), sizeof value);
            next[number] = value;
            continue;
        }
        switch (rule.kind) {
        case FLTDwarfRuleUnchanged:
        case FLTDwarfRuleSameValue:
            continue;
        case FLTDwarfRuleUndefined:
            // An undefined return address marks the outermost frame; the step then succeeds
            // without changing the registers.
            if (number == FLTDwarfReturnAddress)
                result->returnAddressUndefined = true;
            continue;
        case FLTDwarfRuleOffset:
            // Reached when the batch read was not possible or failed; each register is then read
            // on its own within the stack range.
            if (!FLTReadMemoryInRange(stack, cfa + static_cast<std::uint64_t>(rule.value), &value, 8)) {
                FLTLOG_DEBUG("Error: Unable to read CFA value\n");
                return false;
            }
            break;
        case FLTDwarfRuleValueOffset:
            value = cfa + static_cast<std::uint64_t>(rule.value);
            break;
        case FLTDwarfRuleRegister:
            // rule.value holds a source register already checked when the rule was parsed.
            value = registers[rule.value];
            break;
        case FLTDwarfRuleExpression:
        case FLTDwarfRuleValueExpression:
            if (!FLTDwarfEvaluateExpression(rule.expression, rule.expressionEnd, registers, cfa, true, &value))
                return false;
            // An expression rule yields the address of the saved value; a value-expression rule
            // yields the value itself.
            if (rule.kind == FLTDwarfRuleExpression && !FLTReadMemorySafely(value, &value, 8)) {
                FLTLOG_DEBUG("Error: Unable to read memory computed from expression\n");
                return false;
            }
            break;
        default:
            return false;
        }
        next[number] = value;
    }
    if (result->returnAddressUndefined)
        return true;
    // The caller's stack pointer is the CFA unless a rule restored it explicitly (signal frames).
    if (rules.registers[FLTDwarfStackPointer].kind == FLTDwarfRuleUnchanged)
        next[FLTDwarfStackPointer] = cfa;
    // Every real caller frame lies above its callee (or, for a signal frame, elsewhere): a step
    // that leaves the stack pointer in place would loop. The PC may repeat (recursion).
    if (next[FLTDwarfStackPointer] == registers[FLTDwarfStackPointer]) {
        FLTLOG_DEBUG("Error: Stack pointer hasn't changed\n");
        return false;
    }
    // The caller's registers are written back only here, so a failure anywhere above leaves the
    // input untouched.
    std::memcpy(registers, next, sizeof next);
    return true;
}

// Reads an .eh_frame_hdr block: a version byte, three encodings, the eh_frame pointer (read but
// not used), the entry count, and a table sorted by start address. A binary search picks the last
// entry whose start is at or below pc. Its FDE is parsed from `records` and accepted only when pc
// lies in [pcBegin, pcBegin + pcRange).
bool FLTDwarfFindFDE(const std::uint8_t* header, std::size_t size, std::uint64_t pc, const FLTDwarfSection& records,
    FLTDwarfRecord* record)
{
    if (header == nullptr || size < 4)
        return false;
    FLTDwarfCursor cursor{header, header + size};
    const std::uint8_t version = FLTParseU8(&cursor);
    const std::uint8_t framePointerEncoding = FLTParseU8(&cursor);
    const std::uint8_t countEncoding = FLTParseU8(&cursor);
    const std::uint8_t tableEncoding = FLTParseU8(&cursor);
    if (!cursor.ok || version != 1)
        return false;
    const auto dataBase = reinterpret_cast<std::uint64_t>(header);
    FLTParseAddressWithEncodingAndAdvance(&cursor, framePointerEncoding & 0x7f, dataBase);
    const std::uint64_t count = FLTParseAddressWithEncodingAndAdvance(&cursor, countEncoding & 0x7f, dataBase);
    // The sorted table is only usable in its usual form: pairs of signed 32-bit values relative
    // to the header.
    if (!cursor.ok || count == kAllOnes || tableEncoding != 0x3b)
        return false;
    // The count is capped by the bytes actually present, 8 per entry, so a large count cannot read
    // past the header.
    const std::size_t available = static_cast<std::size_t>(cursor.end - cursor.position) / 8;
    const std::size_t entries = count < available ? static_cast<std::size_t>(count) : available;
    const std::uint8_t* table = cursor.position;
    auto entryAt = [&](std::size_t index, int field) {
        std::int32_t value;
        std::memcpy(&value, table + index * 8 + field * 4, 4);
        // Table values are signed 32-bit offsets from the header's start (encoding 0x3b).
        return dataBase + static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    };
    std::size_t low = 0;
    std::size_t high = entries;
    // With starts 0x100, 0x200 and 0x300, pc 0x250 leaves low at 2, so entry 1 (0x200) is used; pc
    // 0x50 leaves low at 0 and the lookup fails.
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (entryAt(middle, 0) <= pc)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0)
        return false;
    const auto* fde = reinterpret_cast<const std::uint8_t*>(entryAt(low - 1, 1));
    if (!FLTDwarfParseFDERecord(record, fde, records))
        return false;
    // The nearest start may belong to a function that ends before pc, so the FDE's own range is
    // checked.
    return pc >= record->fde.pcBegin && pc - record->fde.pcBegin < record->fde.pcRange;
}
