// The web login in the real embedded browser against the fake service: the authorize page on its
// HTTPS side (127.0.0.1), the style sheet beside it, and the redirect host on its plain-HTTP side
// on another loopback address, which logs anything that reaches it.

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppErrors.h"
#include "app/model/TaskOutcome.h"
#include "app/model/UserManager.h"
#include "app/screens/LoginManager.h"
#include "app/ui/AppTexts.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/json.h"
#include "platform/webkit/web_view.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/rtmp_manager_recorder.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"
#include "tests/support/test_sources.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

using platform::Value;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

// Before the test main's QApplication, for this file's runs only: the program is shared with
// other files, whose cases need neither the engine's attributes nor its variables.
const bool kEnginePrepared = [] {
    if (testing_support::runsCasesOf("WebLoginViewController_test.cpp"))
        platform::WebView::prepareEngine();
    return true;
}();

// Hosts the screens as the main window controller will: content set, window shown.
class HostWindowController : public platform::WindowController {
    PLATFORM_OBJECT(HostWindowController, platform::WindowController)
public:
    static std::shared_ptr<HostWindowController> create() { return platform::makeObject<HostWindowController>(); }

private:
    HostWindowController() = default;
};

const char* const kStyle = "body { background: #203040; color: white; }";
const char* const kShortPage = "/pages/short.html";

using sign_in_test::Ended;

class WebLoginTest : public testing::Test {
protected:
    std::vector<platform::ErrorRef> recorded;

    void SetUp() override
    {
        ASSERT_TRUE(kEnginePrepared);
        setAppErrorRecorder([this](const platform::ErrorRef& error, const platform::DictionaryRef&) { recorded.push_back(error); });
    }
    void TearDown() override
    {
        // Sign-ins left waiting for the page end here, while the application still runs: the
        // shared task manager must not be left to cancel them as the process exits.
        auto queue = ODOperationTaskManager::sharedManager()->defaultQueue();
        queue->cancelAllTasks();
        pumpUntil([&] { return queue->tasks().empty(); }, std::chrono::seconds(10));
        setAppErrorRecorder(nullptr);
        platform::registerScene("Main", "WebLoginViewController", nullptr);
    }

    // style: "present", "missing" or "stalled". address and port: the HTTPS side's (0: any).
    void startFake(const std::string& webLogin = "{}", const std::string& style = "present", const std::string& rest = "{}",
                   const std::string& address = "127.0.0.1", int port = 0)
    {
        FakeServiceOptions options;
        options.rtmpAddress.clear();
        options.httpsAddress = address;
        options.httpsPort = port;
        options.extraArguments = {"--http", "127.0.0.2:0"};
        std::string pages = R"({"paths": ["/pages/", "/orbicam/"], "pages": {)";
        if (style != "missing")
            pages += R"("/orbicam/style.css": {"content_type": "text/css", "body": )" + *platform::jsonStringLiteral(kStyle) + "}";
        if (!morePages.empty())
            pages += (style != "missing" ? ", " : "") + morePages;
        pages += "}";
        if (style == "stalled")
            pages += R"(, "default": {"stall": true})";
        pages += "}";
        options.script = R"({"https": {"web_login": )" + webLogin + R"(, "web_page": )" + pages + R"(, "rest_api": )" + rest + "}}";
        fake = std::make_unique<FakeService>(options);
        ASSERT_TRUE(fake->start()) << std::ifstream(fake->outputPath()).rdbuf();
        redirectURI = fake->ready()["http"]["url"].asString();
    }

    WebLoginConfiguration configuration(const std::string& caFile = {}) const
    {
        WebLoginConfiguration made;
        made.webBaseURL = fake->httpsUrl();
        made.contentBaseURL = fake->httpsUrl();
        made.redirectURI = redirectURI;
        made.caFile = caFile.empty() ? fake->caCertificate().string() : caFile;
        return made;
    }

