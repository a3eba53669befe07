// The sign-in page's failure message as a user sees it: the program's main window (the main window
// controller's, as the program hosts the page) on a private Xvfb through xcb, the page on a port
// nobody listens on, and the window's pixels read back from the X server. In each of the
// message's two kinds, each label's rectangle holds ink that stands out from the background
// around it by at least 4.5:1 (the contrast small text needs), and Try again is a filled pill in
// the program's blue whose title does too. A label drawn black on the black window (every pixel
// of its rectangle 0,0,0) holds no ink at all.
//
// And Try again pressed (an X click) while the port still refuses: the busy dots are drawn in the
// message's place while the page is tried again, and the message comes back after them.

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/screens/LoginManager.h"
#include "app/screens/MainWindowController.h"
#include "app/screens/StartScreens.h"
#include "app/screens/WebLoginViewController.h"
#include "app/ui/AppTexts.h"
#include "app/ui/RoundedColoredButton.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/webkit/web_view.h"
#include "tests/support/contrast.h"
#include "tests/support/pump.h"
#include "tests/support/test_sources.h"
#include "tests/support/xvfb.h"

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QAbstractButton>
#include <QScreen>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

using testing_support::pumpUntil;

namespace {

// Before the test main's QApplication, for this file's runs only (the program is shared): a
// private X server, the program's platform on it (xcb), the engine prepared as the program does.
std::unique_ptr<testing_support::XvfbDisplay> startDisplay()
{
    auto display = std::make_unique<testing_support::XvfbDisplay>();
    if (!testing_support::runsCasesOf("web_login_failure_drawn_test.cpp"))
        return display;
    if (!display->start({"-screen", "0", "1280x800x24", "-noreset"}))
        return display;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    platform::WebView::prepareEngine();
    return display;
}
const std::unique_ptr<testing_support::XvfbDisplay> display = startDisplay();

std::string hex(const QColor& colour) { return colour.name().toStdString(); }

// The message's background (the program's dialogs').
const char* const kDialogBackground = "#212e3b";

// A click of the first button at the middle of the widget, through the X server as a person's.
void clickThroughX(const QWidget* widget)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11);
    xcb_connection_t* c = x11->connection();
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const QPoint global = widget->mapToGlobal(widget->rect().center());
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root->root, std::int16_t(global.x()),
                        std::int16_t(global.y()), 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
}

// The widget's rectangle in the window's pixels.
QRect inWindow(const QWidget* widget)
{
    const double ratio = widget->window()->devicePixelRatioF();
    const QRect rect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    return QRect(int(std::lround(rect.x() * ratio)), int(std::lround(rect.y() * ratio)),
                 int(std::lround(rect.width() * ratio)), int(std::lround(rect.height() * ratio)));
}

class WebLoginFailureDrawn : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(display->name().empty()) << "no X server";
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // The application's words, whose lengths the labels lay out.
        const char* sourceDir = std::getenv("TESSARINE_SOURCE_DIR");
        ASSERT_NE(sourceDir, nullptr);
        platform::Bundle::setMainBundlePath(std::string(sourceDir) + "/app/Tessarine");
        ASSERT_EQ(localizedText("webLogin.tryAgainButton"), "Try again");
        registerMainWindowScenes();
        registerStartScenes(); // the main window's first screen
        WebLoginConfiguration configuration;
        // A port of an address of this test's own that nobody listens on: the page is refused.
        configuration.webBaseURL = "https://127.0.61.6:8443";
        configuration.contentBaseURL = configuration.webBaseURL;
        configuration.redirectURI = "http://127.0.0.2:9";
        WebLoginViewController::registerScene(configuration);
        controller =
            std::dynamic_pointer_cast<MainWindowController>(platform::instantiateScene("Main", "MainWindowController"));
        ASSERT_TRUE(controller);
        loginManager = LoginManager::create(controller);
        ASSERT_TRUE(loginManager->webLoginViewController());
    }
    void TearDown() override
    {
        auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
        queue->cancelAllTasks();
        pumpUntil([&] { return queue->tasks().empty(); }, std::chrono::seconds(10));
        loginManager.reset();
        if (controller && controller->isWindowLoaded())
            controller->window()->close();
        controller.reset();
        platform::registerScene("Main", "WebLoginViewController", nullptr);
        platform::Bundle::setMainBundlePath({});
    }

    WebLoginViewController& screen() const { return *loginManager->webLoginViewController(); }

    // The load state's clock, when a test gives one: it outlives the screen, whose timers (the
    // reload behind the message among them) are cancelled on it when the screen goes.
    platform::ManualClock loadTime;
    std::shared_ptr<MainWindowController> controller;
    std::shared_ptr<LoginManager> loginManager;
};

} // namespace

