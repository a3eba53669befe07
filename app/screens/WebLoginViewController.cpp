#include "app/screens/WebLoginViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "app/model/AppErrors.h"
#include "app/model/AppLog.h"
#include "app/ui/AppTexts.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/ProgressViews.h"
#include "app/ui/RoundedColoredButton.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/scene_registry.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"
#include "platform/webkit/web_view.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <map>

using platform::Value;

namespace {

// name -> value of the query's items, then the fragment's; a later item wins.
std::map<std::string, std::string> redirectItems(const std::string& url)
{
    std::map<std::string, std::string> items;
    const QUrl parsed(QString::fromStdString(url));
    for (const QString& part : {parsed.query(QUrl::FullyEncoded), parsed.fragment(QUrl::FullyEncoded)}) {
        // Form encoding: "+" is a blank in the service's answer.
        QString text = part;
        text.replace(QLatin1Char('+'), QStringLiteral("%20"));
        for (const auto& [name, value] : QUrlQuery(text).queryItems(QUrl::FullyDecoded))
            items[name.toStdString()] = value.toStdString();
    }
    return items;
}

std::string lastPathComponent(const std::string& url)
{
    const QString path = QUrl(QString::fromStdString(url)).path();
    return path.section(QLatin1Char('/'), -1).toStdString();
}

std::string percentEncoded(const std::string& text)
{
    return QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(text))).toStdString();
}

void reportWebAuth(const char* item, const char* action, platform::DictionaryRef variables = nullptr)
{
    HVAnalytics::sharedInstance()->reportCategory(Value("WebAuth"), Value(item), Value(action), variables);
}

// The quit question's container: over the whole screen while it holds the question, hidden once
// the question's view has left it (answered by a button or Escape), so that it never takes the
// page's or the bar's input.
class DialogContainer : public QWidget {
public:
    explicit DialogContainer(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("webLoginDialogContainer")); }

    bool holdsDialog() const { return !findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty(); }

protected:
    void childEvent(QChildEvent* event) override
    {
        QWidget::childEvent(event);
        if (event->removed() && !holdsDialog())
            hide();
    }
};

void runLater(double seconds, std::function<void()> block)
{
    platform::DispatchQueue::main()->after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)), std::move(block));
}

} // namespace

WebLoginViewController::WebLoginViewController()
    : loadState_(WebLoginLoadState::Screen{
          [this] { loadAuthorizePage(); },
          [this] {
              if (webView_)
                  webView_->stop();
          },
          [this](WebLoginLoadState::Failure failure) { showFailure(failure); },
      })
{
}

std::shared_ptr<WebLoginViewController> WebLoginViewController::create(WebLoginConfiguration configuration)
{
    auto controller = platform::makeObject<WebLoginViewController>();
    controller->configuration_ = std::move(configuration);
    return controller;
}

void WebLoginViewController::registerScene(WebLoginConfiguration configuration)
{
    platform::registerScene("Main", "WebLoginViewController",
                            [configuration] { return platform::ObjectRef(create(configuration)); });
}

std::string WebLoginViewController::makeAuthorizeURL() const
{
    // The scope's plus sign is written as it is: the service reads it as the separator.
    return configuration_.webBaseURL + "/oauth2/authorize?response_type=token&client_id=" +
           percentEncoded(configuration_.clientID) + "&redirect_uri=" + percentEncoded(configuration_.redirectURI) +
           "&scope=broadcaster+offline&display=touch";
}

