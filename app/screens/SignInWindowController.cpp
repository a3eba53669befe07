#include "app/screens/SignInWindowController.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/ui/DialogViewController.h"
#include "app/ui/WindowCloseRequest.h"

#include <QWidget>

void SignInWindowController::viewModelRequestDataPresentation(ViewModel&, const platform::Value& data, const platform::Value&)
{
    auto dialog = data.objectAs<DialogViewModel>();
    if (!dialog)
        return;
    auto screen = DialogViewController::create();
    screen->setViewModel(dialog);
    screen->setWindowController(sharedFromThis<SignInWindowController>());
    setContentViewController(screen);
    showWindow();
}

void SignInWindowController::windowDidLoad()
{
    // The web login keeps the window's width and sizes its height to the page, so the window
    // starts at the page's width.
    window()->setObjectName(QStringLiteral("signInWindow"));
    window()->resize(kWidth, kHeight);
    // Closing it from the window manager is the user quitting, as on the main window.
    markCloseRequestAsQuit(window());
}
