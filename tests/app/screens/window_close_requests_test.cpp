// A window manager's close request (the WM_DELETE_WINDOW message a title bar's close or Alt+F4
// sends) on the program's windows, sent through X by the test to the window's X id on a private
// Xvfb without a window manager, the windows in a child of this program on the xcb platform:
// - the main window and the sign-in window: the user quitting, as Ctrl+Q (the application
//   delegate's quit filter): idle, the program ends, the window closed by the quit itself;
//   broadcasting, the quit question is asked and the window stays;
// - the preferences window: its close button's close (the screen let go, the model no longer
//   presented), and a window shown again works as before;
// - Log out in the preferences (a real click) gives the keyboard back to the main window: the
//   next real Escape answers the main window's screen without a click first.

#include "HVFramework/Lumeq/LQListenable.h"
#include "app/model/AppDelegate.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/screens/MainWindowController.h"
#include "app/screens/PreferencesViewController.h"
#include "app/screens/SignInWindowController.h"
#include "app/ui/BaseViewController.h"
#include "platform/foundation/user_defaults.h"
#include "tests/app/viewmodels/preferences_test_support.h"
#include "tests/support/child_roles.h"
#include "tests/support/pump.h"
#include "tests/support/x11_close_request.h"
#include "tests/support/xvfb.h"
#include "tools/ui-driver/x11_input.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using platform::Value;
using testing_support::pumpUntil;

namespace {

int failures = 0;
void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    failures += ok ? 0 : 1;
}

bool exposed(QWidget* window)
{
    return pumpUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
}

// What the delegate asks of the application model, recorded; an idle quit closes the window it is
// given, as the application model closes the main window.
class RecordingModel : public AppDelegateModel {
public:
    bool isBroadcastingOrRecording() override { return busy; }
    void requestQuit() override { calls.push_back("requestQuit"); }
    void quit(std::function<void()> done) override
    {
        calls.push_back("quit");
        done();
    }
    void closeMainWindowAndFlush(std::function<void()> done) override
    {
        calls.push_back("closeMainWindowAndFlush");
        if (window)
            window->close();
        done();
    }
    void start() override {}

    bool busy = false;
    QPointer<QWidget> window;
    std::vector<std::string> calls;
};

} // namespace

// The child: each case a window of the program shown on the display, a delegate of its own over a
// recording model, the quit filter installed for it, and the close request sent through X.
TESSARINE_CHILD_ROLE(quitWindowsUnderX11)
{
    testing_support::TempDir folder;
    platform::UserDefaults::setStandardUserDefaults(
        platform::UserDefaults::create(folder.path() / "defaults.plist", {"-ignoreUpdates", "YES"}));
    std::vector<int> exits;
    AppDelegate::setExitHandler([&](int status) { exits.push_back(status); });
    testing_support::X11CloseRequest wm;
    check(wm.ok(), "a second client on the display");

    struct Case {
        const char* what;
        std::function<QWidget*()> window;
        bool busy;
    };
    std::unique_ptr<MainWindow> main;
    std::shared_ptr<SignInWindowController> signIn;
    const std::vector<Case> cases = {
        {"the main window, idle", [&] { return (main = std::make_unique<MainWindow>()).get(); }, false},
        {"the main window, broadcasting", [&] { return (main = std::make_unique<MainWindow>()).get(); }, true},
        {"the sign-in window, idle", [&] { return (signIn = SignInWindowController::create())->window(); }, false},
        {"the sign-in window, broadcasting", [&] { return (signIn = SignInWindowController::create())->window(); }, true},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        exits.clear();
        auto model = std::make_shared<RecordingModel>();
        model->busy = c.busy;
        AppDelegate::setModelFactory([model] { return model; });
        auto delegate = AppDelegate::create();
        delegate->setupAppModel();
        installQuitKey(delegate);
        QWidget* window = c.window();
        model->window = window;
        window->resize(300, 251);
        window->show();
        check(exposed(window), what + ": shown");
        check(wm.send(xcb_window_t(window->winId())), what + ": the window takes the close request");
        if (!c.busy) {
            check(pumpUntil([&] { return !exits.empty(); }), what + ": the program ends");
            check(model->calls == std::vector<std::string>{"closeMainWindowAndFlush"}, what + ": as an idle quit, after the flush");
            check(!window->isVisible(), what + ": the quit closed the window");
        } else {
            check(pumpUntil([&] { return !model->calls.empty(); }), what + ": the model is asked");
            check(model->calls == std::vector<std::string>{"requestQuit"}, what + ": the quit question");
            testing_support::pumpEvents();
            check(window->isVisible() && wm.isMapped(xcb_window_t(window->winId())), what + ": the window stays for the question");
            check(exits.empty(), what + ": nothing ends before the answer");
        }
        window->hide();
        main.reset();
        signIn.reset();
    }
    AppDelegate::setExitHandler(nullptr);
    AppDelegate::setModelFactory(nullptr);
    platform::UserDefaults::setStandardUserDefaults(nullptr);
    return failures == 0 ? 0 : 1;
}

