#pragma once
// The title screen's view model: the channel and the title of a broadcast or recording, before it
// starts or while it runs (then channel selection is off and clicks report under
// "StreamSettingsEdit" in place of "StreamSettings").
//
//     auto title = TitleViewModel::create(user, done, back, quit, menu);
//     title->setType(TitleViewModel::kBroadcast);   // label and default title for a broadcast
//     title->streamTitle();                         // what was typed, else the default title
//
// The default title is the type's placeholder text with today's date ("MM/dd/yyyy", the current
// locale, the process clock's wall time). Until a type is set there is no label and no default.
//
// Key-value observable: every property below under its own name ("streamTitle" is announced
// whenever the typed title or the default one changes), and the base's "title".
//
// Threads: the main thread.

#include "HVFramework/Ordano/ICommand.h"
#include "app/model/User.h"
#include "app/ui/ViewModel.h"

#include <cstdint>
#include <memory>
#include <vector>

class TitleViewModel : public ViewModel, public IViewModelAnalytics {
    PLATFORM_OBJECT(TitleViewModel, ViewModel)
public:
    static constexpr std::int64_t kBroadcast = 1;
    static constexpr std::int64_t kRecord = 2;

    // initWithUser:doneCommand:backCommand:quitCommand:menuCommand:
    static std::shared_ptr<TitleViewModel> create(UserRef user, ICommandRef doneCommand, ICommandRef backCommand,
                                                  ICommandRef quitCommand, ICommandRef menuCommand);
    static void declareClass(platform::ClassDeclaration<TitleViewModel>& d);

    const UserRef& user() const { return user_; }
    void setUser(UserRef user);
    const std::vector<ChannelRef>& channels() const { return channels_; }
    void setChannels(std::vector<ChannelRef> channels);
    const ChannelRef& selectedChannel() const { return selectedChannel_; }
    void setSelectedChannel(ChannelRef channel);

    // 1 broadcast, 2 record; any other value changes nothing but the stored type.
    std::int64_t type() const { return type_; }
    void setType(std::int64_t type);

    // The typed title when it is not empty, else defaultStreamTitle (nil when no type was set).
    platform::Value streamTitle() const;
    void setStreamTitle(platform::Value streamTitle);
    platform::Value defaultStreamTitle() const { return defaultStreamTitle_; }
    void setDefaultStreamTitle(platform::Value title);
    platform::Value streamTitleLabel() const { return streamTitleLabel_; }
    void setStreamTitleLabel(platform::Value label);
    platform::Value channelPopUpLabel() const { return channelPopUpLabel_; }
    void setChannelPopUpLabel(platform::Value label);
    platform::Value betaOwner() const { return betaOwner_; }
    void setBetaOwner(platform::Value owner);

    bool isChannelSelectionEnable() const { return isChannelSelectionEnable_; }
    // Also sets viewName: "StreamSettings" when enabled, "StreamSettingsEdit" when not.
    void setIsChannelSelectionEnable(bool enable);

    ICommandRef doneCommand() const { return doneCommand_; }
    void setDoneCommand(ICommandRef command);
    ICommandRef backCommand() const { return backCommand_; }
    void setBackCommand(ICommandRef command);
    ICommandRef quitCommand() const { return quitCommand_; }
    void setQuitCommand(ICommandRef command);
    ICommandRef menuCommand() const { return menuCommand_; }
    void setMenuCommand(ICommandRef command);

    platform::Value viewName() const override { return viewName_; }
    void setViewName(platform::Value viewName) override;

private:
    TitleViewModel() = default;
    UserRef user_;
    std::vector<ChannelRef> channels_;
    ChannelRef selectedChannel_;
    std::int64_t type_ = 0;
    platform::Value streamTitle_;
    platform::Value defaultStreamTitle_;
    platform::Value streamTitleLabel_;
    platform::Value channelPopUpLabel_;
    platform::Value betaOwner_;
    bool isChannelSelectionEnable_ = false;
    ICommandRef doneCommand_;
    ICommandRef backCommand_;
    ICommandRef quitCommand_;
    ICommandRef menuCommand_;
    platform::Value viewName_;
};