TEST_F(WebLoginFailureDrawn, TheMessageCanBeReadOnTheScreen)
{
    struct Case {
        const char* what;
        bool reachable;
        const char* titleKey;
    };
    const std::vector<Case> cases = {
        {"the page could not be loaded", true, "webLogin.notLoaded.title"},
        {"offline", false, "webLogin.offline.title"},
    };
    loginManager->requestToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        screen().setNetworkReachable(c.reachable);
        ASSERT_TRUE(pumpUntil(
            [&] {
                return screen().loadFailed() && screen().failureView()->isVisible() &&
                       screen().failureTitleLabel()->text() == localizedQString(c.titleKey);
            },
            std::chrono::seconds(60)));
        QWidget* window = screen().failureView()->window();
        const struct {
            const char* name;
            QWidget* widget;
        } parts[] = {{"title", screen().failureTitleLabel()}, {"description", screen().failureDescriptionLabel()}};

        // Read again until drawn (the X server has the window's pixels a moment after Qt drew
        // them), or until the time is up: a label that is never readable fails below.
        QImage picture;
        auto readable = [&] {
            picture = testing_support::windowOnScreen(window);
            if (picture.isNull())
                return false;
            for (const auto& part : parts)
                if (testing_support::textInk(picture, inWindow(part.widget)).contrast < 4.5)
                    return false;
            return true;
        };
        pumpUntil(readable, std::chrono::seconds(10));
        ASSERT_FALSE(picture.isNull());
        if (const char* folder = std::getenv("WEB_LOGIN_FAILURE_PICTURES"))
            picture.save(QString::fromLocal8Bit(folder) + (c.reachable ? "/not-loaded.png" : "/offline.png"));
        for (const auto& part : parts) {
            SCOPED_TRACE(part.name);
            const QRect rect = inWindow(part.widget);
            ASSERT_TRUE(picture.rect().contains(rect)) << "the label lies outside the window";
            const auto ink = testing_support::textInk(picture, rect);
            EXPECT_GE(ink.contrast, 4.5) << "ink " << hex(ink.ink) << " on " << hex(ink.background);
            EXPECT_GT(ink.inkPixels, 40) << "hardly any ink: " << ink.inkPixels << " pixels";
        }

        // Try again: a filled pill of the program's blue, its title readable on it.
        auto* button = screen().tryAgainButton();
        const auto pill = testing_support::textInk(picture, inWindow(button).adjusted(4, 4, -4, -4));
        EXPECT_EQ(hex(pill.background), "#2f6db5");
        EXPECT_GE(pill.contrast, 4.5) << "title " << hex(pill.ink) << " on " << hex(pill.background);
        EXPECT_GT(pill.inkPixels, 20);
        EXPECT_EQ(button->text(), localizedQString("webLogin.tryAgainButton"));

        // The bar under the page: the program's bar colour (not the black of a translucent window
        // on an X server without a compositor) all along it, and Quit an outlined pill on it whose
        // title reads at 4.5:1 (not the desktop style's grey button).
        auto* quit = screen().quitButton();
        QWidget* bar = quit->parentWidget();
        ASSERT_TRUE(bar);
        const QRect barRect = inWindow(bar);
        EXPECT_EQ(barRect.height(), WebLoginViewController::kBarHeight);
        EXPECT_EQ(barRect.width(), WebLoginViewController::kWidth);
        const QRect quitRect = inWindow(quit);
        const QRect left(barRect.left(), barRect.top(), quitRect.left() - barRect.left(), barRect.height());
        EXPECT_EQ(hex(testing_support::textInk(picture, left).background), kDialogBackground) << "the bar's left part";
        std::set<QRgb> barColours;
        for (int y = barRect.top(); y <= barRect.bottom(); ++y)
            for (int x = left.left(); x <= left.right(); ++x)
                barColours.insert(picture.pixel(x, y) & 0xffffff);
        EXPECT_EQ(barColours.count(0), 0u) << "black in the bar";
        const auto title = testing_support::textInk(picture, quitRect.adjusted(6, 5, -6, -5));
        EXPECT_EQ(hex(title.background), kDialogBackground) << "Quit's ground";
        EXPECT_GE(title.contrast, 4.5) << "Quit's title " << hex(title.ink) << " on " << hex(title.background);
        EXPECT_GT(title.inkPixels, 20);
        EXPECT_EQ(quit->text(), localizedQString("webLogin.quitButton"));
        // Its outline: a ring lighter than the bar at the pill's left edge, midway down.
        const QColor edge = picture.pixelColor(quitRect.left() + 1, quitRect.center().y());
        EXPECT_NE(hex(edge), kDialogBackground) << "no outline";
    }
}

