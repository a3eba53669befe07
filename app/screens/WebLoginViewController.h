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
// keeps the page from the user. The window keeps its top edge and takes the web view's width and
// the page's height H (at least 400) plus the 37-point bar: H + 37.
//
// Threads: the main thread.

#include "app/model/LoginTasks.h"
#include "app/ui/BaseViewController.h"
#include "platform/foundation/error.h"

#include "app/ui/ProgressViews.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QWidget>

#include <memory>
#include <string>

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
    QWidget* containerView() const { return containerView_; }
    QLabel* betaOwnerField() const { return betaOwnerField_; }
    QPushButton* quitButton() const { return quitButton_; }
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
    // What showing the screen does: a fresh authorize page without the last sign-in's cookies.
    // The login manager calls it when the screen is on show already.
    void startSignIn();

    void viewDidLoad() override;
    void viewDidAppear() override;

protected:
    WebLoginViewController() = default;
    QWidget* loadView() override;
    void willDealloc() override;

private:
    void didStartLoad();
    bool shouldRedirect(const std::string& url);
    void didFailProvisional(const platform::ErrorRef& error);
    void didFinishLoad(const std::string& url);
    void didFailLoad(const platform::ErrorRef& error);
    void styleSheetDidLoad(const std::string& url);
    void reveal();
    void revealLater(double seconds);
    void setDotsAlpha(double alpha);

    WebLoginConfiguration configuration_;
    std::weak_ptr<WebLoginViewControllerDelegate> delegate_;
    std::unique_ptr<platform::WebView> webView_;
    QPointer<DotProgressView> dotProgressView_;
    QPointer<QWidget> containerView_;
    QPointer<QLabel> betaOwnerField_;
    QPointer<QPushButton> quitButton_;
    std::shared_ptr<platform::ViewController> dialog_;
    platform::Value betaOwner_;
    QRect desiredFrame_;
    bool loggedIn_ = false;
    std::string authorizeURL_;
    double dotsAlpha_ = 0;
    // Each page load's number: a reveal scheduled for an earlier load does nothing.
    std::uint64_t loadGeneration_ = 0;
};