    void makeLogin(const WebLoginConfiguration& made)
    {
        WebLoginViewController::registerScene(made);
        window = HostWindowController::create();
        window->window()->resize(480, 300);
        loginManager = LoginManager::create(window);
        ASSERT_TRUE(loginManager->webLoginViewController());
        EXPECT_FALSE(loginManager->webLoginViewController()->isViewLoaded()); // nothing runs the engine yet
    }

    WebLoginViewController& screen() const { return *loginManager->webLoginViewController(); }

    std::shared_ptr<Ended> request() { return sign_in_test::watch(*loginManager, loginManager->requestToken()); }

    // The user manager over the fake's REST API and the real page, with a keychain of its own.
    std::shared_ptr<UserManager> makeUserManager(const Value& token, const testing_support::TempDir& keychainFolder) const
    {
        platform::URLSessionConfiguration trust;
        trust.trust.caFile = fake->caCertificate().string();
        auto rest = HVRestClient::create(fake->httpsUrl(), fake->httpsUrl(), trust);
        auto manager = UserManager::create(loginManager, rest, Value("caster"), token, sign_in_test::keychainIn(keychainFolder));
        manager->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());
        return manager;
    }

    bool waitForShownPage() const
    {
        const bool shown = pumpUntil([&] { return screen().webViewAlpha() > 0 && !fake->events("authorize").empty(); },
                                     std::chrono::seconds(60));
        if (!shown)
            ADD_FAILURE() << "certificate checks " << screen().webView()->certificateChecks() << ", refused "
                          << screen().webView()->certificatesRefused() << ", alpha " << screen().webViewAlpha() << "\n"
                          << fake->logText();
        return shown;
    }

    void signIn(const std::string& password = "secret") const
    {
        screen().webView()->runScript(
            "document.getElementById('username').value = 'caster';"
            "document.getElementById('password').value = '" + password + "';"
            "document.getElementById('signin').submit(); 'sent'");
    }

    std::vector<testing_support::FakeEvent> redirectHostRequests() const
    {
        std::vector<testing_support::FakeEvent> out;
        for (const auto& event : fake->events("request"))
            if (event["side"].asString() == "http")
                out.push_back(event);
        return out;
    }

    std::unique_ptr<FakeService> fake;
    // More of the fake's pages (members of its "pages" object), for startFake.
    std::string morePages;
    std::string redirectURI;
    std::shared_ptr<HostWindowController> window;
    std::shared_ptr<LoginManager> loginManager;
};

} // namespace

TEST_F(WebLoginTest, TheRedirectCarriesTheTokenOrTheErrorAndIsStopped)
{
    struct Case {
        const char* answer;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"fragment", true},
        {"query", true},
        {"error", false},
        {"both", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        startFake(std::string(R"({"answer": ")") + c.answer + R"(", "access_token": "web-token", "expires_in": 3600})");
        makeLogin(configuration());
        auto ended = request();
        ASSERT_TRUE(waitForShownPage()) << fake->logText();
        EXPECT_EQ(window->contentViewController(), loginManager->webLoginViewController());

        const auto authorize = fake->events("authorize").at(0);
        EXPECT_EQ(authorize["query"]["response_type"][0].asString(), "token");
        EXPECT_EQ(authorize["query"]["redirect_uri"][0].asString(), redirectURI);
        EXPECT_EQ(authorize["query"]["scope"][0].asString(), "broadcaster offline");
        EXPECT_EQ(authorize["query"]["display"][0].asString(), "touch");
        EXPECT_EQ(authorize["query"]["client_id"][0].asString().size(), 40u);

        signIn();
        ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(60))) << fake->logText();
        EXPECT_EQ(ended->succeeded, c.succeeds);
        if (c.succeeds) {
            auto token = loginManager->requestTokenTask()->bearerToken();
            ASSERT_TRUE(token);
            EXPECT_EQ(token->token(), Value("web-token"));
            EXPECT_EQ(token->expiresAt() - token->createdAt(), std::chrono::seconds(3600));
            EXPECT_TRUE(screen().loggedIn());
        } else {
            ASSERT_TRUE(ended->error);
            EXPECT_EQ(ended->error->domain(), "invalidloginrespose");
            EXPECT_EQ(ended->error->code(), 1);
        }
        // The redirect was stopped: the token never travelled to the redirect host, and the stop
        // is no failure.
        pumpUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_TRUE(redirectHostRequests().empty()) << fake->logText();
        EXPECT_TRUE(recorded.empty());
        EXPECT_EQ(fake->events("authorize_post").size(), 1u);
        loginManager.reset();
        window.reset();
        fake->stop();
    }
}