// Try again, and the port refuses again at once: the dots are drawn where the message was (its
// background gone) after the engine's refusal has come, and the message comes back, readable
// and with its blue pill, once the dots have had their time. The load state's time is the test's
// own (a manual clock): no load on the machine decides what the picture is taken at. The engine,
// the click and the pixels are real.
TEST_F(WebLoginFailureDrawn, TryAgainShowsTheDotsWhileItTriesThenTheMessageAgain)
{
    screen().setLoadScheduler(loadTime);
    loginManager->requestToken();
    auto messageUp = [&] {
        return screen().loadFailed() && screen().failureView()->isVisible() &&
               screen().failureTitleLabel()->text() == localizedQString("webLogin.notLoaded.title");
    };
    ASSERT_TRUE(pumpUntil(messageUp, std::chrono::seconds(60)));
    QWidget* window = screen().failureView()->window();
    auto* button = screen().tryAgainButton();
    const QRect page = inWindow(screen().failureView());
    const QRect dots = inWindow(screen().dotProgressView());
    const QRect title = inWindow(screen().failureTitleLabel());

    // What the picture shows: the message (its background in the page's place, its title
    // readable), or the dots (three dots' worth of ink in their rectangle, the message's
    // background gone).
    QImage picture;
    auto messageDrawn = [&] {
        picture = testing_support::windowOnScreen(window);
        return !picture.isNull() && hex(testing_support::textInk(picture, page).background) == kDialogBackground &&
               testing_support::textInk(picture, title).contrast >= 4.5;
    };
    auto dotsDrawn = [&] {
        picture = testing_support::windowOnScreen(window);
        if (picture.isNull() || hex(testing_support::textInk(picture, page).background) == kDialogBackground)
            return false;
        const auto ink = testing_support::textInk(picture, dots);
        return ink.inkPixels >= 6 && ink.contrast >= 3.0;
    };
    ASSERT_TRUE(pumpUntil(messageDrawn, std::chrono::seconds(10)));
    ASSERT_FALSE(dotsDrawn());

    bool clicked = false;
    QObject::connect(button, &QAbstractButton::clicked, window, [&] { clicked = true; });
    ASSERT_NO_FATAL_FAILURE(clickThroughX(button));
    // The click, then the engine's refusal of the page asked for again (the load has ended).
    ASSERT_TRUE(pumpUntil([&] { return clicked && !screen().loadState().loading(); }, std::chrono::seconds(60)))
        << "clicked " << clicked;
    EXPECT_TRUE(screen().loadState().failed()) << "refused again";
    EXPECT_FALSE(screen().failureView()->isVisible()) << "the message came back before the dots were seen";
    EXPECT_TRUE(screen().dotProgressView()->isVisible());
    const bool drawn = pumpUntil(dotsDrawn, std::chrono::seconds(10));
    if (const char* folder = std::getenv("WEB_LOGIN_FAILURE_PICTURES"))
        picture.save(QString::fromLocal8Bit(folder) + "/trying-again.png");
    EXPECT_TRUE(drawn) << "dots: " << testing_support::textInk(picture, dots).inkPixels << " pixels of ink; page's ground "
                       << hex(testing_support::textInk(picture, page).background);

    // Their time over, the message again, as readable as before, with its pill.
    loadTime.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(WebLoginLoadState::kShortestTry)));
    EXPECT_TRUE(messageUp());
    ASSERT_TRUE(pumpUntil(messageDrawn, std::chrono::seconds(10)))
        << "title contrast " << testing_support::textInk(picture, title).contrast;
    // (The pointer still over it: the pill in its hovered blue.)
    const auto pill = testing_support::textInk(picture, inWindow(button).adjusted(4, 4, -4, -4));
    EXPECT_NE(hex(pill.background), kDialogBackground) << "no pill";
    EXPECT_GE(pill.contrast, 4.5) << "title " << hex(pill.ink) << " on " << hex(pill.background);
    EXPECT_FALSE(screen().dotProgressView()->isVisible());
}
