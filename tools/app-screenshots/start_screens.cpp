// The screens before a broadcast: the init screen, the start screen, and the title screen before a
// broadcast, before a recording and while editing one that runs (channel choice off).

#include "tools/app-screenshots/app_screenshots.h"

#include "HVFramework/Ordano/ODCommands.h"
#include "app/screens/StartScreens.h"
#include "app/ui/AppTexts.h"

#include <QWidget>

namespace {

// A command with only a title: its block starts no task, so the screen shows the button's text and
// pressing it does nothing.
ICommandRef command(const std::string& title)
{
    return ODBlockCommand::commandWithTitle(platform::Value(title), [](const platform::Value&) -> ITaskRef { return nullptr; });
}

// Each channel's identifier is its own title. Three entries give the title screen's channel choice
// a list to show.
UserRef userWithChannels()
{
    auto user = User::create();
    std::vector<ChannelRef> channels;
    for (const char* title : {"Desk", "Garden", "Kitchen"}) {
        auto entry = platform::Dictionary::make();
        entry->set(platform::Value("title"), platform::Value(title));
        channels.push_back(Channel::create(entry, platform::Value(title)));
    }
    user->setChannels(channels);
    // The default is the second entry, "Garden", not the first, so the screenshot shows that the
    // chosen channel comes from the user's default.
    user->setDefaultChannel(channels[1]);
    return user;
}

// Each call builds a new view model and controller, so no state carries over from one title shot
// to the next. With channelSelection false, the channel choice is off, as it is when editing one
// that runs.
void shootTitle(std::int64_t type, bool channelSelection, const char* name)
{
    auto model = TitleViewModel::create(userWithChannels(), command(localizedText("titleView.doneButton")),
                                        command(localizedText("titleView.backButton")), command(""), command(""));
    model->setType(type);
    model->setIsChannelSelectionEnable(channelSelection);
    auto screen = TitleViewController::create();
    screen->setViewModel(model);
    app_screenshots::shoot(*screen->view(), name);
}

} // namespace

APP_SCREENSHOTS(start)
{
    auto init = InitViewController::create();
    app_screenshots::shoot(*init->view(), "init");

    auto startModel = StartViewModel::create();
    startModel->setBroadcastStartCommand(command(localizedText("startView.startABroadcastButton")));
    startModel->setRecordStartCommand(command(localizedText("startView.recordAVideoButton")));
    startModel->setQuitCommand(command(""));
    startModel->setMenuCommand(command(""));
    auto start = StartViewController::create();
    start->setViewModel(startModel);
    app_screenshots::shoot(*start->view(), "start");

    // The beta owner is set after "start" has been written, and the same model is given to a new
    // controller, so only the second shot shows it.
    startModel->setBetaOwner(platform::Value("Beta: Ana Ruiz"));
    auto beta = StartViewController::create();
    beta->setViewModel(startModel);
    app_screenshots::shoot(*beta->view(), "start-beta-owner");

    shootTitle(TitleViewModel::kBroadcast, true, "title-broadcast");
    shootTitle(TitleViewModel::kRecord, true, "title-record");
    shootTitle(TitleViewModel::kBroadcast, false, "title-editing");
}
