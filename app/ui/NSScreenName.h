#pragma once
// A display's name for the user: the localised text of "mainView.screenNumber" (a format with one
// integer) with the display's place in the list of displays, counted from 1.

#include <QString>

class QScreen;

QString screenName(const QScreen* screen);