TEST_F(WebLoginTest, ThePageShowsWithoutItsStyleSheet)
{
    for (const char* style : {"missing", "stalled"}) {
        SCOPED_TRACE(style);
        startFake("{}", style);
        makeLogin(configuration());
        auto ended = request();
        ASSERT_TRUE(waitForShownPage()) << fake->logText();
        EXPECT_EQ(screen().dotsAlpha(), 0.0);
        signIn();
        ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(60)));
        EXPECT_TRUE(ended->succeeded);
        loginManager.reset();
        window.reset();
        fake->stop();
    }
}

TEST_F(WebLoginTest, ACertificateOfAnotherAuthorityIsRefused)
{
    startFake();
    // A second fake's CA: the first fake's certificate does not chain to it.
    FakeServiceOptions otherOptions;
    otherOptions.rtmpAddress.clear();
    otherOptions.httpsAddress = "127.0.0.1";
    FakeService other(otherOptions);
    ASSERT_TRUE(other.start());
    makeLogin(configuration(other.caCertificate().string()));
    auto ended = request();
    ASSERT_TRUE(pumpUntil([&] { return screen().webView()->certificatesRefused() > 0; }, std::chrono::seconds(60)));
    pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(fake->events("authorize").empty()) << fake->logText();
    EXPECT_FALSE(ended->done);
    EXPECT_FALSE(screen().loggedIn());
}

TEST_F(WebLoginTest, ASecondSignInSendsNoCookieOfTheFirst)
{
    startFake();
    makeLogin(configuration());
    auto first = request();
    ASSERT_TRUE(waitForShownPage());
    signIn();
    ASSERT_TRUE(pumpUntil([&] { return first->done; }, std::chrono::seconds(60)));
    ASSERT_TRUE(first->succeeded);
    // The form's POST carried the page's session cookie.
    EXPECT_FALSE(fake->events("authorize_post").at(0)["cookie"].asString().empty());

    auto second = request();
    ASSERT_TRUE(pumpUntil([&] { return fake->events("authorize").size() >= 2; }, std::chrono::seconds(60)));
    EXPECT_TRUE(fake->events("authorize").at(1)["cookie"].asString().empty()) << fake->logText();
    EXPECT_FALSE(second->done);
}

