// Test main for widget tests: GoogleTest inside a QApplication, under the offscreen platform unless
// QT_QPA_PLATFORM names another (a test that needs the X display sets "xcb" or an offscreen screen
// of its own).

#include "tests/support/child_roles.h"
#include "tests/support/test_environment.h"
#include "tests/support/test_sources.h"

#include <QApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv)
{
    testing_support::applyBuildEnvironment();
    std::setlocale(LC_ALL, "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Started again by a test of this program in a role of its own: that role, not the tests.
    if (const auto status = testing_support::runChildRoleIfAsked())
        return *status;
    ::testing::InitGoogleMock(&argc, argv);
    // A program of several test files runs the cases of the files a CTest test stands for.
    testing_support::restrictToTestSources();
    return RUN_ALL_TESTS();
}
