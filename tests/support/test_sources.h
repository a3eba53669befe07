#pragma once
// Several test files share one test program (tessarine_test_program in a folder's CMakeLists.txt);
// each file's cases still carry their own labels, locks and timeouts in CTest. The build tells a
// run which files it stands for in TESSARINE_TEST_SOURCES (absolute paths, ':' between them): the
// cases listed and run are then those defined in these files and matched by --gtest_filter. Without
// the variable every case of the program takes part, as in a program of one file.
//
// Threads: main thread, after GoogleTest has read its flags and before RUN_ALL_TESTS
// (runsCasesOf also before main).

#include <string>

namespace testing_support {

// Narrows GoogleTest's filter to the cases of the named source files.
void restrictToTestSources();

// Whether a case's full name ("Suite.Name") matches a GoogleTest filter ("A.*:B.c-B.c2").
bool matchesTestFilter(const std::string& filter, const std::string& name);

// For a test file's static initialisers, which run in every case of a shared program (and in its
// listing): whether this run is one of the named file's own (TESSARINE_TEST_SOURCES names it, or is
// unset) and runs cases rather than lists them. A display started, or a platform set for the whole
// program, at load belongs to that file's runs only.
bool runsCasesOf(const char* fileName);

} // namespace testing_support
