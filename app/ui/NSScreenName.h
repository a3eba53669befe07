#pragma once
// A display's name for the user: the localised text of "mainView.screenNumber" (a format with one
// integer) with the display's place in the list of displays, counted from 1.
//
// A platform::Screen counts in platform::screens(), the list the display capture and the screen
// selector show (one entry per monitor, primary first); a QScreen counts in Qt's list, whose order
// may differ. A display in neither list gets number 0.

#include <QString>

#include <cstddef>

class QScreen;
namespace platform {
class Screen;
}

QString screenName(const QScreen* screen);
QString screenName(const platform::Screen* screen);
// The name of the display at a place in platform::screens() (counted from 0).
QString screenNameAtIndex(std::size_t index);