QWidget* WebLoginViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("webLoginView"));
    root->resize(kWidth, kHeight);
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    webView_ = std::make_unique<platform::WebView>(root);
    webView_->setTrustedCAFile(configuration_.caFile);
    webView_->widget()->setObjectName(QStringLiteral("webLoginWebView"));
    grid->addWidget(webView_->widget(), 0, 0);
    dotProgressView_ = new DotProgressView(root);
    dotProgressView_->setFixedSize(40, 12);
    grid->addWidget(dotProgressView_, 0, 0, Qt::AlignCenter);

    // In the page's place when the page could not be loaded: drawn as the program's dialogs are
    // (their background, title, description and a filled pill), on a background of its own, so
    // that its words never take the colours of whatever lies under the page (the application's
    // palette draws text black, and the window under it is black).
    failureView_ = new QWidget(root);
    failureView_->setObjectName(QStringLiteral("webLoginFailureView"));
    DialogViewController::fillWithDialogBackground(failureView_);
    auto* column = new QVBoxLayout(failureView_);
    column->setContentsMargins(40, 0, 40, 0);
    column->setSpacing(12);
    column->addStretch(1);
    failureTitleLabel_ = DialogViewController::makeTitleLabel(failureView_, QStringLiteral("webLoginFailureTitle"));
    column->addWidget(failureTitleLabel_);
    failureDescriptionLabel_ =
        DialogViewController::makeDescriptionLabel(failureView_, QStringLiteral("webLoginFailureDescription"));
    column->addWidget(failureDescriptionLabel_);
    tryAgainButton_ = DialogViewController::makeButton(failureView_, RoundedColoredButton::ThemeFilled);
    tryAgainButton_->setText(localizedQString("webLogin.tryAgainButton"));
    tryAgainButton_->setObjectName(QStringLiteral("webLoginTryAgainButton"));
    column->addSpacing(8);
    column->addWidget(tryAgainButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    failureView_->hide();
    grid->addWidget(failureView_, 0, 0);

    // The bar under the page fills its own background, the program's bars' colour, and Quit is
    // one of the program's pills: the window under the page is translucent, which an X server
    // without a compositor shows black, and a plain push button took the desktop style's look.
    auto* bar = new QWidget(root);
    bar->setObjectName(QStringLiteral("webLoginBar"));
    bar->setFixedHeight(kBarHeight);
    DialogViewController::fillWithDialogBackground(bar);
    auto* barLayout = new QGridLayout(bar);
    barLayout->setContentsMargins(12, 0, 12, 0);
    betaOwnerField_ = new QLabel(bar);
    QPalette ownerColours = betaOwnerField_->palette();
    ownerColours.setColor(QPalette::WindowText, QColor(0xa6, 0xb4, 0xbe));
    betaOwnerField_->setPalette(ownerColours);
    barLayout->addWidget(betaOwnerField_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    quitButton_ = new RoundedColoredButton(QRect(0, 0, kQuitButtonWidth, kQuitButtonHeight), bar);
    quitButton_->setFixedSize(kQuitButtonWidth, kQuitButtonHeight);
    quitButton_->setTheme(RoundedColoredButton::ThemeOutlined);
    quitButton_->setText(localizedQString("webLogin.quitButton"));
    quitButton_->setObjectName(QStringLiteral("webLoginQuitButton"));
    barLayout->addWidget(quitButton_, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(bar, 1, 0);
    grid->setRowStretch(0, 1);

    std::weak_ptr<WebLoginViewController> weakSelf = sharedFromThis<WebLoginViewController>();
    QObject::connect(quitButton_, &QAbstractButton::clicked, root,
                     platform::whileAlive(weakSelf, &WebLoginViewController::quitButtonClicked));
    QObject::connect(tryAgainButton_, &QAbstractButton::clicked, root,
                     platform::whileAlive(weakSelf, &WebLoginViewController::tryAgain));
    return root;
}

void WebLoginViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    setBetaOwner(betaOwner_);
    desiredFrame_ = QRect();
    webView_->setAlpha(0.0);
    std::weak_ptr<WebLoginViewController> weakSelf = sharedFromThis<WebLoginViewController>();
    auto with = [weakSelf](auto member) { return platform::whileAlive(weakSelf, member); };
    platform::WebViewCallbacks callbacks;
    callbacks.didStartLoad = with(&WebLoginViewController::didStartLoad);
    callbacks.shouldRedirect = [weakSelf](const std::string& url) {
        auto self = weakSelf.lock();
        return self ? self->shouldRedirect(url) : true;
    };
    callbacks.didFailProvisional = with(&WebLoginViewController::didFailProvisional);
    callbacks.didFinishLoad = with(&WebLoginViewController::didFinishLoad);
    callbacks.didFailLoad = with(&WebLoginViewController::didFailLoad);
    callbacks.styleSheetDidLoad = with(&WebLoginViewController::styleSheetDidLoad);
    webView_->setCallbacks(std::move(callbacks));
}

void WebLoginViewController::setBetaOwner(Value owner)
{
    betaOwner_ = std::move(owner);
    if (betaOwnerField_)
        betaOwnerField_->setText(betaOwner_.isString() ? QString::fromStdString(betaOwner_.string()) : QString());
}

double WebLoginViewController::webViewAlpha() const { return webView_ ? webView_->alpha() : 0.0; }

void WebLoginViewController::setDotsAlpha(double alpha)
{
    dotsAlpha_ = alpha;
    if (dotProgressView_)
        dotProgressView_->setVisible(alpha > 0);
}

void WebLoginViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    startSignIn();
}

