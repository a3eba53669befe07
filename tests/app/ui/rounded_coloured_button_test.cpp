#include "app/ui/NSColorHex.h"
#include "app/ui/RoundedColoredButton.h"
#include "kit_test_support.h"
#include "tests/support/contrast.h"

#include "HVFramework/Ordano/ODCommands.h"
#include "platform/appkit/named_images.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using kit_test::grab;
using platform::Value;

namespace {

void press(QWidget& widget, QPointF at, std::uint64_t timestamp, bool doubleClickEvent = false)
{
    QMouseEvent down(doubleClickEvent ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, at, widget.mapToGlobal(at),
                     Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    down.setTimestamp(timestamp);
    QApplication::sendEvent(&widget, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    up.setTimestamp(timestamp + 1);
    QApplication::sendEvent(&widget, &up);
}

struct Host {
    Host() { window.resize(300, 100); }
    QWidget window;
};

} // namespace

TEST(RoundedColoredButton, LayerOpacityFollowsEnabledAndDisabledAlpha)
{
    struct Case {
        bool enabled;
        double disabledAlpha;
        double opacity;
    };
    const Case table[] = {{true, 0.0, 1.0}, {true, 0.3, 1.0}, {false, 0.0, 0.5}, {false, 0.3, 0.3}};
    for (const auto& c : table) {
        Host host;
        auto* button = new RoundedColoredButton(QRect(0, 0, 120, 28), &host.window);
        button->setEnabled(c.enabled);
        button->setDisabledAlpha(c.disabledAlpha);
        grab(*button);
        EXPECT_DOUBLE_EQ(button->layerOpacity(), c.opacity) << c.enabled << " " << c.disabledAlpha;
    }
}

// A disabled button with a disabled look is a grey pill at full opacity, with a grey title still
// readable on it: told from the enabled one by its hue at a glance, not by a shade. Without the
// look it dims as before (the main screen's Record, dimmed to 0.8 over its dark bar, only looked a
// duller orange).
TEST(RoundedColoredButton, ADisabledLookIsGreyNotADullerColour)
{
    const QColor bar = colorWithHexColorString("212e3b");
    const QColor orange = colorWithHexColorString("f28a2e");
    const QColor grey = colorWithHexColorString("3d4c5a");
    const QColor greyTitle = colorWithHexColorString("9aa6b2");
    auto pillAt = [&](bool enabled, bool look) {
        Host host;
        host.window.setAutoFillBackground(true);
        QPalette palette = host.window.palette();
        palette.setColor(QPalette::Window, bar);
        host.window.setPalette(palette);
        auto* button = new RoundedColoredButton(QRect(0, 0, 117, 30), &host.window);
        button->setBackgroundColor(orange);
        button->setColor(colorWithHexColorString("1a242e"));
        button->setDisabledAlpha(0.8);
        if (look)
            button->setDisabledLook(grey, greyTitle);
        button->setText(QStringLiteral("Record"));
        button->setEnabled(enabled);
        const QImage picture = grab(host.window);
        // Inside the pill, left of the title.
        return picture.pixelColor(18, 15);
    };
    EXPECT_EQ(pillAt(true, true).rgb(), orange.rgb()) << "enabled, the look changes nothing";
    const QColor dimmed = pillAt(false, false);
    EXPECT_GT(dimmed.hsvSaturationF(), 0.5) << "dimmed only: still orange, " << dimmed.name().toStdString();
    const QColor disabled = pillAt(false, true);
    EXPECT_EQ(disabled.rgb(), grey.rgb()) << disabled.name().toStdString();
    EXPECT_LT(disabled.hsvSaturationF(), 0.4);
    EXPECT_GE(testing_support::contrastRatio(greyTitle, grey), 3.0);
}

TEST(RoundedColoredButton, ThemesSetTheirOwnColoursAndDefaultsFillTheRest)
{
    Host host;
    auto* filled = new RoundedColoredButton(QRect(0, 0, 120, 28), nullptr);
    filled->setTheme(RoundedColoredButton::ThemeFilled);
    filled->setParent(&host.window); // entering the window fills the defaults
    EXPECT_FALSE(filled->outlineColor().has_value());
    EXPECT_EQ(filled->color(), QColor(Qt::white));
    EXPECT_EQ(filled->hoverColor(), QColor(Qt::white));
    EXPECT_EQ(filled->backgroundColor(), colorWithHexColorString("2F6DB5"));
    EXPECT_EQ(filled->hoverBackgroundColor(), colorWithHexColorString("285FA0"));

    auto* outlined = new RoundedColoredButton(QRect(0, 0, 120, 28), nullptr);
    outlined->setTheme(RoundedColoredButton::ThemeOutlined);
    outlined->setParent(&host.window);
    EXPECT_EQ(outlined->backgroundColor(), QColor(Qt::transparent));
    EXPECT_EQ(outlined->outlineColor(), colorWithHexColorString("4A5A6A"));
    EXPECT_EQ(outlined->hoverOutlineColor(), colorWithHexColorString("6C7C8C"));

    // A theme applied after the defaults were filled: its title colour holds while hovered too
    // (a hover colour copied from the default black would turn the label black on the pill).
    auto* late = new RoundedColoredButton(QRect(0, 0, 120, 28), &host.window);
    late->setTheme(RoundedColoredButton::ThemeFilled);
    EXPECT_EQ(late->hoverColor(), QColor(Qt::white));
    EXPECT_EQ(late->hoverBackgroundColor(), colorWithHexColorString("285FA0"));
    late->setTheme(7); // no such theme: nothing changes
    EXPECT_EQ(late->color(), QColor(Qt::white));
    // A hover colour set on purpose stays the button's own.
    late->setHoverColor(QColor(Qt::yellow));
    late->setColor(QColor(Qt::cyan));
    EXPECT_EQ(late->hoverColor(), QColor(Qt::yellow));
}

TEST(RoundedColoredButton, TitleAndIconOpacitiesAreDrawn)
{
    Host host;
    auto* button = new RoundedColoredButton(QRect(0, 0, 200, 40), &host.window);
    button->setColor(QColor(255, 0, 0));
    button->setText(QStringLiteral("MMMMMMMM"));
    QImage square(10, 10, QImage::Format_ARGB32);
    square.fill(QColor(0, 0, 255));
    button->setIcon(QIcon(QPixmap::fromImage(square)));
    button->setTitleOpacity(0.4);
    button->setIconOpacity(0.6);
    const QImage image = grab(*button);
    // The image, centred: blue at 0.6 over the clear layer.
    const QColor centre = kit_test::pixel(image, 100, 20);
    EXPECT_NEAR(centre.alphaF(), 0.6, 0.02);
    EXPECT_GE(centre.blue(), 250);
    // A solid part of the title: red at 0.4.
    const QRectF title = button->titleRect();
    int best = 0;
    for (int x = int(title.left()); x < int(title.right()); ++x)
        for (int y = int(title.top()); y < int(title.bottom()); ++y)
            if (x < 90 || x > 110) // away from the image
                best = std::max(best, kit_test::pixel(image, x, y).alpha());
    EXPECT_NEAR(best / 255.0, 0.4, 0.02);
}

TEST(RoundedColoredButton, LayoutsPlaceTheTitleAndSizeTheButton)
{
    Host host;
    auto* button = new RoundedColoredButton(QRect(0, 0, 100, 28), &host.window);
    button->setText(QStringLiteral("A rather long title for the pill"));
    const QSizeF s = button->titleSize();
    const double descender = -QFontMetricsF(*button->font()).descent();
    EXPECT_DOUBLE_EQ(button->titleRect().x(), 50 - s.width() / 2);
    EXPECT_DOUBLE_EQ(button->titleRect().y(), (28 - s.height() + descender) / 2);
    EXPECT_EQ(button->sizeHint().width(), int(std::ceil(s.width() + 20)));

    button->setClearable(true);
    EXPECT_EQ(button->titleRect(), QRectF(10, (28 - s.height() + descender) / 2, 70, s.height()));
    EXPECT_EQ(button->sizeHint().width(), int(std::ceil(s.width() + 20)));
    button->setClearable(false);
    button->setExpandable(true);
    EXPECT_EQ(button->titleRect().width(), 70);
    EXPECT_EQ(button->sizeHint().width(), int(std::ceil(s.width() + 40)));
}

// A pill with a chevron (or clear mark) narrower than its title never draws a title cut off at
// its edge. What it draws is compared with other pills: shortened, the same pixels as a pill of its
// size titled with the shortened text ("Scr…"); where not even a letter and the ellipsis fit, the
// same pixels as a pill without a title; whole, the same title as a wide pill draws. The widths
// lie where a title clipped at the room's edge would show: letters cut through, an "S" whole
// without its ellipsis, part of the "S".
TEST(RoundedColoredButton, ATitleWiderThanItsRoomIsShortenedOrLeftOut)
{
    Host host;
    const QString title = QStringLiteral("Screen 1");
    const QString ellipsis(QChar(0x2026));
    auto pill = [&host](const QString& text, int width) {
        RoundedColoredButton button(QRect(0, 0, width, 30), &host.window);
        button.setTheme(RoundedColoredButton::ThemeOutlined);
        button.setExpandable(true);
        button.setText(text);
        return grab(button);
    };
    const QFontMetricsF metrics(RoundedColoredButton(QRect(0, 0, 200, 30), &host.window).titleFont());
    // The title's room is the pill's width less 30 (10 before it, 20 for the chevron).
    auto widthFor = [&metrics](const QString& text) { return int(std::ceil(metrics.horizontalAdvance(text))) + 30; };
    struct Case {
        const char* what;
        int width;
        QString drawn; // what the pill shows: the whole title, a shortened one, or nothing
    };
    const Case cases[] = {
        {"whole, with room to spare", 200, title},
        {"whole, just", widthFor(title), title},
        {"shortened by its last letters", widthFor(QStringLiteral("Scree") + ellipsis), QStringLiteral("Scree") + ellipsis},
        {"shortened to three letters", widthFor(QStringLiteral("Scr") + ellipsis), QStringLiteral("Scr") + ellipsis},
        {"shortened to one letter", widthFor(QStringLiteral("S") + ellipsis), QStringLiteral("S") + ellipsis},
        {"a pixel short of one letter", widthFor(QStringLiteral("S") + ellipsis) - 1, QString()},
        {"room for the S alone", widthFor(QStringLiteral("S")), QString()},
        {"room for part of the S", widthFor(QStringLiteral("S")) - 3, QString()},
    };
    const QImage wide = pill(title, 400);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.width) + " wide, showing \"" + c.drawn.toStdString() + "\"");
        const QImage drawn = pill(title, c.width);
        if (c.drawn == title) {
            // The pill's ends, outline and chevron differ from the wide one's; between the
            // outline's strokes and short of the chevron's round cap the title's room holds the
            // same pixels.
            const QRect room(10, 3, c.width - 32, 24);
            EXPECT_EQ(drawn.copy(room), wide.copy(room)) << "the whole title is not drawn";
        } else {
            EXPECT_EQ(drawn, pill(c.drawn, c.width)) << "the title is not drawn as shortened (or left out)";
        }
    }
}