TEST_F(WebLoginTest, AShortPageGivesTheMinimumWindowHeight)
{
    startFake();
    makeLogin(configuration());
    auto ended = request();
    ASSERT_TRUE(waitForShownPage());
    ASSERT_TRUE(pumpUntil([&] { return screen().desiredFrame().height() != 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(screen().desiredFrame().height(), 437);
    ASSERT_TRUE(pumpUntil([&] { return window->window()->height() == 437; }, std::chrono::seconds(10)));
    EXPECT_EQ(screen().desiredFrame().width(), 480);
    EXPECT_EQ(window->window()->width(), 480);
}

// The whole sign-in: the user manager over the REST API, the login manager over the real page.
TEST_F(WebLoginTest, ARefusedStoredTokenSignsInThroughThePageAndIsKept)
{
    startFake(R"({"access_token": "page-token"})", "present", R"({"expired_tokens": ["stale-token"]})");
    makeLogin(configuration());
    testing_support::TempDir keychainFolder;
    auto keychain = sign_in_test::keychainIn(keychainFolder);
    auto manager = makeUserManager(Value("stale-token"), keychainFolder);
    auto task = manager->login();
    auto ended = sign_in_test::watch(*manager, task);
    ASSERT_TRUE(waitForShownPage()) << fake->logText();
    signIn();
    ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(60))) << fake->logText();
    ASSERT_TRUE(ended->succeeded) << (ended->error ? ended->error->description() : "");
    EXPECT_EQ(manager->currentUser(), task->user());
    EXPECT_EQ(task->user()->bearerToken()->token(), Value("page-token"));
    EXPECT_EQ(keychain->objectForKey(UserManager::kTokenKey), Value("page-token"));

    // Signed out, the next sign-in shows the page again, though the manager was made with a pair.
    manager->logout();
    auto again = manager->login();
    ASSERT_TRUE(pumpUntil([&] { return fake->events("authorize").size() >= 2; }, std::chrono::seconds(60)));
    EXPECT_FALSE(again->isFinished());
}

TEST_F(WebLoginTest, AStoredTokenSignInNeverLoadsThePage)
{
    startFake();
    makeLogin(configuration());
    testing_support::TempDir keychainFolder;
    auto manager = makeUserManager(Value("good-token"), keychainFolder);
    auto task = manager->login();
    ASSERT_TRUE(pumpUntil([&] { return task->isFinished(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(task->isFailed());
    EXPECT_FALSE(screen().isViewLoaded());
    EXPECT_TRUE(fake->events("authorize").empty());
}

TEST_F(WebLoginTest, TheQuitDialogKeepsTheWindowAsItIs)
{
    startFake();
    makeLogin(configuration());
    auto ended = request();
    ASSERT_TRUE(waitForShownPage());
    ASSERT_TRUE(pumpUntil([&] { return window->window()->height() == 437; }, std::chrono::seconds(10)));

    screen().quitButtonClicked();
    ASSERT_TRUE(screen().containerView());
    EXPECT_FALSE(screen().containerView()->findChildren<QWidget*>().isEmpty());
    // The dialog has appeared (a modal screen sizes the window to itself as it appears).
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& child : screen().childViewControllers())
            if (auto dialog = std::dynamic_pointer_cast<BaseViewController>(child); dialog && dialog->viewModel())
                return dialog->viewModel()->isPresented();
        return false;
    }));
    // A page that loads under the dialog (the form again, after a wrong password) computes its
    // frame (437 for a window made shorter) but leaves the window alone.
    // (Once the dialog's own frame animation has ended.)
    ASSERT_TRUE(pumpUntil([&] { return !platform::isAnimating(window->window(), "frame"); }));
    window->window()->resize(480, 300);
    ASSERT_TRUE(pumpUntil([&] { return screen().webView()->widget()->height() == 300 - 37; }));
    const std::size_t pagesBefore = fake->events("authorize").size();
    signIn("wrong");
    ASSERT_TRUE(pumpUntil([&] { return fake->events("authorize").size() > pagesBefore && screen().webViewAlpha() > 0; },
                          std::chrono::seconds(30)));
    pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(screen().desiredFrame().height(), 437);
    EXPECT_EQ(window->window()->height(), 300);
    EXPECT_EQ(fake->events("authorize_post").size(), 1u);
    EXPECT_FALSE(ended->done);
}

namespace {

// The dialog of the quit question, once it is in the screen's container.
std::shared_ptr<BaseViewController> quitDialogOf(WebLoginViewController& screen)
{
    for (const auto& child : screen.childViewControllers())
        if (auto dialog = std::dynamic_pointer_cast<BaseViewController>(child); dialog && dialog->viewModel())
            return dialog;
    return nullptr;
}

// What a click at the middle of the widget meets in the screen (the topmost widget there).
QWidget* hitAt(WebLoginViewController& screen, const QWidget* widget)
{
    return screen.view()->childAt(widget->mapTo(screen.view(), widget->rect().center()));
}

bool within(const QWidget* widget, const QWidget* ancestor)
{
    for (; widget; widget = widget->parentWidget())
        if (widget == ancestor)
            return true;
    return false;
}

} // namespace

// Answered with Resume, the question leaves nothing over the page and the bar: the page and Quit
// take their clicks again, and Quit asks again, in one container, once however often it is pressed.
TEST_F(WebLoginTest, TheQuitQuestionAnsweredWithResumeLeavesThePageItsInput)
{
    startFake();
    makeLogin(configuration());
    auto ended = request();
    ASSERT_TRUE(waitForShownPage());
    QWidget* page = screen().webView()->widget();
    ASSERT_TRUE(within(hitAt(screen(), page), page));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        screen().quitButtonClicked();
        screen().quitButtonClicked(); // a second press while asked asks nothing more
        ASSERT_TRUE(pumpUntil([&] { auto d = quitDialogOf(screen()); return d && d->viewModel()->isPresented(); }));
        EXPECT_EQ(screen().view()->findChildren<QWidget*>(QStringLiteral("webLoginDialogContainer")).size(), 1);
        EXPECT_EQ(screen().childViewControllers().size(), 1u);
        EXPECT_TRUE(within(hitAt(screen(), page), screen().containerView())) << "the question lies over the page";

        auto* resume = screen().containerView()->findChild<QAbstractButton*>(QStringLiteral("leftButton"));
        ASSERT_TRUE(resume);
        resume->click();
        ASSERT_TRUE(pumpUntil([&] { return !quitDialogOf(screen()); }));
        EXPECT_FALSE(screen().containerView()->isVisible());
        EXPECT_TRUE(within(hitAt(screen(), page), page)) << "the page takes its clicks again";
        EXPECT_EQ(hitAt(screen(), screen().quitButton()), screen().quitButton()) << "Quit takes its clicks again";
    }
    EXPECT_FALSE(ended->done);
}