void WebLoginViewController::startSignIn()
{
    view(); // the engine starts with the view, at the first sign-in
    loggedIn_ = false;
    webView_->setAlpha(0.0);
    reportWebAuth("View", "load");
    loadState_.loadAfresh();
    if (desiredFrame_.width() != 0)
        setWindowFrameAnimated(window(), desiredFrame_, kWindowFrameAnimation);
}

void WebLoginViewController::loadAuthorizePage()
{
    if (!webView_)
        return;
    authorizeURL_ = makeAuthorizeURL();
    clearCookies();
    webView_->load(authorizeURL_);
}

void WebLoginViewController::tryAgain()
{
    if (!isViewLoaded())
        return;
    reportWebAuth("Try again button", "click");
    loadState_.loadAfresh();
}

void WebLoginViewController::clearCookies()
{
    // The view's profile holds nothing but the sign-in: everything it keeps goes.
    if (webView_)
        webView_->clearCookiesAndCache();
}

void WebLoginViewController::appendExtraCSSWithURL(const std::string& url)
{
    if (webView_)
        webView_->appendStyleSheet(url);
}

void WebLoginViewController::didStartLoad()
{
    if (loggedIn_)
        return; // a navigation the page starts by itself after the token: the screen has left
    ++loadGeneration_;
    webView_->setAlpha(0.0);
    loadState_.navigationStarted(); // the dots, or the message while the network is down
}

bool WebLoginViewController::shouldRedirect(const std::string& url)
{
    const auto items = redirectItems(url);
    if (items.count("error")) {
        loadState_.navigationEnded();
        if (auto delegate = delegate_.lock())
            delegate->didFailWithError(platform::Error::make(kErrorDomain, 1));
        return false;
    }
    if (items.count("access_token")) {
        auto dictionary = platform::Dictionary::make();
        for (const auto& [name, value] : items)
            dictionary->set(Value(name), Value(value));
        auto token = BearerToken::create(dictionary);
        loggedIn_ = true;
        loadState_.signedIn();
        if (auto delegate = delegate_.lock())
            delegate->didReceiveBearerToken(token);
        APP_LOG("Succesful login");
        return false;
    }
    return true;
}

bool WebLoginViewController::loadStateTakes(const platform::ErrorRef& error)
{
    return loadState_.navigationFailed(platform::loadFailureOf(error), error ? error->localizedDescription() : std::string());
}

void WebLoginViewController::showFailure(WebLoginLoadState::Failure failure)
{
    if (!failureView_)
        return;
    if (failure == WebLoginLoadState::Failure::None) {
        failureView_->hide();
        if (webViewAlpha() == 0.0)
            setDotsAlpha(1.0);
        return;
    }
    setDotsAlpha(0.0);
    webView_->setAlpha(0.0);
    const std::string texts = failure == WebLoginLoadState::Failure::Offline        ? "webLogin.offline"
                              : failure == WebLoginLoadState::Failure::NotCompleted ? "webLogin.notCompleted"
                                                                                    : "webLogin.notLoaded";
    failureTitleLabel_->setText(localizedQString(texts + ".title"));
    failureDescriptionLabel_->setText(localizedQString(texts + ".description"));
    failureView_->show(); // over the page (made after it), under the quit question (made later)
}

void WebLoginViewController::didFailProvisional(const platform::ErrorRef& error)
{
    APP_LOG(platform::format("%@", {Value(error ? error->localizedDescription() : std::string())}));
    // Logged in: as it is.
    if (loggedIn_ || loadStateTakes(error))
        return;
    webView_->setAlpha(1.0);
    setDotsAlpha(0.0);
}

