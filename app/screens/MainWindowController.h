#pragma once
// The broadcaster's main window and its controller.
//
// MainWindow is a collapsible window that floats above normal windows and watches typed keys for
// a hidden ten-key sequence (MeasurementsView::kMagicCode). It sees only keys that no child took
// (a text field keeps its letters), consumes every key that reaches it, and on a full run writes
// "CODE OK!!" to standard error. A wrong key restarts the run without being compared again.
//
// MainWindowController listens to the application model and shows what it presents:
//
//     MainViewModel     -> a new "MainViewController" (scene of "Main") as the window's content
//     DialogViewModel   -> a new "DialogViewController" as the content
//     MainMenuModel     -> the drop-down menu (built once from the model's items) at the sender
//     anything else     -> nothing
//
// A presentation made on another thread waits while the main thread runs it. The content it
// replaces is hidden and taken out at once and let go on a later main-loop turn (the request may
// come from inside that screen's own handlers). At start (setupUI) the window shows the init
// screen ("InitViewController") and comes to the front; 3 s later, if it is not visible, one
// non-fatal error "HVAppUIError" 0 is recorded ("App window is not visible").
//
// Scenes: registerMainWindowScenes() registers "MainWindowController" (and the kit's
// "DialogViewController" where nobody did) in the storyboard "Main".
//
// Threads: the main thread, except presentation requests (any thread).

#include "app/model/AppModel.h"
#include "app/ui/CollapsibleWindow.h"
#include "platform/appkit/view_controller.h"

#include <QMenu>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>



class MainWindow : public CollapsibleWindow {
public:
    explicit MainWindow(QWidget* parent = nullptr);

    std::int64_t magicCodePosition() const { return magicCodePosition_; }
    void setMagicCodePosition(std::int64_t position) { magicCodePosition_ = position; }

    // Kept above normal windows; the number is remembered for whoever asks.
    std::int64_t level() const { return level_; }
    void setLevel(std::int64_t level);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::int64_t magicCodePosition_ = 0;
    std::int64_t level_ = 0;
};

class MainWindowController : public platform::WindowController, public IAppModelListener {
    PLATFORM_OBJECT(MainWindowController, platform::WindowController)
public:
    static constexpr double kVisibilityCheckDelay = 3.0;

    static std::shared_ptr<MainWindowController> create() { return platform::makeObject<MainWindowController>(); }
    ~MainWindowController() override;

    const std::string& storyboard() const { return storyboard_; }
    void setStoryboard(std::string storyboard) { storyboard_ = std::move(storyboard); }
    QMenu* dropdownMenu() const { return dropdownMenu_; }
    void setDropdownMenu(QMenu* menu);

    MainWindow* mainWindow();

    void windowDidLoad() override;
    void setupUI();

    void viewModelRequestDataPresentation(ViewModel& viewModel, const platform::Value& data,
                                          const platform::Value& sender) override;

protected:
    MainWindowController() = default;
    QWidget* loadWindow() override;
    void willDealloc() override;

private:
    void present(const platform::Value& data, const platform::Value& sender);
    void replaceContent(const std::shared_ptr<platform::ViewController>& controller);
    void popUpMenu(const std::shared_ptr<class MainMenuModel>& model, const platform::Value& sender);

    std::string storyboard_ = "Main";
    QPointer<QMenu> dropdownMenu_;
    std::uint64_t visibilityCheck_ = 0;
};

void registerMainWindowScenes();
