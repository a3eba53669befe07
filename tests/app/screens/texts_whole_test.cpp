// Every text the broadcaster shows, read whole where the program shows it: the dialogs, overlays
// and screens in the main window at its real size (300 x 251 points), over the main screen, and in
// the sign-in window; the main screen's info tab with a long title; the preferences window; the
// main menu; the screen and camera selectors' popovers; the on-screen notices; the tool tips; the
// sign-in page's message when the page cannot be loaded (the real page and its engine, the
// service's port refusing). On a private Xvfb (two monitors) through xcb; the states come from the
// real application and main view models, the real window controllers and the controls' own
// actions. In each state every shown label's text, laid out as the label lays it out in the
// label's own font, lies inside the label (one line within its width; a label that wraps holds all
// its lines within its height), inside every widget around it and inside the window, and runs into
// no button; every button's title fits what its drawing gives it (a push button's style's contents
// rectangle, less its padding); a pop-up button's title, a segment's label and an empty text
// field's placeholder fit their room; every menu item's text fits the menu's item width; a text
// shortened with "…" has the whole of it as its tool tip. And every one of those texts can be
// seen: in the window as it is drawn (every widget over its parents' backgrounds), the text's
// rectangle holds ink at 4.5:1 or more against its background, both read from the pixels
// (lookAtInk), over a share of the rectangle and all along it, so a text the UI driver reports
// shown with the right words but drawn in the colour of what lies under it, or half cut away,
// fails; a text that anything but a screen presented over it covers fails too (a screen presented
// beneath the text's own covers it: only the ones over it excuse it), and each state measures the
// number of texts its row of kTextsMeasured gives, so a text that goes unmeasured without a fault
// (taken away, faded out, excused under a screen) is seen. Then every key of the strings table is either seen in one of
// the states or named below with why no state can show it, so a text added later is checked here
// or told where it goes. Last, the pixels of the two broadcast-server dialogs: their titles' ink
// stays clear of both edges of the title label. On the same stages, one table of every kind of
// dialog the program presents and the button a real Escape answers it with (its Cancel or OK), or
// none.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "RTMPC/core/rtmpc.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/model/BroadcastTasks.h"
#include "app/model/User.h"
#include "app/model/UserManager.h"
#include "app/screens/LoginManager.h"
#include "app/screens/MainViewController.h"
#include "app/screens/MainWindowController.h"
#include "app/screens/OverlayViewController.h"
#include "app/screens/PreferencesViewController.h"
#include "app/screens/ResultScreens.h"
#include "app/screens/ScreenSelectorViewController.h"
#include "app/screens/SignInWindowController.h"
#include "app/screens/StartScreens.h"
#include "app/screens/StatusViews.h"
#include "app/screens/WebLoginViewController.h"
#include "app/ui/AppTexts.h"
#include "app/ui/BaseViewController.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/IconButton.h"
#include "app/ui/OverlayManager.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/PreviewViews.h"
#include "app/ui/RoundedColoredButton.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/ViewAlpha.h"
#include "app/viewmodels/AppViewModels.h"
#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "app/uidriver/ui_driver.h"
#include "platform/appkit/scene_registry.h"
#include "platform/capture/capture_device.h"
#include "platform/foundation/bundle.h"
#include "platform/webkit/web_view.h"
#include "tests/support/contrast.h"
#include "tests/support/pump.h"
#include "tests/support/test_sources.h"
#include "tests/support/x11_window_manager_state.h"
#include "tests/support/xvfb.h"
#include "tools/ui-driver/x11_input.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QAbstractItemView>
#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStyleOptionMenuItem>
#include <QTcpServer>
#include <QToolTip>

#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

// The file's names in a namespace of their own: the test files of a folder are compiled in
// batches, whose files share one unnamed namespace.
namespace {
namespace texts_whole {

// Before the test main's QApplication, for this file's runs only (the program is shared): a
// private X server of two monitors (the screen selector names its heading only over more than one
// display), the whole program on it through xcb with the sign-in page's engine set up as the
// program sets it up, user defaults and data of its own (the windows tab's notify-me is
// remembered there) and no sound server (the preferences' microphone list is empty).
std::unique_ptr<testing_support::XvfbDisplay> startDisplay()
{
    auto display = std::make_unique<testing_support::XvfbDisplay>();
    if (!testing_support::runsCasesOf("texts_whole_test.cpp"))
        return display;
    if (!display->start() || !testing_support::XvfbDisplay::splitIntoTwoMonitors())
        return display;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    char folder[] = "/tmp/texts-whole-XXXXXX";
    if (mkdtemp(folder)) {
        setenv("XDG_CONFIG_HOME", folder, 1);
        setenv("XDG_DATA_HOME", folder, 1);
        setenv("XDG_CACHE_HOME", folder, 1);
    }
    // The sign-in page's engine, as the program sets it up before its application object.
    platform::WebView::prepareEngine();
    setenv("PULSE_SERVER", (std::string("unix:") + folder + "/no-sound-server").c_str(), 1);
    return display;
}
const std::unique_ptr<testing_support::XvfbDisplay> display = startDisplay();

std::string sourceDir()
{
    const char* dir = std::getenv("TESSARINE_SOURCE_DIR");
    return dir ? dir : "";
}

// The keys of the broadcaster's strings table, in its order.
std::vector<std::string> stringsTableKeys()
{
    std::ifstream in(sourceDir() + "/app/Tessarine/Resources/en.lproj/Localizable.strings");
    const std::regex entry(R"re(^\s*"([^"]+)"\s*=\s*".*";\s*$)re");
    std::vector<std::string> keys;
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_match(line, match, entry))
            keys.push_back(match[1]);
    return keys;
}

// Keys no state below can show, and why: what shows them is drawn by another program, or needs a
// broadcast that reaches an ingest and the service.
const std::map<std::string, const char*> kShownElsewhere = {
    {"mainWindow.title", "the main window's name, drawn by the window manager (the window has no frame of ours)"},
    {"statusItem.toolTip", "the tray icon's tip, drawn by the desktop's tray: an X server without one shows no icon"},
    {"statusItem.preferences", "the tray icon's menu, shown by the desktop's tray only"},
    {"webLogin.notCompleted.title", "the sign-in page's submit failing after the page was shown: the service's real page "
                                    "(tests/app/screens/WebLoginViewController_test.cpp)"},
    {"webLogin.notCompleted.description", "with webLogin.notCompleted.title"},
    {"titleBar.viewerCountSingular", "the title bar's count of one viewer: live, a count the service gives a broadcast "
                                     "the ingest took"},
    {"titleBar.viewerCountPlural", "the title bar's viewer count: live, once the ingest took the broadcast"},
    {"streamHealthOk", "the stream health of pictures the ingest takes: a broadcast that reaches it"},
    {"streamHealthSlow", "the stream health of pictures the ingest takes too slowly: a broadcast that reaches it"},
    {"titleBar.silent", "the title bar's line live or recording with no microphone: a broadcast under way when the sound "
                        "server goes (tests/acceptance/sound_server_loss_test.cpp)"},
    {"titleBar.serverStalled", "the title bar's line live or recording while the ingest server takes nothing: a "
                               "broadcast whose server stops reading (tests/app/screens/title_bar_test.cpp)"},
};

// The notices that mark a broadcast's or recording's start and end: the on-screen overlay shows
// them as the models show them, by their keys' texts, without a broadcast under way.
const char* const kNoticesOfARunningBroadcast[] = {"overlay.broadcastStarted", "overlay.broadcastStopped",
                                                  "overlay.recordStarted", "overlay.recordStopped"};

// An argument of a format in the strings table: "%@", "%ld", "%d", "%.1f".
const QRegularExpression kFormatArgument(QStringLiteral(R"(%(\.[0-9]+)?l?[@dfs])"));

// A title longer than the info tab's line beside its edit link.
const char* const kLongTitle = "A very long broadcast title with many words that no single line beside the edit link can hold";

QRect inWindow(QWidget* widget, QWidget* window) { return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()); }

// What of the widget can be seen in the window: its rectangle cut by those of every widget around
// it, the window's included.
QRect visibleArea(QWidget* widget, QWidget* window)
{
    QRect area = inWindow(widget, window);
    if (widget == window)
        return area;
    for (QWidget* around = widget->parentWidget(); around; around = around->parentWidget()) {
        area &= inWindow(around, window);
        if (around == window)
            break;
    }
    return area;
}

QString describe(const QRect& r) { return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

// The label's name and those of the widgets around it up to the window, for the messages.
std::string pathOf(QWidget* widget, QWidget* window)
{
    std::string path;
    for (QWidget* at = widget; at && at != window; at = at->parentWidget())
        if (!at->objectName().isEmpty())
            path = at->objectName().toStdString() + (path.empty() ? "" : "/" + path);
    return path.empty() ? widget->metaObject()->className() : path;
}

// The texts the state showed, and what is wrong with them; how many had their ink measured, and
// how many were not in sight: under a screen presented over them, or faded out. `presented` holds
// what is looked at with: the views of the screens presented over others in the window, from the
// lowest to the top-most.
struct Looked {
    std::set<QString> seen;
    std::vector<std::string> faults;
    int measured = 0, underScreens = 0, fadedOut = 0;
    std::vector<const QWidget*> presented;
};

std::string quoted(const QString& text) { return " \"" + text.toStdString() + "\""; }

// A text field's room for text: the style's contents rectangle (a style sheet's border and padding
// off) less the text margins and the field's own two points at the sides and one at the top and
// bottom.
QRect textFieldRoom(const QLineEdit& field)
{
    QStyleOptionFrame option;
    option.initFrom(&field);
    option.rect = field.rect();
    option.lineWidth = field.hasFrame() ? field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &field) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    option.features = QStyleOptionFrame::None;
    const QRect contents = field.style()->subElementRect(QStyle::SE_LineEditContents, &option, &field);
    return contents.marginsRemoved(field.textMargins()).adjusted(2, 1, -2, -1);
}

// The window as it is drawn, every widget over its parents' backgrounds: a translucent window's
// clear pixels over black, as an X server without a compositing manager shows them.
QImage drawnPicture(QWidget* window)
{
    const QPixmap grabbed = window->grab();
    QImage picture(grabbed.size(), QImage::Format_RGB32);
    picture.fill(Qt::black);
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, grabbed);
    painter.end();
    picture.setDevicePixelRatio(grabbed.devicePixelRatio());
    return picture;
}

// The views of the window that fade in or out (kit::fadeTo) and are not yet where they are going.
bool fading(QWidget* window)
{
    for (QWidget* view : window->findChildren<QWidget*>())
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect()); effect && effect->opacity() != kit::alphaOf(view))
            return true;
    return false;
}

// Whether the widget is faded out (kit::fadeTo to 0), or is in a view that is: nothing of it is
// drawn (the main screen's overlays while the pointer is away from the preview).
bool fadedOut(QWidget* widget, QWidget* window)
{
    for (QWidget* at = widget; at && at != window; at = at->parentWidget())
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(at->graphicsEffect()); effect && effect->isEnabled() && effect->opacity() <= 0.0)
            return true;
    return false;
}

// The views of the screens presented over others below `root`: its child controllers' views, at
// any depth (a dialog over the main screen, the sign-in page's message over the page), in the
// order they lie over each other: a screen presented later over one presented before it, a
// screen presented by another over that one.
void addPresentedViews(const std::shared_ptr<platform::ViewController>& root, std::vector<const QWidget*>& views)
{
    if (!root)
        return;
    for (const auto& child : root->childViewControllers()) {
        if (child->isViewLoaded())
            views.push_back(child->view());
        addPresentedViews(child, views);
    }
}

// How high the widget lies among the presented screens: the place of the top-most one it is in,
// -1 in none (the window's own screen).
int presentedLevel(const QWidget* widget, const std::vector<const QWidget*>& presented)
{
    for (int level = int(presented.size()) - 1; level >= 0; --level)
        if (widget == presented[std::size_t(level)] || presented[std::size_t(level)]->isAncestorOf(widget))
            return level;
    return -1;
}

