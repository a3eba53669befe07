#pragma once

namespace testing_support {

// Sets the variables that the build gave this test program (TESSARINE_SOURCE_DIR, the test's own
// ENVIRONMENT entries, ...) from "<executable>.env", written next to it at build time. They reach
// the program however it is started: by ctest, by test discovery or by hand. Runs by itself when
// the program loads, before static initialisers; calling it again is harmless.
void applyBuildEnvironment();

} // namespace testing_support
