// The compact-unwind lookup against llvm-objdump's listing of the fixture, and one register step
// for each encoding mode over a simulated stack. The fixture's bytes are mapped as a loaded image
// would be (its __TEXT segment starts at file offset 0), so the mapping is the load address.
#include "Faultline/Capture/dwarf.h"
#include "Faultline/MachO/compact_unwind.h"
#include "Faultline/MachO/macho.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <fstream>
#include <regex>

namespace {

const std::string fixtures = FAULTLINE_MACHO_FIXTURES;

struct Entry {
    std::uint64_t offset;
    std::uint32_t encoding;
};

struct Listing {
    std::vector<Entry> entries;  // second-level entries of every page, in order
    std::uint64_t sentinel = 0;  // the last top-level index's function offset
};

Listing objdumpListing()
{
    std::ifstream file(fixtures + "/libframes.unwind.expected");
    const std::regex entry(R"(\[\d+\]: function offset=0x([0-9a-f]+), encoding\[\d+\]=0x([0-9a-f]+))");
    const std::regex index(R"(\[\d+\]: function offset=0x([0-9a-f]+), 2nd level page offset=0x([0-9a-f]+))");
    Listing listing;
    for (std::string line; std::getline(file, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry))
            listing.entries.push_back({std::stoull(match[1], nullptr, 16), std::uint32_t(std::stoul(match[2], nullptr, 16))});
        else if (std::regex_search(line, match, index))
            listing.sentinel = std::stoull(match[1], nullptr, 16);
    }
    return listing;
}

class CompactUnwind : public ::testing::Test {
protected:
    void SetUp() override
    {
        binary = FLTMachOBinary::MachOBinaryWithPath(fixtures + "/libframes.dylib");
        ASSERT_TRUE(binary);
        slice = binary->slices()[0].record();
        unwindInfo = FLTMachOGetSectionData(slice, "__TEXT", "__unwind_info", &unwindSize);
        ehFrame = FLTMachOGetSectionData(slice, "__TEXT", "__eh_frame", &ehFrameSize);
        ASSERT_NE(unwindInfo, nullptr);
        ASSERT_NE(ehFrame, nullptr);
        base = reinterpret_cast<std::uint64_t>(slice.header);
        ASSERT_TRUE(FLTCompactUnwindInit(&context, unwindInfo, unwindSize, ehFrame, ehFrameSize, base));
    }

    std::unique_ptr<FLTMachOBinary> binary;
    FLTMachOSliceRecord slice;
    const std::uint8_t* unwindInfo = nullptr;
    const std::uint8_t* ehFrame = nullptr;
    std::size_t unwindSize = 0, ehFrameSize = 0;
    std::uint64_t base = 0;
    FLTCompactUnwindContext context{};
};

} // namespace

TEST_F(CompactUnwind, EveryListedEntryIsFoundAtItsFirstAndLastByte)
{
    const Listing listing = objdumpListing();
    ASSERT_GE(listing.entries.size(), 4u);
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const Entry& entry = listing.entries[i];
        const std::uint64_t end = i + 1 < listing.entries.size() ? listing.entries[i + 1].offset : listing.sentinel;
        for (std::uint64_t offset : {entry.offset, end - 1}) {
            SCOPED_TRACE(testing::Message() << std::hex << "entry 0x" << entry.offset << " at 0x" << offset);
            FLTCompactUnwindResult result{};
            ASSERT_TRUE(FLTCompactUnwindLookup(&context, base + offset, &result));
            EXPECT_EQ(result.functionStart, base + entry.offset);
            EXPECT_EQ(result.functionEnd, base + end);
            EXPECT_EQ(result.encoding, entry.encoding);
        }
    }
    // Every mode is among the entries.
    std::set<std::uint32_t> modes;
    for (const Entry& entry : listing.entries)
        modes.insert(entry.encoding & FLTCompactUnwindModeMask);
    EXPECT_EQ(modes, (std::set<std::uint32_t>{FLTCompactUnwindModeFrame, FLTCompactUnwindModeFramelessImmediate,
                         FLTCompactUnwindModeFramelessIndirect, FLTCompactUnwindModeDwarf}));

    FLTCompactUnwindResult result{};
    EXPECT_FALSE(FLTCompactUnwindLookup(&context, base + listing.entries[0].offset - 1, &result));
    EXPECT_FALSE(FLTCompactUnwindLookup(&context, base + listing.sentinel, &result));
    EXPECT_FALSE(FLTCompactUnwindLookup(&context, base - 16, &result));
}