// Whether `cover` (with what it holds) draws anything over `text` (in the window): drawn alone,
// without the window's background, onto nothing. An empty label laid over a text, or a
// container whose children lie elsewhere, hides none of it.
bool drawsOver(QWidget* cover, QWidget* window, const QRect& text)
{
    const QRect over = QRect(text.topLeft() - cover->mapTo(window, QPoint(0, 0)), text.size()) & cover->rect();
    if (over.isEmpty())
        return false;
    QImage drawn(cover->size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    cover->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
    for (int y = over.top(); y <= over.bottom(); ++y)
        for (int x = over.left(); x <= over.right(); ++x)
            if (qAlpha(drawn.pixel(x, y)) != 0)
                return true;
    return false;
}

// Whether the widget's text at `text` (in the window) is in sight: drawn, and wherever the
// toolkit's own hit test looks over the text (every fourth column, at its top, middle and
// bottom) it finds the widget, a widget in it, or (for a widget the pointer passes through) one
// around it, or a widget that draws nothing there. A text under the view of a screen presented
// over it (the main screen's labels under a dialog or its reconnecting overlay, a dialog's under
// a question presented over the dialog) is not in sight, and is not to be; under anything else
// that draws over it, a screen presented beneath its own among them, it is covered, by `cover`.
enum class Sight { Shown, FadedOut, UnderAScreen, Covered };
Sight sightOf(QWidget* widget, QWidget* window, const QRect& text, const std::vector<const QWidget*>& presented, QWidget** cover)
{
    if (widget == window)
        return Sight::Shown;
    if (fadedOut(widget, window))
        return Sight::FadedOut;
    const int level = presentedLevel(widget, presented);
    const auto under = [&](QWidget* hit) { return presentedLevel(hit, presented) > level; };
    *cover = nullptr;
    std::set<QWidget*> judged;
    for (int y : {text.top() + 1, text.center().y(), text.bottom() - 1})
        for (int x = text.left() + 1; x < text.right(); x += 4) {
            QWidget* hit = window->childAt(QPoint(x, std::clamp(y, text.top(), text.bottom())));
            if (!hit || hit == widget || widget->isAncestorOf(hit) || hit->isAncestorOf(widget))
                continue;
            if (under(hit))
                return Sight::UnderAScreen;
            // What lies over the text: the widget the hit is in that sits beside the text's own.
            QWidget* over = hit;
            while (over->parentWidget() && !over->parentWidget()->isAncestorOf(widget))
                over = over->parentWidget();
            if (!*cover && judged.insert(over).second && drawsOver(over, window, text))
                *cover = over;
        }
    return *cover ? Sight::Covered : Sight::Shown;
}

// Where a text drawn with these flags in this room lies (as QPainter::drawText places it).
QRect drawnTextRect(const QFont& font, const QRect& room, int flags, const QString& text)
{
    return QFontMetrics(font).boundingRect(room, flags, text);
}

// The least contrast of a text's ink against its background, read from the pixels of its
// rectangle (testing_support::textInk: the background is the colour most of them have, the ink
// the one farthest from it in luminance; the ratio as the web's accessibility guidelines define
// it). Every text of an enabled control is held to the guidelines' 4.5:1 for normal text, a
// field's placeholder included (it is the field's only word on what an empty title becomes), and
// large text too (none of the broadcaster's texts is large in the guidelines' sense but the
// viewer count's digits, which hold 4.5:1 anyway). A disabled control's text is an inactive
// component's, which the guidelines leave out of that minimum; it still says what the control is
// (the channel a broadcast goes to, "Microphone unavailable", Start/Stop's mode), so it is held
// to the 3:1 they ask of large text and of a control's parts: drawn dimmer, never unseen.
constexpr double kLeastTextContrast = 4.5;
constexpr double kLeastDisabledTextContrast = 3.0;

double leastContrastFor(bool enabled) { return enabled ? kLeastTextContrast : kLeastDisabledTextContrast; }

// A rectangle of the window in the picture's pixels.
QRect inPixels(const QImage& picture, const QRect& rect)
{
    const double scale = picture.devicePixelRatio();
    return QRect(QPoint(int(std::floor(rect.x() * scale)), int(std::floor(rect.y() * scale))),
                 QSize(int(std::ceil(rect.width() * scale)), int(std::ceil(rect.height() * scale))));
}

// Also whole: its ink covers its share of the text's rectangle, all along it
// (testing_support::TextInk::readable), so one stray pixel of good ink, or a text half cut away,
// is no text a reader can read.
void lookAtInk(const QImage& picture, const QRect& text, double least, const std::string& where, Looked& looked)
{
    const testing_support::TextInk found = testing_support::textInk(picture, inPixels(picture, text));
    ++looked.measured;
    if (found.contrast < least)
        looked.faults.push_back(where + ": the text " + describe(text).toStdString() + " is drawn " + found.ink.name().toStdString() +
                                " on " + found.background.name().toStdString() + ", " +
                                QString::number(found.contrast, 'f', 2).toStdString() + ":1, less than " +
                                QString::number(least, 'f', 1).toStdString() + ":1");
    if (const std::string missing = found.missing(); !missing.empty())
        looked.faults.push_back(where + ": the text " + describe(text).toStdString() + " is not drawn whole: " + missing);
}

// Measures the ink of the widget's text at `shown` (in the window) where it is in sight; counts
// it as not in sight under a screen presented over it or faded out; a fault where anything else
// covers it.
void lookAtInkInSight(const QImage& picture, QWidget* widget, QWidget* window, const QRect& shown, const std::string& where, Looked& looked)
{
    QWidget* cover = nullptr;
    switch (sightOf(widget, window, shown, looked.presented, &cover)) {
    case Sight::Shown:
        lookAtInk(picture, shown, leastContrastFor(widget->isEnabled()), where, looked);
        break;
    case Sight::FadedOut:
        ++looked.fadedOut;
        break;
    case Sight::UnderAScreen:
        ++looked.underScreens;
        break;
    case Sight::Covered:
        looked.faults.push_back(where + ": the text " + describe(shown).toStdString() + " is covered by " + pathOf(cover, window) +
                                " " + describe(inWindow(cover, window)).toStdString());
        break;
    }
}

// Looks at every shown label, button, pop-up button, segmented control and empty text field of
// the window: each text whole in its room and readable on what it is drawn on.
void lookAt(QWidget* window, Looked& looked)
{
    // The fades under way end first (a quarter of a second): a text half faded in is neither.
    if (!pumpUntil([&] { return !fading(window); }, 5s))
        looked.faults.push_back(pathOf(window, nullptr) + ": its views kept fading");
    const QImage picture = drawnPicture(window);
    // A text's rectangle in the window, cut to what of its widget can be seen, where nothing lies
    // over it.
    const auto inkOf = [&](QWidget* widget, const QRect& text, const std::string& where) {
        const QRect shown = text.translated(widget->mapTo(window, QPoint(0, 0))) & visibleArea(widget, window);
        lookAtInkInSight(picture, widget, window, shown, where, looked);
    };
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window))
            continue;
        if (button->text().isEmpty())
            continue;
        looked.seen.insert(button->text());
        const std::string where = pathOf(button, window) + quoted(button->text());
        if (visibleArea(button, window) != inWindow(button, window))
            looked.faults.push_back(where + ": the button " + describe(inWindow(button, window)).toStdString() +
                                    " is cut by what holds it, seen " + describe(visibleArea(button, window)).toStdString());
        if (auto* pill = dynamic_cast<RoundedColoredButton*>(button)) {
            const QRectF title = pill->titleRect();
            // A pill with a chevron or clear mark narrower than its title (the main screen's
            // source pill at rest beside "Go live") shortens it with an ellipsis, or shows none.
            const QString shown = pill->shownTitle();
            const bool whole = shown == pill->text();
            if (!whole && !(shown.isEmpty() || shown.endsWith(QChar(0x2026))))
                looked.faults.push_back(where + ": the title is drawn as \"" + shown.toStdString() + "\", neither whole nor shortened");
            // Running, Start/Stop fades its title out as it narrows to its stop icon: a title
            // not drawn is not measured.
            if (whole && pill->titleOpacity() > 0.0 && (title.width() + 0.5 < pill->titleSize().width() || title.left() < -0.5 ||
                          title.right() > pill->width() + 0.5))
                looked.faults.push_back(where + ": the title is " + std::to_string(pill->titleSize().width()) +
                                        " wide, the pill " + std::to_string(pill->width()));
            // Fading (Start/Stop narrowing to its stop icon) a title is drawn at less than its
            // colour: its ink is measured once it is drawn whole.
            if (!shown.isEmpty() && pill->titleOpacity() >= 1.0)
                inkOf(pill, title.toAlignedRect(), where);
        } else if (auto* link = dynamic_cast<TextButton*>(button)) {
            // A link draws its title from its left edge at its own font.
            const QRectF title = link->titleRect();
            if (title.right() > link->width() + 0.5)
                looked.faults.push_back(where + ": the title is " + std::to_string(title.width()) + " wide, the link " +
                                        std::to_string(link->width()));
            inkOf(link, title.toAlignedRect(), where);
        } else if (auto* push = qobject_cast<QPushButton*>(button)) {
            const ui_driver::LabelText laid = ui_driver::pushButtonText(*push);
            if (!laid.whole())
                looked.faults.push_back(where + ": the title " + describe(laid.rect).toStdString() +
                                        " does not fit the button's contents " + describe(laid.room).toStdString() +
                                        " in the button " + describe(push->rect()).toStdString());
            inkOf(push, laid.rect, where);
        } else {
            if (QFontMetrics(button->font()).horizontalAdvance(button->text()) > button->width())
                looked.faults.push_back(where + ": the title is wider than the button");
            inkOf(button, drawnTextRect(button->font(), button->rect(), Qt::AlignCenter | Qt::TextSingleLine, button->text()), where);
        }
    }

    // A tool tip's window is its label.
    QList<QLabel*> labels = window->findChildren<QLabel*>();
    if (auto* itself = qobject_cast<QLabel*>(window))
        labels.prepend(itself);
    for (QLabel* label : labels) {
        if (!label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        const ui_driver::LabelText laid = ui_driver::labelText(*label);
        const QString& plain = laid.plain;
        const QRect& text = laid.rect;
        looked.seen.insert(plain);
        const std::string where = pathOf(label, window) + quoted(plain);
        const QRect shown = text.translated(label->mapTo(window, QPoint(0, 0)));
        const QRect area = visibleArea(label, window);
        if (!area.contains(shown))
            looked.faults.push_back(where + ": the text " + describe(shown).toStdString() + (label->wordWrap() ? " (wrapped)" : " (one line)") +
                                    " does not fit the label " + describe(inWindow(label, window)).toStdString() + ", seen " +
                                    describe(area).toStdString());
        lookAtInkInSight(picture, label, window, shown & area, where, looked);
        // A text shortened to its room says the whole of it under the pointer.
        const QString tip = label->toolTip();
        if (plain.endsWith(QChar(0x2026)) && !tip.isEmpty() && !tip.startsWith(plain.chopped(1)))
            looked.faults.push_back(where + ": shortened, but its tool tip" + quoted(tip) + " is another text");
        if (label != window)
            for (QAbstractButton* button : label->parentWidget()->findChildren<QAbstractButton*>())
                if (button->isVisibleTo(window) && visibleArea(button, window).intersects(shown))
                    looked.faults.push_back(where + ": the text " + describe(shown).toStdString() + " runs into the button " +
                                            pathOf(button, window) + " " + describe(visibleArea(button, window)).toStdString());
    }

    // Pop-up buttons draw the chosen item's title themselves, left of their arrow.
    // (The kit's controls carry no meta-class of their own: their C++ classes find them.)
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        auto* popUp = dynamic_cast<PopUpButton*>(widget);
        if (!popUp || !popUp->isVisibleTo(window) || popUp->currentText().isEmpty())
            continue;
        const QString title = popUp->currentText();
        looked.seen.insert(title);
        const QRectF room = PopUpButtonCell::titleRect(QRectF(popUp->rect()));
        const double width = QFontMetricsF(PopUpButtonCell::titleFont()).horizontalAdvance(title);
        if (width > room.width() + 0.5)
            looked.faults.push_back(pathOf(popUp, window) + quoted(title) + ": the title is " + std::to_string(width) +
                                    " wide, its room in the pop-up button " + std::to_string(room.width()));
        inkOf(popUp, drawnTextRect(PopUpButtonCell::titleFont(), room.toAlignedRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title),
              pathOf(popUp, window) + quoted(title));
    }

    // Segmented controls draw their labels, each in its segment.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        auto* control = dynamic_cast<SegmentedControl*>(widget);
        if (!control || !control->isVisibleTo(window))
            continue;
        for (int segment = 0; segment < control->segmentCount(); ++segment) {
            const QString text = control->label(segment);
            if (text.isEmpty())
                continue;
            looked.seen.insert(text);
            const QRectF room = SegmentedCell::labelRect(SegmentedCell::segmentFrame(segment, *control));
            const double width = QFontMetricsF(SegmentedCell::labelFont()).horizontalAdvance(text);
            if (width > room.width() + 0.5)
                looked.faults.push_back(pathOf(control, window) + quoted(text) + ": the label is " + std::to_string(width) +
                                        " wide, its segment " + std::to_string(room.width()));
            inkOf(control, drawnTextRect(SegmentedCell::labelFont(), room.toAlignedRect(), Qt::AlignCenter | Qt::TextSingleLine, text),
                  pathOf(control, window) + quoted(text));
        }
    }

    // An empty text field shows its placeholder, which is cut at the field's room (a typed text
    // scrolls instead).
    for (QLineEdit* field : window->findChildren<QLineEdit*>()) {
        if (!field->isVisibleTo(window) || !field->text().isEmpty() || field->placeholderText().isEmpty())
            continue;
        const QString placeholder = field->placeholderText();
        looked.seen.insert(placeholder);
        const QRect room = textFieldRoom(*field);
        const int width = QFontMetrics(field->font()).horizontalAdvance(placeholder);
        if (width > room.width())
            looked.faults.push_back(pathOf(field, window) + quoted(placeholder) + ": the placeholder is " + std::to_string(width) +
                                    " wide, the field's room " + describe(room).toStdString());
        // The placeholder right of the text cursor, which a focused field draws in its text's
        // colour where the placeholder starts.
        QRect text = drawnTextRect(field->font(), room,
                                   int(QStyle::visualAlignment(field->layoutDirection(), field->alignment())) | Qt::TextSingleLine,
                                   placeholder);
        const QRect cursor = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        if (cursor.intersects(text) && cursor.right() < text.right())
            text.setLeft(cursor.right() + 1);
        inkOf(field, text, pathOf(field, window) + quoted(placeholder));
    }
}

// QMenu's own item options (the text's font, the check and icon columns), as it lays its items out.
struct MenuOptions : QMenu {
    using QMenu::initStyleOption;
};