namespace {

// The main window with a screen whose button answers Escape (counted), and the preferences over
// the real application model placed on it; the preferences shown and holding the keyboard.
struct PreferencesOverTheMainWindow {
    PreferencesOverTheMainWindow()
    {
        PreferencesWindowController::registerScenes();
        app = preferences_test::makeAppModel(keychainFolder);
        preferences = PreferencesWindowController::create();
        LQ::addListener(*app, preferences);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), content);
        layout->addWidget(cancel);
        QObject::connect(cancel, &QPushButton::clicked, content, [this] { ++escapes; });
        clickOnEscape(content, cancel);
        main.setContentView(content);
        main.setGeometry(300, 200, 300, 251);
        preferences->setMainWindow(&main);
    }
    ~PreferencesOverTheMainWindow()
    {
        preferences.reset();
        app.reset();
    }

    // The preferences shown over the main window, the active one (without a window manager the
    // program gives itself the keyboard).
    bool showPreferences()
    {
        main.show();
        if (!exposed(&main))
            return false;
        main.activateWindow();
        if (!pumpUntil([&] { return QApplication::activeWindow() == &main; }))
            return false;
        app->showPreferences();
        return exposed(window()) && pumpUntil([&] { return QApplication::activeWindow() == window(); });
    }
    QWidget* window() const { return preferences->window(); }
    std::shared_ptr<PreferencesViewController> screen() const
    {
        return std::dynamic_pointer_cast<PreferencesViewController>(preferences->contentViewController());
    }

    testing_support::TempDir keychainFolder;
    std::shared_ptr<AppModel> app;
    std::shared_ptr<PreferencesWindowController> preferences;
    MainWindow main;
    int escapes = 0;
};

} // namespace

TESSARINE_CHILD_ROLE(preferencesCloseRequestUnderX11)
{
    PreferencesOverTheMainWindow windows;
    testing_support::X11CloseRequest wm;
    for (int round = 1; round <= 2; ++round) {
        const std::string what = "round " + std::to_string(round);
        check(windows.showPreferences(), what + ": the preferences are shown and active");
        auto screen = windows.screen();
        check(screen && screen->view()->window() == windows.window(), what + ": the screen is in the window");
        check(windows.app->preferencesViewModel()->isPresented(), what + ": the model is presented");
        check(wm.send(xcb_window_t(windows.window()->winId())), what + ": the window takes the close request");
        check(pumpUntil([&] { return !windows.window()->isVisible(); }), what + ": the window closes");
        // As the close button leaves it: the screen taken out of the window, its model let go.
        check(pumpUntil([&] { return screen->view()->window() != windows.window(); }), what + ": the screen is let go");
        check(!windows.app->preferencesViewModel()->isPresented(), what + ": the model is no longer presented");
        check(pumpUntil([&] { return QApplication::activeWindow() == &windows.main; }), what + ": the main window has the keyboard again");
    }
    check(windows.escapes == 0, "nothing answered Escape");
    return failures == 0 ? 0 : 1;
}

TESSARINE_CHILD_ROLE(logoutGivesTheKeysBackUnderX11)
{
    PreferencesOverTheMainWindow windows;
    ui_driver::X11Input input;
    check(input.ok(), "real input on the display");
    windows.app->userManager()->setCurrentUser(
        User::create(Value::makeDictionary({{Value("id"), Value("7")}, {Value("email"), Value("caster@example.test")}})));
    check(windows.showPreferences(), "the preferences are shown and active");
    QAbstractButton* logout = windows.screen() ? windows.screen()->logoutButton : nullptr;
    check(logout && logout->isVisible(), "Log out is shown");
    if (!logout)
        return 1;
    const QPoint at = logout->mapToGlobal(logout->rect().center());
    input.click(at.x(), at.y());
    check(pumpUntil([&] { return !windows.window()->isVisible(); }), "Log out closes the preferences");
    // No click on the main window: the keyboard must already be there.
    check(input.key(ui_driver::X11Input::kEscape), "Escape typed");
    check(pumpUntil([&] { return windows.escapes == 1; }), "the main window's screen answers Escape");
    return failures == 0 ? 0 : 1;
}

namespace {

// Runs the role in a child on a private Xvfb (xcb, no window manager); its "ok"/"FAIL" lines.
void runUnderX11(const char* role)
{
    testing_support::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start({"-screen", "0", "1920x1080x24", "-noreset"}));
    testing_support::TempDir folder;
    const auto log = folder.path() / "child.txt";
    auto command = testing_support::childRoleCommand(role);
    command.insert(command.begin(), {"env", "QT_QPA_PLATFORM=xcb"});
    testing_support::ChildProcess child;
    ASSERT_TRUE(child.start(command, log));
    testing_support::clearChildRole();
    const int status = child.wait(std::chrono::seconds(120));
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
    EXPECT_NE(output.find("ok: "), std::string::npos) << output;
}

} // namespace

TEST(WindowCloseRequests, OnTheMainOrSignInWindowTheUserQuits)
{
    runUnderX11("quitWindowsUnderX11");
}

TEST(WindowCloseRequests, OnThePreferencesTheCloseButtonCloses)
{
    ASSERT_TRUE(broadcaster_test::pulse().ok()) << broadcaster_test::pulse().error();
    runUnderX11("preferencesCloseRequestUnderX11");
}

TEST(WindowCloseRequests, ALogOutInThePreferencesGivesTheMainWindowTheKeys)
{
    ASSERT_TRUE(broadcaster_test::pulse().ok()) << broadcaster_test::pulse().error();
    runUnderX11("logoutGivesTheKeysBackUnderX11");
}
