/*
 * Builds the main drop-down menu's actions from a fixed list of key paths and binds each action to
 * the command found at its path. create sets the main view model before setupMenuItems, so each
 * path can already reach its command when it is first read. Each binding ends on the model's
 * dealloc signal. willDealloc then deletes the actions, which the model owns through raw pointers.
 */
#include "app/viewmodels/MainMenuModel.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "app/viewmodels/MainViewModel.h"

#include <QAction>

using platform::Value;

const std::vector<const char*>& MainMenuModel::commandKeyPaths()
{
    // An empty string marks a separator, and the order here is the menu's order, so entries 2 and
    // 5 (counting from 0) are separators.
    static const std::vector<const char*> paths{
        "mainViewModel.broadcastMenuItemCommand",
        "mainViewModel.recordMenuItemCommand",
        "",
        "mainViewModel.preferencesMenuItemCommand",
        "mainViewModel.supportCenterMenuItemCommand",
        "",
        "mainViewModel.quitMenuItemCommand",
    };
    return paths;
}

std::shared_ptr<MainMenuModel> MainMenuModel::create(std::shared_ptr<MainViewModel> mainViewModel)
{
    auto model = platform::makeObject<MainMenuModel>();
    model->setMainViewModel(std::move(mainViewModel));
    model->setupMenuItems();
    return model;
}

void MainMenuModel::declareClass(platform::ClassDeclaration<MainMenuModel>& d)
{
    using T = MainMenuModel;
    d.property("mainViewModel", std::function<Value(const T&)>([](const T& m) {
                   // A null view model is read back as an empty Value, not a null object.
                   return m.mainViewModel_ ? Value(std::static_pointer_cast<platform::Object>(m.mainViewModel_)) : Value();
               }),
               std::function<void(T&, const Value&)>([](T& m, const Value& v) { m.setMainViewModel(v.objectAs<MainViewModel>()); }));
}

MainMenuModel::~MainMenuModel() = default;

void MainMenuModel::setMainViewModel(std::shared_ptr<MainViewModel> mainViewModel)
{
    // The change is announced under "mainViewModel", the first key of every item's path.
    setAndNotify(mainViewModel_, std::move(mainViewModel), "mainViewModel");
}

void MainMenuModel::setupMenuItems()
{
    auto deallocSignal = LQ::deallocSignal(*this);
    for (const char* keyPath : commandKeyPaths()) {
        auto* item = new QAction();
        menuItems_.push_back(item);
        if (*keyPath == '\0') {
            item->setSeparator(true);
            continue;
        }
        // The item follows whatever command sits at the key path, now and later; the reaction
        // ends before the items go (dealloc handlers run before willDealloc).
        OnSignalHelper::on(LQ::signalForKeypath(*this, keyPath), deallocSignal,
                           [item](const Value& command) { OD::setCommand(*item, command.objectAs<ICommand>()); });
    }
}

void MainMenuModel::willDealloc()
{
    // menuItems_ holds raw owning pointers, so each action is deleted here; the list is then
    // cleared so no stale pointer stays readable.
    for (QAction* item : menuItems_)
        delete item;
    menuItems_.clear();
    ViewModel::willDealloc();
}
