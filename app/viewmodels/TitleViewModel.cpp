/*
 * View model of the stream settings screen: it holds the user, their channels and selected
 * channel, the title texts, four commands and the view name. create copies the channels and
 * default channel from the user before storing the user, then stores the commands and the channel
 * label. setType picks the label and placeholder keys for a broadcast or a recording and dates the
 * default title with today's date. streamTitle reads through to that default while the typed title
 * is empty or not a string, and setIsChannelSelectionEnable switches the view name between two
 * names.
 */
#include "app/viewmodels/TitleViewModel.h"

#include "HVFramework/HVFoundation/HVDateExtensions.h"
#include "app/ui/AppTexts.h"
#include "app/viewmodels/ViewModelProperties.h"
#include "platform/foundation/format.h"

using platform::Value;

std::shared_ptr<TitleViewModel> TitleViewModel::create(UserRef user, ICommandRef doneCommand, ICommandRef backCommand,
                                                       ICommandRef quitCommand, ICommandRef menuCommand)
{
    auto model = platform::makeObject<TitleViewModel>();
    // With a null user, channels stay empty, selectedChannel stays null, and a null user is
    // stored.
    if (user) {
        model->setChannels(user->channels());
        model->setSelectedChannel(user->defaultChannel());
    }
    model->setUser(std::move(user));
    model->setDoneCommand(std::move(doneCommand));
    model->setBackCommand(std::move(backCommand));
    model->setQuitCommand(std::move(quitCommand));
    model->setMenuCommand(std::move(menuCommand));
    model->setChannelPopUpLabel(Value(localizedText("titleView.channelPopUp")));
    // This initial name matches the one that setIsChannelSelectionEnable(true) gives.
    model->setViewName(Value("StreamSettings"));
    return model;
}

void TitleViewModel::declareClass(platform::ClassDeclaration<TitleViewModel>& d)
{
    using T = TitleViewModel;
    d.property("user", std::function<Value(const T&)>([](const T& m) { return Value(m.user_); }),
               std::function<void(T&, const Value&)>([](T& m, const Value& v) { m.setUser(v.objectAs<User>()); }));
    d.property("channels", std::function<Value(const T&)>([](const T& m) { return viewmodels::objectArray(m.channels_); }),
               std::function<void(T&, const Value&)>(
                   [](T& m, const Value& v) { m.setChannels(viewmodels::objectsOfArray<Channel>(v)); }));
    d.property("selectedChannel", std::function<Value(const T&)>([](const T& m) { return Value(m.selectedChannel_); }),
               std::function<void(T&, const Value&)>([](T& m, const Value& v) { m.setSelectedChannel(v.objectAs<Channel>()); }));
    // create never calls setType, so the title label and default title stay unset until a type is
    // given.
    d.property("type", &T::type, &T::setType);
    d.property("streamTitle", &T::streamTitle, &T::setStreamTitle);
    d.property("defaultStreamTitle", &T::defaultStreamTitle, &T::setDefaultStreamTitle);
    d.property("streamTitleLabel", &T::streamTitleLabel, &T::setStreamTitleLabel);
    d.property("channelPopUpLabel", &T::channelPopUpLabel, &T::setChannelPopUpLabel);
    d.property("betaOwner", &T::betaOwner, &T::setBetaOwner);
    d.property("isChannelSelectionEnable", &T::isChannelSelectionEnable, &T::setIsChannelSelectionEnable);
    viewmodels::commandProperty(d, "doneCommand", &T::doneCommand, &T::setDoneCommand);
    viewmodels::commandProperty(d, "backCommand", &T::backCommand, &T::setBackCommand);
    viewmodels::commandProperty(d, "quitCommand", &T::quitCommand, &T::setQuitCommand);
    viewmodels::commandProperty(d, "menuCommand", &T::menuCommand, &T::setMenuCommand);
    d.property("viewName", &T::viewName, &T::setViewName);
}

