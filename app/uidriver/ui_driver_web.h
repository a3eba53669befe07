#pragma once
// The UI driver's web part: answers "element" requests from the program's web views (the sign-in
// page) with a script run in a world of its own that only reads the document.

namespace ui_driver {
void installWebElementQuery();
}
