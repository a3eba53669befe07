#pragma once
// What the screens share: key-path bindings from a controller to its widgets, the analytics report,
// and the look of their labels and buttons.
//
//     screens::bindText(*this, "viewModel.savedTitle", goodJobLabel_);        // nil shows ""
//     screens::bindCommand(*this, "viewModel.rightButtonCommand", okButton_);
//
// Bindings follow the key path until the controller goes; a widget deleted first is left alone.
//
// Threads: the main thread.

#include "HVFramework/Lumeq/LQSignal.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <string>

class IconButton;
class QFont;
class QAbstractButton;
class QLabel;
class QObject;
class QWidget;
class RoundedColoredButton;
class ViewModel;

namespace screens {

// The key path's values with nil, null and non-text values as "".
LQSignalRef textSignal(platform::Object& controller, const std::string& keyPath);
// A Qt text property ("text", "placeholderText") follows the key path's text.
void bindText(platform::Object& controller, const std::string& keyPath, QObject* widget, const char* property = "text");
// The button runs the command at the key path (its title, enabled state), following replacements.
void bindCommand(platform::Object& controller, const std::string& keyPath, QAbstractButton* button);

// The view model's analytics category (its viewName), or nil.
platform::Value viewNameOf(const ViewModel* viewModel);
void report(const platform::Value& category, const char* item, const char* action,
            const platform::DictionaryRef& variables = nullptr);

// The size of the main window's screens: the main screen's (top bar 34, preview 169, bottom bar
// 48), which the screens it presents cover whole, and of the init screen before it.
constexpr int kScreenWidth = 300;
constexpr int kScreenHeight = 251;

// Where the menu button stands on every screen of the main window that has one (start, title,
// main): 24 x 24, its left edge 60 points from the right edge, 5 from the top. One place, so the
// button does not jump as one screen replaces another.
QRect menuButtonFrame(int screenWidth = kScreenWidth);

// The dark panel every screen is drawn on.
QWidget* makePanel(QColor colour = QColor());
// A centred, word-wrapped label: primary (white, semibold) or secondary (grey).
QLabel* makeLabel(QWidget* parent, bool primary, double size, const char* objectName);
// A pill button of a fixed size: 200 x 36 for a screen's choices, 135 x 28 for dialog buttons.
RoundedColoredButton* makePillButton(QWidget* parent, const char* objectName, unsigned theme, QSize size);
// The quit and menu buttons of the start and title screens: the icon drawn grey, white on hover.
IconButton* makeIconButton(QWidget* parent, QImage (*draw)(const QColor&), const char* objectName);
QImage quitImage(const QColor& colour);
QImage menuImage(const QColor& colour);

// Text of any length on one line of `width` in `font` (a title the user typed, an address, the
// service's link): shortened with "…" where it does not fit, rather than cut mid-letter at the
// widget's edge, and then the whole of it is the tip holder's tool tip (none where it fits).
QString shortenedToFit(const QString& text, const QFont& font, int width, QWidget* tipHolder);

} // namespace screens