void TitleViewModel::setUser(UserRef user) { setAndNotify(user_, std::move(user), "user"); }
void TitleViewModel::setChannels(std::vector<ChannelRef> channels) { setAndNotify(channels_, std::move(channels), "channels"); }
void TitleViewModel::setSelectedChannel(ChannelRef channel)
{
    setAndNotify(selectedChannel_, std::move(channel), "selectedChannel");
}

void TitleViewModel::setType(std::int64_t type)
{
    // The type is stored and announced even when it is unknown; an unknown type then returns
    // before touching the label or the default title, so earlier texts stay in place.
    setAndNotify(type_, type, "type");
    const char* labelKey = nullptr;
    const char* placeholderKey = nullptr;
    if (type == kBroadcast) {
        labelKey = "titleView.titleLabel.addBroadcastTitle";
        placeholderKey = "titleView.titleField.placeholder.broadcast";
    } else if (type == kRecord) {
        labelKey = "titleView.titleLabel.addVideoTitle";
        placeholderKey = "titleView.titleField.placeholder.record";
    } else {
        return;
    }
    // The date has a two-digit month and day and a four-digit year, taken at each call, so the
    // default title carries the date of the last setType call.
    const std::string today = HV::formatterWithDateFormat("MM/dd/yyyy")->stringFromDate(platform::Date::now());
    setStreamTitleLabel(Value(localizedText(labelKey)));
    // The placeholder text is used as a format string with a single argument, today's date string.
    setDefaultStreamTitle(Value(platform::format(localizedText(placeholderKey), {Value(today)})));
}

Value TitleViewModel::streamTitle() const
{
    // An empty string or a non-string value falls back to the default. For example, after the user
    // clears the field the getter returns the dated default title.
    if (streamTitle_.isString() && !streamTitle_.string().empty())
        return streamTitle_;
    return defaultStreamTitle_;
}

// Storing an empty title does not empty what the getter returns; it then reads the default.
void TitleViewModel::setStreamTitle(Value streamTitle) { setAndNotify(streamTitle_, std::move(streamTitle), "streamTitle"); }

void TitleViewModel::setDefaultStreamTitle(Value title)
{
    // streamTitle reads through to the default while nothing is typed.
    willChangeValueForKey("streamTitle");
    setAndNotify(defaultStreamTitle_, std::move(title), "defaultStreamTitle");
    // Observers of streamTitle get this notice even when a typed title hides the default, in which
    // case they re-read an unchanged value.
    didChangeValueForKey("streamTitle");
}

void TitleViewModel::setStreamTitleLabel(Value label) { setAndNotify(streamTitleLabel_, std::move(label), "streamTitleLabel"); }
void TitleViewModel::setChannelPopUpLabel(Value label)
{
    setAndNotify(channelPopUpLabel_, std::move(label), "channelPopUpLabel");
}
void TitleViewModel::setBetaOwner(Value owner) { setAndNotify(betaOwner_, std::move(owner), "betaOwner"); }

void TitleViewModel::setIsChannelSelectionEnable(bool enable)
{
    setAndNotify(isChannelSelectionEnable_, enable, "isChannelSelectionEnable");
    // The view name follows the flag: true gives "StreamSettings" and false gives
    // "StreamSettingsEdit". It is set after the flag, so viewName observers hear about it second.
    setViewName(Value(enable ? "StreamSettings" : "StreamSettingsEdit"));
}

// Commands are stored exactly as given, including null; create passes its arguments straight
// through.
void TitleViewModel::setDoneCommand(ICommandRef command) { setAndNotify(doneCommand_, std::move(command), "doneCommand"); }
void TitleViewModel::setBackCommand(ICommandRef command) { setAndNotify(backCommand_, std::move(command), "backCommand"); }
void TitleViewModel::setQuitCommand(ICommandRef command) { setAndNotify(quitCommand_, std::move(command), "quitCommand"); }
void TitleViewModel::setMenuCommand(ICommandRef command) { setAndNotify(menuCommand_, std::move(command), "menuCommand"); }
void TitleViewModel::setViewName(Value viewName) { setAndNotify(viewName_, std::move(viewName), "viewName"); }