// One step out of each function: the stack is laid out as the function's prologue leaves it
// (see `llvm-objdump -d`), with recognisable values in the slots the step must take.
TEST_F(CompactUnwind, SimulatedStackStepsThroughEveryMode)
{
    struct Case {
        const char* name;
        std::uint64_t pc;             // after the function's first call
        std::uint64_t frameSize;      // bytes from SP up to the return address slot
        std::int64_t savedFPSlot;     // offset from SP of the saved rbp
        bool frameBased;              // rbp points at the saved rbp
    };
    const Case cases[] = {
        // push rbp; mov rsp,rbp; sub 0x20: rbp = SP + 0x20, [rbp] saved rbp, [rbp+8] return
        {"frame-based", 0x502, 0x28, 0x20, true},
        // push rbp; push rbx; sub 0x28: return at SP + 0x38, rbp at SP + 0x30
        {"frameless immediate", 0x548, 0x38, 0x30, false},
        // push rbp; push rbx; sub 0x1008 (read from the instruction): return at SP + 0x1018
        {"frameless indirect", 0x576, 0x1018, 0x1010, false},
        // push rbp; mov rsp,rbp; push rbx: rbp = SP + 8; the FDE's rule gives CFA = rbp + 16
        {"DWARF mode", 0x5ea, 0x10, 0x08, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::uint64_t> stack(0x1100 / 8, 0xdeadbeefdeadbeefull);
        const std::uint64_t sp = reinterpret_cast<std::uint64_t>(stack.data());
        const std::uint64_t returnAddress = 0x7f00000012345ull;
        const std::uint64_t savedFP = 0x7ffc00000abcdeull;
        stack[test.frameSize / 8] = returnAddress;
        stack[test.savedFPSlot / 8] = savedFP;

        std::uint64_t registers[FLTDwarfRegisterCount] = {};
        registers[FLTDwarfReturnAddress] = base + test.pc - 1; // inside the call, as the walk looks up
        registers[FLTDwarfStackPointer] = sp;
        registers[FLTDwarfFramePointer] = test.frameBased ? sp + test.savedFPSlot : 0x1111;
        registers[3] = 0x2222; // rbx: never restored by compact unwind
        ASSERT_TRUE(FLTCompactUnwindLookupAndCompute(&context, registers));
        EXPECT_EQ(registers[FLTDwarfReturnAddress], returnAddress);
        EXPECT_EQ(registers[FLTDwarfStackPointer], sp + test.frameSize + 8);
        EXPECT_EQ(registers[FLTDwarfFramePointer], savedFP);
    }
}

TEST_F(CompactUnwind, UnreadableStackFailsCleanly)
{
    std::uint64_t registers[FLTDwarfRegisterCount] = {};
    registers[FLTDwarfReturnAddress] = base + 0x547;
    registers[FLTDwarfStackPointer] = 0x10000; // not mapped in this process
    EXPECT_FALSE(FLTCompactUnwindLookupAndCompute(&context, registers));
    registers[FLTDwarfReturnAddress] = base + 0x501;
    registers[FLTDwarfFramePointer] = 0x10000;
    EXPECT_FALSE(FLTCompactUnwindLookupAndCompute(&context, registers));
}

// Hand-made tables: a regular page (not supported: the frame pointer serves instead), a
// truncated section, a bad version.
TEST(CompactUnwindBlobs, RegularPageTruncatedAndBadVersion)
{
    // header (7 words), index of 2 entries at 28, regular page at 52.
    std::vector<std::uint32_t> words = {1, 28, 0, 28, 0, 28, 2, /*index*/ 0x100, 52, 0, 0x200, 0, 0,
        /*page: kind 2, entry offset 8, count 1, entry*/ 2, (1u << 16) | 8, 0x100, 0x01000000};
    std::vector<std::uint8_t> table(words.size() * 4);
    std::memcpy(table.data(), words.data(), table.size());
    std::vector<std::uint8_t> image(0x2000);
    const auto load = reinterpret_cast<std::uint64_t>(image.data());
    FLTCompactUnwindContext context{};
    ASSERT_TRUE(FLTCompactUnwindInit(&context, table.data(), table.size(), nullptr, 0, load));
    FLTCompactUnwindResult result{};
    EXPECT_FALSE(FLTCompactUnwindLookup(&context, load + 0x150, &result));

    // The frame pointer still unwinds such a frame.
    std::uint64_t frame[2] = {0x7ffc0000aaaa0ull, 0x7f0000055550ull};
    std::uint64_t registers[FLTDwarfRegisterCount] = {};
    registers[FLTDwarfFramePointer] = reinterpret_cast<std::uint64_t>(frame);
    ASSERT_TRUE(FLTCompactUnwindBPFrame(registers));
    EXPECT_EQ(registers[FLTDwarfReturnAddress], frame[1]);
    EXPECT_EQ(registers[FLTDwarfFramePointer], frame[0]);
    EXPECT_EQ(registers[FLTDwarfStackPointer], reinterpret_cast<std::uint64_t>(frame) + 16);

    // Truncated: the index runs past the section's end.
    ASSERT_TRUE(FLTCompactUnwindInit(&context, table.data(), 40, nullptr, 0, load));
    EXPECT_FALSE(FLTCompactUnwindLookup(&context, load + 0x150, &result));
    EXPECT_FALSE(FLTCompactUnwindInit(&context, table.data(), 20, nullptr, 0, load));

    words[0] = 2;
    std::memcpy(table.data(), words.data(), table.size());
    EXPECT_FALSE(FLTCompactUnwindInit(&context, table.data(), table.size(), nullptr, 0, load));
    EXPECT_FALSE(FLTCompactUnwindInit(&context, table.data(), table.size(), nullptr, 0, 100));
}

TEST(CompactUnwindBlobs, PermutationDigitsAndRegisters)
{
    struct Case {
        std::uint32_t permutation;
        std::uint32_t count;
        std::vector<std::uint32_t> registers;
    };
    // Pushed in the order rbp, rbx (count 2, as the fixture's frameless functions do): digits 0, 4.
    const Case cases[] = {
        {4, 2, {1, 6}},
        {0, 1, {1}},
        {5, 1, {6}},
        {0, 6, {1, 2, 3, 4, 5, 6}},
        {719, 6, {6, 5, 4, 3, 2, 1}},
    };
    for (const Case& test : cases) {
        std::uint32_t digits[6] = {}, registers[6] = {};
        ASSERT_TRUE(FLTCompactUnwindDecompressPermutation(test.permutation, test.count, digits));
        ASSERT_TRUE(FLTCompactUnwindRemapRegisters(digits, test.count, registers));
        EXPECT_EQ(std::vector<std::uint32_t>(registers, registers + test.count), test.registers) << test.permutation;
    }
    std::uint32_t digits[6] = {};
    EXPECT_FALSE(FLTCompactUnwindDecompressPermutation(0, 7, digits));
}
