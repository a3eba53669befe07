/*
 * Builds and drives the four update screens. The progress screen, once loaded, resets the
 * manager's progress, observes "progress" and starts a check. When no update is found the program
 * quits. When an update is offered it downloads the archive; the download's completion runs the
 * install script on the session queue and then presents the completed screen or the
 * important-error screen. Progress changes arrive on whichever thread made them and are redrawn on
 * the main queue. The three result screens share one layout: a text above two buttons whose clicks
 * reach the screen only while it lives. Their actions go through UpdateScreenServices.
 */
#include "app/update/UpdateScreens.h"

#include "app/update/UpdateLog.h"
#include "app/update/UpdateManager.h"

#include "app/ui/AppTexts.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/ProgressViews.h"

#include "Faultline/Controller/Faultline.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>

using platform::Value;

namespace {

QWidget* makeScreenView()
{
    auto* view = new QWidget;
    view->setAutoFillBackground(true);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, colorWithHexColorString("212e3b"));
    palette.setColor(QPalette::WindowText, Qt::white);
    view->setPalette(palette);
    // This is only the starting size; the layouts the screens add decide how the content is placed
    // inside it.
    view->resize(480, 240);
    return view;
}

QLabel* makeTextArea(QWidget* parent)
{
    auto* label = new QLabel(parent);
    // The style sheet's grey overrides the white window text of the screen's palette, but only for
    // text areas.
    label->setStyleSheet(QStringLiteral("color: #a6b4be"));
    return label;
}

// Buttons side by side at the foot of a screen.
QHBoxLayout* buttonRow(QVBoxLayout* column)
{
    // The column stretch added before the row pushes the buttons to the foot of the screen. This
    // leading row stretch pairs with the trailing one in makeTextAndButtonsView, which centres the
    // buttons.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    column->addStretch(1);
    column->addLayout(row);
    return row;
}

// Object names: scripts and tests find the screens and their controls by them.
QWidget* named(QWidget* view, const char* viewName, std::initializer_list<std::pair<QWidget*, const char*>> outlets)
{
    view->setObjectName(QString::fromLatin1(viewName));
    for (const auto& [widget, name] : outlets)
        if (widget)
            widget->setObjectName(QString::fromLatin1(name));
    return view;
}

void setTitle(QPushButton* button, const std::string& text) { button->setText(QString::fromStdString(text)); }

// The layout of the three result screens: a text over two buttons, each button calling a member
// of the screen while the screen lives.
template <class Screen>
QWidget* makeTextAndButtonsView(Screen& screen, QPointer<QLabel>& text, QPointer<QPushButton>& first,
                                void (Screen::*firstAction)(), QPointer<QPushButton>& second, void (Screen::*secondAction)())
{
    QWidget* view = makeScreenView();
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(24, 24, 24, 24);
    text = makeTextArea(view);
    text->setWordWrap(true);
    column->addWidget(text);
    auto* row = buttonRow(column);
    // The clicks hold only a weak reference, so a click after the screen has been destroyed does
    // nothing instead of calling a member of a dead object.
    std::weak_ptr<Screen> weakScreen = screen.template weakFromThis<Screen>();
    // Each pair holds the address of the caller's QPointer field, so assigning through *button
    // fills that field.
    for (auto [button, action] : {std::pair{&first, firstAction}, std::pair{&second, secondAction}}) {
        *button = new QPushButton(view);
        row->addWidget(*button);
        // The binding is captured by an explicit initialiser because a C++17 lambda cannot capture
        // a structured binding directly.
        QObject::connect(button->data(), &QPushButton::clicked, [weakScreen, action = action] {
            if (auto self = weakScreen.lock())
                ((*self).*action)();
        });
    }
    row->addStretch(1);
    return view;
}

} // namespace

// ---- Progress ----

std::shared_ptr<UpdateProgressViewController> UpdateProgressViewController::create()
{
    return platform::makeObject<UpdateProgressViewController>();
}