// Looks at a menu that is open: every item's text, with what the style puts around it, is no
// wider than the menu's item, every item lies in the menu and on the screen, and its text is
// readable on the item.
void lookAtMenu(QMenu* menu, Looked& looked)
{
    const QImage picture = drawnPicture(menu);
    const QRect screen = menu->screen() ? menu->screen()->geometry() : QRect();
    const QRect frame(menu->mapToGlobal(QPoint(0, 0)), menu->size());
    if (!screen.contains(frame))
        looked.faults.push_back(menu->objectName().toStdString() + ": the menu " + describe(frame).toStdString() + " is not all on the screen " +
                                describe(screen).toStdString());
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() || !action->isVisible() || action->text().isEmpty())
            continue;
        looked.seen.insert(action->text());
        QStyleOptionMenuItem option;
        (menu->*(&MenuOptions::initStyleOption))(&option, action);
        const QString text = option.text.section(QLatin1Char('\t'), 0, 0);
        const QSize needed = menu->style()->sizeFromContents(
            QStyle::CT_MenuItem, &option, QSize(option.fontMetrics.horizontalAdvance(text), option.fontMetrics.height()), menu);
        const QRect item = menu->actionGeometry(action);
        const std::string where = menu->objectName().toStdString() + quoted(action->text());
        if (needed.width() > item.width())
            looked.faults.push_back(where + ": the item needs " + std::to_string(needed.width()) + " points, the menu gives it " +
                                    std::to_string(item.width()));
        if (!menu->rect().contains(item))
            looked.faults.push_back(where + ": the item " + describe(item).toStdString() + " lies outside the menu " +
                                    describe(menu->rect()).toStdString());
        // The item's rectangle holds its text alone (the menu's items carry no icon or check mark),
        // at its left after the style's margin: from the item's first column of ink, as wide as
        // the font sets the text and as high as the item, on the item's background (the
        // highlight's under the pointer).
        const QRect inItem = item & menu->rect();
        const testing_support::TextInk itemInk = testing_support::textInk(picture, inPixels(picture, inItem));
        QRect textArea = inItem;
        if (itemInk.firstInkColumn >= 0)
            textArea = QRect(int(std::floor(itemInk.firstInkColumn / picture.devicePixelRatio())), inItem.top(),
                             option.fontMetrics.horizontalAdvance(text), inItem.height()) &
                       inItem;
        lookAtInk(picture, textArea, leastContrastFor(action->isEnabled()), where, looked);
    }
}

// The tool tip the toolkit shows, while one is shown.
QLabel* shownToolTip()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* tip = qobject_cast<QLabel*>(top); tip && tip->isVisible() && tip->objectName() == QLatin1String("qtooltip_label"))
            return tip;
    return nullptr;
}

// Shows the tool tip of every shown widget of the window that has one, as the pointer resting on
// it does (a tool tip event), and looks at it in its own window. A tip already looked at in an
// earlier state is not shown again.
void lookAtToolTips(QWidget* window, Looked& looked, std::set<QString>& shownTips)
{
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const QString tip = widget->toolTip();
        if (tip.isEmpty() || !widget->isVisibleTo(window) || shownTips.count(tip))
            continue;
        shownTips.insert(tip);
        const QPoint centre = widget->rect().center();
        QHelpEvent hover(QEvent::ToolTip, centre, widget->mapToGlobal(centre));
        QApplication::sendEvent(widget, &hover);
        QLabel* shown = nullptr;
        if (!pumpUntil([&] { return (shown = shownToolTip()) && shown->text() == tip; }, 5s)) {
            looked.faults.push_back(pathOf(widget, window) + ": its tool tip" + quoted(tip) + " did not show");
            continue;
        }
        Looked inTip;
        lookAt(shown, inTip);
        looked.seen.insert(inTip.seen.begin(), inTip.seen.end());
        looked.measured += inTip.measured;
        looked.underScreens += inTip.underScreens;
        looked.fadedOut += inTip.fadedOut;
        for (const auto& fault : inTip.faults)
            looked.faults.push_back("the tool tip of " + pathOf(widget, window) + ": " + fault);
        const QRect screen = shown->screen() ? shown->screen()->geometry() : QRect();
        if (!screen.contains(shown->geometry()))
            looked.faults.push_back("the tool tip of " + pathOf(widget, window) + " " + describe(shown->geometry()).toStdString() +
                                    " is not all on the screen");
        QToolTip::hideText();
        pumpUntil([] { return !shownToolTip(); }, 5s);
    }
}

// A signed-in user of the service: an address and three channels, as the user details and channel
// list answers give them.
// An ingest that takes the connection and never answers: a broadcast or recording started there
// stays starting (the model's state is already "broadcasting" or "recording") until its time-out.
quint16 silentIngestPort()
{
    static QTcpServer* server = [] {
        auto* made = new QTcpServer(qApp);
        made->listen(QHostAddress(QStringLiteral("127.0.64.1")), 0);
        return made;
    }();
    return server->serverPort();
}

UserRef signedInUser(const std::string& email)
{
    auto details = platform::Dictionary::make();
    details->set(Value("id"), Value("texts-whole"));
    details->set(Value("username"), Value("caster"));
    details->set(Value("email"), Value(email));
    auto user = User::create(Value(details));
    std::vector<ChannelRef> channels;
    for (const char* title : {"Live", "Recordings", "Garden"}) {
        auto entry = platform::Dictionary::make();
        entry->set(Value("title"), Value(title));
        entry->set(Value("tiny_url"), Value("https://sh.example.test/4c92"));
        entry->set(Value("broadcast_urls"),
                   Value::makeArray({Value("rtmp://127.0.64.1:" + std::to_string(silentIngestPort()) + "/live")}));
        auto channel = Channel::create(entry, Value(title));
        channel->setStreamingKey(Value("texts-whole"));
        channels.push_back(channel);
    }
    user->setChannels(channels);
    user->setDefaultChannel(channels.front());
    return user;
}

// The application model's surroundings: signed in (the main screen's states and the preferences)
// or not yet (what shows before the sign-in).
AppModelEnvironment environment(bool microphone, bool signedIn)
{
    AppModelEnvironment made;
    if (signedIn) {
        made.userManager = UserManager::create(nullptr, nullptr, Value("caster"), Value("texts-whole-token"));
        made.userManager->setCurrentUser(signedInUser("caster@example.test"));
    }
    made.versionString = "1.4.2 (118)";
    made.openURL = [](const std::string&) {};
    made.terminate = [] {};
    made.hasAudioInput = [microphone] { return microphone; };
    // Reachability is what the states set.
    made.monitorReachability = [](std::function<void(VXNetworkReachabilityStatus)>) {};
    made.configuration.apiHost = "127.0.0.1:9";
    made.configuration.eventLogHost = "127.0.0.1:9";
    made.makeViewModels = makeAppViewModels;
    return made;
}

ICommandRef command(const std::string& key)
{
    return ODBlockCommand::commandWithTitle(Value(localizedText(key)), [](const Value&) -> ITaskRef { return nullptr; });
}

// A question as the main view model asks it, for the states of a broadcast or recording that runs.
std::shared_ptr<DoubleButtonDialogViewModel> confirmation(const std::string& texts, const std::string& stopping)
{
    auto dialog = DoubleButtonDialogViewModel::create(Value(localizedText(texts + ".title")), Value(localizedText(stopping)), 3,
                                                      DoubleButtonDialogViewModel::EscapeButton::Left);
    dialog->setLeftButtonCommand(command(texts + ".resumeButton"));
    dialog->setLeftButtonType(1);
    dialog->setRightButtonCommand(command(texts + ".quitButton"));
    return dialog;
}

// A record-saved screen's model over a save that ended as given: 0 not yet, 1 saved, 2 failed
// for no reason the screen knows, 3 too short to keep, 4 not confirmed in time, 5 saved with no
// link from the service (the link's place says why).
std::shared_ptr<RecordSavedDialogViewModel> recordSaved(int ending)
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("stopAndSaveRecordTask"), Value());
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    if (ending == 1 || ending == 5)
        task->setFinished();
    else if (ending == 2)
        task->setFailedWithError(platform::Error::make("record", 3, "too short"));
    else if (ending == 3)
        task->setFailedWithError(platform::Error::make(StopAndSaveRecordTask::kErrorDomain, StopAndSaveRecordTask::TooShort, "too short"));
    else if (ending == 4)
        task->setFailedWithError(platform::Error::make(StopAndSaveRecordTask::kErrorDomain, StopAndSaveRecordTask::NotSaved, "not saved"));
    pumpUntil([&] { return ending == 0 || task->isFinished(); }, 5s);
    auto model = RecordSavedDialogViewModel::create(Value(), Value(), 1, task);
    model->setLeftButtonCommand(command("recordSaved.editVideoButton"));
    model->setRightButtonCommand(command("recordSaved.okButton"));
    model->setShareLinkCommand(ODBlockCommand::commandWithTitle(
        ending == 5 ? Value(localizedText("recordSaved.noLink")) : Value("https://sh.example.test/4c92"),
        [](const Value&) -> ITaskRef { return nullptr; }));
    return model;
}

// The application model with the program's main window controller listening to it, the window
// shown at the size it takes from the init screen.
class Stage {
public:
    explicit Stage(bool microphone = true, bool signedIn = true)
    {
        app = AppModel::create(environment(microphone, signedIn));
        controller = std::dynamic_pointer_cast<MainWindowController>(platform::instantiateScene("Main", "MainWindowController"));
        if (!controller)
            return;
        LQ::addListener(*app, controller);
        pumpUntil([&] { return controller->window()->isVisible(); }, 5s);
        settle();
    }
    ~Stage()
    {
        if (app && app->broadcastModel()) {
            auto tasks = app->broadcastModel()->taskQueue();
            tasks->cancelAllTasks();
            pumpUntil([&] { return tasks->tasks().empty(); }, 10s);
        }
        if (controller)
            LQ::removeListener(*app, *controller);
        if (preferences) {
            LQ::removeListener(*app, *preferences);
            if (preferences->isWindowLoaded())
                preferences->window()->close();
        }
        preferences.reset();
        controller.reset();
        main.reset();
        app.reset();
        settle();
    }

    QWidget* window() { return controller ? controller->window() : nullptr; }

    // The main screen in the window, as the model presents it after the sign-in.
    bool showMainScreen()
    {
        app->setBroadcastModel(BroadcastModel::create(nullptr, HVAnalytics::sharedInstance()));
        main = app->mainViewModel();
        if (!main)
            return false;
        app->presentViewModel(main);
        if (!pumpUntil([&] { return screen() != nullptr; }, 5s))
            return false;
        settle();
        // The pointer rests on the preview as a user's does (real pointer motion), low in its left
        // corner, where no control or text lies: the main screen shows its overlays (the preview
        // and info tabs, the source buttons, the info tab's texts) while it is there and nothing
        // lies over the preview.
        QWidget* overlays = screen()->overlayContainerView();
        const QPoint corner = overlays->mapToGlobal(QPoint(3, overlays->height() - 3));
        ui_driver::X11Input().move(corner.x(), corner.y());
        settle();
        return true;
    }
    // The main screen with nothing over it, reachable, in the mode given (what this machine's
    // capture makes of its devices, a dialog when a source fails, is no state of the table).
    // The current channel without a key, its fetch in that state; clearMainScreen gives it back.
    // The user's default channel chosen without a key, its fetch in that state; clearMainScreen
    // gives the key back and leaves no channel chosen, as the other states have it.
    void withoutAStreamingKey(Channel::StreamingKeyState state)
    {
        keylessChannel = app->userManager()->currentUser()->defaultChannel();
        keylessChannel->setStreamingKey(Value());
        app->setCurrentChannel(keylessChannel);
        keylessChannel->setStreamingKeyState(state);
    }
    ChannelRef keylessChannel;
    void clearMainScreen(std::uint64_t mode)
    {
        if (auto channel = std::exchange(keylessChannel, nullptr)) {
            channel->setStreamingKey(Value("texts-whole"));
            channel->setStreamingKeyState(Channel::StreamingKeyState::Fetched);
            app->setCurrentChannel(nullptr);
        }
        for (const auto& child : std::vector(screen()->childViewControllers())) {
            child->removeViewFromSuperview();
            child->removeFromParentViewController();
        }
        app->setReachable(true);
        app->setApplicationMode(mode);
        EXPECT_TRUE(pumpUntil([&] { return screen()->previewView()->hovered(); }, 5s)) << "the pointer is not on the preview";
        settle();
    }
    std::shared_ptr<MainViewController> screen()
    {
        return std::dynamic_pointer_cast<MainViewController>(controller->contentViewController());
    }
    // What the main view model asks its screen to show, as it asks.
    void overMainScreen(const std::shared_ptr<platform::Object>& presented) { main->requestDataPresentation(Value(presented), Value()); }

    // The title screen as the start screen's choice brings it, the title typed and Done clicked.
    void chooseTitle(std::int64_t type, const QString& title)
    {
        overMainScreen(main->titleViewModelForType(type));
        QLineEdit* field = nullptr;
        pumpUntil([&] { return (field = window()->findChild<QLineEdit*>(QStringLiteral("titleField"))) && field->isVisible(); }, 5s);
        auto* done = window()->findChild<QAbstractButton*>(QStringLiteral("doneButton"));
        if (!field || !done)
            return;
        field->setText(title);
        done->click();
        pumpUntil([&] { return window()->findChild<QLineEdit*>(QStringLiteral("titleField")) == nullptr; }, 5s);
    }

