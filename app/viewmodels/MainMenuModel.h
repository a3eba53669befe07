#pragma once
// The model of the main drop-down menu: its items, bound to the main view model's menu commands.
//
//     auto menuModel = MainMenuModel::create(mainViewModel);   // initWithMainViewModel:
//     QMenu menu;
//     for (QAction* item : menuModel->menuItems())
//         menu.addAction(item);
//
// Each item follows the command at its key path of the menu model ("mainViewModel.<name>"), so an
// item takes the command's title, is enabled while the command is not disabled, runs it when
// triggered, and picks up a command that the main view model makes or replaces later. Positions
// 3 and 6 are separators. The items are built once, at construction, and belong to the model (a
// menu that shows them does not own them).
//
// Key-value observable: "mainViewModel".
//
// Threads: the main thread (the items are widgets' actions).

#include "app/ui/ViewModel.h"

#include <memory>
#include <vector>

class MainViewModel;
class QAction;

class MainMenuModel : public ViewModel {
    PLATFORM_OBJECT(MainMenuModel, ViewModel)
public:
    static std::shared_ptr<MainMenuModel> create(std::shared_ptr<MainViewModel> mainViewModel);
    static void declareClass(platform::ClassDeclaration<MainMenuModel>& d);
    ~MainMenuModel() override;

    const std::shared_ptr<MainViewModel>& mainViewModel() const { return mainViewModel_; }
    void setMainViewModel(std::shared_ptr<MainViewModel> mainViewModel);

    // In order, top to bottom.
    const std::vector<QAction*>& menuItems() const { return menuItems_; }

    // The command key paths of the items, top to bottom; empty for a separator.
    static const std::vector<const char*>& commandKeyPaths();

private:
    MainMenuModel() = default;
    void setupMenuItems();
    void willDealloc() override;

    std::shared_ptr<MainViewModel> mainViewModel_;
    std::vector<QAction*> menuItems_;
};
