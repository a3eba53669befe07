/*
 * The start screen's view model is a plain holder of four commands, the betaOwner value and the
 * view name, each stored by a setter that notifies its own key. create sets only the view name, so
 * the commands and betaOwner stay empty until their owner sets them. declareClass registers the
 * commands through the command-property helper and the two values as plain properties.
 */
#include "app/viewmodels/StartViewModel.h"

#include "app/viewmodels/ViewModelProperties.h"

using platform::Value;

std::shared_ptr<StartViewModel> StartViewModel::create()
{
    auto model = platform::makeObject<StartViewModel>();
    // This is the only value set at creation; the commands read as null until they are assigned.
    model->setViewName(Value("ModeSelector"));
    return model;
}

void StartViewModel::declareClass(platform::ClassDeclaration<StartViewModel>& d)
{
    using T = StartViewModel;
    viewmodels::commandProperty(d, "broadcastStartCommand", &T::broadcastStartCommand, &T::setBroadcastStartCommand);
    viewmodels::commandProperty(d, "recordStartCommand", &T::recordStartCommand, &T::setRecordStartCommand);
    viewmodels::commandProperty(d, "menuCommand", &T::menuCommand, &T::setMenuCommand);
    viewmodels::commandProperty(d, "quitCommand", &T::quitCommand, &T::setQuitCommand);
    d.property("betaOwner", &T::betaOwner, &T::setBetaOwner);
    d.property("viewName", &T::viewName, &T::setViewName);
}

void StartViewModel::setBroadcastStartCommand(ICommandRef command)
{
    setAndNotify(broadcastStartCommand_, std::move(command), "broadcastStartCommand");
}
void StartViewModel::setRecordStartCommand(ICommandRef command)
{
    setAndNotify(recordStartCommand_, std::move(command), "recordStartCommand");
}
void StartViewModel::setMenuCommand(ICommandRef command) { setAndNotify(menuCommand_, std::move(command), "menuCommand"); }
void StartViewModel::setQuitCommand(ICommandRef command) { setAndNotify(quitCommand_, std::move(command), "quitCommand"); }
void StartViewModel::setBetaOwner(Value owner) { setAndNotify(betaOwner_, std::move(owner), "betaOwner"); }
void StartViewModel::setViewName(Value viewName) { setAndNotify(viewName_, std::move(viewName), "viewName"); }