void WebLoginViewController::didFinishLoad(const std::string& url)
{
    if (loggedIn_)
        return; // the screen has left: nothing to show, no window to fit
    auto variables = platform::Dictionary::make();
    variables->set(Value("url"), Value(url));
    reportWebAuth("View", "load", variables);
    loadState_.navigationFinished();
    appendExtraCSSWithURL(configuration_.contentBaseURL + "/orbicam/style.css");
    laterInThisLoad(kRevealFallback, &WebLoginViewController::reveal);

    auto fitWindow = [](WebLoginViewController& self, double documentHeight) {
        QWidget* window = self.window();
        if (!window)
            return;
        const double height = std::max(kMinimumPageHeight, documentHeight);
        // The top edge stays where it is; the window grows or shrinks downwards. The page has one
        // width, its own: the window's at this moment may be a size on its way elsewhere (an
        // animation of the screen before, a size a window manager forced), and taken as the page's
        // it made the page narrower at each log-out.
        const QRect frame = window->geometry();
        self.desiredFrame_ = QRect(frame.x(), frame.y(), kWidth, int(height) + kBarHeight);
        if (!self.dialogShown())
            setWindowFrameAnimated(window, self.desiredFrame_, kWindowFrameAnimation);
    };
    webView_->documentHeight(platform::whileAlive(weakFromThis<WebLoginViewController>(), fitWindow));
}

void WebLoginViewController::didFailLoad(const platform::ErrorRef& error)
{
    recordAppError(error);
    APP_LOG(platform::format("%@", {Value(error ? error->localizedDescription() : std::string())}));
    if (loggedIn_ || loadStateTakes(error))
        return;
    setDotsAlpha(0.0);
    laterInThisLoad(kRevealFallback, &WebLoginViewController::reveal);
}

void WebLoginViewController::styleSheetDidLoad(const std::string& url)
{
    if (lastPathComponent(url) != "style.css")
        return;
    std::fputs("Override css loaded, page can be displayed\n", stderr);
    laterInThisLoad(kRevealDelay, &WebLoginViewController::reveal);
}

void WebLoginViewController::laterInThisLoad(double seconds, void (WebLoginViewController::*action)())
{
    const std::uint64_t generation = loadGeneration_;
    runLater(seconds, platform::whileAlive(weakFromThis<WebLoginViewController>(),
                                           [generation, action](WebLoginViewController& self) {
                                               if (self.loadGeneration_ == generation && !self.loggedIn_)
                                                   (self.*action)();
                                           }));
}

void WebLoginViewController::reveal()
{
    if (loadState_.failed())
        return; // never an empty page over the failure message (or over the dots before it)
    setDotsAlpha(0.0);
    webView_->setAlpha(1.0);
}

void WebLoginViewController::quitButtonClicked()
{
    if (dialogShown())
        return; // asked already
    reportWebAuth("Close button", "click");
    auto model = DoubleButtonDialogViewModel::create(Value(localizedText("quitConfirmation.title")), Value(""), 3,
                                                     DoubleButtonDialogViewModel::EscapeButton::Left); // Resume
    std::weak_ptr<DoubleButtonDialogViewModel> weakModel = model;
    model->setLeftButtonType(1);
    model->setLeftButtonCommand(ODBlockCommand::commandWithTitle(
        Value(localizedText("quitConfirmation.resumeButton")),
        platform::whileAlive(weakModel, [](DoubleButtonDialogViewModel& dialog, const Value&) -> ITaskRef {
            dialog.requestDismissWithCompletionBlock([] {});
            return nullptr;
        })));
    model->setRightButtonType(0);
    model->setRightButtonCommand(ODBlockCommand::commandWithTitle(Value(localizedText("quitConfirmation.quitButton")),
                                                                  [](const Value&) -> ITaskRef {
                                                                      QCoreApplication::quit();
                                                                      return nullptr;
                                                                  }));
    auto dialog = std::dynamic_pointer_cast<DialogViewController>(platform::instantiateScene("Main", "DialogViewController"));
    if (!dialog)
        dialog = DialogViewController::create();
    dialog->setViewModel(model);
    dialog->setModallyPresented(true);
    if (!containerView_)
        containerView_ = new DialogContainer(view());
    containerView_->setGeometry(view()->rect());
    addChildViewController(dialog);
    dialog->view()->setParent(containerView_);
    dialog->view()->setGeometry(containerView_->rect());
    containerView_->show();
    containerView_->raise();
    dialog->view()->show();
    dialog_ = dialog;
}

bool WebLoginViewController::dialogShown() const
{
    auto* container = static_cast<DialogContainer*>(containerView_.data());
    return container && container->holdsDialog();
}

void WebLoginViewController::willDealloc()
{
    if (webView_) {
        webView_->setCallbacks({});
        webView_->stop();
    }
    BaseViewController::willDealloc();
}
