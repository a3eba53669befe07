#include "platform/webkit/web_view.h"

#include "platform/network/server_trust.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cstdio>
#include <unistd.h>

namespace platform {

namespace {

// The style sheet's load comes back over the web channel, from a world of our own: the page's
// scripts neither see the channel nor can fake the message.
constexpr quint32 kGlueWorld = QWebEngineScript::ApplicationWorld;

QString quoted(const std::string& text)
{
    // A JSON string literal is a JavaScript string literal.
    return QString::fromUtf8(QJsonDocument(QJsonArray{QString::fromStdString(text)}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// Qt's handler before ours, which every message reaches (the default one when none was set).
QtMessageHandler g_webEnginePreviousHandler = nullptr;

// Without a GL stack, which prepareEngine chose, Qt says at start that it made no GL context (the
// shared one) and the engine that it found no graphics backend: what such a run expects, so both
// are said at the info level (the log, not a terminal that shows warnings). Every other message
// passes as it came.
void webEngineMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && (message.contains(QLatin1String("Cannot create platform OpenGL context")) ||
                                 message.trimmed() == QLatin1String("No suitable graphics backend found")))
        type = QtInfoMsg;
    if (g_webEnginePreviousHandler) {
        g_webEnginePreviousHandler(type, context, message);
        return;
    }
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

// The engine's network error numbers (negative; its net error list) told apart by loadFailureOf.
constexpr int kTimedOut = -7;
constexpr int kNetworkChanged = -21;
constexpr int kInternetDisconnected = -106;
constexpr int kAddressUnreachable = -109;

} // namespace

ErrorRef webEngineLoadError(int errorDomain, int errorCode, const std::string& text, const std::string& url)
{
    auto userInfo = Dictionary::make();
    userInfo->set(Value("NSErrorFailingURLStringKey"), Value(url));
    userInfo->set(Value("LocalizedDescription"), Value(text));
    userInfo->set(Value("WebEngineErrorDomain"), Value(std::int64_t(errorDomain)));
    return Error::make("WebKitErrorDomain", errorCode, userInfo);
}

LoadFailure loadFailureOf(const ErrorRef& error)
{
    if (!error || error->domain() != "WebKitErrorDomain")
        return LoadFailure::Other;
    const Value domainValue = error->userInfo() ? error->userInfo()->get(Value("WebEngineErrorDomain")) : Value();
    const auto domain = QWebEngineLoadingInfo::ErrorDomain(domainValue.isNumber() ? int(domainValue.integerValue()) : 0);
    if (domain == QWebEngineLoadingInfo::HttpStatusCodeDomain)
        return LoadFailure::HttpStatus;
    // The engine files a network change (and a time-out) under its internal errors, the
    // disconnected network under the connection's: the number says it either way.
    switch (error->code()) {
    case kNetworkChanged:
        return LoadFailure::NetworkChanged;
    case kInternetDisconnected:
    case kAddressUnreachable:
        return LoadFailure::Offline;
    case kTimedOut:
        return LoadFailure::Connection;
    default:
        break;
    }
    switch (domain) {
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
    case QWebEngineLoadingInfo::DnsErrorDomain:
    case QWebEngineLoadingInfo::HttpErrorDomain:
        return LoadFailure::Connection;
    case QWebEngineLoadingInfo::CertificateErrorDomain:
        return LoadFailure::Certificate;
    default:
        return LoadFailure::Other;
    }
}

class WebView::StyleWatcher : public QObject {
    Q_OBJECT
public:
    explicit StyleWatcher(WebView* owner, QObject* parent) : QObject(parent), owner_(owner) {}

public Q_SLOTS:
    void loaded(const QString& url)
    {
        if (owner_->callbacks_.styleSheetDidLoad)
            owner_->callbacks_.styleSheetDidLoad(url.toStdString());
    }

private:
    WebView* owner_;
};

class WebView::Page : public QWebEnginePage {
    Q_OBJECT
public:
    Page(WebView* owner, QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent), owner_(owner) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (type != NavigationTypeRedirect || !isMainFrame || !owner_->callbacks_.shouldRedirect)
            return true;
        // The whole URL, query and fragment included: the token may travel in either.
        const bool follow = owner_->callbacks_.shouldRedirect(url.toString(QUrl::FullyEncoded).toStdString());
        if (!follow)
            owner_->stoppedByUs_ = true;
        return follow;
    }

private:
    WebView* owner_;
};

void WebView::prepareEngine()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Without the GPU the view draws through the scene graph's software renderer; the default one
    // finds no backend on a machine without GL and shows nothing.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    // The engine draws without the GPU and nothing else in the program draws with GL, so the X11
    // platform loads no GL stack: with one, the shared context made at start-up (drawn with by
    // nobody) brings the GL driver and its shader compiler into the process, about 50 MB resident
    // for the whole run (Mesa's llvmpipe with LLVM where there is no GPU). Qt then says once that it
    // made no GL context, and the engine that it has no graphics backend: expected, so logged at
    // the info level. A GL integration chosen by whoever started the program keeps its warnings.
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        static const bool installed = [] {
            g_webEnginePreviousHandler = qInstallMessageHandler(webEngineMessageHandler);
            return true;
        }();
        (void)installed;
    }
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const char* flag : {"--disable-gpu", "--no-sandbox"})
        if (!flags.contains(flag) && (std::string(flag) != "--no-sandbox" || ::geteuid() == 0))
            flags += QByteArray(flags.isEmpty() ? "" : " ") + flag;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

