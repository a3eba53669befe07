#include "app/screens/MainWindowController.h"

#include "HVFramework/HVFoundation/Dispatcher.h"
#include "app/model/AppErrors.h"
#include "app/screens/StatusViews.h"
#include "app/ui/AppTexts.h"
#include "app/ui/BaseViewController.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/MeasurementsView.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/WindowCloseRequest.h"
#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/MainViewModel.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/window_traits.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/qt_property_adapter.h"
#include "platform/foundation/weak_callback.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QWidget>

#include <chrono>
#include <cstdio>

using platform::Value;

namespace {
constexpr const char* kStoryboard = "Main";
} // namespace

// ---- MainWindow --------------------------------------------------------------------------------

MainWindow::MainWindow(QWidget* parent) : CollapsibleWindow(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    // Named for window managers and task bars (the window draws no title of its own).
    setWindowTitle(QString::fromStdString(localizedText("mainWindow.title")));
    // The keys no child took come here (the window has the keyboard when nothing in it has), but a
    // click on the window does not take them from the field being typed into: a click on the
    // menu button would leave the title screen's typing with nobody once the menu closed.
    setFocusPolicy(Qt::TabFocus);
    // The screens are laid out for the sizes the window takes (the main screen's 300 wide): a
    // window manager may not stretch it.
    platform::keepFixedSizeHints(this);
    // Closing it from the window manager (its close button, Alt+F4) is the user quitting, as
    // Ctrl+Q: never a hidden window with the program, and maybe a broadcast, running on.
    markCloseRequestAsQuit(this);
}

void MainWindow::setLevel(std::int64_t level)
{
    level_ = level;
    platform::setFloating(this, level > 0);
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // Only keys that no child took come here; every one of them stops here.
    event->accept();
    const auto& code = MeasurementsView::kMagicCode;
    if (magicCodePosition_ >= 0 && std::size_t(magicCodePosition_) < code.size() &&
        event->key() == code[std::size_t(magicCodePosition_)])
        ++magicCodePosition_;
    else
        magicCodePosition_ = 0;
    if (magicCodePosition_ == std::int64_t(code.size())) {
        std::fputs("CODE OK!!\n", stderr);
        std::fflush(stderr);
        magicCodePosition_ = 0;
    }
}

// ---- MainWindowController ----------------------------------------------------------------------

MainWindowController::~MainWindowController() = default;

void MainWindowController::willDealloc()
{
    if (visibilityCheck_)
        platform::scheduler().cancel(visibilityCheck_);
    delete dropdownMenu_.data();
    WindowController::willDealloc();
}

QWidget* MainWindowController::loadWindow()
{
    auto* window = new MainWindow;
    // Above normal windows; set before the first show, as a flag change hides a shown window.
    window->setLevel(kMainWindowLevel);
    return window;
}

MainWindow* MainWindowController::mainWindow() { return static_cast<MainWindow*>(window()); }

void MainWindowController::setDropdownMenu(QMenu* menu)
{
    if (menu == dropdownMenu_)
        return;
    delete dropdownMenu_.data();
    dropdownMenu_ = menu;
}

void MainWindowController::windowDidLoad()
{
    // No size of its own: the window takes each screen's size as the screen comes in (the init
    // screen first, then the sign-in page or the main screen).
    setupUI();
}

void MainWindowController::setupUI()
{
    storyboard_ = kStoryboard;
    replaceContent(std::dynamic_pointer_cast<platform::ViewController>(platform::instantiateScene(storyboard_, "InitViewController")));
    QWidget* w = window();
    w->show();
    w->raise();
    w->activateWindow();
    auto weak = weakFromThis<MainWindowController>();
    visibilityCheck_ = platform::scheduler().schedule(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kVisibilityCheckDelay)),
        platform::whileAlive(weak, [](MainWindowController& self) {
            self.visibilityCheck_ = 0;
            if (self.isWindowLoaded() && self.window()->isVisible())
                return;
            auto info = platform::Dictionary::make();
            info->set(Value("message"), Value("App window is not visible"));
            recordAppError(platform::Error::make("HVAppUIError", 0, info));
        }));
}

void MainWindowController::viewModelRequestDataPresentation(ViewModel&, const Value& data, const Value& sender)
{
    Dispatcher::create(platform::DispatchQueue::main(), true)
        ->setBlock(platform::whileAlive(weakFromThis<MainWindowController>(),
                                        [data, sender](MainWindowController& self) { self.present(data, sender); }));
}

void MainWindowController::present(const Value& data, const Value& sender)
{
    const auto object = data.object();
    std::shared_ptr<BaseViewController> screen;
    if (std::dynamic_pointer_cast<MainViewModel>(object))
        screen = std::dynamic_pointer_cast<BaseViewController>(platform::instantiateScene(storyboard_, "MainViewController"));
    else if (std::dynamic_pointer_cast<DialogViewModel>(object))
        screen = std::dynamic_pointer_cast<BaseViewController>(platform::instantiateScene(storyboard_, "DialogViewController"));
    else if (auto menu = std::dynamic_pointer_cast<MainMenuModel>(object)) {
        popUpMenu(menu, sender);
        return;
    } else {
        return;
    }
    if (!screen)
        return;
    screen->setViewModel(std::static_pointer_cast<ViewModel>(object));
    screen->setWindowController(sharedFromThis<MainWindowController>());
    replaceContent(screen);
}

void MainWindowController::replaceContent(const std::shared_ptr<platform::ViewController>& controller)
{
    auto previous = contentViewController();
    setContentViewController(controller);
    // The request may come from inside the screen being replaced: it goes on a later turn.
    if (previous && previous != controller)
        platform::DispatchQueue::main()->async([previous]() mutable { previous.reset(); });
}

void MainWindowController::popUpMenu(const std::shared_ptr<MainMenuModel>& model, const Value& sender)
{
    if (!dropdownMenu_) {
        // Built once: later presentations show the same items, whatever the model holds then.
        auto* menu = new QMenu;
        menu->setObjectName(QStringLiteral("dropdownMenu"));
        givePopupTheProgramsLook(menu);
        for (QAction* item : model->menuItems())
            menu->addAction(item);
        dropdownMenu_ = menu;
    }
    QWidget* anchor = nullptr;
    if (auto adapter = sender.objectAs<platform::QtPropertyAdapter>())
        anchor = qobject_cast<QWidget*>(adapter->qobject());
    const QPoint at = anchor ? anchor->mapToGlobal(QPoint(0, anchor->height())) : QCursor::pos();
    dropdownMenu_->popup(at);
}

void registerMainWindowScenes()
{
    platform::registerScene(kStoryboard, "MainWindowController", [] { return MainWindowController::create(); });
    if (!platform::hasScene(kStoryboard, "DialogViewController"))
        platform::registerScene(kStoryboard, "DialogViewController", [] { return DialogViewController::create(); });
}