    // Start/Stop done with its change of width between idle and running.
    void waitForStartStop()
    {
        RoundedColoredButton* pill = screen()->broadcastRecordButton();
        pumpUntil([&] { return pill->width() == int(std::lround(screen()->broadcastRecordButtonWidthConstraint())); }, 5s);
        settle();
    }

    // The title screen with its field emptied, as the user's deleting leaves it.
    void emptyTitleField(std::int64_t type)
    {
        overMainScreen(main->titleViewModelForType(type));
        QLineEdit* field = nullptr;
        pumpUntil([&] { return (field = window()->findChild<QLineEdit*>(QStringLiteral("titleField"))) && field->isVisible(); }, 5s);
        if (field)
            field->clear();
    }

    // The screen or camera selector in its popover, as the bottom bar's buttons open it.
    QWidget* openSelector(bool camera)
    {
        if (camera)
            screen()->sourceSelectorButton()->click();
        else
            screen()->screenSelectorViewClicked(screen()->screenButton());
        const QString name = camera ? QStringLiteral("cameraSelectorView") : QStringLiteral("screenSelectorView");
        QWidget* shown = nullptr;
        pumpUntil(
            [&] {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (top->isVisible() && top->findChild<QWidget*>(name))
                        shown = top;
                return shown != nullptr;
            },
            5s);
        settle();
        return shown;
    }

    // The screen selector opened on its windows tab (null where it did not open).
    QWidget* openWindowsTab()
    {
        QWidget* window = openSelector(false);
        auto* tabs = window ? dynamic_cast<SegmentedControl*>(window->findChild<QWidget*>(QStringLiteral("screenWindowSegmentControl"))) : nullptr;
        if (!tabs)
            return nullptr;
        tabs->performClick(1);
        pumpUntil([&] { return window->findChild<QWidget*>(QStringLiteral("notifyMeButton")) != nullptr; }, 5s);
        settle();
        return window;
    }

    // The preferences window, as the main menu's item asks the application model for it.
    QWidget* openPreferences()
    {
        if (!preferences) {
            preferences = std::dynamic_pointer_cast<PreferencesWindowController>(
                platform::instantiateScene("Main", "PreferencesWindowController"));
            if (!preferences)
                return nullptr;
            preferences->setMainWindow(window());
            LQ::addListener(*app, preferences);
        }
        app->showPreferences();
        QWidget* shown = nullptr;
        pumpUntil([&] { return preferences->isWindowLoaded() && (shown = preferences->window())->isVisible(); }, 5s);
        settle();
        return shown;
    }

    static void settle() { pumpUntil([] { return false; }, 150ms); }

    std::shared_ptr<AppModel> app;
    std::shared_ptr<MainWindowController> controller;
    std::shared_ptr<MainViewModel> main;
    std::shared_ptr<PreferencesWindowController> preferences;
};

// What the application model shows in the main window before the main screen comes (each on a
// stage of its own).
struct WindowState {
    const char* name;
    bool microphone;
    std::function<void(Stage&)> show;
};

const WindowState kWindowStates[] = {
    {"the init screen", true, [](Stage&) {}},
    {"the hardware requirements", false, [](Stage& s) { s.app->start(); }},
    {"offline at the start", true, [](Stage& s) { s.app->presentOfflineErrorDialog(); }},
    {"the sign-in failed", true, [](Stage& s) { s.app->presentGenericErrorDialog(); }},
    {"broadcast server lost while broadcasting, no main screen", true,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }},
    {"broadcast server lost while recording, no main screen", true,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Recording); }},
};

// The main screen in a mode (1 record, 2 broadcast), and what is shown over it (one stage for all).
struct ScreenState {
    const char* name;
    std::uint64_t mode;
    std::function<void(Stage&)> show;
};

// The main view model's and the application model's dialogs, and the screens they present.
const ScreenState kScreenStates[] = {
    {"ready to broadcast", 2, [](Stage&) {}},
    {"ready to record", 1, [](Stage&) {}},
    {"reconnecting", 2, [](Stage& s) { s.app->setReachable(false); }},
    // The channel's streaming key on its way, not reached, refused: the title bar says the screen
    // is not ready, and once the key could not be had the words over the preview say why.
    {"no streaming key yet, record", 1, [](Stage& s) { s.withoutAStreamingKey(Channel::StreamingKeyState::Fetching); }},
    {"the streaming key not reached, record", 1, [](Stage& s) { s.withoutAStreamingKey(Channel::StreamingKeyState::Unreachable); }},
    {"the streaming key refused, broadcast", 2, [](Stage& s) { s.withoutAStreamingKey(Channel::StreamingKeyState::Refused); }},
    {"the start screen", 0, [](Stage& s) { s.overMainScreen(s.main->startViewModel()); }},
    {"the title screen, broadcast", 2, [](Stage& s) { s.overMainScreen(s.main->titleViewModelForType(TitleViewModel::kBroadcast)); }},
    {"the title screen, record", 1, [](Stage& s) { s.overMainScreen(s.main->titleViewModelForType(TitleViewModel::kRecord)); }},
    // The title field emptied by the user: the placeholder says what an empty title becomes.
    {"the title screen, broadcast, the title field emptied", 2, [](Stage& s) { s.emptyTitleField(TitleViewModel::kBroadcast); }},
    {"the title screen, record, the title field emptied", 1, [](Stage& s) { s.emptyTitleField(TitleViewModel::kRecord); }},
    {"the broadcast ended", 2, [](Stage& s) { s.overMainScreen(s.main->broadcastEndedViewModel()); }},
    {"the record being saved", 1, [](Stage& s) { s.overMainScreen(recordSaved(0)); }},
    {"the record saved", 1, [](Stage& s) { s.overMainScreen(recordSaved(1)); }},
    {"the record saved, its link not come", 1, [](Stage& s) { s.overMainScreen(recordSaved(5)); }},
    {"the record not saved", 1, [](Stage& s) { s.overMainScreen(recordSaved(2)); }},
    {"the record too short to keep", 1, [](Stage& s) { s.overMainScreen(recordSaved(3)); }},
    {"the record's save not confirmed", 1, [](Stage& s) { s.overMainScreen(recordSaved(4)); }},
    {"quit?", 2, [](Stage& s) { s.main->showQuitConfirmation(); }},
    // The quit key on the title screen: the question over a screen presented before it, whose
    // texts lie under it and not over it.
    {"quit? over the title screen", 2,
     [](Stage& s) {
         s.overMainScreen(s.main->titleViewModelForType(TitleViewModel::kBroadcast));
         Stage::settle();
         s.main->showQuitConfirmation();
     }},
    {"quit? while broadcasting", 2,
     [](Stage& s) { s.overMainScreen(confirmation("quitConfirmation", "quitConfirmation.broadcastStop")); }},
    {"quit? while recording", 1,
     [](Stage& s) { s.overMainScreen(confirmation("quitConfirmation", "quitConfirmation.recordingStop")); }},
    {"log out?", 2, [](Stage& s) { s.main->showLogoutConfirmation(); }},
    {"log out? while broadcasting", 2,
     [](Stage& s) { s.overMainScreen(confirmation("logoutConfirmation", "logoutConfirmation.broadcastStop")); }},
    {"log out? while recording", 1,
     [](Stage& s) { s.overMainScreen(confirmation("logoutConfirmation", "logoutConfirmation.recordingStop")); }},
    {"the broadcast timed out", 2, [](Stage& s) { s.overMainScreen(s.main->timeoutDialogForBroadcastModelState(2)); }},
    {"the recording timed out", 1, [](Stage& s) { s.overMainScreen(s.main->timeoutDialogForBroadcastModelState(1)); }},
    {"broadcast server not reached, broadcast", 2,
     [](Stage& s) { s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(2)); }},
    {"broadcast server not reached, record", 1,
     [](Stage& s) { s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(1)); }},
    {"offline, the broadcast did not start", 2,
     [](Stage& s) {
         s.app->setReachable(false);
         s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(2));
     }},
    {"offline, the recording did not start", 1,
     [](Stage& s) {
         s.app->setReachable(false);
         s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(1));
     }},
    {"broadcast server lost while broadcasting", 2,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }},
    {"broadcast server lost while recording", 1,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Recording); }},
    {"offline while broadcasting", 2,
     [](Stage& s) {
         s.app->setReachable(false);
         s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting);
     }},
    {"offline while recording", 1,
     [](Stage& s) {
         s.app->setReachable(false);
         s.app->presentNettworkErrorDialog(BroadcastModelState::Recording);
     }},
    {"the video encoder failed", 2, [](Stage& s) { s.overMainScreen(s.main->videoEnoderErrorViewModel()); }},
    {"the recording was refused", 1, [](Stage& s) { s.overMainScreen(s.main->recordRejectErrorViewModel()); }},
    // The microphone's button mutes and turns it on again, each with its notice and its new tip.
    {"the microphone muted", 2, [](Stage& s) { s.screen()->audioButtonClicked(s.screen()->audioIndicatorView()); }},
    {"the microphone on again", 2, [](Stage& s) { s.screen()->audioButtonClicked(s.screen()->audioIndicatorView()); }},
    // Past the first change of source, the screen button switches at once and says so (the first
    // press over two displays opens the screen selector instead).
    {"the screen button pressed", 2,
     [](Stage& s) {
         s.app->setFirstCameraChange(false);
         s.screen()->screenButton()->click();
     }},
    // A title typed on the title screen, too long for the info tab's line: the main screen says
    // it is ready, and the info tab shows the title shortened.
    {"a recording's title chosen", 1, [](Stage& s) { s.chooseTitle(TitleViewModel::kRecord, "My garden"); }},
    {"a broadcast's long title chosen", 2, [](Stage& s) { s.chooseTitle(TitleViewModel::kBroadcast, kLongTitle); }},
    // Last: the info bar stays up under what follows.
    {"the info bar, a long title", 2, [](Stage& s) { s.main->infoSegmentCommand()->execute(Value()); }},
};

// A broadcast and a recording under way as far as the main screen goes: started against an ingest
// that never answers, they stay starting, and the screen shows them running (the info tab's viewer
// area and stream health, the title bar, Start/Stop's stop tip). The info tab stays up.
const ScreenState kRunningStates[] = {
    {"a broadcast starting", 2,
     [](Stage& s) {
         s.app->broadcastModel()->startBroadcastWithTimeout(120);
         s.waitForStartStop();
     }},
    {"a recording starting", 1,
     [](Stage& s) {
         s.app->broadcastModel()->stopBroadcast();
         pumpUntil([&] { return s.app->broadcastModel()->state() == BroadcastModelState::Idle; }, 5s);
         s.waitForStartStop();
         s.app->broadcastModel()->startRecordWithTimeout(120);
         s.waitForStartStop();
     }},
};

// With one camera: the camera's and picture-in-picture's buttons say what a click does, the
// picture-in-picture bar names the sources (one stage for all, in this order).
const ScreenState kCameraStates[] = {
    {"a camera, the screen shown", 2, [](Stage&) {}},
    {"the camera shown", 2, [](Stage& s) { s.screen()->cameraButton()->click(); }},
    {"picture-in-picture", 2, [](Stage& s) { s.screen()->pipButton()->click(); }},
};

// What the main screen opens in a window of its own, over the main screen in the mode given: the
// state opens it as the user does and gives its window (null when none showed), then closes it.
struct OpenedState {
    const char* name;
    std::uint64_t mode;
    std::function<QWidget*(Stage&)> open;
    std::function<void(Stage&, QWidget*)> close;
};

// A selector's button pressed again closes its popover.
void closePopover(Stage& s, QWidget* window)
{
    s.screen()->screenSelectorViewClicked(s.screen()->screenButton());
    pumpUntil([&] { return !window->isVisible(); }, 5s);
}

const OpenedState kOpenedStates[] = {
    {"the main menu", 2, [](Stage& s) -> QWidget* {
         s.screen()->dropdownMenuButton()->click();
         QMenu* menu = nullptr;
         pumpUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, 5s);
         return menu;
     },
     [](Stage&, QWidget* menu) {
         menu->hide();
         pumpUntil([&] { return !menu->isVisible(); }, 5s);
     }},
    {"the screen selector", 2, [](Stage& s) { return s.openSelector(false); }, closePopover},
    {"the screen selector's windows tab", 2, [](Stage& s) { return s.openWindowsTab(); }, closePopover},
    {"the windows tab, notify-me clicked", 2,
     [](Stage& s) -> QWidget* {
         QWidget* window = s.openWindowsTab();
         auto* notify = window ? window->findChild<QAbstractButton*>(QStringLiteral("notifyMeButton")) : nullptr;
         if (!notify)
             return nullptr;
         notify->click();
         pumpUntil([&] {
             auto* thanks = window->findChild<QWidget*>(QStringLiteral("thankYouView"));
             return thanks && thanks->isVisibleTo(window);
         }, 5s);
         Stage::settle();
         return window;
     },
     closePopover},
    {"the preferences", 2, [](Stage& s) { return s.openPreferences(); },
     [](Stage&, QWidget* window) { window->close(); }},
    {"the preferences, a long address", 2,
     [](Stage& s) {
         s.app->userManager()->setCurrentUser(
             signedInUser("a.very.long.address.of.the.caster.who.signed.in@broadcasting-company.example.test"));
         return s.openPreferences();
     },
     [](Stage& s, QWidget* window) {
         window->close();
         s.app->userManager()->setCurrentUser(signedInUser("caster@example.test"));
     }},
};

