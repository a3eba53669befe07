#pragma once
// The screen in which the user signs in: the service's OAuth authorize page (implicit grant) in
// the embedded web view (platform/webkit), styled with the service's extra style sheet, the window
// sized to the page, and the redirect that carries the access token or an error read and stopped.
// Scene "WebLoginViewController" of the storyboard "Main"; the login manager makes it once and
// puts it into the main window whenever a token is needed. The engine starts only when the view
// loads (the first token request), so a start with a stored token never runs it.
//
// Reading the redirect: the query items, then the fragment's (the implicit grant answers in the
// fragment), a later item winning. "error" fails the sign-in ("invalidloginrespose" 1), even next
// to a token; "access_token" succeeds with a BearerToken of all the items. Either way the redirect
// is stopped, not followed: the token must not travel in clear to the redirect host; that stop is
// no load failure. Any other redirect loads.
//
// Showing: the page stays hidden behind the busy dots until the style sheet has loaded (then 0.5 s
// later), or 3 s after the main frame finished or failed, so a content host that is down never
// keeps the page from the user. The window keeps its top edge and takes the page's one width (kWidth) and
// the page's height H (at least 400) plus the 37-point bar: H + 37.
//
// A page that cannot be loaded (no network, the service not answering, a certificate refused, a
// navigation that does not end in its time, a load the engine never starts) puts a message in the page's place, on the
// dialogs' background in their colours, with Try again (a filled button), which loads the page
// afresh behind the dots (shown for a moment at least, however fast the page is refused again).
// Whether the page loads, has failed and why, its watch and retries and the reachability it
// follows are the load state's (WebLoginLoadState.h), which the screen shows.
//
// Once a token has arrived the screen is done until the next sign-in starts (startSignIn): what
// the engine says of a navigation the page starts by itself changes nothing on it (no message, no
// dots, no window fitted to that page).
//
// The quit question lies in a container over the whole screen while it is asked; once it is
// answered the container is hidden, so the page and the bar take their clicks again, and the next
// Quit asks in the same container. Quit while the question is up asks nothing more.
//
// Threads: the main thread.

#include "app/model/LoginTasks.h"
#include "app/screens/WebLoginLoadState.h"
#include "app/ui/BaseViewController.h"
#include "app/ui/ProgressViews.h"
#include "app/ui/RoundedColoredButton.h"
#include "platform/foundation/error.h"

#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>
#include <string>

class AppModel;

namespace platform {
class WebView;
}

class WebLoginViewControllerDelegate {
public:
    virtual ~WebLoginViewControllerDelegate() = default;
    virtual void didReceiveBearerToken(const BearerTokenRef& token) = 0;
    virtual void didFailWithError(const platform::ErrorRef& error) = 0;
};

// Where the sign-in page and its style sheet live, and the trust for their certificates.
struct WebLoginConfiguration {
    std::string webBaseURL = "https://www.halvane.tv";
    std::string contentBaseURL = "https://cdn.halvane.tv";
    // The fixed plain-HTTP redirect address registered for the application (scheme and host).
    std::string redirectURI = "http://broadcaster.halvane.tv";
    std::string clientID = "4f1c9e27b8d03a6e5f92c1d7b4a08e36f5d1c2a9";
    // PEM file of the service's CA; empty: only what the engine trusts by itself.
    std::string caFile;
};

class WebLoginViewController : public BaseViewController {
    PLATFORM_OBJECT(WebLoginViewController, BaseViewController)
public:
    static constexpr double kMinimumPageHeight = 400.0;
    static constexpr int kBarHeight = 37;
    // Quit in the bar: an outlined pill.
    static constexpr int kQuitButtonWidth = 72;
    static constexpr int kQuitButtonHeight = 24;
    // The screen's own size until a page gives its height: the window takes it when the screen
    // comes in.
    static constexpr int kWidth = 480;
    static constexpr int kHeight = int(kMinimumPageHeight) + kBarHeight;
    static constexpr double kRevealDelay = 0.5;
    static constexpr double kRevealFallback = 3.0;
    static constexpr const char* kErrorDomain = "invalidloginrespose";

    static std::shared_ptr<WebLoginViewController> create(WebLoginConfiguration configuration = {});
    // Registers the scene "WebLoginViewController" of the storyboard "Main" (with this configuration).
    static void registerScene(WebLoginConfiguration configuration);