// The title is measured once and kept: a new text, a new font or a font made bigger must each
// give the new measure, never the kept one, in the size hint, the title's place and the drawing.
TEST(RoundedColoredButton, TheKeptTitleMeasureFollowsTextAndFont)
{
    Host host;
    auto* button = new RoundedColoredButton(QRect(0, 0, 200, 28), &host.window);
    auto expected = [&] { return QFontMetricsF(*button->font()).size(Qt::TextSingleLine, button->text()); };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"first title", [&] { button->setText(QStringLiteral("Go")); }},
        {"longer title", [&] { button->setText(QStringLiteral("Go live with a longer title")); }},
        {"bigger font", [&] {
             QFont font = *button->font();
             font.setPointSizeF(font.pointSizeF() * 2);
             button->setFont(font);
         }},
        {"other family", [&] { button->setFont(QFont(QStringLiteral("DejaVu Serif"), 9)); }},
        {"empty title", [&] { button->setText(QString()); }},
    };
    for (const Step& step : steps) {
        step.change();
        const QSizeF s = expected();
        EXPECT_EQ(button->titleSize(), s) << step.name;
        EXPECT_EQ(button->sizeHint().width(), int(std::ceil(s.width() + 20))) << step.name;
        EXPECT_DOUBLE_EQ(button->titleRect().width(), s.width()) << step.name;
        const double descender = -QFontMetricsF(*button->font()).descent();
        EXPECT_DOUBLE_EQ(button->titleRect().y(), (28 - s.height() + descender) / 2) << step.name;
    }
}

