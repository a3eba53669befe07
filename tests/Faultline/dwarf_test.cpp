// Call-frame information: hand-made records for the parsers' edge cases, every row of every FDE
// of real libraries compared with llvm-dwarfdump-16, and expressions.

#include "faultline_test_support.h"

#include "Faultline/Capture/dwarf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <cctype>
#include <sstream>

using namespace faultline_test;

namespace {

// These are the x86-64 DWARF register numbers 0 to 16, with RIP at 16, spelled as llvm-dwarfdump
// prints them so rendered rows compare as plain strings.
const char* const kRegisterNames[FLTDwarfRegisterCount] = {"RAX", "RDX", "RCX", "RBX", "RSI", "RDI", "RBP", "RSP", "R8",
    "R9", "R10", "R11", "R12", "R13", "R14", "R15", "RIP"};

std::string signedText(std::int64_t value)
{
    // The sign is always written. Negating through uint64_t keeps INT64_MIN from overflowing. For
    // example, -8 gives "-8" and 16 gives "+16".
    return value < 0 ? "-" + std::to_string(-static_cast<std::uint64_t>(value)) : "+" + std::to_string(value);
}

// An expression as llvm-dwarfdump prints it.
std::string renderExpression(const std::uint8_t* block, const std::uint8_t* end)
{
    // The block begins with a ULEB128 length. Narrowing cursor.end to that length stops decoding
    // at the end of this expression, not at the end of the buffer.
    FLTDwarfCursor cursor{block, end};
    const std::uint64_t length = FLTParseULEB128AndAdvance(&cursor);
    cursor.end = cursor.position + length;
    std::string text;
    // The loop stops at the narrowed end, or as soon as the cursor reports a failed read.
    while (cursor.ok && cursor.position < cursor.end) {
        if (!text.empty())
            text += ", ";
        const std::uint8_t op = FLTParseU8(&cursor);
        // 0x70 to 0x8f are breg0 to breg31, each followed by an SLEB128 offset. For example, 0x77
        // 0x78 renders as "DW_OP_breg7 RSP-8", because 0x78 as SLEB128 is -8. Numbers of 17 and
        // above have no name and print "?".
        if (op >= 0x70 && op <= 0x8f) {
            const unsigned number = op - 0x70;
            const std::int64_t offset = FLTParseSLEB128AndAdvance(&cursor);
            text += "DW_OP_breg" + std::to_string(number) + " " + (number < 17 ? kRegisterNames[number] : "?") + signedText(offset);
        } else if (op >= 0x30 && op <= 0x4f) {
            text += "DW_OP_lit" + std::to_string(op - 0x30);
        } else {
            const struct {
                std::uint8_t op;
                const char* name;
            } names[] = {{0x06, "DW_OP_deref"}, {0x1a, "DW_OP_and"}, {0x22, "DW_OP_plus"}, {0x24, "DW_OP_shl"},
                {0x2a, "DW_OP_ge"}, {0x1c, "DW_OP_minus"}, {0x12, "DW_OP_dup"}, {0x16, "DW_OP_swap"}};
            // Any opcode that is not in the table prints as "DW_OP_unknown".
            std::string name = "DW_OP_unknown";
            for (const auto& entry : names) {
                if (entry.op == op)
                    name = entry.name;
            }
            text += name;
        }
    }
    return text;
}

std::string renderRules(const FLTDwarfRegisterRules& rules)
{
    // The result has the form "CFA=RSP+16: RBP=[CFA-16], RIP=[CFA-8]". Registers appear in number
    // order, and a zero offset drops its sign part.
    std::string text = "CFA=";
    // FLTDwarfCFAByExpression marks a CFA computed by an expression; any other value of 17 or
    // above prints "?".
    if (rules.cfaRegister == FLTDwarfCFAByExpression)
        text += renderExpression(rules.cfaExpression, rules.cfaExpressionEnd);
    else if (rules.cfaRegister < FLTDwarfRegisterCount)
        text += std::string(kRegisterNames[rules.cfaRegister]) + (rules.cfaOffset != 0 ? signedText(rules.cfaOffset) : "");
    else
        text += "?";
    std::string registers;
    for (int number = 0; number < FLTDwarfRegisterCount; ++number) {
        const FLTDwarfRule& rule = rules.registers[number];
        std::string value;
        switch (rule.kind) {
        case FLTDwarfRuleUnchanged:
            // Unchanged registers are left out entirely, as llvm-dwarfdump does.
            continue;
        case FLTDwarfRuleOffset:
            // For an offset rule, the register was saved in memory at CFA plus the value, hence
            // the brackets. For a value-offset rule, the register's value is CFA plus the value
            // itself.
            value = "[CFA" + (rule.value != 0 ? signedText(rule.value) : "") + "]";
            break;
        case FLTDwarfRuleValueOffset:
            value = "CFA" + (rule.value != 0 ? signedText(rule.value) : "");
            break;
        case FLTDwarfRuleRegister:
            // Here rule.value is a register number and indexes the name table directly.
            value = kRegisterNames[rule.value];
            break;
        case FLTDwarfRuleExpression:
            value = "[" + renderExpression(rule.expression, rule.expressionEnd) + "]";
            break;
        case FLTDwarfRuleValueExpression:
            value = renderExpression(rule.expression, rule.expressionEnd);
            break;
        case FLTDwarfRuleUndefined:
            value = "undefined";
            break;
        case FLTDwarfRuleSameValue:
            value = "same";
            break;
        }
        registers += (registers.empty() ? "" : ", ") + std::string(kRegisterNames[number]) + "=" + value;
    }
    // When no register has a rule, the row is the CFA part alone, with no colon.
    return registers.empty() ? text : text + ": " + registers;
}

// Keeps only the rules of registers 0 to 16 from an llvm-dwarfdump row. Rules are separated by
// ", " followed by a register name and "=" (expressions contain ", " too).
std::string keepTrackedRegisters(const std::string& row)
{
    // Everything before the first ": " is the CFA part; a row without register rules is returned
    // unchanged.
    const std::size_t split = row.find(": ");
    if (split == std::string::npos)
        return row;
    // A rule starts where a run of capital letters or digits is followed by '='. Because of this,
    // the ", " inside "DW_OP_breg7 RSP+8, DW_OP_deref" does not split a rule: the run "DW" ends at
    // '_' and not at '='.
    auto startsRule = [&row](std::size_t at) {
        std::size_t index = at;
        while (index < row.size() && (std::isupper(static_cast<unsigned char>(row[index])) || std::isdigit(static_cast<unsigned char>(row[index]))))
            ++index;
        return index > at && index < row.size() && row[index] == '=';
    };
    std::vector<std::string> parts;
    std::size_t start = split + 2;
    for (std::size_t index = start; index + 2 <= row.size(); ++index) {
        if (row.compare(index, 2, ", ") == 0 && startsRule(index + 2)) {
            parts.push_back(row.substr(start, index - start));
            start = index + 2;
        }
    }
    parts.push_back(row.substr(start));
    std::string kept;
    for (const std::string& part : parts) {
        // The rule's name is the text before '='. Rules for registers outside 0 to 16 are dropped,
        // because renderRules never prints them.
        const std::string name = part.substr(0, part.find('='));
        bool tracked = false;
        for (const char* known : kRegisterNames)
            tracked = tracked || name == known;
        if (tracked)
            kept += (kept.empty() ? "" : ", ") + part;
    }
    // If nothing is kept, the CFA part is returned alone, matching what renderRules produces in
    // the same case.
    return kept.empty() ? row.substr(0, split) : row.substr(0, split) + ": " + kept;
}

struct Section {
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The image must be a complete 64-bit ELF file held in memory. Section names come from the
// section-header string table. A missing section gives an all-zero Section, which the caller
// treats as "no frames".
Section findSection(const std::string& image, const char* wanted)
{
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    const char* names = image.data() + sections[header.e_shstrndx].sh_offset;
    for (const Elf64_Shdr& section : sections) {
        if (std::strcmp(names + section.sh_name, wanted) == 0)
            return {section.sh_addr, section.sh_offset, section.sh_size};
    }
    return {};
}

// rows counts the compared rows. mismatches also counts FDEs that failed to parse. examples holds
// messages to show in the failure output.
struct Comparison {
    std::size_t rows = 0;
    std::size_t mismatches = 0;
    std::vector<std::string> examples;
};

Comparison compareWithDwarfdump(const std::string& path)
{
    Comparison comparison;
    const std::string image = readText(path);
    // Parsing runs on the copy of the file in memory, so every pointer the parser resolves is an
    // address inside this buffer.
    const Section frames = findSection(image, ".eh_frame");
    if (frames.size == 0)
        return comparison;
    const auto* start = reinterpret_cast<const std::uint8_t*>(image.data() + frames.offset);
    const FLTDwarfSection section{start, start + frames.size};
    FILE* pipe = popen(("llvm-dwarfdump-16 --eh-frame '" + path + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return comparison;
    FLTDwarfRecord record{};
    bool inFDE = false;
    bool parsed = false;
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        // "00000018 00000024 0000001c FDE cie=00000000 pc=00026000...00026360"
        if (line.size() > 30 && line.compare(26, 9, " FDE cie=") == 0) {
            inFDE = true;
            const std::string offset = line.substr(0, 8);
            // The FDE's parse result decides whether its rows are compared; the rows of an
            // unparsed FDE are skipped.
            parsed = FLTDwarfParseFDERecord(&record, start + std::stoull(offset, nullptr, 16), section);
            if (!parsed) {
                ++comparison.mismatches;
                comparison.examples.push_back("unparsed FDE at " + offset);
            }
            continue;
        }
        // A CIE header ends the current FDE, so the rows of the CIE's initial instructions are not
        // compared against it.
        if (line.size() > 30 && line.compare(8, 1, " ") == 0 && line.find(" CIE") == 26)
            inFDE = false;
        // "  0x26000: CFA=RSP+16: RIP=[CFA-8]"
        const std::size_t colon = line.find(": ");
        if (!inFDE || !parsed || line.compare(0, 4, "  0x") != 0 || colon == std::string::npos)
            continue;
        const std::string locationText = line.substr(4, colon - 4);
        const std::uint64_t location = std::stoull(locationText, nullptr, 16);
        // llvm-dwarfdump prints virtual addresses; moving them by the section's load address onto
        // the buffer gives the same addresses the parser resolves pc-relative. For example, with
        // .eh_frame at 0x20000, location 0x26000 becomes start + 0x6000.
        const std::uint64_t pc = location - frames.address + reinterpret_cast<std::uint64_t>(start);
        FLTDwarfRegisterRules rules;
        ++comparison.rows;
        const std::string expected = keepTrackedRegisters(line.substr(colon + 2));
        // "(failed)" never matches a dwarfdump row, so a lookup failure counts as a mismatch.
        const std::string actual = FLTDwarfRulesAt(record, pc, &rules) ? renderRules(rules) : "(failed)";
        if (actual != expected) {
            ++comparison.mismatches;
            // Only the first five row mismatches are kept as examples, which keeps the failure
            // message short.
            if (comparison.examples.size() < 5)
                comparison.examples.push_back("0x" + locationText + ": expected " + expected + " got " + actual);
        }
    }
    pclose(pipe);
    return comparison;
}

} // namespace

TEST(CallFrameRules, EveryRowOfRealLibrariesMatchesDwarfdump)
{
    for (const std::string& path : {std::string("/lib/x86_64-linux-gnu/libc.so.6"), std::string("/lib/x86_64-linux-gnu/libstdc++.so.6"),
             std::string("/lib/x86_64-linux-gnu/libQt6Core.so.6"), besideTestProgram("faultline_crash_helper")}) {
        const Comparison comparison = compareWithDwarfdump(path);
        // Requiring more than 100 rows makes a missing file or a missing dwarfdump fail the test
        // instead of passing with zero mismatches.
        EXPECT_GT(comparison.rows, 100u) << path;
        EXPECT_EQ(comparison.mismatches, 0u) << path << "\n" << ::testing::PrintToString(comparison.examples);
    }
}

namespace {

// A CIE and an FDE laid out as a compiler writes them, pc-relative pointers included.
struct Frames {
    // fdeOffset is where the FDE begins in bytes, just after the CIE.
    std::vector<std::uint8_t> bytes;
    std::size_t fdeOffset = 0;

