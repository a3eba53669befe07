/*
 * Shared helpers for the crash and DWARF tests. runHelper forks and execs the crash helper binary
 * found next to the test program, then reports how the child ended. The readers load the record
 * files the kit writes into platform Values, where each line is a dictionary with one key that
 * names its section, and the accessors navigate those Values. symbolize reads the load lines of
 * binary_images.fltrecord in the same directory and resolves stack addresses with llvm-symbolizer,
 * one run per image.
 */
#include "faultline_test_support.h"

#include "Faultline/Capture/context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace faultline_test {

TemporaryDirectory::TemporaryDirectory()
{
    char pattern[] = "/tmp/faultline-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    // mkdtemp fills in the X's in place; if it fails, the path falls back to /tmp itself, and the
    // destructor then leaves /tmp alone.
    path_ = made != nullptr ? made : "/tmp";
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    if (path_ != "/tmp")
        std::filesystem::remove_all(path_, ignored);
}

const std::string& startedKitDirectory()
{
    // The static is initialized once, on first call. It is allocated with new and never deleted,
    // so its directory stays in place for as long as the process runs. The kit is started here
    // with installHandlers set to false.
    static TemporaryDirectory* directory = [] {
        auto* made = new TemporaryDirectory;
        FLTContextConfiguration configuration;
        configuration.reportDirectory = made->path();
        configuration.installHandlers = false;
        FLTContextInitialize(configuration);
        return made;
    }();
    return directory->path();
}

std::string besideTestProgram(const std::string& name)
{
    std::error_code error;
    // If the link cannot be read, self is empty, and the result is just name, relative to the
    // current directory.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / name).string();
}

ChildResult runHelper(const std::string& directory, const std::string& kind, bool traced)
{
    const std::string helperPath = besideTestProgram("faultline_crash_helper");
    const char* helper = helperPath.c_str();
    ChildResult result;
    const pid_t child = fork();
    if (child == 0) {
        execl(helper, helper, directory.c_str(), kind.c_str(), static_cast<char*>(nullptr));
        // If exec fails, the child exits with 127, which the caller sees as an exit rather than a
        // signal.
        _exit(127);
    }
    int status = 0;
    for (;;) {
        // If waitpid fails, the default ChildResult is returned unchanged.
        if (waitpid(child, &status, 0) != child)
            return result;
        if (traced && WIFSTOPPED(status)) {
            // Under tracing, each stop is resumed with its own signal passed back to the child, so
            // a fault stop is delivered again and can still end the child.
            ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
            continue;
        }
        if (WIFSIGNALED(status) || WIFEXITED(status))
            break;
    }
    result.signaled = WIFSIGNALED(status);
    result.signal = result.signaled ? WTERMSIG(status) : 0;
    // exitCode is -1 whenever the child died of a signal.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool fileExists(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

std::string readText(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    // A missing file gives an empty string.
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

std::vector<platform::Value> readRecord(const std::string& path)
{
    const platform::Value lines = FLTFileReadSections(path.c_str(), false);
    std::vector<platform::Value> result;
    // Anything that is not an array gives an empty vector, which callers treat as "no record".
    if (lines.isArray()) {
        for (std::size_t index = 0; index < lines.array()->count(); ++index)
            result.push_back((*lines.array())[index]);
    }
    return result;
}

std::string sectionName(const platform::Value& line)
{
    // A line counts as a section only if it is a dictionary with exactly one key; anything else
    // gives an empty name.
    if (!line.isDictionary() || line.dictionary()->count() != 1)
        return {};
    return line.dictionary()->keys().front().string();
}

platform::Value sectionBody(const platform::Value& line)
{
    if (!line.isDictionary() || line.dictionary()->count() != 1)
        return {};
    return line.dictionary()->values().front();
}

platform::Value sectionNamed(const std::vector<platform::Value>& lines, const std::string& name)
{
    // The first line with a matching name wins, and no match gives a null Value.
    for (const platform::Value& line : lines) {
        if (sectionName(line) == name)
            return sectionBody(line);
    }
    return {};
}

platform::Value member(const platform::Value& dictionary, const std::string& key)
{
    return dictionary.isDictionary() ? dictionary.dictionary()->get(key) : platform::Value();
}

std::uint64_t unsignedValue(const platform::Value& value)
{
    return value.isNumber() ? value.unsignedLongLongValue() : 0;
}

std::string hexDecoded(const platform::Value& value)
{
    return value.isString() ? FLTHexDecodeToString(value.string().c_str()) : std::string();
}

std::vector<std::string> symbolize(const std::string& directory, const std::vector<std::uint64_t>& stack, bool firstIsReturnAddress)
{
    struct Image {
        std::string path;
        std::uint64_t base;
        std::uint64_t size;
    };
    std::vector<Image> images;
    for (const platform::Value& line : readRecord(directory + "/binary_images.fltrecord")) {
        if (sectionName(line) != "load")
            continue;
        const platform::Value body = sectionBody(line);
        images.push_back({member(body, "path").string(), unsignedValue(member(body, "base")), unsignedValue(member(body, "size"))});
    }
    // At most 48 frames are resolved; any address that no image covers stays "?".
    const std::size_t count = std::min<std::size_t>(stack.size(), 48);
    std::vector<std::string> names(count, "?");
    // One symbolizer run per image, with every address of the stack that lies in it.
    for (const Image& image : images) {
        std::vector<std::size_t> indexes;
        std::ostringstream command;
        command << "llvm-symbolizer-16 --no-inlines --obj='" << image.path << "'";
        for (std::size_t index = 0; index < count; ++index) {
            // A return address points just after its call, so subtracting 1 lands inside the call
            // instruction. For example, 0x401005 becomes 0x401004. The first address is left as it
            // is unless it is itself a return address.
            const std::uint64_t pc = index == 0 && !firstIsReturnAddress ? stack[index] : stack[index] - 1;
            // An address belongs to an image when base ≤ pc < base + size, and the symbolizer is
            // given the offset from base.
            if (pc < image.base || pc - image.base >= image.size)
                continue;
            indexes.push_back(index);
            command << " 0x" << std::hex << (pc - image.base);
        }
        if (indexes.empty())
            continue;
        command << " 2>/dev/null";
        FILE* pipe = popen(command.str().c_str(), "r");
        if (pipe == nullptr)
            continue;
        std::vector<std::string> lines;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            std::string line = buffer;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            lines.push_back(line);
        }
        pclose(pipe);
        // Each address gives its function, its location and a blank line.
        std::size_t next = 0;
        for (std::size_t line = 0; line < lines.size() && next < indexes.size();) {
            if (lines[line].empty()) {
                ++line;
                continue;
            }
            names[indexes[next++]] = lines[line];
            line += 2;
        }
    }
    return names;
}

} // namespace faultline_test