namespace {

// Where the page cannot load: port 8443 of an address of the case's own (ctest runs the cases at
// once), where nobody listens until the fake does, or where a listener never answers. Its CA file
// is named before it exists (the fake makes its CA as it starts): the view reads it at each
// certificate check.
class WebLoginFailureTest : public WebLoginTest {
protected:
    static constexpr int kPort = 8443;

    WebLoginConfiguration unreachableConfiguration() const
    {
        WebLoginConfiguration made;
        made.webBaseURL = "https://" + address + ":" + std::to_string(kPort);
        made.contentBaseURL = made.webBaseURL;
        made.redirectURI = "http://127.0.0.2:9";
        made.caFile = (caFolder.path() / "ca.pem").string();
        return made;
    }

    void startFakeThere()
    {
        ASSERT_NO_FATAL_FAILURE(startFake("{}", "present", "{}", address, kPort));
        std::filesystem::copy_file(fake->caCertificate(), caFolder.path() / "ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    bool showsFailure(const char* titleKey) const
    {
        return screen().loadFailed() && screen().failureView()->isVisible() &&
               screen().failureTitleLabel()->text() == localizedQString(titleKey);
    }

    // A listener on the case's address that takes connections and never reads them (the kernel
    // completes them): a load there neither finishes nor fails. Closed with the case.
    void listenWithoutAnswer()
    {
        silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(silent, 0);
        const int yes = 1;
        ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(kPort);
        ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &where.sin_addr), 1);
        ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&where), sizeof where), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(silent, 16), 0);
    }
    void stopListening()
    {
        if (silent >= 0)
            ::close(silent);
        silent = -1;
    }
    void TearDown() override
    {
        stopListening();
        WebLoginTest::TearDown();
    }

    // A connection waits on the listener that never answers (nobody takes it).
    bool connectionWaiting() const
    {
        pollfd waiting{silent, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN);
    }

    std::string address;
    int silent = -1;
    testing_support::TempDir caFolder;
};

} // namespace

