#pragma once
// Fonts and the size text takes when drawn: what layout code asks before it places a label.
//
// Threads: any thread, but a GUI application object (QGuiApplication or QApplication) must exist,
// because font metrics come from the application's font database.

#include <string>
#include <string_view>

namespace platform {

// A font by family and size in points (one point is one device-independent pixel, see fonts.h);
// an empty family is the application's default font.
struct Font {
    std::string family;
    double pointSize = 13.0;
    bool bold = false;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// The size of the text's bounding rectangle laid out from the top-left corner line after line,
// with the font's leading between lines, words wrapped to the limit's width (a width of 0 or less
// means no limit), enlarged to whole points. The height may exceed the limit's height: the limit
// only decides where lines wrap, so callers learn the room the whole text needs. Empty text
// measures zero.
Size boundingSizeOfText(std::string_view text, const Font& font, Size limit);

} // namespace platform
