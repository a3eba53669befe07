#pragma once

namespace testing_support {

// Sets the variables that the build gave this test program (TESSARINE_SOURCE_DIR, the test's own
// ENVIRONMENT entries, ...) from "<executable>.env", written next to it at build time. They reach
// the program however it is started: by ctest, by test discovery or by hand. Call first in main.
void applyBuildEnvironment();

} // namespace testing_support