// Signed in, the screen is done: a navigation the page starts by itself after the token changes
// nothing there, past any time the page had: no "could not be loaded" for one that never answers,
// no window fitted to one that loads, the page and the dots as they were.
TEST_F(WebLoginFailureTest, ANavigationAfterTheTokenChangesNothing)
{
    address = "127.0.61.7";
    ASSERT_NO_FATAL_FAILURE(listenWithoutAnswer());
    morePages = R"("/pages/tall.html": "<html><body style='margin: 0'><div style='height: 900px'>tall</div></body></html>")";
    startFake();
    makeLogin(configuration());
    auto ended = request();
    ASSERT_TRUE(waitForShownPage());
    ASSERT_TRUE(pumpUntil([&] { return window->window()->height() == 437; }, std::chrono::seconds(10)));
    signIn();
    ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(60))) << fake->logText();
    ASSERT_TRUE(ended->succeeded);
    screen().setLoadTimeout(2.0);
    // As the token left it: the form's submit hid the page behind the dots.
    const QRect frame = screen().desiredFrame();
    const double dots = screen().dotsAlpha();
    const double page = screen().webViewAlpha();

    struct Case {
        const char* what;
        std::string url;
        std::function<bool()> reached; // the navigation has gone out
    };
    const std::vector<Case> cases = {
        {"a page that never answers", "https://" + address + ":" + std::to_string(kPort) + "/",
         [&] { return connectionWaiting(); }},
        {"a page that loads, taller than the window", fake->httpsUrl() + "/pages/tall.html",
         [&] {
             for (const auto& page : fake->events("page"))
                 if (page["path"].asString() == "/pages/tall.html")
                     return true;
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        screen().webView()->runScript("window.location.href = " + *platform::jsonStringLiteral(c.url) + "; 'sent'");
        ASSERT_TRUE(pumpUntil(c.reached, std::chrono::seconds(60))) << fake->logText();
        // Past the page's time, the reveal's (3 s) and the window's animation: an absence, so a
        // fixed wait.
        pumpUntil([] { return false; }, std::chrono::seconds(4));
        EXPECT_FALSE(screen().loadFailed());
        EXPECT_FALSE(screen().failureView()->isVisible()) << "a message on a screen that has left";
        EXPECT_FALSE(screen().loadState().watching());
        EXPECT_EQ(screen().dotsAlpha(), dots);
        EXPECT_EQ(screen().webViewAlpha(), page) << "the page as it was";
        EXPECT_EQ(screen().desiredFrame(), frame);
        EXPECT_EQ(window->window()->height(), 437);
        EXPECT_TRUE(screen().loggedIn());
    }
}

// The message in the page's place (no black page, no dots), with Try again; told offline, it says
// so, and the network coming back loads the page by itself; else the page is loaded again by
// itself behind the message, and comes once the service answers.
TEST_F(WebLoginFailureTest, APageThatCannotLoadSaysSoAndLoadsAgain)
{
    struct Case {
        const char* what;
        bool offline;
        const char* titleKey;
        const char* descriptionKey;
    };
    const std::vector<Case> cases = {
        {"the service does not answer: Try again", false, "webLogin.notLoaded.title", "webLogin.notLoaded.description"},
        {"offline: the network comes back", true, "webLogin.offline.title", "webLogin.offline.description"},
    };
    address = "127.0.61.3";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeLogin(unreachableConfiguration());
        // The engine's own refusal gives the message here, however slowly a loaded machine starts
        // the engine: the page's time (which would stop a load still on its way and say the same)
        // stays out of the waits below.
        screen().setLoadTimeout(120.0);
        screen().setNetworkReachable(!c.offline);
        auto ended = request();
        ASSERT_TRUE(pumpUntil([&] { return showsFailure(c.titleKey); }, std::chrono::seconds(60)))
            << screen().failureTitleLabel()->text().toStdString();
        EXPECT_EQ(screen().failureDescriptionLabel()->text(), localizedQString(c.descriptionKey));
        EXPECT_TRUE(screen().tryAgainButton()->isVisible());
        EXPECT_TRUE(screen().tryAgainButton()->isEnabled());
        EXPECT_EQ(screen().tryAgainButton()->text(), localizedQString("webLogin.tryAgainButton"));
        EXPECT_EQ(screen().webViewAlpha(), 0.0);
        EXPECT_EQ(screen().dotsAlpha(), 0.0);

        // Tried again with nobody there, it fails again and says so again; offline it says so at
        // once (the page asked for again behind the message).
        screen().tryAgainButton()->click();
        if (c.offline) {
            EXPECT_TRUE(showsFailure(c.titleKey));
            EXPECT_TRUE(screen().loadState().loading());
        } else {
            EXPECT_FALSE(screen().loadFailed());
            EXPECT_FALSE(screen().failureView()->isVisible());
            EXPECT_EQ(screen().dotsAlpha(), 1.0);
        }
        ASSERT_TRUE(pumpUntil([&] { return showsFailure(c.titleKey) && !screen().loadState().loading(); },
                              std::chrono::seconds(60)));

        ASSERT_NO_FATAL_FAILURE(startFakeThere());
        if (c.offline) {
            screen().setNetworkReachable(true);
        } else {
            // No button pressed: the reload behind the message finds the service.
            EXPECT_TRUE(screen().loadState().reloadPending());
        }
        ASSERT_TRUE(waitForShownPage());
        EXPECT_FALSE(screen().failureView()->isVisible());
        EXPECT_FALSE(screen().loadFailed());
        signIn();
        ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(60))) << fake->logText();
        EXPECT_TRUE(ended->succeeded);
        loginManager.reset();
        window.reset();
        fake->stop();
    }
}

