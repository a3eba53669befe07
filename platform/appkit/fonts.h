#pragma once
// Fonts by the names the interface uses ("Open Sans", "Open Sans Bold", "Open Sans Semibold") at a
// size in points, where one point of the interface is one device-independent pixel: the same text
// takes the same room whatever the screen's dots per inch, so the screens' layout numbers hold.
// Text measuring (text_metrics.h) sizes its fonts the same way.
//
// Threads: any thread, but a GUI application object must exist (fonts come from its database).

#include <QFont>

#include <string_view>

namespace platform {

// The family, with a trailing weight word ("Light", "Semibold", "Bold", "Extrabold") and/or
// "Italic" taken as the weight and style. An empty name is the application's default font.
QFont fontNamed(std::string_view name, double size);
// The application's default font at the size.
QFont systemFont(double size);
// Sets the size in device-independent pixels (whole pixels; at least one).
void setFontSize(QFont& font, double size);

} // namespace platform
