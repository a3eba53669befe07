#pragma once
// The update screens: progress (runs the whole update), completed, mandatory error and optional
// error. Each is a scene of the storyboard "Main" under its class name.
//
//   progress:  check -> download (bar, percentage) -> install script -> completed | mandatory error;
//              no update: the program quits, starting nothing.
//   completed: "Start the app" launches the new application beside "appPath" (by the descriptor's
//              "app_name", else "appPath" itself); if that starts nothing, opens its folder; quits.
//   mandatory error: "Try again" runs the progress screen again over it; "Quit" quits.
//   optional error: "Help" opens the support site; "Start the app" only drops the offered update.
//
// Threads: the main thread; the progress screen's download and script run on the update
// session's queue and come back to the main queue for every change on screen.

#include "app/update/UpdateScreen.h"

#include "app/ui/ProgressViews.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <memory>


namespace platform {
class KeyValueObservation;
}

class UpdateProgressViewController : public UpdateScreen {
    PLATFORM_OBJECT(UpdateProgressViewController, UpdateScreen)
public:
    static std::shared_ptr<UpdateProgressViewController> create();
    std::string viewName() const override { return "Updating"; }
    void localize() override;
    void viewDidLoad() override;

    QLabel* progressLabel() const { return progressLabel_; }
    PlainProgressView* progressBar() const { return progressBar_; }
    QLabel* progressTextArea() const { return progressTextArea_; }

protected:
    UpdateProgressViewController() = default;
    QWidget* loadView() override;

private:
    void progressChanged();
    void showProgress();

    QPointer<QLabel> progressLabel_;
    QPointer<PlainProgressView> progressBar_;
    QPointer<QLabel> progressTextArea_;
    std::shared_ptr<platform::KeyValueObservation> progressObservation_;
};

class UpdateCompletedViewController : public UpdateScreen {
    PLATFORM_OBJECT(UpdateCompletedViewController, UpdateScreen)
public:
    static std::shared_ptr<UpdateCompletedViewController> create();
    std::string viewName() const override { return "UpdateCompleted"; }
    void localize() override;
    void viewDidLoad() override;
    void whatsNewButtonClicked();
    void startTheAppButtonClicked();
    // The application to start again: the folder of "appPath" plus the descriptor's name, or
    // "appPath" itself without a name.
    static std::string applicationPath();

    QLabel* updatesInstalledLabel() const { return updatesInstalledLabel_; }
    QPushButton* whatsNewButton() const { return whatsNewButton_; }
    QPushButton* startTheAppButton() const { return startTheAppButton_; }

protected:
    UpdateCompletedViewController() = default;
    QWidget* loadView() override;

private:
    QPointer<QLabel> updatesInstalledLabel_;
    QPointer<QPushButton> whatsNewButton_;
    QPointer<QPushButton> startTheAppButton_;
};

class UpdateImportantErrorViewController : public UpdateScreen {
    PLATFORM_OBJECT(UpdateImportantErrorViewController, UpdateScreen)
public:
    static std::shared_ptr<UpdateImportantErrorViewController> create();
    std::string viewName() const override { return "UpdateImportantError"; }
    void localize() override;
    void viewDidLoad() override;
    void tryAgainButtonClicked();
    void quitButtonClicked();

    QLabel* updateErrorTextArea() const { return updateErrorTextArea_; }
    QPushButton* quitButton() const { return quitButton_; }
    QPushButton* tryAgainButton() const { return tryAgainButton_; }

protected:
    UpdateImportantErrorViewController() = default;
    QWidget* loadView() override;

private:
    QPointer<QLabel> updateErrorTextArea_;
    QPointer<QPushButton> quitButton_;
    QPointer<QPushButton> tryAgainButton_;
};

class UpdateErrorViewController : public UpdateScreen {
    PLATFORM_OBJECT(UpdateErrorViewController, UpdateScreen)
public:
    static std::shared_ptr<UpdateErrorViewController> create();
    std::string viewName() const override { return "UpdateOptionalErrorView"; }
    void localize() override;
    void viewDidLoad() override;
    void helpButtonClicked();
    void startTheAppButtonClicked();

    QLabel* updateErrorTextArea() const { return updateErrorTextArea_; }
    QPushButton* helpButton() const { return helpButton_; }
    QPushButton* startTheAppButton() const { return startTheAppButton_; }

protected:
    UpdateErrorViewController() = default;
    QWidget* loadView() override;

private:
    QPointer<QLabel> updateErrorTextArea_;
    QPointer<QPushButton> helpButton_;
    QPointer<QPushButton> startTheAppButton_;
};