    void u8(std::uint8_t value) { bytes.push_back(value); }
    // Writes the value little-endian, least significant byte first.
    void u32(std::uint32_t value)
    {
        for (int index = 0; index < 4; ++index)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
    }
};

// The CIE uses code alignment 1, so an advance of n moves n bytes, and data alignment -8, so an
// offset operand n means CFA - 8n. An augmentation starting with 'z' adds one byte of augmentation
// data, the pointer encoding announced by 'R'.
Frames typicalFrames(const std::vector<std::uint8_t>& fdeProgram, const char* augmentation = "zR")
{
    Frames frames;
    // CIE: length, id 0, version 1, augmentation, code 1, data -8, return register 16.
    std::vector<std::uint8_t> cie = {0, 0, 0, 0, 1};
    for (const char* c = augmentation; *c != '\0'; ++c)
        cie.push_back(static_cast<std::uint8_t>(*c));
    cie.push_back(0);
    cie.insert(cie.end(), {1, 0x78, 16});
    if (augmentation[0] == 'z')
        cie.insert(cie.end(), {1, 0x1b});
    cie.insert(cie.end(), {0x0c, 7, 8, 0x90, 1}); // def_cfa rsp+8; offset rip at cfa-8
    // The padding zeros make the CIE's total size, including its length field, a multiple of 8.
    while ((cie.size() + 4) % 8 != 0)
        cie.push_back(0);
    frames.u32(static_cast<std::uint32_t>(cie.size()));
    frames.bytes.insert(frames.bytes.end(), cie.begin(), cie.end());
    frames.fdeOffset = frames.bytes.size();
    std::vector<std::uint8_t> body = fdeProgram;
    // The FDE length covers the CIE pointer, pc begin, pc range, one augmentation-length byte and
    // the program, all except the length field itself.
    const std::uint32_t bodyLength = static_cast<std::uint32_t>(4 + 4 + 4 + 1 + body.size());
    frames.u32(bodyLength);
    // The CIE pointer is the distance from this field back to the CIE at offset 0, which equals
    // the number of bytes written so far.
    frames.u32(static_cast<std::uint32_t>(frames.bytes.size())); // back to the CIE at 0
    frames.u32(0x1000);                                           // pc begin: field + 0x1000
    frames.u32(0x40);                                             // pc range
    frames.u8(0);                                                 // no augmentation data
    frames.bytes.insert(frames.bytes.end(), body.begin(), body.end());
    // A zero length word ends the section.
    frames.u32(0);
    return frames;
}

} // namespace

TEST(CallFrameRules, ATypicalPrologueGivesTheRowsOfEachLocation)
{
    // advance 1; def_cfa_offset 16; offset rbp at cfa-16; advance 3; def_cfa_register rbp
    const Frames frames = typicalFrames({0x41, 0x0e, 16, 0x86, 2, 0x43, 0x0d, 6});
    const FLTDwarfSection section{frames.bytes.data(), frames.bytes.data() + frames.bytes.size()};
    FLTDwarfRecord record;
    ASSERT_TRUE(FLTDwarfParseFDERecord(&record, frames.bytes.data() + frames.fdeOffset, section));
    const auto pcBeginField = reinterpret_cast<std::uint64_t>(frames.bytes.data() + frames.fdeOffset + 8);
    // pcBegin must be the address of its own field plus 0x1000, which shows the pointer was
    // decoded as pc-relative.
    EXPECT_EQ(record.fde.pcBegin, pcBeginField + 0x1000);
    EXPECT_EQ(record.fde.pcRange, 0x40u);
    const struct {
        std::uint64_t offset;
        const char* rules;
    } rows[] = {
        {0, "CFA=RSP+8: RIP=[CFA-8]"},
        {1, "CFA=RSP+16: RBP=[CFA-16], RIP=[CFA-8]"},
        {3, "CFA=RSP+16: RBP=[CFA-16], RIP=[CFA-8]"},
        {4, "CFA=RBP+16: RBP=[CFA-16], RIP=[CFA-8]"},
        {5, "CFA=RBP+16: RBP=[CFA-16], RIP=[CFA-8]"},
    };
    // Offsets 1 to 3 share the row set up at 1, and the rule change at 4 comes from "advance 3".
    // In 0x86 2, RBP's operand 2 becomes 2 × -8 = -16.
    for (const auto& row : rows) {
        FLTDwarfRegisterRules rules;
        ASSERT_TRUE(FLTDwarfRulesAt(record, record.fde.pcBegin + row.offset, &rules));
        EXPECT_EQ(renderRules(rules), row.rules) << row.offset;
    }

    // One step at offset 5 on a made-up stack: the caller's rbp, rsp and return address.
    std::uint64_t stack[4] = {0, 0x1111, 0x2222, 0};
    std::uint64_t registers[FLTDwarfRegisterCount] = {};
    registers[FLTDwarfFramePointer] = reinterpret_cast<std::uint64_t>(&stack[0]) - 0;
    // At offset 5 the CFA is based on rbp, so rsp's starting value does not affect the result; it
    // is only overwritten by the CFA.
    registers[FLTDwarfStackPointer] = reinterpret_cast<std::uint64_t>(&stack[0]) - 32;
    registers[FLTDwarfReturnAddress] = record.fde.pcBegin + 5;
    // CFA = rbp + 16 = &stack[2]; rbp from CFA-16 = stack[0]; return address from CFA-8 = stack[1].
    stack[0] = 0x7777;
    FLTDwarfStepResult result{};
    ASSERT_TRUE(FLTDwarfUnwindComputeRegisters(record, record.fde.pcBegin + 5, registers, &result));
    EXPECT_EQ(registers[FLTDwarfFramePointer], 0x7777u);
    EXPECT_EQ(registers[FLTDwarfReturnAddress], 0x1111u);
    EXPECT_EQ(registers[FLTDwarfStackPointer], reinterpret_cast<std::uint64_t>(&stack[2]));
    EXPECT_FALSE(result.signalFrame);
}

TEST(CallFrameRules, StateIsRememberedAndRestored)
{
    // advance 1; def_cfa_offset 16; remember; advance 1; def_cfa_offset 32; offset rbx;
    // advance 1; restore_state
    const Frames frames = typicalFrames({0x41, 0x0e, 16, 0x0a, 0x41, 0x0e, 32, 0x83, 3, 0x41, 0x0b});
    const FLTDwarfSection section{frames.bytes.data(), frames.bytes.data() + frames.bytes.size()};
    FLTDwarfRecord record;
    ASSERT_TRUE(FLTDwarfParseFDERecord(&record, frames.bytes.data() + frames.fdeOffset, section));
    FLTDwarfRegisterRules rules;
    // At +2 the second def_cfa_offset and RBX's rule apply; 0x83 3 puts RBX at 3 × -8 = -24.
    ASSERT_TRUE(FLTDwarfRulesAt(record, record.fde.pcBegin + 2, &rules));
    EXPECT_EQ(renderRules(rules), "CFA=RSP+32: RBX=[CFA-24], RIP=[CFA-8]");
    // At +3, restore_state brings back the state saved at +1: the CFA is RSP+16 again and RBX's
    // rule is gone.
    ASSERT_TRUE(FLTDwarfRulesAt(record, record.fde.pcBegin + 3, &rules));
    EXPECT_EQ(renderRules(rules), "CFA=RSP+16: RIP=[CFA-8]");
}

TEST(CallFrameRules, MalformedRecordsAreRefused)
{
    // The "eh" augmentation has no 'z', and the parser must refuse the CIE.
    const Frames notZ = typicalFrames({}, "eh");
    FLTDwarfCIERecord cie;
    EXPECT_FALSE(FLTDwarfParseCIERecord(&cie, notZ.bytes.data(), {notZ.bytes.data(), notZ.bytes.data() + notZ.bytes.size()}));

    // A length that runs past the section, and a cut section.
    Frames frames = typicalFrames({0x41});
    const FLTDwarfSection whole{frames.bytes.data(), frames.bytes.data() + frames.bytes.size()};
    FLTDwarfRecord record;
    ASSERT_TRUE(FLTDwarfParseFDERecord(&record, frames.bytes.data() + frames.fdeOffset, whole));
    // This cut ends the section 10 bytes into the FDE, inside its fixed header.
    const FLTDwarfSection cut{frames.bytes.data(), frames.bytes.data() + frames.fdeOffset + 10};
    EXPECT_FALSE(FLTDwarfParseFDERecord(&record, frames.bytes.data() + frames.fdeOffset, cut));
    // Changing the low byte of the FDE's length makes the record claim more bytes than the section
    // holds.
    frames.bytes[frames.fdeOffset] = 0xf0;
    EXPECT_FALSE(FLTDwarfParseFDERecord(&record, frames.bytes.data() + frames.fdeOffset, whole));

    // A 64-bit length is read as one.
    std::vector<std::uint8_t> wide = {0xff, 0xff, 0xff, 0xff, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0x78, 16, 0, 0, 0};
    EXPECT_TRUE(FLTDwarfParseCIERecord(&cie, wide.data(), {wide.data(), wide.data() + wide.size()}));
    EXPECT_EQ(cie.length, 12u);
}

TEST(DwarfExpressions, TheMachineComputesAndRefusesBadPrograms)
{
    std::uint64_t below = 0x4242;
    std::uint64_t registers[FLTDwarfRegisterCount] = {};
    // Index 7 is RSP. Setting it 8 bytes above below makes "breg7 -8; deref" read below's value.
    registers[7] = reinterpret_cast<std::uint64_t>(&below) + 8;
    std::uint64_t result = 0;
    struct Case {
        std::vector<std::uint8_t> program; // without the length prefix
        bool succeeds;
        std::uint64_t value;
    } cases[] = {
        {{0x77, 0x78, 0x06}, true, 0x4242},             // breg7 -8; deref
        {{0x35, 0x33, 0x1c}, true, 2},                  // lit5 lit3 minus
        {{0x31, 0x33, 0x24}, true, 8},                  // lit1 lit3 shl
        {{0x3b, 0x3b, 0x2a}, true, 1},                  // lit11 lit11 ge
        {{0x32, 0x1a}, false, 0},                       // and with one entry
        {{0x30, 0x30, 0x1b}, false, 0},                 // division by zero
        {{0x91, 0x00}, false, 0},                       // an opcode it does not know
        {{0x81, 0x00}, false, 0},                       // breg17
        {{0x30, 0x94, 0x03}, false, 0},                 // deref_size 3
        {{0x30, 0x06}, false, 0},                       // deref of address 0
        {{0x2f, 0xfd, 0xff}, false, 0},                 // skip back onto itself: bounded
    };
    for (const Case& entry : cases) {
        // Each program gets its length as a one-byte prefix, which works here because every
        // program is shorter than 128 bytes.
        std::vector<std::uint8_t> expression = {static_cast<std::uint8_t>(entry.program.size())};
        expression.insert(expression.end(), entry.program.begin(), entry.program.end());
        const bool ok = FLTDwarfEvaluateExpression(expression.data(), expression.data() + expression.size(), registers, 0, false, &result);
        EXPECT_EQ(ok, entry.succeeds) << ::testing::PrintToString(entry.program);
        // The value is compared only when the evaluator succeeded and the case expected it to.
        if (ok && entry.succeeds) {
            EXPECT_EQ(result, entry.value) << ::testing::PrintToString(entry.program);
        }
    }
    // 100 entries fit, the 101st does not.
    std::vector<std::uint8_t> hundred = {100};
    // Each 0x31 pushes lit1, so these 100 pushes test the stack limit exactly, and the 101 pushes
    // below go one past it.
    hundred.insert(hundred.end(), 100, 0x31);
    EXPECT_TRUE(FLTDwarfEvaluateExpression(hundred.data(), hundred.data() + hundred.size(), registers, 0, false, &result));
    std::vector<std::uint8_t> more = {101};
    more.insert(more.end(), 101, 0x31);
    EXPECT_FALSE(FLTDwarfEvaluateExpression(more.data(), more.data() + more.size(), registers, 0, false, &result));
}