QWidget* UpdateProgressViewController::loadView()
{
    QWidget* view = makeScreenView();
    // Scripts and tests find the progress screen by this object name, as they do the others.
    view->setObjectName(QStringLiteral("updateProgressView"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    progressLabel_ = new QLabel(view);
    progressLabel_->setObjectName(QStringLiteral("progressLabel"));
    progressLabel_->setStyleSheet(QStringLiteral("color: white"));
    progressBar_ = new PlainProgressView(view);
    progressBar_->setFixedHeight(6);
    progressTextArea_ = makeTextArea(view);
    column->addWidget(progressLabel_);
    column->addWidget(progressBar_);
    column->addWidget(progressTextArea_);
    column->addStretch(1);
    return view;
}

void UpdateProgressViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    // The updater starts the kit first and registers its defaults after; the broadcaster does it
    // the other way round.
    if (auto& start = UpdateScreenServices::current().startCrashReporting)
        start();
    styleTextArea(progressTextArea_, false);
    // This re-sets the label's current text through setTextAreaText so it gets the styled markup.
    // localize() replaces it with the description at the end of viewDidLoad.
    setTextAreaText(progressTextArea_, progressTextArea_->text().toStdString());
    progressLabel_->setText(QStringLiteral("Checking for updates..."));
    progressBar_->setValue(0);

    auto manager = UpdateManager::sharedInstance();
    // A run after an earlier one (Try again) starts from an empty bar, not at 100 %.
    manager->resetProgress();
    std::weak_ptr<UpdateProgressViewController> weakSelf = weakFromThis<UpdateProgressViewController>();
    // With the Initial option the handler runs once immediately. After the reset above, totalSize
    // is 0, so progressChanged returns without drawing.
    progressObservation_ = manager->addObserver(
        "progress", platform::KeyValueObservingOptions::Initial | platform::KeyValueObservingOptions::New,
        platform::whileAlive(weakSelf, [](UpdateProgressViewController& self, const std::string&, platform::Object&,
                                          const platform::KeyValueChange&) { self.progressChanged(); }));

    // The header says this block runs on the main queue. The manager reports "no update" for a
    // failed transfer, a status outside 2xx or a malformed descriptor as well, so each of these
    // also quits the program.
    manager->checkForUpdates([weakSelf, manager](bool available) {
        if (!available) {
            UPDATE_LOG("No new updates are available, quiting!");
            if (auto& terminate = UpdateScreenServices::current().terminate)
                terminate();
            return;
        }
        // Only one of these two blocks runs for a given download.
        manager->downloadUpdates(
            [weakSelf, manager](const std::string&) {
                // The script runs here, on the session queue: the window stays responsive. A quit
                // asked for before this point (the window closed during the download) leaves the
                // installed program as it is: the quit is on its way and must not find a script
                // running, which it would cut off between its renames. A quit asked for later
                // waits behind this block on the same queue.
                if (manager->quitRequested()) {
                    UPDATE_LOG("The updater is quitting: the downloaded update is not installed");
                    return;
                }
                // applyUpdates waits for the script to exit. Because the session queue is serial,
                // the manager's other deliveries and any later quit wait behind it.
                const bool installed = manager->applyUpdates();
                UPDATE_LOG(installed ? "Update completed successfully." : "Update failed with error.");
                if (auto self = weakSelf.lock())
                    self->presentModalViewControllerWithStoryboardID(installed ? "UpdateCompletedViewController"
                                                                               : "UpdateImportantErrorViewController");
            },
            [weakSelf](const platform::ErrorRef& error) {
                // A null error is logged with an empty description.
                UPDATE_LOG(platform::format("There was an error updating the application (%@)",
                                            {Value(error ? error->localizedDescription() : std::string())}));
                Faultline::sharedInstance()->recordError(error);
                if (auto self = weakSelf.lock())
                    self->presentModalViewControllerWithStoryboardID("UpdateImportantErrorViewController");
            });
    });
    localize();
}

void UpdateProgressViewController::progressChanged()
{
    // Called on the thread that changed the progress. Nothing is known while no size was
    // reported at all.
    if (UpdateManager::sharedInstance()->totalSize() == 0)
        return;
    // showProgress reads progress and total again on the main queue instead of taking them as
    // arguments. Calls that queue up therefore all draw the latest values.
    platform::DispatchQueue::main()->async(platform::whileAlive(
        weakFromThis<UpdateProgressViewController>(), &UpdateProgressViewController::showProgress));
}

void UpdateProgressViewController::showProgress()
{
    auto manager = UpdateManager::sharedInstance();
    const std::int64_t total = manager->totalSize();
    // The QPointer fields are null once their widgets are destroyed.
    if (!progressLabel_ || !progressBar_)
        return;
    if (total <= 0) {
        // No Content-Length (-1): the share is unknown, so the label says so and the bar waits.
        progressLabel_->setText(localizedQString("updater.progress.checking"));
        progressBar_->setValue(0);
        return;
    }
    // For example, 3,000,000 bytes of 12,000,000 gives a fraction of 0.25 for the bar and 25 for
    // the label's percentage.
    const double fraction = double(manager->progress()) / double(total);
    progressBar_->setValue(fraction);
    progressLabel_->setText(QString::fromStdString(
        platform::format(localizedText("updater.progress.installing"), {Value(fraction * 100.0)})));
}

void UpdateProgressViewController::localize()
{
    setTextAreaText(progressTextArea_, localizedText("updater.progress.description"));
}

// ---- Completed ----

std::shared_ptr<UpdateCompletedViewController> UpdateCompletedViewController::create()
{
    return platform::makeObject<UpdateCompletedViewController>();
}

QWidget* UpdateCompletedViewController::loadView()
{
    QWidget* view = makeTextAndButtonsView(*this, updatesInstalledLabel_, whatsNewButton_,
                                           &UpdateCompletedViewController::whatsNewButtonClicked, startTheAppButton_,
                                           &UpdateCompletedViewController::startTheAppButtonClicked);
    return named(view, "updateCompletedView",
                 {{updatesInstalledLabel_, "updatesInstalledLabel"}, {whatsNewButton_, "whatsNewButton"},
                  {startTheAppButton_, "startTheAppButton"}});
}

void UpdateCompletedViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    localize();
}

