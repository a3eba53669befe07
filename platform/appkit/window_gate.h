#pragma once
// No new window while the program ends. Whatever asks for a window once an ending has begun (a
// continuation that puts the sign-in page back, a result screen, a dialog, the preferences, an
// on-screen notice, a pop-up), it goes through Qt's show of a top-level widget: while a handle of
// refuseNewWindows lives, a top-level widget that Qt is about to show stays off the screen (it gets
// Qt::WA_DontShowOnScreen in its Show event, which Qt sends before it maps the native window, so
// nothing is ever mapped) and is hidden again on the next turn, so that it reads as not shown.
// Windows already on the screen stay as they are: what changes inside them is no new window.
//
//   auto refusal = platform::refuseNewWindows([](QWidget& window) { log(window.objectName()); });
//   ...                        // every window shown now stays off the screen
//   refusal.reset();           // the last handle gone: windows may be shown again
//
// The report hears each window kept off once per show. When the last handle goes, the windows it
// kept off lose the attribute again (they stay hidden until shown).
//
// Threads: the main thread, with a QApplication.

#include <functional>
#include <memory>

class QWidget;

namespace platform {

using RefusedWindowReport = std::function<void(QWidget& window)>;

// Refuses every new window until the returned handle (and every other one) is released. Null
// without a QApplication.
std::shared_ptr<void> refuseNewWindows(RefusedWindowReport report = nullptr);

// Whether a handle of refuseNewWindows lives.
bool newWindowsRefused();

} // namespace platform