WebView::WebView(QWidget* parent) : profile_(std::make_unique<QWebEngineProfile>()), view_(new QWebEngineView(parent))
{
    // A profile without a storage name is off the record: cookies and everything else in memory.
    auto* profile = profile_.get();
    // Nothing is cached at all, so there is never a cache to clear (clearing one holds up the
    // engine's certificate questions on the next load).
    profile->setHttpCacheType(QWebEngineProfile::NoCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    auto* page = new Page(this, profile, view_.data());
    page_ = page;
    page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    page->setBackgroundColor(Qt::transparent);

    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (channelScript.open(QIODevice::ReadOnly)) {
        QWebEngineScript script;
        script.setName(QStringLiteral("tessarine-channel"));
        script.setSourceCode(QString::fromUtf8(channelScript.readAll()) +
                             QStringLiteral("\nnew QWebChannel(qt.webChannelTransport, function (c) { window.tessarineGlue = c.objects.styleWatcher; });"));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setRunsOnSubFrames(false);
        script.setWorldId(kGlueWorld);
        page->scripts().insert(script);
    }
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("styleWatcher"), new StyleWatcher(this, channel));
    page->setWebChannel(channel, kGlueWorld);

    std::weak_ptr<bool> alive = alive_;
    QObject::connect(page, &QWebEnginePage::loadingChanged, view_.data(), [this, alive](const QWebEngineLoadingInfo& info) {
        if (alive.expired())
            return;
        loadingChanged(int(info.status()), int(info.errorDomain()), info.errorCode(), info.errorString().toStdString(),
                       info.url().toString(QUrl::FullyEncoded).toStdString());
    });
    QObject::connect(page, &QWebEnginePage::certificateError, view_.data(), [this, alive](const QWebEngineCertificateError& error) {
        if (alive.expired())
            return;
        auto handled = error;
        ++certificateChecks_;
        std::vector<Bytes> chain;
        for (const auto& certificate : handled.certificateChain()) {
            const QByteArray der = certificate.toDer();
            chain.emplace_back(der.begin(), der.end());
        }
        std::string reason;
        const bool trusted = !caFile_.empty() && !chain.empty() &&
                             verifyCertificateChain(chain, handled.url().host().toStdString(), caFile_, {}, false, &reason);
        if (trusted) {
            handled.acceptCertificate();
        } else {
            ++certificatesRefused_;
            handled.rejectCertificate();
        }
    });
    view_->setPage(page);
    view_->setAttribute(Qt::WA_TranslucentBackground);
}

WebView::~WebView()
{
    *alive_ = false;
    alive_.reset();
    if (page_)
        page_->triggerAction(QWebEnginePage::Stop);
    delete view_.data(); // with its page, before the profile
    delete page_.data();
}