// With the camera shown, the source pill opens the camera selector.
const OpenedState kCameraOpenedStates[] = {
    {"the camera selector", 2, [](Stage& s) { return s.openSelector(true); }, closePopover},
};

class TextsWhole : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        platform::Bundle::setMainBundlePath(sourceDir() + "/app/Tessarine");
        registerMainWindowScenes();
        registerMainScreenScene();
        registerStartScenes();
        registerResultScenes();
        registerSelectorScenes();
        registerOverlayScene();
        PreferencesWindowController::registerScenes();
        // The RTMP library as the program sets it up at launch: the running states connect.
        if (!rtmpc_instance_peek())
            RTMPC::setupWithAppCode(52, 1, 1, nullptr, "", "Linux", "texts-whole", "texts-whole", "en", nullptr);
    }

    void SetUp() override
    {
        ASSERT_FALSE(display->name().empty()) << "no X server";
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    static void TearDownTestSuite()
    {
        // The shared notices' window goes before the application object.
        OverlayManager::sharedInstance()->releaseWindow();
    }
};

// The main window's size whatever it shows: the init screen's and the main screen's.
const QSize kMainWindowSize(300, 251);

// The on-screen notices' window while it shows the text given.
QWidget* noticeShowing(const QString& text)
{
    const auto& overlay = OverlayManager::sharedInstance()->overlayController();
    QWidget* window = overlay ? overlay->window() : nullptr;
    if (!window || !window->isVisible())
        return nullptr;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window) && label->text() == text)
            return window;
    return nullptr;
}

// A port of a loopback address of this file's own that refuses every connection: bound, so
// nobody else takes it, and never listened on.
class RefusedPort {
public:
    static constexpr const char* kAddress = "127.0.64.2";
    RefusedPort()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::inet_pton(AF_INET, kAddress, &address.sin_addr) != 1 ||
            ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~RefusedPort()
    {
        if (socket_ >= 0)
            ::close(socket_);
    }
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// The sign-in page's scene, its service on `refused`: the page fails to load there.
void registerSignInSceneOn(const RefusedPort& refused)
{
    WebLoginConfiguration service;
    service.webBaseURL = std::string("https://") + RefusedPort::kAddress + ":" + std::to_string(refused.port());
    service.contentBaseURL = service.webBaseURL;
    service.redirectURI = std::string("http://") + RefusedPort::kAddress + ":" + std::to_string(refused.port());
    WebLoginViewController::registerScene(service);
}

// The sign-in page's states that show its load failure: how the user comes to each, and the
// message's title it shows.
struct SignInPageState {
    const char* name;
    std::function<void(WebLoginViewController&, QWidget*)> show;
    const char* titleKey;
};

// A shown label of the window with the text given.
bool labelShowing(QWidget* window, const QString& text)
{
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text)
            return true;
    return false;
}

const SignInPageState kSignInPageStates[] = {
    {"the sign-in page, not loaded", [](WebLoginViewController&, QWidget*) {}, "webLogin.notLoaded.title"},
    {"the sign-in page, offline",
     [](WebLoginViewController& page, QWidget* window) {
         page.setNetworkReachable(false);
         for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
             if (button->isVisible() && button->text() == localizedQString("webLogin.tryAgainButton")) {
                 button->click();
                 return;
             }
         ADD_FAILURE() << "no Try again";
     },
     "webLogin.offline.title"},
};

// How many texts each state has its ink measured: every text in sight and its tool tips' texts the
// first time a state shows them (a notice on the screen with it is looked at, not counted). A text that stops being measured
// without a fault (taken away, faded out, or lying under a screen it should lie over) changes the
// count, and so does a new one: a state's count is checked as the state is looked at again.
const std::map<std::string, int> kTextsMeasured = {
    {"the init screen", 1},
    {"the hardware requirements", 4},
    {"offline at the start", 4},
    {"the sign-in failed", 4},
    {"broadcast server lost while broadcasting, no main screen", 4},
    {"broadcast server lost while recording, no main screen", 4},
    {"ready to broadcast", 11},
    {"ready to record", 6},
    {"reconnecting", 3},
    {"no streaming key yet, record", 5},
    {"the streaming key not reached, record", 5},
    {"the streaming key refused, broadcast", 5},
    {"the start screen", 4},
    {"the title screen, broadcast", 5},
    {"the title screen, record", 5},
    {"the title screen, broadcast, the title field emptied", 6},
    {"the title screen, record, the title field emptied", 6},
    {"the broadcast ended", 2},
    {"the record being saved", 1},
    {"the record saved", 4},
    {"the record saved, its link not come", 4},
    {"the record not saved", 2},
    {"the record too short to keep", 2},
    {"the record's save not confirmed", 2},
    {"quit?", 3},
    {"quit? over the title screen", 3},
    {"quit? while broadcasting", 4},
    {"quit? while recording", 4},
    {"log out?", 3},
    {"log out? while broadcasting", 4},
    {"log out? while recording", 4},
    {"the broadcast timed out", 4},
    {"the recording timed out", 4},
    {"broadcast server not reached, broadcast", 4},
    {"broadcast server not reached, record", 4},
    {"offline, the broadcast did not start", 4},
    {"offline, the recording did not start", 4},
    {"broadcast server lost while broadcasting", 4},
    {"broadcast server lost while recording", 4},
    {"offline while broadcasting", 4},
    {"offline while recording", 4},
    {"the video encoder failed", 4},
    {"the recording was refused", 2},
    {"the microphone muted", 6},
    {"the microphone on again", 5},
    {"the screen button pressed", 5},
    {"a recording's title chosen", 5},
    {"a broadcast's long title chosen", 5},
    {"the info bar, a long title", 11},
    {"a broadcast starting", 14},
    {"a recording starting", 12},
    {"the main menu", 5},
    {"the screen selector", 4},
    {"the screen selector's windows tab", 7},
    {"the windows tab, notify-me clicked", 5},
    {"the preferences", 17},
    {"the preferences, a long address", 18},
    {"a camera, the screen shown", 8},
    {"the camera shown", 5},
    {"picture-in-picture", 10},
    {"the camera selector", 2},
    {"the notice overlay.broadcastStarted", 1},
    {"the notice overlay.broadcastStopped", 1},
    {"the notice overlay.recordStarted", 1},
    {"the notice overlay.recordStopped", 1},
    {"the sign-in window's quit question", 3},
    {"the sign-in page, not loaded", 4},
    {"the sign-in page, offline", 4},
};

TEST_F(TextsWhole, EveryTextOfEveryDialogOverlayAndScreenIsReadableWholeInItsWindow)
{
    Looked looked;
    std::set<QString> shownTips;
    std::set<std::string> reported;
    // Each state's faults, and how many of its texts it measured against the table.
    const auto report = [&](const std::string& name, Looked& here) {
        for (const auto& fault : here.faults)
            ADD_FAILURE() << name << ": " << fault;
        looked.seen.insert(here.seen.begin(), here.seen.end());
        reported.insert(name);
        std::printf("%s: %d texts measured, %d under a screen presented over them, %d faded out\n", name.c_str(), here.measured,
                    here.underScreens, here.fadedOut);
        const auto expected = kTextsMeasured.find(name);
        if (expected == kTextsMeasured.end())
            ADD_FAILURE() << "{\"" << name << "\", " << here.measured << "}, is no row of kTextsMeasured";
        else
            EXPECT_EQ(here.measured, expected->second)
                << name << ": texts measured (" << here.underScreens << " under a screen presented over them, " << here.fadedOut
                << " faded out)";
    };
    // Any window: its texts, its tool tips, and the notice on the screen while one shows. `root`:
    // the controller of what the window shows, whose presented screens lie over other texts, as
    // `overlays` do.
    const auto lookAtWindow = [&](const std::string& name, QWidget* window,
                                  const std::shared_ptr<platform::ViewController>& root = nullptr,
                                  const std::set<const QWidget*>& overlays = {}) {
        Looked here;
        // The main screen's own overlays lie on it, beneath every screen presented over it.
        here.presented.assign(overlays.begin(), overlays.end());
        addPresentedViews(root, here.presented);
        if (auto* menu = qobject_cast<QMenu*>(window))
            lookAtMenu(menu, here);
        else
            lookAt(window, here);
        lookAtToolTips(window, here, shownTips);
        // A notice on the screen is looked at, but not counted: whether one still lingers from the
        // state before (a notice shows for a second, then fades) is the machine's speed, not the
        // state's. The notice states below count theirs.
        const auto& overlay = OverlayManager::sharedInstance()->overlayController();
        if (QWidget* notices = overlay ? overlay->window() : nullptr; notices && notices->isVisible()) {
            Looked notice;
            lookAt(notices, notice);
            here.faults.insert(here.faults.end(), notice.faults.begin(), notice.faults.end());
            here.seen.insert(notice.seen.begin(), notice.seen.end());
        }
        report(name, here);
    };
    const auto lookAtOpened = [&](Stage& stage, const OpenedState& state) {
        stage.clearMainScreen(state.mode);
        QWidget* window = state.open(stage);
        EXPECT_TRUE(window) << state.name << ": nothing opened";
        if (!window)
            return;
        lookAtWindow(state.name, window);
        state.close(stage, window);
        Stage::settle();
    };
    // The main window as the stage shows it.
    const auto look = [&](const char* name, Stage& stage) {
        QWidget* window = stage.window();
        // The window keeps its size: a dialog's texts never stretch it or push its buttons out.
        EXPECT_EQ(describe(window->rect()).toStdString(), describe(QRect(QPoint(0, 0), kMainWindowSize)).toStdString()) << name;
        // The main screen's reconnecting overlay covers it as a screen presented over it does, and
        // so do the words about a missing streaming key over the preview.
        std::set<const QWidget*> overlays;
        if (auto main = stage.screen(); main && main->connectingOverlay())
            overlays.insert(main->connectingOverlay());
        if (auto main = stage.screen(); main && main->streamingKeyOverlay())
            overlays.insert(main->streamingKeyOverlay());
        lookAtWindow(name, window, stage.controller->contentViewController(), overlays);
    };
    for (const WindowState& state : kWindowStates) {
        Stage stage(state.microphone, false);
        ASSERT_TRUE(stage.window());
        state.show(stage);
        Stage::settle();
        look(state.name, stage);
    }
    {
        Stage stage;
        ASSERT_TRUE(stage.window());
        ASSERT_TRUE(stage.showMainScreen());
        for (const ScreenState& state : kScreenStates) {
            stage.clearMainScreen(state.mode);
            state.show(stage);
            Stage::settle();
            look(state.name, stage);
        }
        // The long title is shortened beside the edit link, and whole in its tool tip.
        QLabel* title = stage.screen()->titleView()->titleLabel();
        EXPECT_TRUE(title->isVisible());
        EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << title->text().toStdString();
        EXPECT_EQ(title->toolTip().toStdString(), std::string(kLongTitle));

        for (const ScreenState& state : kRunningStates) {
            stage.clearMainScreen(state.mode);
            state.show(stage);
            Stage::settle();
            look(state.name, stage);
        }
        stage.app->broadcastModel()->taskQueue()->cancelAllTasks();
        EXPECT_TRUE(pumpUntil([&] { return stage.app->broadcastModel()->state() == BroadcastModelState::Idle; }, 10s));

        for (const OpenedState& state : kOpenedStates)
            lookAtOpened(stage, state);
    }
    {
        // One camera, which the broadcast model finds as it starts.
        platform::setSyntheticCameraCount(1);
        Stage stage;
        ASSERT_TRUE(stage.window());
        ASSERT_TRUE(stage.showMainScreen());
        EXPECT_TRUE(pumpUntil([&] { return stage.app->broadcastModel()->cameraInputs().size() == 1; }, 10s));
        for (const ScreenState& state : kCameraStates) {
            stage.clearMainScreen(state.mode);
            state.show(stage);
            Stage::settle();
            look(state.name, stage);
        }
        for (const OpenedState& state : kCameraOpenedStates)
            lookAtOpened(stage, state);
        platform::setSyntheticCameraCount(0);
    }

    // The notices of a broadcast's and a recording's start and end.
    for (const char* key : kNoticesOfARunningBroadcast) {
        const QString text = localizedQString(key);
        OverlayManager::sharedInstance()->showOverlayWithTitle(text, 1.0);
        QWidget* window = nullptr;
        EXPECT_TRUE(pumpUntil([&] { return (window = noticeShowing(text)) != nullptr; }, 5s)) << key;
        if (!window)
            continue;
        Looked here;
        lookAt(window, here);
        report(std::string("the notice ") + key, here);
    }
    // The last notice goes before the next state: lingering into it, it was measured there or not
    // by how fast the machine got there, and the state's count with it.
    EXPECT_TRUE(pumpUntil(
        [] {
            const auto& overlay = OverlayManager::sharedInstance()->overlayController();
            return !overlay || !overlay->window() || !overlay->window()->isVisible();
        },
        10s))
        << "the notices did not go";

    // The sign-in window's question (480 wide), asked over the sign-in page.
    {
        auto signIn = SignInWindowController::create();
        auto question = DoubleButtonDialogViewModel::create(Value(localizedText("quitConfirmation.title")), Value(""), 3,
                                                            DoubleButtonDialogViewModel::EscapeButton::Left);
        question->setLeftButtonCommand(command("quitConfirmation.resumeButton"));
        question->setRightButtonCommand(command("quitConfirmation.quitButton"));
        signIn->viewModelRequestDataPresentation(*question, Value(question), Value());
        Stage::settle();
        EXPECT_EQ(signIn->window()->width(), SignInWindowController::kWidth);
        lookAtWindow("the sign-in window's quit question", signIn->window(), signIn->contentViewController());
        signIn.reset();
        Stage::settle();
    }

    // The sign-in page that could not be loaded, in the main window, as the program shows it (the
    // main window is made at launch, before the sign-in), as the user meets it: the service refuses
    // the connection, then Try again with the network down.
    {
        RefusedPort refused;
        ASSERT_NE(refused.port(), 0) << "no port to refuse on " << RefusedPort::kAddress;
        registerSignInSceneOn(refused);
        {
            Stage stage(true, false);
            ASSERT_TRUE(stage.window());
            auto logins = LoginManager::create(stage.controller);
            ASSERT_TRUE(logins->webLoginViewController());
            logins->requestToken();
            for (const SignInPageState& state : kSignInPageStates) {
                state.show(*logins->webLoginViewController(), stage.window());
                EXPECT_TRUE(pumpUntil([&] { return labelShowing(stage.window(), localizedQString(state.titleKey)); }, 60s))
                    << state.name << ": the message did not come";
                Stage::settle();
                lookAtWindow(state.name, stage.window(), stage.controller->contentViewController());
            }
            auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
            queue->cancelAllTasks();
            pumpUntil([&] { return queue->tasks().empty(); }, 10s);
        }
        platform::registerScene("Main", "WebLoginViewController", nullptr);
        Stage::settle();
    }

    // Every key is either shown above or named with what shows it.
    const auto keys = stringsTableKeys();
    ASSERT_GT(keys.size(), 50u) << "the strings table was not read";
    std::set<std::string> known(keys.begin(), keys.end());
    for (const auto& key : keys) {
        const QString text = localizedQString(key);
        // A format's arguments stand for anything; the rest is itself, escaped piece by piece
        // (escaped whole, "%@" turns into "\\%\\@", which no argument pattern matches).
        QString pattern;
        qsizetype from = 0;
        for (auto it = kFormatArgument.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch argument = it.next();
            pattern += QRegularExpression::escape(text.mid(from, argument.capturedStart() - from)) + QStringLiteral(".*");
            from = argument.capturedEnd();
        }
        pattern += QRegularExpression::escape(text.mid(from));
        const QRegularExpression shape(QRegularExpression::anchoredPattern(pattern));
        bool seen = looked.seen.count(text) > 0;
        for (auto it = looked.seen.begin(); !seen && it != looked.seen.end(); ++it)
            seen = shape.match(*it).hasMatch();
        if (!seen && !kShownElsewhere.count(key))
            ADD_FAILURE() << "\"" << key << "\" (\"" << text.toStdString()
                          << "\") is shown by no state of this table: add the state that shows it, or name it with why none can";
    }
    for (const auto& [key, where] : kShownElsewhere)
        EXPECT_TRUE(known.count(key)) << "\"" << key << "\" (" << where << ") is no longer in the strings table";
    for (const auto& [name, count] : kTextsMeasured)
        EXPECT_TRUE(reported.count(name)) << "\"" << name << "\" (" << count << " texts) is no state looked at any more";
}

