#pragma once
// A display's name for the user: the localised text of "mainView.screenNumber" (a format with one
// integer) with the display's place in platform::screens() (the list the display capture and the
// screen selector show, one entry per monitor, primary first), counted from 1. The main screen,
// the selectors and the analytics all ask here, so one display never goes by two names.
//
// A display that is not in the list (unplugged since it was chosen, or never one of this
// machine's) gets number 0, which no display in the list has: it is not mistaken for the display
// after the last. No display at all gets the empty name.

#include <QString>

#include <cstddef>

namespace platform {
class Screen;
}

QString screenName(const platform::Screen* screen);
// The name of the display at a place in platform::screens() (counted from 0).
QString screenNameAtIndex(std::size_t index);
