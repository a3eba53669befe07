// The machine's description from fixture trees standing in for /proc, /sys and /etc.

#include "app/model/SystemInfo.h"

#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace fs = std::filesystem;
using platform::Value;

namespace {

using Tree = std::map<std::string, std::string>;

// Writes each entry of the map as a file under root, creating its folders first; the text is
// written byte for byte, so a fixture's trailing newline or space reaches the parser exactly as
// written.
void writeTree(const fs::path& root, const Tree& files)
{
    for (const auto& [relative, text] : files) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
}

// Two packages with two cores each and two threads per core: four physical cores, eight entries.
std::string cpuinfo(const std::string& model, const std::string& mhz, bool withTopology = true)
{
    // Eight processor entries numbered 0 to 7, each ended by a blank line; with topology they
    // carry four distinct (physical id, core id) pairs, which is the physical core count the
    // workstation case expects.
    std::string text;
    int processor = 0;
    for (int package = 0; package < 2; ++package) {
        for (int core = 0; core < 2; ++core) {
            for (int thread = 0; thread < 2; ++thread) {
                text += "processor\t: " + std::to_string(processor++) + "\n";
                text += "model name\t: " + model + "\n";
                text += "cpu MHz\t\t: " + mhz + "\n";
                // Without these two lines no entry says which core it belongs to, and the count
                // falls back to the number of processor entries: 8 instead of 4, as the
                // virtual-machine case expects.
                if (withTopology) {
                    text += "physical id\t: " + std::to_string(package) + "\n";
                    text += "core id\t\t: " + std::to_string(core) + "\n";
                }
                text += "\n";
            }
        }
    }
    return text;
}

const Tree kWorkstation{
    {"proc/sys/kernel/hostname", "studio\n"},
    {"proc/sys/kernel/osrelease", "6.1.0-13-amd64\n"},
    {"proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)\n"},
    {"etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"},
    {"proc/meminfo", "MemTotal:       16303796 kB\nMemFree:         1000000 kB\n"},
    {"sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9 \n"},
    {"sys/class/dmi/id/product_serial", "PF2ABCDE\n"},
    {"sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4d32\n"},
    {"sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4800000\n"},
    {"proc/cpuinfo", cpuinfo("Intel(R) Core(TM) i7-1185G7 @ 3.00GHz", "1200.000")},
};

// Each case rebuilds the tree from kWorkstation, applies its changes and compares only the keys it
// names, so a case states just what its change should move and leaves the rest unchecked.
TEST(SystemInfo, TheMachineFromFixtureTrees)
{
    struct Case {
        const char* what;
        Tree changes;              // over kWorkstation; an empty text removes the file
        // A nil Value here means the reading must be absent, which is not the same as empty text.
        std::map<std::string, Value> expected;
    };
    const std::vector<Case> cases{
        {"a whole workstation",
         {},
         {{"sysName", Value("studio")},
          {"sysOSName", Value("#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)")},
          {"sysOSVersion", Value("Debian GNU/Linux 12 (bookworm) (6.1.0-13-amd64)")},
          {"sysPhysicalMemory", Value("16695087104")},
          {"sysModelID", Value("ThinkPad X1 Carbon Gen 9")},
          {"sysSerialNumber", Value("PF2ABCDE")},
          {"sysUUID", Value("4c4c4544-0042-3510-8052-b4c04f4e4d32")},
          {"sysProcessorName", Value("Intel Core i7")},
          {"sysProcessorSpeed", Value("4800000000")},
          {"sysProcessorCount", Value(4)}}},
        {"serial and UUID that only root may read, no cpufreq: cpu MHz",
         {{"sys/class/dmi/id/product_serial", ""}, {"sys/class/dmi/id/product_uuid", ""},
          {"sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", ""}},
         {{"sysSerialNumber", Value()}, {"sysUUID", Value()}, {"sysProcessorSpeed", Value("1200000000")}}},
        {"a virtual machine without topology counts its processors",
         {{"proc/cpuinfo", cpuinfo("QEMU Virtual CPU version 2.5+", "2399.998", false)}},
         {{"sysProcessorCount", Value(8)}, {"sysProcessorName", Value("QEMU Virtual")}}},
        {"os-release only under usr/lib",
         {{"etc/os-release", ""}, {"usr/lib/os-release", "PRETTY_NAME='Fedora Linux 39 (Workstation Edition)'\n"}},
         {{"sysOSVersion", Value("Fedora Linux 39 (Workstation Edition) (6.1.0-13-amd64)")}}},
        {"no os-release at all",
         {{"etc/os-release", ""}},
         {{"sysOSVersion", Value()}}},
        {"no kernel release",
         {{"proc/sys/kernel/osrelease", ""}},
         {{"sysOSVersion", Value()}, {"sysOSName", Value("#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)")}}},
        {"an os-release without PRETTY_NAME", {{"etc/os-release", "NAME=Debian\n"}}, {{"sysOSVersion", Value()}}},
        {"garbage in the numbers",
         {{"proc/meminfo", "MemTotal: lots kB\n"}, {"sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "fast\n"},
          {"proc/cpuinfo", "processor : 0\ncpu MHz : nan\n\n"}},
         {{"sysPhysicalMemory", Value()}, {"sysProcessorSpeed", Value()}, {"sysProcessorName", Value()},
          {"sysProcessorCount", Value(1)}}},
        {"an empty model file", {{"sys/class/dmi/id/product_name", "\n"}}, {{"sysModelID", Value()}}},
        {"no cpuinfo", {{"proc/cpuinfo", ""}, {"sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", ""}},
         {{"sysProcessorCount", Value()}, {"sysProcessorSpeed", Value()}, {"sysProcessorName", Value()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh temporary root for every case, so a file one case writes cannot linger into the
        // next.
        testing_support::TempDir root;
        // A copy, so the shared fixture stays whole for the cases after this one.
        Tree tree = kWorkstation;
        for (const auto& [path, text] : c.changes) {
            // An empty text means the file is removed, so no case can write an empty file through
            // this map; the empty-model case writes a lone newline instead.
            if (text.empty())
                tree.erase(path);
            else
                tree[path] = text;
        }
        writeTree(root.path(), tree);
        // Every reading comes from under this root instead of the real /proc, /sys and /etc.
        auto info = SystemInfo::createWithRoot(root.path());
        const std::map<std::string, Value> actual{
            {"sysName", info->sysName()}, {"sysOSName", info->sysOSName()}, {"sysOSVersion", info->sysOSVersion()},
            {"sysPhysicalMemory", info->sysPhysicalMemory()}, {"sysModelID", info->sysModelID()},
            {"sysSerialNumber", info->sysSerialNumber()}, {"sysUUID", info->sysUUID()},
            {"sysProcessorName", info->sysProcessorName()}, {"sysProcessorSpeed", info->sysProcessorSpeed()},
            {"sysProcessorCount", info->sysProcessorCount()}};
        for (const auto& [key, value] : c.expected) {
            // Equality alone is not enough: the kind must match too, which pins the count as a
            // number, the memory and speed as texts, and a missing reading as nil rather than
            // empty text.
            EXPECT_TRUE(actual.at(key).isEqual(value) && actual.at(key).kind() == value.kind())
                << key << ": " << actual.at(key).description() << " against " << value.description();
        }
        // No fixture in any case supplies a model name, so it stays nil throughout.
        EXPECT_TRUE(info->sysModelName().isNil());
    }
}

// With no files every machine reading is nil; the user names are still expected, so they do not
// come from files under this root.
TEST(SystemInfo, AnEmptyRootGivesNilEverywhereButTheUser)
{
    testing_support::TempDir root;
    auto info = SystemInfo::createWithRoot(root.path());
    for (const Value* value : {&info->sysName(), &info->sysOSName(), &info->sysOSVersion(), &info->sysPhysicalMemory(),
                               &info->sysSerialNumber(), &info->sysUUID(), &info->sysModelID(), &info->sysProcessorName(),
                               &info->sysProcessorSpeed(), &info->sysProcessorCount()})
        EXPECT_TRUE(value->isNil()) << value->description();
    EXPECT_TRUE(info->sysUserName().isString());
    EXPECT_FALSE(info->sysFullUserName().isNil());
}

// On the real host only kinds and a positive count are checked, since the values differ from
// machine to machine.
TEST(SystemInfo, ThisMachineDescribesItself)
{
    auto info = SystemInfo::create();
    EXPECT_TRUE(info->sysOSName().isString());
    EXPECT_TRUE(info->sysPhysicalMemory().isString());
    EXPECT_GT(info->sysProcessorCount().integerValue(), 0);
}

TEST(SystemInfo, BrandNames)
{
    // The text is cut before the upper-case word CPU when there is one, or kept to its end
    // otherwise, and the (R)/(TM) markers go in either case. A lower-case cpu does not cut. A
    // brand that starts with CPU gives empty text, not nil; only a nil or non-text input gives
    // nil.
    const std::vector<std::pair<Value, Value>> cases{
        {Value("Intel(R) Core(TM) i7-4870HQ CPU @ 2.50GHz"), Value("Intel Core i7")},
        {Value("Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"), Value("Intel Xeon")},
        {Value("AMD Ryzen 9 5950X 16-Core Processor"), Value("AMD Ryzen Core Processor")}, // no "CPU": to the end
        {Value("Intel(tm) Pentium(r) 4"), Value("Intel Pentium")},
        {Value("Genuine CPU"), Value("Genuine")},
        {Value("CPU first"), Value("")},
        {Value(""), Value("")},
        {Value("a cpu is not CPU"), Value("a cpu is not")},
        {Value(), Value()},
        {Value(3), Value()},
    };
    for (const auto& [brand, expected] : cases) {
        const Value name = SystemInfo::parseBrandName(brand);
        // The kind check tells the empty text of "CPU first" apart from the nil given for a
        // number.
        EXPECT_TRUE(name.isEqual(expected) && name.kind() == expected.kind())
            << brand.description() << " gave " << name.description();
    }
}

} // namespace
