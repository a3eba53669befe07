#pragma once
// Shared by the crash kit's tests: running the crash helper, reading records back, symbolizing.

#include "Faultline/Capture/record_file.h"
#include "Faultline/Capture/record_reader.h"

#include "platform/foundation/value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace faultline_test {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ChildResult {
    bool signaled = false;
    int signal = 0;
    int exitCode = -1;
};

// Starts the kit once for this test process (handlers left out) in a directory that lives as
// long as the process; returns that directory.
const std::string& startedKitDirectory();

// A file built next to the test program (the crash helper, the test plugin).
std::string besideTestProgram(const std::string& name);

// Forks and execs the crash helper; with `traced` the test acts as its tracer and passes every
// signal stop on. Waits for the child's end.
ChildResult runHelper(const std::string& directory, const std::string& kind, bool traced = false);

bool fileExists(const std::string& path);
std::string readText(const std::string& path);

// The record's lines in order, or an empty list.
std::vector<platform::Value> readRecord(const std::string& path);
std::string sectionName(const platform::Value& line);
platform::Value sectionBody(const platform::Value& line);
platform::Value sectionNamed(const std::vector<platform::Value>& lines, const std::string& name);
platform::Value member(const platform::Value& dictionary, const std::string& key);
std::uint64_t unsignedValue(const platform::Value& value);
std::string hexDecoded(const platform::Value& value);

// Function names of `stack` (return addresses after the first, and the first too when
// `firstIsReturnAddress`: the crashed thread of an exception record starts at the call that
// threw), looked up with llvm-symbolizer in the images the run's "binary_images.fltrecord" lists;
// "?" where none is found.
std::vector<std::string> symbolize(const std::string& directory, const std::vector<std::uint64_t>& stack,
    bool firstIsReturnAddress = false);

} // namespace faultline_test