// A server that takes the connection and never answers: the page neither loads nor fails. After
// its time the page is stopped and the message says it could not be loaded (no dots for good, no
// empty page revealed over the message later); Try again loads it once the service answers.
TEST_F(WebLoginFailureTest, APageWithoutAnAnswerIsStoppedAfterItsTimeAndSaysSo)
{
    address = "127.0.61.4";
    ASSERT_NO_FATAL_FAILURE(listenWithoutAnswer());

    makeLogin(unreachableConfiguration());
    screen().setLoadTimeout(2.0);
    auto log = BroadcastLogCapture::install("Tessarine");
    auto ended = request();
    ASSERT_TRUE(pumpUntil([&] { return showsFailure("webLogin.notLoaded.title"); }, std::chrono::seconds(60)))
        << screen().failureTitleLabel()->text().toStdString();
    // The page's own time ended it, not the engine's (which, where it has one, is far longer).
    EXPECT_EQ(log->matching("The sign-in page could not be loaded: no answer in 2 s").size(), 1u);
    log->uninstall();
    EXPECT_EQ(screen().dotsAlpha(), 0.0);
    // What the stopped load reports afterwards, and the reveal it would schedule (3 s), change
    // nothing: an absence, so a fixed wait past them.
    pumpUntil([] { return false; }, std::chrono::seconds(4));
    EXPECT_TRUE(showsFailure("webLogin.notLoaded.title"));
    EXPECT_EQ(screen().webViewAlpha(), 0.0);
    EXPECT_FALSE(ended->done);

    stopListening();
    ASSERT_NO_FATAL_FAILURE(startFakeThere());
    screen().setLoadTimeout(WebLoginLoadState::kLoadTimeout);
    screen().tryAgainButton()->click();
    ASSERT_TRUE(waitForShownPage());
    EXPECT_FALSE(screen().loadFailed());
    signIn();
    ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(60))) << fake->logText();
    EXPECT_TRUE(ended->succeeded);
}

