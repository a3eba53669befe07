#pragma once
// The start screen's view model: choose a broadcast or a recording, open the menu, quit. The main
// view model makes it and sets the four commands (the two start commands titled, menu and quit
// without title).
//
// Key-value observable: the four commands, "betaOwner" and "viewName" ("ModeSelector").
//
// Threads: the main thread.

#include "HVFramework/Ordano/ICommand.h"
#include "app/ui/ViewModel.h"

#include <memory>

class StartViewModel : public ViewModel, public IViewModelAnalytics {
    PLATFORM_OBJECT(StartViewModel, ViewModel)
public:
    static std::shared_ptr<StartViewModel> create();
    static void declareClass(platform::ClassDeclaration<StartViewModel>& d);

    ICommandRef broadcastStartCommand() const { return broadcastStartCommand_; }
    void setBroadcastStartCommand(ICommandRef command);
    ICommandRef recordStartCommand() const { return recordStartCommand_; }
    void setRecordStartCommand(ICommandRef command);
    ICommandRef menuCommand() const { return menuCommand_; }
    void setMenuCommand(ICommandRef command);
    ICommandRef quitCommand() const { return quitCommand_; }
    void setQuitCommand(ICommandRef command);
    platform::Value betaOwner() const { return betaOwner_; }
    void setBetaOwner(platform::Value owner);

    platform::Value viewName() const override { return viewName_; }
    void setViewName(platform::Value viewName) override;

private:
    StartViewModel() = default;
    ICommandRef broadcastStartCommand_;
    ICommandRef recordStartCommand_;
    ICommandRef menuCommand_;
    ICommandRef quitCommand_;
    platform::Value betaOwner_;
    platform::Value viewName_;
};