QWidget* WebView::widget() const { return view_.data(); }

void WebView::setCallbacks(WebViewCallbacks callbacks) { callbacks_ = std::move(callbacks); }

void WebView::setTrustedCAFile(std::string caFile) { caFile_ = std::move(caFile); }

void WebView::load(const std::string& url)
{
    stoppedByUs_ = false;
    view_->load(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

void WebView::stop()
{
    if (page_)
        page_->triggerAction(QWebEnginePage::Stop);
}

std::string WebView::url() const { return view_->url().toString(QUrl::FullyEncoded).toStdString(); }

void WebView::clearCookiesAndCache()
{
    if (!page_)
        return;
    page_->profile()->cookieStore()->deleteAllCookies();
}

void WebView::appendStyleSheet(const std::string& url)
{
    if (!page_)
        return;
    const QString script = QStringLiteral(
        "(function () {"
        "  var head = document.getElementsByTagName('head')[0];"
        "  if (!head) { return false; }"
        "  var link = document.createElement('link');"
        "  link.setAttribute('rel', 'StyleSheet');"
        "  link.setAttribute('type', 'text/css');"
        "  link.setAttribute('href', %1);"
        "  link.addEventListener('load', function () { if (window.tessarineGlue) { window.tessarineGlue.loaded(link.href); } });"
        "  head.appendChild(link);"
        "  return true;"
        "})()").arg(quoted(url));
    page_->runJavaScript(script, kGlueWorld);
}

void WebView::documentHeight(std::function<void(double)> reply)
{
    if (!page_)
        return;
    std::weak_ptr<bool> alive = alive_;
    page_->runJavaScript(QStringLiteral("document.documentElement ? document.documentElement.scrollHeight : 0"), kGlueWorld,
                         [this, alive, reply = std::move(reply)](const QVariant& value) {
                             if (alive.expired() || !reply)
                                 return;
                             // Like a document view, the document fills at least the view.
                             reply(std::max(value.toDouble(), double(view_->height())));
                         });
}

void WebView::runScript(const std::string& script, std::function<void(const std::string&)> reply)
{
    if (!page_)
        return;
    std::weak_ptr<bool> alive = alive_;
    page_->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld,
                         [alive, reply = std::move(reply)](const QVariant& value) {
                             if (!alive.expired() && reply)
                                 reply(value.toString().toStdString());
                         });
}

void WebView::setAlpha(double alpha)
{
    alpha_ = alpha;
    // An opacity effect on the engine's view paints it black: hidden or shown, fades are cuts.
    view_->setVisible(alpha > 0);
}

void WebView::loadingChanged(int status, int errorDomain, int errorCode, const std::string& errorText, const std::string& url)
{
    switch (QWebEngineLoadingInfo::LoadStatus(status)) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        stoppedByUs_ = false;
        if (callbacks_.didStartLoad)
            callbacks_.didStartLoad();
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        if (callbacks_.didFinishLoad)
            callbacks_.didFinishLoad(url);
        return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus: {
        if (stoppedByUs_) {
            // The load ended because a redirect was stopped on purpose: no failure.
            stoppedByUs_ = false;
            return;
        }
        auto error = webEngineLoadError(
            errorDomain, errorCode,
            errorText.empty() ? std::string(status == QWebEngineLoadingInfo::LoadStoppedStatus ? "stopped" : "failed") : errorText,
            url);
        const auto domain = QWebEngineLoadingInfo::ErrorDomain(errorDomain);
        const bool beforeCommit = domain == QWebEngineLoadingInfo::ConnectionErrorDomain ||
                                  domain == QWebEngineLoadingInfo::CertificateErrorDomain ||
                                  domain == QWebEngineLoadingInfo::DnsErrorDomain ||
                                  domain == QWebEngineLoadingInfo::HttpErrorDomain;
        if (beforeCommit) {
            if (callbacks_.didFailProvisional)
                callbacks_.didFailProvisional(error);
        } else if (callbacks_.didFailLoad) {
            callbacks_.didFailLoad(error);
        }
        return;
    }
    }
}

} // namespace platform

#include "web_view.moc"
