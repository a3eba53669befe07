/*
 * Gathers a description of the machine once, when the object is made, by reading small files under
 * a root folder and the password database. create and createWithRoot build the object and then
 * call setupSystemInformation, which fills each field from its source; getOSVersionInfo joins
 * os-release and the kernel release. The file helpers give nothing for a file that cannot be read,
 * and each field then stays nil. /proc/cpuinfo is read once and split into one block per
 * processor; the processor name, speed and count all read those same blocks.
 */
#include "app/model/SystemInfo.h"

#include "platform/foundation/format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Files under /proc and /sys are small; anything larger is not what we expect.
constexpr std::size_t kMaximumFileSize = 1 << 20;

// Reads in 4096-byte chunks until end of file rather than trusting a reported size; more than
// kMaximumFileSize, or a read error, gives nothing.
std::optional<std::string> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    // The final, short read sets failbit but still has gcount bytes, so the second test keeps the
    // file's tail.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, std::size_t(in.gcount()));
        if (text.size() > kMaximumFileSize)
            return std::nullopt;
    }
    // Hitting end of file sets eof and fail, which are normal; only bad marks a read error.
    if (in.bad())
        return std::nullopt;
    return text;
}

std::string trim(std::string_view text)
{
    std::size_t start = 0;
    std::size_t end = text.size();
    // The cast to unsigned char keeps isspace defined for bytes above 127.
    while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(start, end - start));
}

// "key : value" lines of /proc/cpuinfo, grouped by processor (a blank line ends one).
std::vector<std::vector<std::pair<std::string, std::string>>> cpuinfoBlocks(const std::string& text)
{
    // It starts with one open block. A blank line opens a new block only when the current one has
    // fields, so runs of blank lines make no empty blocks. Example: "processor : 0", "model name :
    // X", "", "processor : 1" gives two blocks.
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (trim(line).empty()) {
            if (!blocks.back().empty())
                blocks.emplace_back();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        blocks.back().emplace_back(trim(std::string_view(line).substr(0, colon)), trim(std::string_view(line).substr(colon + 1)));
    }
    // A trailing blank line leaves an empty last block, dropped here; empty text gives no blocks
    // at all.
    if (blocks.back().empty())
        blocks.pop_back();
    return blocks;
}

std::optional<std::string> blockField(const std::vector<std::pair<std::string, std::string>>& block, std::string_view key)
{
    // The first field with that key wins.
    for (const auto& [name, value] : block) {
        if (name == key)
            return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text)
{
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [next, error] = std::from_chars(text.data(), end, value);
    // No leading sign or blank is accepted, trailing text is ignored ("123 kB" gives 123), and a
    // value beyond 64 bits gives nothing.
    if (error != std::errc() || next == text.data())
        return std::nullopt;
    return value;
}

// A value of os-release: unquoted, or in double or single quotes with backslash escapes.
std::string osReleaseValue(std::string_view raw)
{
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        std::string value;
        for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
            // A backslash takes the next character literally unless that character is the closing
            // quote: "a\"b" in double quotes gives a"b, while a backslash just before the closing
            // quote stays as it is.
            if (raw[i] == '\\' && i + 2 < raw.size())
                ++i;
            value += raw[i];
        }
        return value;
    }
    return std::string(raw);
}

} // namespace

std::shared_ptr<SystemInfo> SystemInfo::create() { return createWithRoot("/"); }

std::shared_ptr<SystemInfo> SystemInfo::createWithRoot(std::filesystem::path root)
{
    auto info = platform::makeObject<SystemInfo>(std::move(root));
    info->setupSystemInformation();
    return info;
}

platform::Value SystemInfo::firstLine(const std::filesystem::path& relative) const
{
    auto text = readFile(root_ / relative);
    if (!text)
        return {};
    // find gives npos for a file with no line end, and substr then takes it all; blanks at both
    // ends are trimmed.
    const std::string line = trim(text->substr(0, text->find('\n')));
    return line.empty() ? platform::Value() : platform::Value(line);
}