// The look is kept between paints: a paint with nothing changed reuses it, and after each change
// the button shows exactly what a new button given the same settings shows, never the kept look.
TEST(RoundedColoredButton, TheKeptLookIsReusedUntilWhatItShowsChanges)
{
    auto hoverOn = [](RoundedColoredButton& b) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), b.mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(&b, &enter);
    };
    QImage square(10, 10, QImage::Format_ARGB32);
    square.fill(QColor(0, 0, 255));
    const QIcon blue(QPixmap::fromImage(square));
    const std::vector<std::pair<const char*, std::function<void(RoundedColoredButton&)>>> changes = {
        {"title", [](RoundedColoredButton& b) { b.setText(QStringLiteral("Start")); }},
        {"background", [](RoundedColoredButton& b) { b.setBackgroundColor(QColor(0, 128, 0)); }},
        {"title colour", [](RoundedColoredButton& b) { b.setColor(QColor(255, 255, 255)); }},
        {"hover colours", [](RoundedColoredButton& b) {
             b.setHoverBackgroundColor(QColor(200, 0, 0));
             b.setHoverColor(QColor(0, 0, 0));
         }},
        {"hover", hoverOn},
        {"outline", [](RoundedColoredButton& b) { b.setHoverOutlineColor(QColor(0, 0, 255)); }},
        {"other title", [](RoundedColoredButton& b) { b.setText(QStringLiteral("Stop the broadcast")); }},
        {"font", [](RoundedColoredButton& b) { b.setFont(QFont(QStringLiteral("DejaVu Serif"), 14)); }},
        {"icon", [&blue](RoundedColoredButton& b) {
             b.setIcon(blue);
             b.setIconOpacity(0.7);
         }},
        {"title opacity", [](RoundedColoredButton& b) { b.setTitleOpacity(0.3); }},
        {"expandable", [](RoundedColoredButton& b) { b.setExpandable(true); }},
        {"clearable", [](RoundedColoredButton& b) {
             b.setExpandable(false);
             b.setClearable(true);
         }},
        {"disabled", [](RoundedColoredButton& b) {
             b.setDisabledAlpha(0.25);
             b.setEnabled(false);
         }},
        {"disabled look", [](RoundedColoredButton& b) {
             b.setDisabledLook(colorWithHexColorString("3d4c5a"), colorWithHexColorString("9aa6b2"));
         }},
        {"wider", [](RoundedColoredButton& b) { b.resize(260, 34); }},
    };
    std::vector<std::unique_ptr<Host>> hosts;
    kit_test::expectKeptLookFollowsChanges<RoundedColoredButton>(
        [&hosts]() -> RoundedColoredButton& {
            hosts.push_back(std::make_unique<Host>());
            return *new RoundedColoredButton(QRect(0, 0, 180, 30), &hosts.back()->window);
        },
        changes);
}