// Whether the pixel stands out from the dialog's background (the title is white on it).
bool ink(QRgb pixel, QRgb background)
{
    return std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background)) +
               std::abs(qBlue(pixel) - qBlue(background)) >
           60;
}

// The two dialogs that tell the user the broadcast server failed, in the main window as the user
// sees them: the title's ink is inside its label, with clean background at both of its edges, and
// it takes two lines.
TEST_F(TextsWhole, TheBroadcastServerDialogTitlesAreDrawnWholeInTheMainWindow)
{
    struct Case {
        const char* name;
        const char* titleKey;
        std::function<void(Stage&)> show;
    };
    const Case cases[] = {
        {"not reached", "broadcastServerError.notReached.title",
         [](Stage& s) { s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(2)); }},
        {"connection lost", "broadcastServerError.connectionLost.title",
         [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }},
    };
    Stage stage;
    ASSERT_TRUE(stage.window());
    ASSERT_TRUE(stage.showMainScreen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage.clearMainScreen(2);
        c.show(stage);
        QLabel* title = nullptr;
        ASSERT_TRUE(pumpUntil(
            [&] {
                for (QLabel* label : stage.window()->findChildren<QLabel*>(QStringLiteral("titleLabel")))
                    if (label->isVisible() && label->text() == localizedQString(c.titleKey))
                        title = label;
                return title != nullptr;
            },
            5s));
        Stage::settle();
        QWidget* window = stage.window();
        ASSERT_EQ(window->size(), kMainWindowSize);
        QImage picture;
        ASSERT_TRUE(pumpUntil(
            [&] {
                picture = testing_support::windowOnScreen(window);
                return picture.size() == kMainWindowSize;
            },
            5s));
        const QRect label = inWindow(title, window);
        ASSERT_TRUE(QRect(QPoint(0, 0), kMainWindowSize).contains(label)) << describe(label).toStdString();
        const QRgb background = picture.pixel(label.left(), label.top());
        int first = -1, last = -1;
        std::set<int> rows;
        for (int x = label.left(); x <= label.right(); ++x)
            for (int y = label.top(); y <= label.bottom(); ++y)
                if (ink(picture.pixel(x, y), background)) {
                    if (first < 0)
                        first = x;
                    last = x;
                    rows.insert(y);
                }
        ASSERT_GE(first, 0) << "no title drawn";
        // Two columns of background at each edge: nothing of the title is cut off there.
        EXPECT_GE(first, label.left() + 2) << "the title's ink touches the label's left edge";
        EXPECT_LE(last, label.right() - 2) << "the title's ink touches the label's right edge";
        // Longer than the window is wide, the title takes two lines: the ink's rows fall into
        // two bands with background between them.
        int bands = 0;
        int previous = -2;
        for (int y : rows) {
            if (y != previous + 1)
                ++bands;
            previous = y;
        }
        EXPECT_EQ(bands, 2) << "rows of ink " << *rows.begin() << ".." << *rows.rbegin();
        // The buttons are in the window, under the description.
        auto* description = title->parentWidget()->findChild<QLabel*>(QStringLiteral("descriptionLabel"));
        ASSERT_TRUE(description);
        for (QAbstractButton* button : title->parentWidget()->findChildren<QAbstractButton*>()) {
            EXPECT_TRUE(QRect(QPoint(0, 0), kMainWindowSize).contains(inWindow(button, window))) << describe(inWindow(button, window)).toStdString();
            EXPECT_GE(inWindow(button, window).top(), inWindow(description, window).bottom());
        }
    }
}

// ---- Escape on every dialog ---------------------------------------------------------------------

// Where a dialog of the table comes: in the main window before the main screen (signed out, each
// on a stage of its own), over the main screen (one stage for all), or over the sign-in page.
enum class DialogPlace { BeforeTheMainScreen, OverTheMainScreen, OverTheSignInPage };

struct EscapeRow {
    const char* name;
    DialogPlace place;
    std::uint64_t mode;          // over the main screen: 1 record, 2 broadcast
    bool microphone;             // before the main screen
    std::function<void(Stage&)> show;
    const char* button;          // the button Escape clicks, by its object name; null: none
    const char* buttonTitleKey;  // its title's key; for none, why the dialog has no Escape
    const char* shownBy = nullptr; // for none: a widget of the dialog's that shows (the button's otherwise)
};

// Every kind of dialog the program presents, as the application and main view models present
// them, and what Escape answers it with: its Cancel or OK (Resume, Cancel, OK), on whichever side
// it stands. A dialog whose buttons all act has none.
const EscapeRow kEscapeRows[] = {
    {"the hardware requirements", DialogPlace::BeforeTheMainScreen, 0, false, [](Stage& s) { s.app->start(); }, nullptr,
     "Quit and Learn more: the program cannot run, and Escape neither quits it nor opens a page", "rightButton"},
    {"offline at the start", DialogPlace::BeforeTheMainScreen, 0, true, [](Stage& s) { s.app->presentOfflineErrorDialog(); },
     nullptr, "Quit and Try again: no main screen to go back to, and Escape neither quits nor tries again", "rightButton"},
    {"the sign-in failed", DialogPlace::BeforeTheMainScreen, 0, true, [](Stage& s) { s.app->presentGenericErrorDialog(); },
     nullptr, "Quit and Try again, as offline at the start", "rightButton"},
    {"broadcast server lost, no main screen", DialogPlace::BeforeTheMainScreen, 0, true,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }, "rightButton", "networkError.okButton"},
    {"broadcast server lost while broadcasting", DialogPlace::OverTheMainScreen, 2, true,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting); }, "rightButton", "networkError.okButton"},
    {"broadcast server lost while recording", DialogPlace::OverTheMainScreen, 1, true,
     [](Stage& s) { s.app->presentNettworkErrorDialog(BroadcastModelState::Recording); }, "rightButton", "networkError.okButton"},
    {"offline while broadcasting", DialogPlace::OverTheMainScreen, 2, true,
     [](Stage& s) {
         s.app->setReachable(false);
         s.app->presentNettworkErrorDialog(BroadcastModelState::Broadcasting);
     },
     "rightButton", "networkError.okButton"},
    {"quit?", DialogPlace::OverTheMainScreen, 2, true, [](Stage& s) { s.main->showQuitConfirmation(); }, "leftButton",
     "quitConfirmation.resumeButton"},
    {"log out?", DialogPlace::OverTheMainScreen, 2, true, [](Stage& s) { s.main->showLogoutConfirmation(); }, "leftButton",
     "logoutConfirmation.resumeButton"},
    {"the broadcast timed out", DialogPlace::OverTheMainScreen, 2, true,
     [](Stage& s) { s.overMainScreen(s.main->timeoutDialogForBroadcastModelState(2)); }, "leftButton", "timeoutError.okButton"},
    {"the recording timed out", DialogPlace::OverTheMainScreen, 1, true,
     [](Stage& s) { s.overMainScreen(s.main->timeoutDialogForBroadcastModelState(1)); }, "leftButton", "timeoutError.okButton"},
    {"broadcast server not reached", DialogPlace::OverTheMainScreen, 2, true,
     [](Stage& s) { s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(2)); }, "leftButton", "timeoutError.okButton"},
    {"offline, the recording did not start", DialogPlace::OverTheMainScreen, 1, true,
     [](Stage& s) {
         s.app->setReachable(false);
         s.overMainScreen(s.main->startFailedDialogForBroadcastModelState(1));
     },
     "leftButton", "timeoutError.okButton"},
    {"the video encoder failed", DialogPlace::OverTheMainScreen, 2, true,
     [](Stage& s) { s.overMainScreen(s.main->videoEnoderErrorViewModel()); }, "leftButton", "timeoutError.okButton"},
    {"the recording was refused", DialogPlace::OverTheMainScreen, 1, true,
     [](Stage& s) { s.overMainScreen(s.main->recordRejectErrorViewModel()); }, "button", "recordError.okButton"},
    {"the broadcast ended", DialogPlace::OverTheMainScreen, 2, true,
     [](Stage& s) { s.overMainScreen(s.main->broadcastEndedViewModel()); }, "okButton", "broadcastEnded.okButton"},
    {"the record saved", DialogPlace::OverTheMainScreen, 1, true, [](Stage& s) { s.overMainScreen(recordSaved(1)); }, "okButton",
     "recordSaved.okButton"},
    {"the record not saved", DialogPlace::OverTheMainScreen, 1, true, [](Stage& s) { s.overMainScreen(recordSaved(2)); },
     "okButton", "recordSaved.okButton"},
    {"the record being saved", DialogPlace::OverTheMainScreen, 1, true, [](Stage& s) { s.overMainScreen(recordSaved(0)); },
     nullptr, "the saving overlay stands in the screen's place, OK not shown until the save has ended", "saveOverlay"},
    {"the sign-in page's quit question", DialogPlace::OverTheSignInPage, 0, true,
     [](Stage& s) {
         auto* quit = s.window()->findChild<QAbstractButton*>(QStringLiteral("webLoginQuitButton"));
         ASSERT_TRUE(quit && quit->isVisible()) << "no Quit on the sign-in page";
         quit->click();
     },
     "leftButton", "quitConfirmation.resumeButton"},
};

// The buttons of the window clicked while it is watched, as "name: title".
class ClickWatch {
public:
    explicit ClickWatch(QWidget* window)
    {
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
            connections_.push_back(QObject::connect(button, &QAbstractButton::clicked, [this, button] {
                clicked.push_back(button->objectName().toStdString() + ": " + button->text().toStdString());
            }));
    }
    ~ClickWatch()
    {
        for (const auto& connection : connections_)
            QObject::disconnect(connection);
    }
    ClickWatch(const ClickWatch&) = delete;
    ClickWatch& operator=(const ClickWatch&) = delete;

    std::vector<std::string> clicked;

private:
    std::vector<QMetaObject::Connection> connections_;
};