void SystemInfo::setupSystemInformation()
{
    sysName_ = firstLine("proc/sys/kernel/hostname");
    // With no password entry for the uid, both user names stay nil.
    if (const passwd* entry = ::getpwuid(::getuid())) {
        if (entry->pw_name && *entry->pw_name)
            sysUserName_ = platform::Value(entry->pw_name);
        // The full name is the first comma-separated field of the GECOS entry.
        const std::string gecos = entry->pw_gecos ? entry->pw_gecos : "";
        const std::string fullName = trim(gecos.substr(0, gecos.find(',')));
        // With an empty GECOS field the full name falls back to the login, which may itself be
        // nil.
        sysFullUserName_ = fullName.empty() ? sysUserName_ : platform::Value(fullName);
    }
    sysOSName_ = firstLine("proc/sys/kernel/version");
    sysOSVersion_ = getOSVersionInfo();

    if (auto meminfo = readFile(root_ / "proc/meminfo")) {
        std::istringstream lines(*meminfo);
        std::string line;
        while (std::getline(lines, line)) {
            // Only a line that starts with "MemTotal:" counts; the first one found ends the scan.
            if (line.rfind("MemTotal:", 0) != 0)
                continue;
            // Nine characters skip "MemTotal:"; the unit after the number is cut off. Example:
            // "MemTotal:  16384256 kB" gives 16384256 kB, stored as "16777478144".
            std::string number = trim(std::string_view(line).substr(9));
            number = number.substr(0, number.find(' '));
            if (auto kilobytes = parseUnsigned(number))
                sysPhysicalMemory_ = platform::Value(std::to_string(*kilobytes * 1024));
            break;
        }
    }

    sysSerialNumber_ = firstLine("sys/class/dmi/id/product_serial");
    sysUUID_ = firstLine("sys/class/dmi/id/product_uuid");
    sysModelID_ = firstLine("sys/class/dmi/id/product_name");

    const auto cpuinfo = readFile(root_ / "proc/cpuinfo");
    // An unreadable cpuinfo gives no blocks, so the processor name, the fallback speed and the
    // count all stay nil.
    const auto blocks = cpuinfo ? cpuinfoBlocks(*cpuinfo) : decltype(cpuinfoBlocks({})){};
    for (const auto& block : blocks) {
        if (auto model = blockField(block, "model name")) {
            sysProcessorName_ = parseBrandName(platform::Value(*model));
            break;
        }
    }

    const platform::Value maximum = firstLine("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    // A maximum frequency of zero or one that cannot be parsed falls back to cpuinfo. Example:
    // 3400000 kHz gives "3400000000".
    if (auto kilohertz = maximum.isString() ? parseUnsigned(maximum.string()) : std::nullopt; kilohertz && *kilohertz > 0) {
        sysProcessorSpeed_ = platform::Value(std::to_string(*kilohertz * 1000));
    } else {
        for (const auto& block : blocks) {
            auto megahertz = blockField(block, "cpu MHz");
            if (!megahertz)
                continue;
            double value = 0;
            auto [next, error] = std::from_chars(megahertz->data(), megahertz->data() + megahertz->size(), value);
            if (error == std::errc() && next != megahertz->data() && value > 0 && std::isfinite(value))
                sysProcessorSpeed_ = platform::Value(std::to_string(std::llround(value * 1e6)));
            // Only the first block with "cpu MHz" is used; if its value is bad the speed stays
            // nil. Example: "2500.000" gives "2500000000".
            break;
        }
    }

    // Blocks without "processor" are skipped. Hyperthreads share a (physical id, core id) pair, so
    // eight processor blocks over four such pairs count as 4; without these ids, the processor
    // blocks are counted instead.
    std::set<std::pair<std::string, std::string>> cores;
    std::size_t processors = 0;
    for (const auto& block : blocks) {
        if (!blockField(block, "processor"))
            continue;
        ++processors;
        auto physical = blockField(block, "physical id");
        auto core = blockField(block, "core id");
        if (physical && core)
            cores.emplace(*physical, *core);
    }
    if (!cores.empty())
        sysProcessorCount_ = platform::Value(static_cast<std::int64_t>(cores.size()));
    else if (processors > 0)
        sysProcessorCount_ = platform::Value(static_cast<std::int64_t>(processors));
}

platform::Value SystemInfo::getOSVersionInfo() const
{
    const platform::Value release = firstLine("proc/sys/kernel/osrelease");
    // Without a kernel release no version is given, even when os-release can be read.
    if (release.isNil())
        return {};
    auto text = readFile(root_ / "etc/os-release");
    if (!text)
        text = readFile(root_ / "usr/lib/os-release");
    if (!text)
        return {};
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        // Twelve characters skip "PRETTY_NAME="; only the first such line is used, and an empty
        // name gives nil instead of a bare "(release)".
        const std::string pretty = osReleaseValue(trim(std::string_view(line).substr(12)));
        if (pretty.empty())
            return {};
        return platform::format("%@ (%@)", {platform::Value(pretty), release});
    }
    return {};
}

platform::Value SystemInfo::parseBrandName(const platform::Value& brand)
{
    if (!brand.isString())
        return {};
    std::vector<std::string> parts(1);
    // Every character that is not a letter or digit ends a part, so "(R)" becomes the parts "",
    // "R" and "", and "i7-4870HQ" becomes "i7" and "4870HQ".
    for (char c : brand.string()) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            parts.back() += c;
        else
            parts.emplace_back();
    }
    std::string name;
    for (const auto& part : parts) {
        // "CPU" stops the name only in that exact case, while "R" and "TM" are dropped in any case
        // and wherever they appear. A brand that is only "CPU" gives an empty string, not nil.
        if (part == "CPU")
            break;
        if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0])))
            continue;
        std::string lower = part;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "r" || lower == "tm")
            continue;
        if (!name.empty())
            name += ' ';
        name += part;
    }
    return platform::Value(name);
}