    std::shared_ptr<WebLoginViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<WebLoginViewControllerDelegate>& delegate) { delegate_ = delegate; }
    const WebLoginConfiguration& configuration() const { return configuration_; }

    platform::WebView* webView() const { return webView_.get(); }
    DotProgressView* dotProgressView() const { return dotProgressView_; }
    // The quit question's container (null until the first Quit); shown only while it holds one.
    QWidget* containerView() const { return containerView_; }
    // The message in the page's place when the page could not be loaded, and its parts.
    QWidget* failureView() const { return failureView_; }
    QLabel* failureTitleLabel() const { return failureTitleLabel_; }
    QLabel* failureDescriptionLabel() const { return failureDescriptionLabel_; }
    RoundedColoredButton* tryAgainButton() const { return tryAgainButton_; }
    // The page failed to load and the message is up.
    bool loadFailed() const { return loadState_.failure() != WebLoginLoadState::Failure::None; }
    // Whether the page loads, has failed and why.
    const WebLoginLoadState& loadState() const { return loadState_; }
    QLabel* betaOwnerField() const { return betaOwnerField_; }
    RoundedColoredButton* quitButton() const { return quitButton_; }
    const platform::Value& betaOwner() const { return betaOwner_; }
    void setBetaOwner(platform::Value owner);
    QRect desiredFrame() const { return desiredFrame_; }
    bool loggedIn() const { return loggedIn_; }
    const std::string& authorizeURL() const { return authorizeURL_; }
    // The web view's and the dots' alpha as last set (0 hidden, 1 shown).
    double webViewAlpha() const;
    double dotsAlpha() const { return dotsAlpha_; }

    // The authorize request: response type token, client id, redirect, scope, display.
    std::string makeAuthorizeURL() const;
    void clearCookies();
    void appendExtraCSSWithURL(const std::string& url);
    void quitButtonClicked();
    // Try again: a fresh authorize page, as showing the screen loads it.
    void tryAgain();
    // Whether the network is up (true until told otherwise): the load state's.
    void setNetworkReachable(bool reachable) { loadState_.setNetworkReachable(reachable); }
    bool networkReachable() const { return loadState_.networkReachable(); }
    // How long a navigation may take before it counts as not loaded (WebLoginLoadState::kLoadTimeout; tests shorten it).
    void setLoadTimeout(double seconds) { loadState_.setLoadTimeout(seconds); }
    // The load state's timers on this scheduler (tests move its time; before the first load).
    void setLoadScheduler(platform::Scheduler& scheduler) { loadState_.setScheduler(scheduler); }
    // Follows the application model's reachability (the one its offline handling uses; a
    // reachability not yet reported counts as up) for as long as both live.
    void followReachabilityOf(const std::shared_ptr<AppModel>& model) { loadState_.followReachabilityOf(model); }
    // What showing the screen does: a fresh authorize page without the last sign-in's cookies.
    // The login manager calls it when the screen is on show already.
    void startSignIn();

    void viewDidLoad() override;
    void viewDidAppear() override;

protected:
    WebLoginViewController();
    QWidget* loadView() override;
    void willDealloc() override;

private:
    void didStartLoad();
    bool shouldRedirect(const std::string& url);
    void didFailProvisional(const platform::ErrorRef& error);
    void didFinishLoad(const std::string& url);
    void didFailLoad(const platform::ErrorRef& error);
    // A failure the load state answers (the message is up, or a retry is on its way).
    bool loadStateTakes(const platform::ErrorRef& error);
    void loadAuthorizePage();
    void showFailure(WebLoginLoadState::Failure failure);
    bool dialogShown() const;
    void styleSheetDidLoad(const std::string& url);
    void reveal();
    // The action after `seconds`, unless another page load has started or a token has arrived.
    void laterInThisLoad(double seconds, void (WebLoginViewController::*action)());
    void setDotsAlpha(double alpha);

    WebLoginConfiguration configuration_;
    std::weak_ptr<WebLoginViewControllerDelegate> delegate_;
    std::unique_ptr<platform::WebView> webView_;
    QPointer<DotProgressView> dotProgressView_;
    QPointer<QWidget> containerView_;
    QPointer<QLabel> betaOwnerField_;
    QPointer<RoundedColoredButton> quitButton_;
    QPointer<QWidget> failureView_;
    QPointer<QLabel> failureTitleLabel_;
    QPointer<QLabel> failureDescriptionLabel_;
    QPointer<RoundedColoredButton> tryAgainButton_;
    std::shared_ptr<platform::ViewController> dialog_;
    platform::Value betaOwner_;
    QRect desiredFrame_;
    bool loggedIn_ = false;
    std::string authorizeURL_;
    double dotsAlpha_ = 0;
    // Each page load's number: a reveal scheduled for an earlier load does nothing.
    std::uint64_t loadGeneration_ = 0;
    WebLoginLoadState loadState_;
};
