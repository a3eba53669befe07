// Test main shared by every test program: GoogleTest inside a QCoreApplication, so the main thread
// has the event loop that main-queue dispatch, timers and notifiers need.

#include "tests/support/child_roles.h"
#include "tests/support/test_environment.h"
#include "tests/support/test_sources.h"

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv)
{
    testing_support::applyBuildEnvironment();
    // Number texts must not depend on the machine's locale; run under a locale with a decimal
    // comma when one is installed, so locale-dependent formatting shows up in tests.
    std::setlocale(LC_ALL, "");
    QCoreApplication app(argc, argv);
    // Started again by a test of this program in a role of its own: that role, not the tests.
    if (const auto status = testing_support::runChildRoleIfAsked())
        return *status;
    ::testing::InitGoogleMock(&argc, argv);
    // A program of several test files runs the cases of the files a CTest test stands for.
    testing_support::restrictToTestSources();
    return RUN_ALL_TESTS();
}
