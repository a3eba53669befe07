#pragma once
// Several test files share one test program (tessarine_test_program in a folder's CMakeLists.txt);
// each file's cases still carry their own labels, locks and timeouts in CTest. The build tells a
// run which files it stands for in TESSARINE_TEST_SOURCES (absolute paths, ':' between them): the
// cases listed and run are then those defined in these files and matched by --gtest_filter. Without
// the variable every case of the program takes part, as in a program of one file.
//
// Threads: main thread, after GoogleTest has read its flags and before RUN_ALL_TESTS.

#include <string>

namespace testing_support {

// Narrows GoogleTest's filter to the cases of the named source files.
void restrictToTestSources();

// Whether a case's full name ("Suite.Name") matches a GoogleTest filter ("A.*:B.c-B.c2").
bool matchesTestFilter(const std::string& filter, const std::string& name);

} // namespace testing_support