void UpdateCompletedViewController::localize()
{
    // This label is set directly, without styleTextArea or setTextAreaText, so its text gets
    // neither the escaping nor the 19-point lines.
    updatesInstalledLabel_->setText(localizedQString("updater.completed.description"));
    setTitle(whatsNewButton_, localizedText("updater.completed.whatsNewButton"));
    setTitle(startTheAppButton_, localizedText("updater.completed.startTheAppButton"));
}

void UpdateCompletedViewController::whatsNewButtonClicked()
{
    report("Release notes button", "click");
    if (auto& open = UpdateScreenServices::current().open)
        open(releaseNotesURL());
}

std::string UpdateCompletedViewController::applicationPath()
{
    // appPath comes from the updater's arguments and is empty when they did not give it.
    const std::string appPath = updateUserDefaultText("appPath").value_or("");
    const auto name = UpdateManager::sharedInstance()->appName();
    if (!name)
        return appPath;
    // For example, appPath "/Applications/A.app" and app_name "B.app" give "/Applications/B.app".
    // The manager drops any app_name that is not a single path component, so the result stays in
    // the folder of the installed application.
    return (std::filesystem::path(appPath).parent_path() / *name).string();
}

void UpdateCompletedViewController::startTheAppButtonClicked()
{
    const std::string application = applicationPath();
    std::fprintf(stderr, "APP PATH: %s\n", updateUserDefaultText("appPath").value_or("").c_str());
    std::fprintf(stderr, "APP URL: %s\n", application.c_str());
    auto& services = UpdateScreenServices::current();
    // If no launcher is set, this counts as not started.
    const bool started = services.launchApplication && services.launchApplication(application);
    std::fprintf(stderr, "STARTED: %s\n", started ? application.c_str() : "(null)");
    // On failure the folder is opened so the user can start the application by hand. For
    // "/Applications/B.app" that is "/Applications".
    if (!started && services.open)
        services.open(std::filesystem::path(application).parent_path().string());
    // The program quits whether or not the launch worked.
    if (services.terminate)
        services.terminate();
}

// ---- Mandatory error ----

std::shared_ptr<UpdateImportantErrorViewController> UpdateImportantErrorViewController::create()
{
    return platform::makeObject<UpdateImportantErrorViewController>();
}

QWidget* UpdateImportantErrorViewController::loadView()
{
    QWidget* view = makeTextAndButtonsView(*this, updateErrorTextArea_, quitButton_,
                                           &UpdateImportantErrorViewController::quitButtonClicked, tryAgainButton_,
                                           &UpdateImportantErrorViewController::tryAgainButtonClicked);
    return named(view, "updateImportantErrorView",
                 {{updateErrorTextArea_, "updateErrorTextArea"}, {quitButton_, "quitButton"}, {tryAgainButton_, "tryAgainButton"}});
}

void UpdateImportantErrorViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    styleTextArea(updateErrorTextArea_, true);
    localize();
}

void UpdateImportantErrorViewController::localize()
{
    setTextAreaText(updateErrorTextArea_, localizedText("updater.importantError.description"));
    setTitle(quitButton_, localizedText("updater.importantError.quitButton"));
    setTitle(tryAgainButton_, localizedText("updater.importantError.tryAgainButton"));
}

void UpdateImportantErrorViewController::tryAgainButtonClicked()
{
    report("Try again button", "click");
    // The new progress screen resets the progress bar on load and runs a whole new check and
    // download.
    presentModalViewControllerWithStoryboardID("UpdateProgressViewController");
}

void UpdateImportantErrorViewController::quitButtonClicked()
{
    if (auto& terminate = UpdateScreenServices::current().terminate)
        terminate();
}

// ---- Optional error ----

std::shared_ptr<UpdateErrorViewController> UpdateErrorViewController::create()
{
    return platform::makeObject<UpdateErrorViewController>();
}

QWidget* UpdateErrorViewController::loadView()
{
    QWidget* view = makeTextAndButtonsView(*this, updateErrorTextArea_, helpButton_, &UpdateErrorViewController::helpButtonClicked,
                                           startTheAppButton_, &UpdateErrorViewController::startTheAppButtonClicked);
    return named(view, "updateErrorView",
                 {{updateErrorTextArea_, "updateErrorTextArea"}, {helpButton_, "helpButton"}, {startTheAppButton_, "startTheAppButton"}});
}

void UpdateErrorViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    styleTextArea(updateErrorTextArea_, true);
    localize();
}

void UpdateErrorViewController::localize()
{
    setTextAreaText(updateErrorTextArea_, localizedText("updater.error.description"));
    setTitle(helpButton_, localizedText("updater.error.helpButton"));
    setTitle(startTheAppButton_, localizedText("updater.error.startTheAppBUtton"));
}

void UpdateErrorViewController::helpButtonClicked()
{
    report("Help button", "click");
    if (auto& open = UpdateScreenServices::current().open)
        open(supportHomeURL());
}

// This only tells the manager to go on without the update. It presents no screen and quits nothing
// here.
void UpdateErrorViewController::startTheAppButtonClicked() { UpdateManager::sharedInstance()->proceedWithoutUpdate(); }