TEST(RoundedColoredButton, ADoubleOrTripleClickRunsTheActionOnce)
{
    Host host;
    auto* button = new RoundedColoredButton(QRect(0, 0, 120, 28), &host.window);
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    press(*button, QPointF(20, 10), 1000);
    press(*button, QPointF(20, 10), 1100, true);
    press(*button, QPointF(21, 10), 1200);
    EXPECT_EQ(clicks, 1);
    press(*button, QPointF(20, 10), 5000); // long after: a new click
    EXPECT_EQ(clicks, 2);
}

// Input in between ends a double click: Quit, Escape (or a click elsewhere), Quit again within
// the double-click interval at the same spot is two clicks, each running the action (the second
// Quit asks again). Delivered through the window, as the program receives real input; with nothing
// in between, a double click still runs it once.
TEST(RoundedColoredButton, InputInBetweenMakesTheNextPressASingleClick)
{
    Host host;
    auto* button = new RoundedColoredButton(QRect(0, 0, 120, 28), &host.window);
    auto* elsewhere = new QWidget(&host.window);
    elsewhere->setGeometry(150, 0, 100, 50);
    host.window.show();
    QWindow* window = host.window.windowHandle();
    ASSERT_TRUE(window);
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    std::uint64_t time = 1000;
    auto click = [&](QPointF at) {
        time += 50;
        QMouseEvent down(QEvent::MouseButtonPress, at, at, host.window.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        down.setTimestamp(time);
        QApplication::sendEvent(window, &down);
        QMouseEvent up(QEvent::MouseButtonRelease, at, at, host.window.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        up.setTimestamp(time + 1);
        QApplication::sendEvent(window, &up);
    };
    auto escape = [&] {
        time += 50;
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(window, &down);
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(window, &up);
    };
    const QPointF onButton(20, 10);
    struct Case {
        const char* what;
        std::function<void()> between;
        int clicks;
    };
    const Case cases[] = {
        {"nothing in between (a double click)", [] {}, 1},
        {"Escape in between", escape, 2},
        {"a click elsewhere in between", [&] { click(QPointF(200, 20)); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        time += 10000; // a fresh start
        clicks = 0;
        click(onButton);
        c.between();
        click(onButton);
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST(RoundedColoredButton, AClearableButtonRunsItsClearCommandOnlyInTheClearZone)
{
    Host host;
    auto* button = new RoundedColoredButton(QRect(0, 0, 120, 28), &host.window);
    button->setClearable(true);
    int clears = 0, clicks = 0;
    button->setClearCommand(ODBlockCommand::commandWithTitle(Value("Clear"), [&](const Value& sender) -> ITaskRef {
        EXPECT_TRUE(sender.isObject());
        ++clears;
        return nullptr;
    }));
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    press(*button, QPointF(50, 10), 1000);
    EXPECT_EQ(clears, 0);
    EXPECT_EQ(clicks, 0);
    press(*button, QPointF(110, 10), 3000);
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(clicks, 0);
    // Disabled: every press is ignored, the clear zone included.
    button->setEnabled(false);
    press(*button, QPointF(110, 10), 6000);
    EXPECT_EQ(clears, 1);
}

// Every themed button's label is readable in every state, drawn on the screens' dark panel: the
// title's glyphs against the pill (or, outlined, the panel inside it) at 4.5:1 or more, normal,
// hovered, pressed and disabled, the theme given before or after the button entered its window.
TEST(RoundedColoredButton, ThemedLabelsStayReadableInEveryState)
{
    const QColor panel = colorWithHexColorString("212e3b");
    struct Kind {
        const char* what;
        unsigned theme;
        bool themeFirst;
    };
    const Kind kinds[] = {
        {"filled, themed in its window", RoundedColoredButton::ThemeFilled, false},
        {"filled, themed before", RoundedColoredButton::ThemeFilled, true},
        {"outlined, themed in its window", RoundedColoredButton::ThemeOutlined, false},
        {"outlined, themed before", RoundedColoredButton::ThemeOutlined, true},
    };
    enum class State { Normal, Hovered, Pressed, Disabled };
    const std::pair<State, const char*> states[] = {
        {State::Normal, "normal"}, {State::Hovered, "hovered"}, {State::Pressed, "pressed"}, {State::Disabled, "disabled"}};
    for (const Kind& kind : kinds) {
        for (const auto& [state, stateName] : states) {
            SCOPED_TRACE(std::string(kind.what) + ", " + stateName);
            QWidget host;
            host.resize(200, 60);
            host.setAutoFillBackground(true);
            QPalette palette = host.palette();
            palette.setColor(QPalette::Window, panel);
            host.setPalette(palette);
            auto* button = new RoundedColoredButton(QRect(20, 16, 160, 28), kind.themeFirst ? nullptr : &host);
            button->setTheme(kind.theme);
            if (kind.themeFirst)
                button->setParent(&host);
            button->setText(QStringLiteral("Record a video"));
            const QPointF inside(10, 14);
            QEnterEvent enter(inside, button->mapToGlobal(inside), button->mapToGlobal(inside));
            switch (state) {
            case State::Normal:
                break;
            case State::Hovered:
                QApplication::sendEvent(button, &enter);
                break;
            case State::Pressed: {
                QApplication::sendEvent(button, &enter);
                QMouseEvent down(QEvent::MouseButtonPress, inside, button->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                                 Qt::NoModifier);
                QApplication::sendEvent(button, &down);
                ASSERT_TRUE(button->isDown());
                break;
            }
            case State::Disabled:
                button->setEnabled(false);
                QApplication::sendEvent(button, &enter);
                break;
            }
            const QImage picture = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
            // The pill beside the title (left of it, clear of the outline's stroke).
            const QRect title = button->titleRect().toAlignedRect().translated(button->pos());
            const QColor pill = QColor::fromRgb(picture.pixel(title.left() - 4, title.center().y()));
            EXPECT_GE(testing_support::labelContrast(picture, title, pill), 4.5)
                << "pill " << pill.name().toStdString();
        }
    }
}

TEST(RoundedColoredButton, HoverIsSetOnlyWhileEnabled)
{
    Host host;
    auto* button = new RoundedColoredButton(QRect(0, 0, 120, 28), &host.window);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    button->setEnabled(false);
    QApplication::sendEvent(button, &enter);
    EXPECT_FALSE(button->hover());
    button->setEnabled(true);
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->hover());
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(button->hover());
}
