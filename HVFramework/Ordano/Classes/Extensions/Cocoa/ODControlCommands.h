#pragma once
// Commands on widgets: a bound control shows its command's title and icon, is enabled while the
// command is not disabled, executes the command when used, and stays disabled until the task that
// the execution answered has finished. Then its enabled state follows the command again (what it
// is then, not what it was when the task started).
//
//     OD::setCommand(*startButton, viewModel->startCommand());
//     OD::setCommand(*segments, broadcastCommand, 0);
//     OD::setReturnCommand(*chatField, sendCommand);
//     QMenu* menu = OD::menuWithTitle("Channel", {openCommand, copyCommand}, parent);
//
// Per-control state lives with the control (in the Qt object's property adapter), and so do the
// subscriptions: they end when the control is destroyed. A control given a second command follows
// the new one (title, icon, enabled) and forgets the first. The sender a command receives is the
// control's property adapter (platform::QtPropertyAdapter).
//
// Icons are named images (platform/appkit/named_images.h), else the desktop theme's icon of that name.
//
// Threads: the main thread.

#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODSegmentedControl.h"
#include "HVFramework/Ordano/ICommand.h"

#include <QFont>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <vector>

class QAbstractButton;
class QAction;
class QLineEdit;
class QMenu;
class QWidget;

namespace OD {

// ---- Buttons and menu items ----
ICommandRef command(const QAbstractButton& button);
void setCommand(QAbstractButton& button, ICommandRef command);
// What a click sends.
void executeCommand(QAbstractButton& button);

ICommandRef command(const QAction& item);
void setCommand(QAction& item, ICommandRef command);
// What triggering the item sends.
void executeCommand(QAction& item);

// ---- Segmented control ----
// One entry per segment: the command, or the null placeholder for a segment without one.
platform::Value commands(const ODSegmentedControl& control);
// Null when the index is negative or not below the number of entries.
ICommandRef commandForSegment(const ODSegmentedControl& control, std::int64_t segment);
// Binds a command to one segment: its title and icon become the segment's label and image. A
// segment's enabled state is not bound to the command. Refuses (false) a null command or an index
// that is not a segment of the control; the table grows with segments added later.
bool setCommand(ODSegmentedControl& control, ICommandRef command, std::int64_t segment);
// Executes the selected segment's command; the segment stays disabled until its task finishes,
// then gets back the enabled state it had.
void executeCommand(ODSegmentedControl& control);

// ---- Text fields ----
ICommandRef returnCommand(const QLineEdit& field);
// Return executes the field's current return command (the field is not disabled while a task
// runs); the field is enabled while the command is not disabled, and its placeholder is the
// command's title. A new return command replaces the previous one.
void setReturnCommand(QLineEdit& field, ICommandRef command);

// ---- Menus ----
QMenu* menuWithTitle(const QString& title, const std::vector<ICommandRef>& commands, QWidget* parent = nullptr);
// A new item bound to the command, at the end or at the index (clamped to the end).
QAction* addCommand(QMenu& menu, ICommandRef command);
QAction* insertCommand(QMenu& menu, ICommandRef command, std::int64_t index);
// Every element must be a command: anything else raises an internal-inconsistency exception with
// the reason "[cmd conformsToProtocol:@protocol(ICommand)]".
void addCommands(QMenu& menu, const std::vector<platform::Value>& commands);
void addCommands(QMenu& menu, const std::vector<ICommandRef>& commands);
// Pops up a context menu of the commands at the global position, over the view, in the font when
// given. The menu deletes itself when closed.
QMenu* popUpContextMenu(const QString& title, const std::vector<ICommandRef>& commands, const QPoint& globalPosition,
                        QWidget* view, const QFont* font = nullptr);

// The named image of an icon name.
QIcon imageNamed(const platform::Value& name);

} // namespace OD