// The Escape keys the program has received: the presses that reached it from the X server, and for
// a failure's message every key event and change of keyboard focus of its windows at the X level,
// before Qt handles them, and the Escape events Qt sent and to what. A press is what the key does
// (the window's Escape is a shortcut, which acts on it): its release is no sign, since a press that
// closes its window (a list, Preferences through its close button) has the release reach a window
// that is gone, or the X server sends it to a window no widget stands for any more.
class EscapeKeys : public QObject, public QAbstractNativeEventFilter {
public:
    EscapeKeys()
    {
        qApp->installEventFilter(this);
        qApp->installNativeEventFilter(this);
    }
    ~EscapeKeys() override
    {
        qApp->removeNativeEventFilter(this);
        qApp->removeEventFilter(this);
    }
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if ((event->type() == QEvent::KeyRelease || event->type() == QEvent::KeyPress) &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
            seen += (event->type() == QEvent::KeyPress ? " press to " : " release to ") + nameOf(receiver);
        }
        return false;
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            const auto* key = static_cast<const xcb_key_press_event_t*>(message);
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
                ++pressesFromX;
            seenByX += std::string((event->response_type & 0x7f) == XCB_KEY_PRESS ? " key press " : " key release ") +
                       std::to_string(key->detail) + " at " + windowName(key->event);
            break;
        }
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT: {
            const auto* focus = static_cast<const xcb_focus_in_event_t*>(message);
            seenByX += std::string((event->response_type & 0x7f) == XCB_FOCUS_IN ? " focus in " : " focus out ") +
                       windowName(focus->event) + " (detail " + std::to_string(focus->detail) + ", mode " +
                       std::to_string(focus->mode) + ")";
            break;
        }
        default:
            break;
        }
        return false;
    }
    // For a failure's message: every press and release of Escape and what it was sent to, what
    // reached the program from X, and where the X server's keyboard focus is now.
    std::string said() const
    {
        const xcb_window_t held = x11_.keyboardFocus();
        const std::string focus = held == XCB_NONE                         ? std::string("none")
                                  : held == XCB_INPUT_FOCUS_POINTER_ROOT ? std::string("pointer root")
                                                                         : windowName(held);
        return (seen.empty() ? std::string(" (no Escape seen") : " (seen:" + seen) + "; from X:" +
               (seenByX.empty() ? std::string(" nothing") : seenByX) + "; active window " + nameOf(QApplication::activeWindow()) +
               ", open popup " + nameOf(QApplication::activePopupWidget()) + ", X focus " + focus + ")";
    }
    int pressesFromX = 0;
    std::string seen;
    std::string seenByX;

private:
    static std::string nameOf(const QObject* object)
    {
        return !object ? std::string("none")
                       : (object->objectName().isEmpty() ? std::string(object->metaObject()->className())
                                                         : object->objectName().toStdString());
    }
    // The program's window of that X id by its name.
    std::string windowName(xcb_window_t window) const
    {
        if (QWidget* widget = QWidget::find(WId(window)); widget && !widget->isWindow())
            return "child " + nameOf(widget);
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->internalWinId() == WId(window))
                return nameOf(top);
        // Else the id and what the X server says of it: a window a widget no longer stands for (a
        // list's, once it closed) or one already gone.
        char id[24];
        std::snprintf(id, sizeof id, "0x%x", unsigned(window));
        std::string what = id;
        xcb_connection_t* c = x11_.connection();
        if (auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)) {
            what += std::string(a->override_redirect ? " override-redirect" : "") +
                    (a->map_state == XCB_MAP_STATE_VIEWABLE ? " shown" : " hidden");
            std::free(a);
        } else {
            what += " gone";
        }
        return what;
    }
    mutable testing_support::X11WindowManagerState x11_;
};

// Escape answers every dialog the program presents with its Cancel or OK (one table): typed as a
// user types it (a real key through XTest) into the main window once the dialog shows and the
// window has the keyboard, it clicks that button and no other; a dialog without one answers
// nothing. The broadcast server's loss answers with its OK, on the right beside More info.
TEST_F(TextsWhole, EscapeAnswersEveryDialogWithItsCancelOrOK)
{
    ui_driver::X11Input keyboard;
    ASSERT_TRUE(keyboard.ok());
    const auto pressEscape = [&](Stage& stage, const EscapeRow& row) {
        SCOPED_TRACE(row.name);
        QWidget* window = stage.window();
        // The dialog in sight.
        const QLatin1String sign(row.button ? row.button : row.shownBy);
        ASSERT_TRUE(pumpUntil(
            [&] {
                for (QWidget* widget : window->findChildren<QWidget*>(sign))
                    if (widget->isVisible())
                        return true;
                return false;
            },
            5s))
            << "no " << sign.data() << " shows";
        Stage::settle();
        window->activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }, 5s)) << "the window does not take the keyboard";
        ClickWatch watch(window);
        EscapeKeys keys;
        ASSERT_TRUE(keyboard.key(ui_driver::X11Input::kEscape));
        ASSERT_TRUE(pumpUntil([&] { return keys.pressesFromX > 0; }, 5s)) << "the key did not reach the program" << keys.said();
        Stage::settle();
        if (row.button) {
            EXPECT_EQ(watch.clicked, std::vector<std::string>{std::string(row.button) + ": " + localizedText(row.buttonTitleKey)})
                << keys.said();
        } else {
            EXPECT_EQ(watch.clicked, std::vector<std::string>{}) << "no Escape here: " << row.buttonTitleKey;
        }
    };

    {
        Stage stage;
        ASSERT_TRUE(stage.window());
        ASSERT_TRUE(stage.showMainScreen());
        for (const EscapeRow& row : kEscapeRows) {
            if (row.place != DialogPlace::OverTheMainScreen)
                continue;
            stage.clearMainScreen(row.mode);
            row.show(stage);
            pressEscape(stage, row);
        }
    }
    for (const EscapeRow& row : kEscapeRows) {
        if (row.place != DialogPlace::BeforeTheMainScreen)
            continue;
        Stage stage(row.microphone, false);
        ASSERT_TRUE(stage.window());
        row.show(stage);
        pressEscape(stage, row);
    }
    // The sign-in page in the main window, on a port that refuses it (its message shows, and its
    // Quit with it).
    RefusedPort refused;
    ASSERT_NE(refused.port(), 0) << "no port to refuse on " << RefusedPort::kAddress;
    registerSignInSceneOn(refused);
    for (const EscapeRow& row : kEscapeRows) {
        if (row.place != DialogPlace::OverTheSignInPage)
            continue;
        Stage stage(true, false);
        ASSERT_TRUE(stage.window());
        auto logins = LoginManager::create(stage.controller);
        ASSERT_TRUE(logins->webLoginViewController());
        logins->requestToken();
        ASSERT_TRUE(pumpUntil([&] { return labelShowing(stage.window(), localizedQString("webLogin.notLoaded.title")); }, 60s));
        row.show(stage);
        pressEscape(stage, row);
        auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
        queue->cancelAllTasks();
        pumpUntil([&] { return queue->tasks().empty(); }, 10s);
    }
    platform::registerScene("Main", "WebLoginViewController", nullptr);
    Stage::settle();
}

// Every list the program opens over a window (a pop-up button's list, the main menu) and the
// window it opens over, once the list shows; null where it did not open.
// Each window's own Escape acts (it clicks a button), so a list that let the key on to the window
// clicks it and the row fails.
struct OpenListRow {
    const char* name;
    std::function<QWidget*(Stage&)> open; // the list's own window
    std::function<QWidget*(Stage&)> over; // the window the list opened over
    const char* escapeButton;             // what the window's own Escape clicks
};

// A cancel button for the window's Escape, over the screen in the window's top-left corner, clear
// of the lists: the title screen and the idle main screen give Escape none (a dialog or result
// screen covers the controls that open those lists), and a window whose Escape clicks nothing
// cannot show a list letting the key through.
void giveTheWindowsEscapeAButton(QWidget* window, QWidget* screenView)
{
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), window);
    cancel->setObjectName(QStringLiteral("escapeCancelButton"));
    cancel->setGeometry(0, 0, 40, 16);
    cancel->show();
    cancel->raise();
    clickOnEscape(screenView, cancel);
}

// The X server's keyboard focus is on the window: Qt's own word (isActiveWindow) can run ahead of
// it. This display has no window manager to hand the focus back when a popup (a list, a menu)
// closes: under load a key was seen to go to no window of the program while Qt called the window
// active, and Qt then made another window active.
bool holdsTheKeyboard(QWidget* window)
{
    static testing_support::X11WindowManagerState x11;
    return window && window->isActiveWindow() && x11.hasKeyboardFocus(xcb_window_t(window->winId()));
}

// Gives the window the keyboard, as a window manager does for the window a user works in: it asks
// for it again when the X server's focus went elsewhere.
bool giveTheKeyboard(QWidget* window)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (pumpUntil([&] { return holdsTheKeyboard(window); }, 1s))
            return true;
        window->activateWindow();
    }
    return false;
}

QWidget* shownListOf(QComboBox* box)
{
    if (!box || !pumpUntil([&] { return box->isEnabled() && box->isVisible() && box->count() > 0; }, 5s)) {
        ADD_FAILURE() << "the list cannot open: " << (box ? box->count() : -1) << " items"
                      << (box && box->isEnabled() ? "" : ", disabled");
        return nullptr;
    }
    box->showPopup();
    QWidget* list = box->view()->window();
    pumpUntil([&] { return list->isVisible(); }, 5s);
    return list->isVisible() ? list : nullptr;
}

const OpenListRow kOpenListRows[] = {
    {"the title screen's channel list",
     [](Stage& s) -> QWidget* {
         // As the main menu's "Go live" brings it: the channel can be chosen.
         auto title = s.main->titleViewModelForType(2);
         title->setIsChannelSelectionEnable(true);
         s.overMainScreen(title);
         PopUpButton* channels = nullptr;
         pumpUntil([&] { return (channels = s.window()->findChild<PopUpButton*>(QStringLiteral("channelPopUpButton"))) && channels->isVisible(); }, 5s);
         if (channels)
             giveTheWindowsEscapeAButton(s.window(), channels->parentWidget());
         s.window()->activateWindow();
         giveTheKeyboard(s.window());
         return shownListOf(channels);
     },
     [](Stage& s) { return s.window(); }, "escapeCancelButton"},
    {"the preferences' audio input list",
     [](Stage& s) -> QWidget* {
         QWidget* preferences = s.openPreferences();
         auto screen = preferences ? std::dynamic_pointer_cast<PreferencesViewController>(s.preferences->contentViewController()) : nullptr;
         if (!screen)
             return nullptr;
         // No sound server here: the list is given two inputs as the capture lists them.
         PopUpButton* inputs = screen->audioInputPopUpButton;
         inputs->clear();
         inputs->addItem(QStringLiteral("Built-in Audio Analog Stereo"), QStringLiteral("input.1"));
         inputs->addItem(QStringLiteral("USB Microphone Mono"), QStringLiteral("input.2"));
         inputs->setEnabled(true);
         preferences->activateWindow();
         giveTheKeyboard(preferences);
         return shownListOf(inputs);
     },
     [](Stage& s) -> QWidget* { return s.preferences ? s.preferences->window() : nullptr; }, "closeButton"},
    {"the main menu",
     [](Stage& s) -> QWidget* {
         giveTheWindowsEscapeAButton(s.window(), s.screen()->view());
         s.window()->activateWindow();
         giveTheKeyboard(s.window());
         s.screen()->dropdownMenuButtonClicked(s.screen()->dropdownMenuButton());
         QMenu* menu = nullptr;
         pumpUntil([&] { return (menu = s.controller->dropdownMenu()) && menu->isVisible(); }, 5s);
         return menu && menu->isVisible() ? menu : nullptr;
     },
     [](Stage& s) { return s.window(); }, "escapeCancelButton"},
};

// Escape on an open list closes the list alone: the window it opened over stays, with what it
// shows, and no button of it is clicked; the next Escape is the window's own again.
TEST_F(TextsWhole, EscapeOnAnOpenListClosesTheListAlone)
{
    ui_driver::X11Input keyboard;
    ASSERT_TRUE(keyboard.ok());
    for (const OpenListRow& row : kOpenListRows) [&] {
        SCOPED_TRACE(row.name);
        Stage stage;
        ASSERT_TRUE(stage.window());
        ASSERT_TRUE(stage.showMainScreen());
        stage.clearMainScreen(2);
        QWidget* list = row.open(stage);
        ASSERT_TRUE(list) << "the list did not open";
        QWidget* window = row.over(stage);
        ASSERT_TRUE(window && window->isVisible());
        Stage::settle();
        ClickWatch watch(window);
        EscapeKeys keys;
        ASSERT_TRUE(keyboard.key(ui_driver::X11Input::kEscape));
        ASSERT_TRUE(pumpUntil([&] { return keys.pressesFromX > 0; }, 5s)) << "the key did not reach the program" << keys.said();
        Stage::settle();
        EXPECT_FALSE(list->isVisible()) << "the list stays open" << keys.said();
        EXPECT_TRUE(window->isVisible()) << "the window under the list went with it" << keys.said();
        EXPECT_EQ(watch.clicked, std::vector<std::string>{}) << keys.said();
        // The list gone, Escape is the window's own again.
        watch.clicked.clear();
        ASSERT_TRUE(giveTheKeyboard(window)) << "the window does not have the keyboard";
        keys.pressesFromX = 0;
        keys.seen.clear();
        keys.seenByX.clear();
        ASSERT_TRUE(keyboard.key(ui_driver::X11Input::kEscape));
        ASSERT_TRUE(pumpUntil([&] { return keys.pressesFromX > 0; }, 5s)) << "the key did not reach the program" << keys.said();
        Stage::settle();
        ASSERT_EQ(watch.clicked.size(), 1u) << keys.said();
        EXPECT_EQ(watch.clicked[0].substr(0, watch.clicked[0].find(':')), row.escapeButton) << watch.clicked[0];
    }();
}

