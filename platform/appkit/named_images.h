#pragma once
// Images by name: the one lookup behind every named image of the interface (the images of the
// dialog types, the microphone, the pop-up arrow, the clear icon; command icons too).
//
// A name is looked up among the images registered at run time, then among the program's own
// images (drawn here, so no image file ships with the program), then as a Qt resource ":/<name>".
// Unknown names give a null image.
//
// Threads: the main thread (the program's own images are drawn on first use and kept).

#include <QImage>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

QImage imageNamed(std::string_view name);
// Registers (or replaces) an image under a name; a null image removes the registration.
void registerImage(std::string name, QImage image);
// The names of the program's own images.
std::vector<std::string> builtInImageNames();

} // namespace platform