// Every navigation has its time, not only the first page: the account form's submit that the
// service never answers is stopped after it, and the message says the sign-in could not be
// completed (the page was there: the dots stayed for good before); Try again gives a page that
// signs in.
TEST_F(WebLoginFailureTest, AFormSubmitWithoutAnAnswerIsStoppedAfterItsTimeAndSaysSo)
{
    // The form's page answers; its submit (the module's second request) never does; later ones do.
    startFake(R"({"responses": [{}, {"stall": true}]})");
    makeLogin(configuration());
    auto ended = request();
    ASSERT_TRUE(waitForShownPage());
    screen().setLoadTimeout(2.0);
    auto log = BroadcastLogCapture::install("Tessarine");
    signIn();
    ASSERT_TRUE(pumpUntil([&] { return !fake->events("stalled").empty(); }, std::chrono::seconds(60))) << fake->logText();
    ASSERT_TRUE(pumpUntil([&] { return showsFailure("webLogin.notCompleted.title"); }, std::chrono::seconds(60)))
        << "dots " << screen().dotsAlpha() << ", page " << screen().webViewAlpha();
    EXPECT_EQ(screen().failureDescriptionLabel()->text(), localizedQString("webLogin.notCompleted.description"));
    EXPECT_EQ(log->matching("The sign-in could not be completed: no answer in 2 s").size(), 1u);
    EXPECT_FALSE(screen().loadState().reloadPending()) << "a reload would lose what the form held";
    log->uninstall();
    EXPECT_EQ(screen().dotsAlpha(), 0.0);
    EXPECT_EQ(screen().webViewAlpha(), 0.0);
    EXPECT_FALSE(ended->done);

    screen().setLoadTimeout(WebLoginLoadState::kLoadTimeout); // the page again, however loaded the machine
    screen().tryAgainButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return fake->events("authorize").size() >= 2 && screen().webViewAlpha() > 0; },
                          std::chrono::seconds(60)))
        << fake->logText();
    EXPECT_FALSE(screen().loadFailed());
    signIn();
    ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(60))) << fake->logText();
    EXPECT_TRUE(ended->succeeded);
}

// The reachability says the network is down: the message says "offline" at once, before the
// engine has answered anything (a listener that never answers: the load is still on its way,
// behind the message), whether the page starts to load, is loading, or Try again is pressed;
// when the network is back, the page loads by itself.
TEST_F(WebLoginFailureTest, ANetworkThatIsDownIsSaidAtOnce)
{
    address = "127.0.61.5";
    ASSERT_NO_FATAL_FAILURE(listenWithoutAnswer());
    makeLogin(unreachableConfiguration());
    const char* const offline = "webLogin.offline.title";

    // Down as the page starts to load.
    screen().setNetworkReachable(false);
    auto ended = request();
    ASSERT_TRUE(pumpUntil([&] { return screen().isViewLoaded() && screen().loadState().watching(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(showsFailure(offline)) << "no dots while the network is down";
    EXPECT_EQ(screen().dotsAlpha(), 0.0);
    EXPECT_EQ(screen().failureDescriptionLabel()->text().toStdString(), localizedText("webLogin.offline.description"));

    // Try again, still down: said again at once, the page asked for again behind the message.
    screen().tryAgainButton()->click();
    EXPECT_TRUE(showsFailure(offline));
    EXPECT_TRUE(screen().loadState().loading());

    // Back: the page is loading again behind the dots; down while it loads: said at once.
    screen().setNetworkReachable(true);
    EXPECT_FALSE(screen().loadFailed());
    EXPECT_EQ(screen().dotsAlpha(), 1.0);
    EXPECT_TRUE(screen().loadState().loading());
    screen().setNetworkReachable(false);
    EXPECT_TRUE(showsFailure(offline));

    // The service there, the network back: the page loads by itself and signs in.
    stopListening();
    ASSERT_NO_FATAL_FAILURE(startFakeThere());
    screen().setNetworkReachable(true);
    ASSERT_TRUE(waitForShownPage());
    EXPECT_FALSE(screen().loadFailed());
    signIn();
    ASSERT_TRUE(pumpUntil([&] { return ended->done; }, std::chrono::seconds(60))) << fake->logText();
    EXPECT_TRUE(ended->succeeded);
}

#if defined(__SANITIZE_ADDRESS__)
// The embedded browser's engine (Chromium inside libQt6WebEngineCore) deletes some of its own
// objects through a pointer of another size when a page goes (WebContentsAdapter's teardown).
// It is the engine's code, not ours: this program, which hosts the engine, does not stop on it.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}
#endif
