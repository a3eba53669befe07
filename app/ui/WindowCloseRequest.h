#pragma once
// A window manager's request to close one of the program's windows (the WM_DELETE_WINDOW message
// a title bar's close button or Alt+F4 sends) reaches Qt as a spontaneous close event, and Qt's
// own answer is to hide the window: the program would run on with a window the user cannot get
// back. Each window of the program says instead what the request means for it:
//
//     markCloseRequestAsQuit(mainWindow);          // the user quitting: the application delegate's
//                                                  // quit filter (installQuitKey) asks as Ctrl+Q does
//     answerCloseRequest(preferences, [] { ... }); // the window's own close (its close button)
//
// Either way the request itself closes nothing: the window stays as it is until the answer acts,
// which runs on a later turn of the main loop, never inside the event. A close the program makes
// itself (QWidget::close) is no request and closes as ever.
//
// Threads: the main thread.

#include <functional>

class QEvent;
class QObject;
class QWidget;

// A window manager's close request on a top-level widget: a spontaneous QEvent::Close sent to a
// widget that is a window (the close event of its QWindow, which Qt sends first, is not one).
bool isWindowCloseRequest(const QObject* watched, const QEvent* event);

// The window's close request is the user quitting the program (the main window, the sign-in
// window). Whoever quits hears of it through closeRequestQuits in an application-wide filter.
void markCloseRequestAsQuit(QWidget* window);
bool closeRequestQuits(const QWidget* window);

// The window's close request is refused and `answer` runs on the next turn of the main loop (not
// at all once the window is gone). A second call replaces the answer.
void answerCloseRequest(QWidget* window, std::function<void()> answer);