// ---- controls under the pointer ----------------------------------------------------------------

// Whether a selector (the screen's or the camera's) shows in a window of its own.
bool aSelectorShows()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && (top->findChild<QWidget*>(QStringLiteral("screenSelectorView")) ||
                                 top->findChild<QWidget*>(QStringLiteral("cameraSelectorView"))))
            return true;
    return false;
}

// Go live (or Record) pressed, and pressed again where the user's pointer rests as the broadcast
// starts: Start/Stop narrows to its stop icon, and the source pill does not slide under that pointer, so the
// second press (a real one, through XTest) opens no selector. Once the pointer has left the room
// Start/Stop gave up, the source pill takes it.
TEST_F(TextsWhole, APressWhereStartStopWasAsItNarrowsOpensNoSelector)
{
    ui_driver::X11Input input;
    ASSERT_TRUE(input.ok());
    Stage stage;
    ASSERT_TRUE(stage.window());
    ASSERT_TRUE(stage.showMainScreen());
    stage.clearMainScreen(2);
    auto screen = stage.screen();
    RoundedColoredButton* startStop = screen->broadcastRecordButton();
    RoundedColoredButton* source = screen->sourceSelectorButton();
    stage.waitForStartStop();
    ASSERT_EQ(startStop->width(), int(MainViewController::kStartStopWidth));
    // Where the user pressed Go live: its left part, which it gives up once it narrows.
    const QPoint pressed = startStop->mapToGlobal(QPoint(16, startStop->height() / 2));
    input.move(pressed.x(), pressed.y());
    ASSERT_TRUE(pumpUntil([&] { return QApplication::widgetAt(pressed) == startStop; }, 5s));
    int sourceClicks = 0;
    QObject::connect(source, &QAbstractButton::clicked, source, [&] { ++sourceClicks; });

    // Go live (a start against an ingest that never answers stays under way).
    stage.app->setCurrentChannel(stage.app->userManager()->currentUser()->defaultChannel());
    stage.app->broadcastModel()->startBroadcastWithTimeout(120);
    ASSERT_TRUE(pumpUntil([&] { return startStop->width() == int(MainViewController::kStartStopRunningWidth); }, 5s))
        << "Start/Stop is " << startStop->width() << " wide, its constraint " << screen->broadcastRecordButtonWidthConstraint()
        << ", the source's room " << screen->sourceSelectorRoomConstraint() << ", the model's state "
        << int(stage.app->broadcastModel()->state());
    EXPECT_FALSE(source->rect().contains(source->mapFromGlobal(pressed)))
        << "the source pill lies under the pointer: " << describe(inWindow(source, stage.window())).toStdString();
    input.click(pressed.x(), pressed.y());
    pumpUntil([&] { return aSelectorShows(); }, 1s);
    EXPECT_EQ(sourceClicks, 0);
    EXPECT_FALSE(aSelectorShows()) << "the press opened a selector";

    // The pointer leaves for the preview: the source pill reaches Start/Stop, 8 points from it.
    const QPoint preview = screen->previewView()->mapToGlobal(QPoint(20, 20));
    input.move(preview.x(), preview.y());
    EXPECT_TRUE(pumpUntil([&] { return source->geometry().right() + 1 + 8 == startStop->geometry().left(); }, 5s))
        << "source pill " << describe(source->geometry()).toStdString() << ", Start/Stop "
        << describe(startStop->geometry()).toStdString();
    EXPECT_FALSE(aSelectorShows());
}

// The title bar's two lines drawn whole inside its 34 points, as the X server shows them while
// live: the second line's ink ("Silent: no microphone", its "p" as low as the "g" of "Recording")
// is as tall as the text drawn alone in its font, and stays off the bar's last row.
TEST_F(TextsWhole, TheTitleBarsSecondLineIsDrawnWholeInsideTheBar)
{
    Stage stage;
    ASSERT_TRUE(stage.window());
    ASSERT_TRUE(stage.showMainScreen());
    stage.clearMainScreen(2);
    TitleBarView* bar = stage.screen()->titleBarView();
    // Live with no microphone, as the bar shows it once a broadcast has started and the sound
    // server is gone: its second line reads "Silent: no microphone", whose "p" reaches as low as
    // the "g" of "Recording". (Set on the bar: no broadcast here reaches an ingest.)
    QLabel* second = bar->subLabel();
    bar->setConnecting(false);
    bar->setSilent(true);
    bar->setState(TitleBarView::Live);
    bar->display();
    ASSERT_TRUE(pumpUntil([&] { return second->text() == localizedQString("titleBar.silent"); }, 5s))
        << "the second line reads \"" << second->text().toStdString() << "\", state " << bar->state();
    Stage::settle();
    QWidget* window = stage.window();
    const int barBottom = int(MainViewController::kTopBarHeight) - 1; // the bar's last row in the window
    const QRect label = inWindow(second, window);

    // The text alone, in the label's font, on a clear picture: its ink's height.
    const QString text = second->text();
    QImage alone(200, 60, QImage::Format_ARGB32_Premultiplied);
    alone.fill(Qt::transparent);
    {
        QPainter painter(&alone);
        painter.setFont(second->font());
        painter.setPen(Qt::white);
        painter.drawText(QPoint(4, 40), text);
    }
    int aloneTop = -1, aloneBottom = -1;
    for (int y = 0; y < alone.height(); ++y)
        for (int x = 0; x < alone.width(); ++x)
            if (qAlpha(alone.pixel(x, y)) > 96) {
                if (aloneTop < 0)
                    aloneTop = y;
                aloneBottom = y;
            }
    ASSERT_GE(aloneTop, 0);

    // The line on the screen: the ink's rows in the label's columns, from the label's top to the
    // bar's last row (beneath the bar is the preview).
    int top = -1, bottom = -1;
    QImage picture;
    auto measured = [&] {
        picture = testing_support::windowOnScreen(window);
        if (picture.size() != kMainWindowSize)
            return false;
        top = bottom = -1;
        const QRgb background = picture.pixel(label.right(), std::min(label.top(), barBottom));
        for (int y = label.top(); y <= barBottom; ++y)
            for (int x = label.left(); x <= label.right(); ++x)
                if (ink(picture.pixel(x, y), background)) {
                    if (top < 0)
                        top = y;
                    bottom = y;
                }
        return top >= 0 && bottom - top >= aloneBottom - aloneTop - 1;
    };
    pumpUntil(measured, 5s);
    if (const char* folder = std::getenv("TEXTS_WHOLE_PICTURES"))
        picture.save(QString::fromLocal8Bit(folder) + "/title-bar-live-silent.png");
    ASSERT_GE(top, 0) << "no ink of \"" << text.toStdString() << "\" in " << describe(label).toStdString();
    EXPECT_GE(bottom - top, aloneBottom - aloneTop - 1)
        << "the line's ink is " << bottom - top + 1 << " rows high, the text's own " << aloneBottom - aloneTop + 1;
    EXPECT_LT(bottom, barBottom) << "the ink reaches the bar's edge: cut there";
}

// The wheel over a closed list changes nothing: five notches over the preferences' audio input
// and over the title screen's channel list (real wheel clicks through XTest) leave the choice
// where it was and choose nothing; a click still opens the list.
TEST_F(TextsWhole, TheWheelOverAClosedListChoosesNothing)
{
    ui_driver::X11Input input;
    ASSERT_TRUE(input.ok());
    struct Row {
        const char* name;
        std::function<PopUpButton*(Stage&)> show;
    };
    const Row rows[] = {
        {"the preferences' audio input",
         [](Stage& s) -> PopUpButton* {
             if (!s.openPreferences())
                 return nullptr;
             auto screen = std::dynamic_pointer_cast<PreferencesViewController>(s.preferences->contentViewController());
             if (!screen)
                 return nullptr;
             // No sound server here: the list is given inputs as the capture lists them.
             PopUpButton* inputs = screen->audioInputPopUpButton;
             inputs->clear();
             for (const char* name : {"Built-in Audio Analog Stereo", "USB Microphone Mono", "Webcam Microphone"})
                 inputs->addItem(QString::fromLatin1(name));
             inputs->setCurrentIndex(0);
             inputs->setEnabled(true);
             return inputs;
         }},
        {"the title screen's channels",
         [](Stage& s) -> PopUpButton* {
             auto title = s.main->titleViewModelForType(2);
             title->setIsChannelSelectionEnable(true);
             s.overMainScreen(title);
             PopUpButton* channels = nullptr;
             pumpUntil([&] { return (channels = s.window()->findChild<PopUpButton*>(QStringLiteral("channelPopUpButton"))) &&
                                    channels->isVisible() && channels->count() == 3; }, 5s);
             return channels;
         }},
    };
    for (const Row& row : rows) [&] {
        SCOPED_TRACE(row.name);
        Stage stage;
        ASSERT_TRUE(stage.window());
        ASSERT_TRUE(stage.showMainScreen());
        stage.clearMainScreen(2);
        PopUpButton* list = row.show(stage);
        ASSERT_TRUE(list && list->isVisible() && list->isEnabled() && list->count() >= 3);
        Stage::settle();
        const int before = list->currentIndex();
        const QString chosen = list->currentText();
        int activations = 0;
        QObject::connect(list, &QComboBox::activated, list, [&] { ++activations; });
        const QPoint middle = list->mapToGlobal(list->rect().center());
        input.move(middle.x(), middle.y());
        ASSERT_TRUE(pumpUntil([&] { return QApplication::widgetAt(middle) == list; }, 5s));
        for (int notch = 0; notch < 5; ++notch) {
            input.click(middle.x(), middle.y(), notch % 2 ? 4 : 5); // down and up, as a hand turns it
            Stage::settle();
        }
        input.sync();
        Stage::settle();
        EXPECT_EQ(list->currentIndex(), before);
        EXPECT_EQ(list->currentText(), chosen);
        EXPECT_EQ(activations, 0) << "the wheel chose";
        EXPECT_FALSE(list->view()->isVisible());
        // A click opens it.
        input.click(middle.x(), middle.y());
        EXPECT_TRUE(pumpUntil([&] { return list->view()->isVisible(); }, 5s)) << "a click does not open the list";
        ui_driver::X11Input().key(ui_driver::X11Input::kEscape);
        pumpUntil([&] { return !list->view()->isVisible(); }, 5s);
    }();
}

// The sizes a window was given from outside the program (spontaneous resizes: the X server's).
class ForcedSizes : public QObject {
public:
    explicit ForcedSizes(QWidget* window) : window_(window) { window->installEventFilter(this); }
    ~ForcedSizes() override
    {
        if (window_)
            window_->removeEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && event->spontaneous())
            seen.push_back(static_cast<QResizeEvent*>(event)->size());
        return false;
    }
    bool saw(const QSize& size) const { return std::find(seen.begin(), seen.end(), size) != seen.end(); }
    std::vector<QSize> seen;

private:
    QPointer<QWidget> window_;
};

// The preferences keep the size the program gives them, told to the window manager as the main
// window's is (WM_NORMAL_HINTS with that size as both the least and the most), so a window manager
// offers no resize; a size forced on the window through X (as a window manager without the hints
// would, 260 x 262, where the close button, Log out and the links were cut off) is answered by
// the window asking its own size back.
TEST_F(TextsWhole, ThePreferencesKeepTheirSize)
{
    Stage stage;
    ASSERT_TRUE(stage.window());
    ASSERT_TRUE(stage.showMainScreen());
    QWidget* preferences = stage.openPreferences();
    ASSERT_TRUE(preferences);
    const QSize own(PreferencesViewController::kWidth, PreferencesViewController::kHeight);
    ASSERT_EQ(preferences->size(), own);
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11);
    xcb_connection_t* c = x11->connection();
    const auto id = xcb_window_t(preferences->winId());
    auto hints = [&] {
        std::vector<std::uint32_t> longs;
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
        if (reply && reply->format == 32) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            longs.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return longs;
    };
    // ICCCM: flags (16 the least size, 32 the most), then the least at 5 and 6, the most at 7 and 8.
    auto fixed = [&] {
        const auto h = hints();
        return h.size() >= 9 && (h[0] & 48) == 48 && int(h[5]) == own.width() && int(h[6]) == own.height() &&
               int(h[7]) == own.width() && int(h[8]) == own.height();
    };
    EXPECT_TRUE(pumpUntil(fixed, 5s)) << "WM_NORMAL_HINTS do not hold the size " << own.width() << " x " << own.height();

    // Forced through X to 260 x 262: the window asks for its own size back.
    auto xSize = [&] {
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
        const QSize size = geometry ? QSize(geometry->width, geometry->height) : QSize();
        std::free(geometry);
        return size;
    };
    ForcedSizes forcedSizes(preferences);
    const std::uint32_t forced[] = {260, 262};
    xcb_configure_window(c, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, forced);
    xcb_flush(c);
    ASSERT_TRUE(pumpUntil([&] { return forcedSizes.saw(QSize(260, 262)); }, 5s)) << "the forced size never came";
    EXPECT_TRUE(pumpUntil([&] { return xSize() == own && preferences->size() == own; }, 5s))
        << "the window stays " << xSize().width() << " x " << xSize().height();
    EXPECT_TRUE(fixed());
}

} // namespace texts_whole
} // namespace
