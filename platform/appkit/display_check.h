#pragma once
// Whether the program's windows can have a display, asked before the QApplication is made. Qt's
// X11 platform ends the process with abort() when it cannot open its display (after "Reinstalling
// the application may fix this problem"), which names neither the display nor what to do; the
// programs' mains ask here first and end with one line and status 1 instead.
//
// Threads: main, before the application exists.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The X display the windowing platform would open, chosen as Qt 6 chooses it. The platform is
// "-platform NAME" (or "--platform"), else QT_QPA_PLATFORM, else xcb (Wayland first in a session
// whose XDG_SESSION_TYPE says "wayland", except under GNOME); a list "a;b" is tried in order and a
// name may carry options after ':'. The display is "-display NAME" (or "--display"), else DISPLAY.
// nullopt when the first platform tried is not xcb (offscreen, minimal, Wayland...): no X display is
// needed then, or Qt falls back by itself. `arguments` includes the program's name first;
// `environment` answers a variable's value, nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> xDisplayToOpen(const std::vector<std::string>& arguments, const EnvironmentLookup& environment);

// Opens the display over xcb and closes it again. Empty when it opens; else the one line that tells
// the user which display failed and why (no program name in it).
std::string xDisplayProblem(const std::string& display);

// Both, for this process: when its X display cannot be opened, prints "<program>: <problem>" on
// standard error (program: argv[0]'s file name) and answers false; true when it opens or none is
// needed. The first thing in main: `if (!platform::displayCanBeOpened(argc, argv)) return 1;`
bool displayCanBeOpened(int argc, char** argv);

} // namespace platform
