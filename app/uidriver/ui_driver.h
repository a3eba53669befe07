#pragma once
// The UI driver: lets scripts and tests look at a running program's windows over a Unix-domain
// socket, so that they can click and type with real X events where things are and check what a
// user sees. It reports, never acts: it calls no model and presses nothing (a program's own test
// commands, addCommand below, are the program's).
//
// Off unless the environment names its socket:
//
//   TESSARINE_UI_DRIVER=/path/to/folder/driver.sock
//
// The folder must be a real folder owned by the user that nobody else may write; the socket is
// made there with mode 0600 and only the user's own processes are answered. Anything else refuses
// the driver (logged) and the program runs on without it. It logs once that it is on.
//
// Protocol: one JSON object per line in, one JSON object per line out, in order:
//   {"cmd": "pid"}                              -> {"ok": true, "pid": N}
//   {"cmd": "windows"}                          -> {"ok": true, "windows": [WINDOW, ...]} (shown top-levels)
//   {"cmd": "widget", "name": N}                -> {"ok": true, "widget": WIDGET}; a shown one first
//   {"cmd": "widgets", "window": N}             -> every named widget of that window (all windows without)
//   {"cmd": "cells", "name": N}                 -> {"ok": true, "count": items, "cells": [{"section", "item",
//                                                   "geometry", "texts", "visible"}, ...]} of a collection view
//                                                   ("visible" as a widget's)
//   {"cmd": "popup"}                            -> the open pop-up list or menu: {"ok": true, "popup":
//                                                   {"geometry", "items": [{"text", "geometry", "enabled",
//                                                   "checked"}, ...]}}, or {"ok": true, "popup": null}
//   {"cmd": "element", "id": I}                 -> the web page's element by id (read-only script query):
//                                                   {"ok": true, "element": {"tag", "type", "value", "text",
//                                                   "geometry", "focused"}} or "element": null
//   {"cmd": "screenshot", "window": N}          -> {"ok": true, "png": base64} of that window (the active or
//                                                   first shown one without a name)
// WIDGET: {"name", "class", "window", "geometry": {"x", "y", "width", "height"} (global, device
// independent pixels), "text", "enabled", "visible" (in sight at its centre: shown, not cut off by
// an ancestor, nothing of its window drawn over it there, no other window of the program above it
// there), "qtVisible" (Qt's own: it and its ancestors shown), "covered" and "coveredBy" (why a
// widget Qt shows is not in sight, empty when it is), "focused" (it has the keyboard)}, and for a
// label "textWhole" (its text
// fits inside it at its font, wrapped where it wraps: none of it cut off; labelText below), for a
// push button the same of its title in its contents (pushButtonText below); WINDOW is a WIDGET with "title", "screen"
// (the screen's name), "content" (the name of the window's shown content widget), "active" and
// "minimised" (as the program has them: Qt takes a window for inactive 0.4 s after its focus went
// elsewhere). Errors:
// {"ok": false, "error": "..."}.
//
// A program may add commands of its own for its tests (addCommand below): the updater holds its
// update session's queue with them (updater/DriverCommands.h). They exist only where the driver
// is built in, and answer only where the environment turned it on.
//
// Threads: the main thread (the socket is served by the main loop, never blocking it).

#include <QRect>
#include <QString>

#include <functional>

class QJsonObject;
class QLabel;
class QPushButton;
class QWidget;

namespace ui_driver {

// The environment variable that names the socket.
inline constexpr const char* kSocketVariable = "TESSARINE_UI_DRIVER";

// Starts the driver when the environment names its socket; true when it is on. Call once the
// application object exists.
bool startIfRequested();
// Stops it (the socket file goes).
void stop();

// Answers an "element" request for one web view: the view, the element id and where the answer
// goes (null when there is no such element). Installed by the web part (ui_driver_web.h).
using ElementQuery = std::function<bool(QWidget* view, const QString& id, std::function<void(const QJsonObject*)> answer)>;
void setElementQuery(ElementQuery query);

// A command of the program's own: the request, and where its answer goes. The answer may come
// later (call it once, on the main thread); the connection's later requests wait for it. A name of
// the list above stays the driver's; a null command takes the name away.
using Answer = std::function<void(const QJsonObject& reply)>;
using Command = std::function<void(const QJsonObject& request, Answer answer)>;
void addCommand(const QString& name, Command command);

// Why a socket path is refused, or empty when it may be used (the folder's checks).
QString refusalForSocketPath(const QString& path);

// A label's text as it is laid out, in the label's coordinates: at the label's font in its
// contents less its margin, wrapped where the label wraps, placed by its alignment (rich text as
// a document of that width). Whatever of it lies outside the contents the label cuts off.
struct LabelText {
    QString plain; // what a reader sees (rich text without its markup)
    QRect rect;
    QRect room;
    bool whole() const { return plain.isEmpty() || room.contains(rect); }
};
LabelText labelText(const QLabel& label);

// A push button's title as its style lays it out, in the button's coordinates: at the button's
// font, centred in the style's contents rectangle (the button less its frame and padding), right
// of its icon and left of its menu arrow. Whatever of it lies outside that room is cut off.
LabelText pushButtonText(const QPushButton& button);

} // namespace ui_driver
