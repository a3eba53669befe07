#pragma once
// The embedded web view of the sign-in page, on QtWebEngine: a QWebEngineView on a profile of
// its own that keeps nothing on disk (off the record), so clearing its cookies and cache touches
// only the sign-in, never a browser of the user's. What the screen needs of a page load comes as
// callbacks on the main thread:
//
//   didStartLoad        the main frame starts a load
//   shouldRedirect      the main frame is redirected by the server (the URL with its query and
//                       fragment); answering false stops the load, which is then no failure
//   didFailProvisional  the main frame failed before its page committed (connection, name,
//                       certificate)
//   didFinishLoad       the main frame finished (the URL)
//   didFailLoad         the main frame failed after its page committed
//   styleSheetDidLoad   a style sheet added by appendStyleSheet has loaded (its URL)
//
// Certificates the engine does not trust are checked with verifyCertificateChain against the
// given CA file and the host; only a chain that verifies is accepted. No store is touched. The
// engine's own error pages are off.
//
// The engine must be prepared before the QApplication exists (prepareEngine): shared GL contexts,
// no sandbox as root, no GPU, the scene graph's software renderer, no GL stack loaded on X11
// (QT_XCB_GL_INTEGRATION=none unless set: nothing draws with GL).
//
// Alpha: the engine's view paints black under an opacity effect, so alpha 0 hides the view and
// anything above 0 shows it; its page background is transparent.
//
// Threads: the main thread.

#include "platform/foundation/error.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <string>

class QWidget;
class QWebEngineProfile;
class QWebEngineView;

namespace platform {

// What a failure callback's error says of the failure (WebKitErrorDomain, the engine's number):
//   Offline          the engine found no network, or no route to the host
//   NetworkChanged   the network changed while the load ran (it may well load if tried again)
//   Connection       the host did not answer or refused, its name did not resolve, or the
//                    transport failed
//   Certificate      the server's certificate was refused
//   HttpStatus       the server answered with an error status (its page is shown)
//   Other            anything else (a load stopped or replaced by another, ...)
// A network change and a time-out come through didFailLoad (the engine counts them among its
// own errors, not the connection's), the others of the first four through didFailProvisional.
enum class LoadFailure { Offline, NetworkChanged, Connection, Certificate, HttpStatus, Other };
LoadFailure loadFailureOf(const ErrorRef& error);

// The error a failure callback carries for the engine's report (QWebEngineLoadingInfo's error
// domain and code, its text, the URL): WebKitErrorDomain with the engine's code, the text as the
// localised description, the URL as NSErrorFailingURLStringKey, the engine's domain beside it.
ErrorRef webEngineLoadError(int errorDomain, int errorCode, const std::string& text, const std::string& url);

struct WebViewCallbacks {
    std::function<void()> didStartLoad;
    std::function<bool(const std::string& url)> shouldRedirect;
    std::function<void(const ErrorRef& error)> didFailProvisional;
    std::function<void(const std::string& url)> didFinishLoad;
    std::function<void(const ErrorRef& error)> didFailLoad;
    std::function<void(const std::string& url)> styleSheetDidLoad;
};

class WebView {
public:
    // Call once, before the QApplication is made.
    static void prepareEngine();

    explicit WebView(QWidget* parent = nullptr);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    QWidget* widget() const;
    void setCallbacks(WebViewCallbacks callbacks);
    // Trust for certificates the engine's own roots do not know (a PEM file; empty: none).
    void setTrustedCAFile(std::string caFile);

    void load(const std::string& url);
    void stop();
    // The URL the main frame shows or loads.
    std::string url() const;

    // Deletes every cookie of the view's own profile (it caches nothing).
    void clearCookiesAndCache();
    // Adds <link rel="StyleSheet" type="text/css" href=url> to the document's first head; its load
    // is told through styleSheetDidLoad.
    void appendStyleSheet(const std::string& url);
    // The document's height (its scroll height), never below the view's height; reported once.
    void documentHeight(std::function<void(double height)> reply);
    // Runs a script in the page (the page's own world) and hands its result as text.
    void runScript(const std::string& script, std::function<void(const std::string& result)> reply = {});

    void setAlpha(double alpha);
    double alpha() const { return alpha_; }

    // What the view counts, for tests and logs: certificate checks done and refused.
    int certificateChecks() const { return certificateChecks_; }
    int certificatesRefused() const { return certificatesRefused_; }

private:
    class Page;
    class StyleWatcher;
    friend class Page;

    void loadingChanged(int status, int errorDomain, int errorCode, const std::string& errorText, const std::string& url);

    // The profile outlives the page; the view (and with it the page) may go first with the widget
    // that holds it.
    std::unique_ptr<QWebEngineProfile> profile_;
    QPointer<QWebEngineView> view_;
    QPointer<Page> page_;
    WebViewCallbacks callbacks_;
    std::string caFile_;
    double alpha_ = 1.0;
    bool stoppedByUs_ = false;
    int certificateChecks_ = 0;
    int certificatesRefused_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace platform
