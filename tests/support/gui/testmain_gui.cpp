// Test main for widget tests: GoogleTest inside a QApplication. Run under the offscreen platform
// (the tessarine_test GUI option sets QT_QPA_PLATFORM=offscreen) unless a test needs a display.

#include <QApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
