// The small view models: start, title, record-saved, the selectors, the overlay bars and the main
// menu. The texts are the application's own string table; dates come from a fixed clock in UTC.
// The screen selector runs over the real application and broadcast models, its display source on
// a private Xvfb.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/model/BroadcastTasks.h"
#include "app/ui/AppTexts.h"
#include "app/ui/OverlayManager.h"
#include "app/viewmodels/MainMenuModel.h"
#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/analytics_recorder.h"
#include "tests/support/pump.h"
#include "tests/support/queued_tasks.h"
#include "tests/support/xvfb.h"

#include <QAction>
#include <QPointer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using platform::Value;
using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

// 2026-12-13 12:00:00 UTC: noon, so the day is the same in any zone within eleven hours.
constexpr std::int64_t kNoonWallSeconds = 1'797'163'200;

// The application's own texts.
void useApplicationTexts()
{
    const char* source = std::getenv("TESSARINE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    platform::Bundle::setMainBundlePath(std::string(source) + "/app/Tessarine");
}

// A fixed wall clock for the scope.
class FixedWallClock {
public:
    FixedWallClock()
        : clock_(std::make_shared<platform::ManualClock>(1'000'000'000, std::chrono::system_clock::time_point(
                                                                             std::chrono::seconds(kNoonWallSeconds))))
    {
        platform::setClock(clock_);
        platform::setScheduler(clock_);
    }
    ~FixedWallClock()
    {
        platform::setClock(nullptr);
        platform::setScheduler(nullptr);
    }

private:
    std::shared_ptr<platform::ManualClock> clock_;
};

// Sets an environment variable for the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnvironment()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Counts the change notices of one key.
struct Notices {
    Notices(platform::Object& object, const std::string& key)
        : observation(object.addObserver(key, platform::KeyValueObservingOptions::New,
                                         [this](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                             values.push_back(change.newValue);
                                         }))
    {
    }
    std::vector<Value> values;
    std::shared_ptr<platform::KeyValueObservation> observation;
};

ICommandRef command(const std::string& title, int* runs = nullptr)
{
    return ODBlockCommand::commandWithTitle(Value(title), [runs](const Value&) -> ITaskRef {
        if (runs)
            ++*runs;
        return nullptr;
    });
}

UserRef userWithChannels()
{
    auto user = User::create();
    std::vector<ChannelRef> channels;
    for (const char* id : {"1", "2", "3"}) {
        auto entry = platform::Dictionary::make();
        entry->set(Value("title"), Value(std::string("Channel ") + id));
        channels.push_back(Channel::create(entry, Value(id)));
    }
    user->setChannels(channels);
    user->setDefaultChannel(channels[1]);
    return user;
}

} // namespace

// ---- TitleViewModel ---------------------------------------------------------------------------------

TEST(TitleViewModel, TakesTheUsersChannelsAndCommands)
{
    useApplicationTexts();
    auto user = userWithChannels();
    auto done = command("done"), back = command("back"), quit = command("quit"), menu = command("menu");
    auto model = TitleViewModel::create(user, done, back, quit, menu);
    EXPECT_EQ(model->user(), user);
    EXPECT_EQ(model->channels(), user->channels());
    EXPECT_EQ(model->selectedChannel(), user->channels()[1]);
    EXPECT_EQ(model->doneCommand(), done);
    EXPECT_EQ(model->backCommand(), back);
    EXPECT_EQ(model->quitCommand(), quit);
    EXPECT_EQ(model->menuCommand(), menu);
    EXPECT_EQ(model->channelPopUpLabel(), Value(localizedText("titleView.channelPopUp")));
    EXPECT_NE(model->channelPopUpLabel(), Value("titleView.channelPopUp")) << "the table has the text";
    EXPECT_EQ(model->viewName(), Value("StreamSettings"));
    // Key-value reads go through the declared properties.
    const auto channels = model->valueForKey("channels").array();
    ASSERT_TRUE(channels);
    EXPECT_EQ(channels->count(), 3u);
    EXPECT_EQ(model->valueForKey("selectedChannel").objectAs<Channel>(), user->channels()[1]);
}

// A title left empty is the placeholder of the type set last, with today's date; a type that is
// neither broadcast nor record keeps the label and default of the one before.
TEST(TitleViewModel, DefaultTitleFollowsTheTypeSetLast)
{
    useApplicationTexts();
    ScopedEnvironment zone("TZ", "UTC");
    ScopedEnvironment locale("LC_ALL", "en_US.UTF-8");
    FixedWallClock clock;
    auto model = TitleViewModel::create(User::create(), nullptr, nullptr, nullptr, nullptr);

    struct Case {
        std::int64_t type;
        const char* label;
        const char* placeholder;
    };
    const Case cases[] = {
        {TitleViewModel::kBroadcast, "titleView.titleLabel.addBroadcastTitle", "titleView.titleField.placeholder.broadcast"},
        {TitleViewModel::kRecord, "titleView.titleLabel.addVideoTitle", "titleView.titleField.placeholder.record"},
        {0, "titleView.titleLabel.addVideoTitle", "titleView.titleField.placeholder.record"},
        {3, "titleView.titleLabel.addVideoTitle", "titleView.titleField.placeholder.record"},
        {TitleViewModel::kBroadcast, "titleView.titleLabel.addBroadcastTitle", "titleView.titleField.placeholder.broadcast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        model->setType(c.type);
        EXPECT_EQ(model->type(), c.type);
        EXPECT_EQ(model->streamTitleLabel(), Value(localizedText(c.label)));
        const std::string expected = platform::format(localizedText(c.placeholder), {Value("12/13/2026")});
        EXPECT_NE(expected.find("12/13/2026"), std::string::npos) << "the placeholder text takes the date";
        EXPECT_EQ(model->defaultStreamTitle(), Value(expected));
        EXPECT_EQ(model->streamTitle(), Value(expected));
    }
}

// The date is the current locale's reading of the day (its digits), read again at each type change:
// a formatter made for one locale is not reused for another.
TEST(TitleViewModel, DefaultTitleDateIsInTheCurrentLocale)
{
    useApplicationTexts();
    ScopedEnvironment zone("TZ", "UTC");
    FixedWallClock clock;
    struct Case {
        const char* locale;
        const char* date;
    };
    for (const Case c : {Case{"en_US.UTF-8", "12/13/2026"}, Case{"ar_EG.UTF-8", "\u0661\u0662/\u0661\u0663/\u0662\u0660\u0662\u0666"},
                        Case{"en_US.UTF-8", "12/13/2026"}}) {
        SCOPED_TRACE(c.locale);
        ScopedEnvironment locale("LC_ALL", c.locale);
        auto model = TitleViewModel::create(User::create(), nullptr, nullptr, nullptr, nullptr);
        model->setType(TitleViewModel::kRecord);
        EXPECT_EQ(model->defaultStreamTitle().description(),
                  platform::format(localizedText("titleView.titleField.placeholder.record"), {Value(c.date)}));
    }
}

TEST(TitleViewModel, StreamTitleIsTheTypedTextElseTheDefault)
{
    useApplicationTexts();
    auto model = TitleViewModel::create(User::create(), nullptr, nullptr, nullptr, nullptr);
    // No type yet: no label, no default, and nothing typed reads nil.
    EXPECT_TRUE(model->streamTitleLabel().isNil());
    EXPECT_TRUE(model->defaultStreamTitle().isNil());
    EXPECT_TRUE(model->streamTitle().isNil());
    model->setStreamTitle(Value("Late show"));
    EXPECT_EQ(model->streamTitle(), Value("Late show"));

    Notices notices(*model, "streamTitle");
    model->setType(TitleViewModel::kBroadcast);
    EXPECT_EQ(model->streamTitle(), Value("Late show")) << "what was typed wins over the default";
    for (const Value& cleared : {Value(""), Value()}) {
        model->setStreamTitle(cleared);
        EXPECT_EQ(model->streamTitle(), model->defaultStreamTitle());
    }
    // Observers of streamTitle hear the default arrive too, with the value they will read.
    ASSERT_FALSE(notices.values.empty());
    EXPECT_EQ(notices.values.back(), model->defaultStreamTitle());
    EXPECT_EQ(model->valueForKey("streamTitle"), model->defaultStreamTitle());
}

TEST(TitleViewModel, ViewNameFollowsTheChannelSelectionFlag)
{
    auto model = TitleViewModel::create(User::create(), nullptr, nullptr, nullptr, nullptr);
    Notices notices(*model, "viewName");
    for (const auto& [enable, name] : std::vector<std::pair<bool, const char*>>{
             {false, "StreamSettingsEdit"}, {true, "StreamSettings"}, {false, "StreamSettingsEdit"}}) {
        model->setIsChannelSelectionEnable(enable);
        EXPECT_EQ(model->isChannelSelectionEnable(), enable);
        EXPECT_EQ(model->viewName(), Value(name));
    }
    EXPECT_EQ(notices.values, (std::vector<Value>{Value("StreamSettingsEdit"), Value("StreamSettings"), Value("StreamSettingsEdit")}));
}

// The application's placeholders each take the date exactly once.
TEST(TitleViewModel, PlaceholderTextsCarryOneDate)
{
    useApplicationTexts();
    for (const char* key : {"titleView.titleField.placeholder.broadcast", "titleView.titleField.placeholder.record"}) {
        const std::string text = localizedText(key);
        EXPECT_NE(text, key);
        const auto first = text.find("%@");
        ASSERT_NE(first, std::string::npos) << key;
        EXPECT_EQ(text.find('%', first + 2), std::string::npos) << key;
    }
}

// ---- StartViewModel -----------------------------------------------------------------------------------

TEST(StartViewModel, ReportsAsTheModeSelectorAndAnnouncesItsCommands)
{
    auto model = StartViewModel::create();
    EXPECT_EQ(model->viewName(), Value("ModeSelector"));
    for (const char* key : {"broadcastStartCommand", "recordStartCommand", "menuCommand", "quitCommand"}) {
        SCOPED_TRACE(key);
        Notices notices(*model, key);
        auto given = command(key);
        model->setValueForKey(Value(given), key);
        EXPECT_EQ(model->valueForKey(key).objectAs<ICommand>(), given);
        ASSERT_EQ(notices.values.size(), 1u);
        EXPECT_EQ(notices.values[0].objectAs<ICommand>(), given);
    }
    EXPECT_EQ(model->broadcastStartCommand()->title(), Value("broadcastStartCommand"));
    EXPECT_EQ(model->quitCommand()->title(), Value("quitCommand"));
}

// ---- RecordSavedDialogViewModel ----------------------------------------------------------------------

namespace {

std::shared_ptr<ODFacadeTask> queuedTask()
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("stopAndSaveRecordTask"), Value());
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    return task;
}

enum class Ending { Finish, Fail, Cancel };

void end(const std::shared_ptr<ODFacadeTask>& task, Ending ending)
{
    switch (ending) {
    case Ending::Finish:
        task->setFinished();
        break;
    case Ending::Fail:
        task->setFailedWithError(platform::Error::make("record", 3, "too short"));
        break;
    case Ending::Cancel:
        task->cancel();
        break;
    }
}

} // namespace

TEST(RecordSavedDialogViewModel, StartsPendingWithItsTexts)
{
    testing_support::DefaultQueueDrain drain;
    useApplicationTexts();
    auto task = queuedTask();
    auto model = RecordSavedDialogViewModel::create(Value("Title"), Value("Description"), 1, task);
    EXPECT_EQ(model->title(), Value("Title"));
    EXPECT_EQ(model->descriptionString(), Value("Description"));
    EXPECT_EQ(model->type(), 1u);
    EXPECT_EQ(model->viewName(), Value("StreamCompleted"));
    EXPECT_EQ(model->savedTitle(), Value(localizedText("recordSaved.goodJob")));
    EXPECT_EQ(model->savePendingTitle(), Value(localizedText("mainView.saveOverlay")));
    EXPECT_FALSE(model->recordSaved());
    EXPECT_FALSE(model->recordNotSaved());
    task->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return model->recordSaved(); }));
}

// Whatever the outcome, the end of the task ends the saving; a failed or cancelled one is not
// saved, and observers of recordSaved already read that outcome.
TEST(RecordSavedDialogViewModel, EndOfTheTaskSetsSavedAndTheOutcome)
{
    testing_support::DefaultQueueDrain drain;
    struct Case {
        const char* name;
        Ending ending;
        bool endsBeforeTheModel;
        bool notSaved;
    };
    const Case cases[] = {
        {"finished", Ending::Finish, false, false},
        {"failed", Ending::Fail, false, true},
        {"cancelled", Ending::Cancel, false, true},
        {"finished before", Ending::Finish, true, false},
        {"failed before", Ending::Fail, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = queuedTask();
        if (c.endsBeforeTheModel) {
            end(task, c.ending);
            ASSERT_TRUE(pumpUntil([&] { return task->isFinished(); }));
        }
        auto model = RecordSavedDialogViewModel::create(Value("t"), Value("d"), 1, task);
        std::vector<std::pair<bool, bool>> seen; // (recordSaved, recordNotSaved) at each recordSaved notice
        auto observation = model->addObserver("recordSaved", platform::KeyValueObservingOptions::New,
                                              [&](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                                                  seen.emplace_back(model->recordSaved(), model->recordNotSaved());
                                              });
        if (!c.endsBeforeTheModel)
            end(task, c.ending);
        ASSERT_TRUE(pumpUntil([&] { return model->recordSaved(); }));
        EXPECT_EQ(model->recordNotSaved(), c.notSaved);
        if (!c.endsBeforeTheModel) {
            EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, c.notSaved}}));
        }
    }
}

// Why a recording was not saved, as the stop-and-save task tells it: its own domain's too-short
// and unconfirmed codes have their texts; another code, another domain's code or a cancellation
// says only that it was not saved. A saved one has no such text. The reason is set before
// recordNotSaved, so whoever reacts to it reads the reason whole.
TEST(RecordSavedDialogViewModel, ANotSavedOutcomeSaysWhyWhereTheTaskTells)
{
    testing_support::DefaultQueueDrain drain;
    useApplicationTexts();
    const std::string domain = StopAndSaveRecordTask::kErrorDomain;
    struct Case {
        const char* name;
        Ending ending;
        std::string domain;
        std::int64_t code;
        const char* why; // the key of the text; none for a saved recording
    };
    const Case cases[] = {
        {"too short", Ending::Fail, domain, StopAndSaveRecordTask::TooShort, "recordSaved.notSaved.tooShort"},
        {"not confirmed in time", Ending::Fail, domain, StopAndSaveRecordTask::NotSaved, "recordSaved.notSaved.notConfirmed"},
        {"disconnected", Ending::Fail, domain, StopAndSaveRecordTask::Disconnected, "recordSaved.notSaved"},
        {"another domain's 3", Ending::Fail, "record", 3, "recordSaved.notSaved"},
        {"cancelled", Ending::Cancel, domain, 0, "recordSaved.notSaved"},
        {"saved", Ending::Finish, domain, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = queuedTask();
        auto model = RecordSavedDialogViewModel::create(Value(), Value(), 0, task);
        Value whyWhenNotSaved;
        auto observation = model->addObserver("recordNotSaved", platform::KeyValueObservingOptions::New,
                                              [&](const std::string&, platform::Object&, const platform::KeyValueChange&) {
                                                  whyWhenNotSaved = model->notSavedTitle();
                                              });
        if (c.ending == Ending::Fail)
            task->setFailedWithError(platform::Error::make(c.domain, c.code));
        else
            end(task, c.ending);
        ASSERT_TRUE(pumpUntil([&] { return model->recordSaved(); }));
        EXPECT_EQ(model->recordNotSaved(), c.why != nullptr);
        EXPECT_EQ(model->notSavedTitle(), c.why ? Value(localizedText(c.why)) : Value());
        EXPECT_EQ(whyWhenNotSaved, c.why ? Value(localizedText(c.why)) : Value());
    }
    // Each reason is a text of its own, none a bare key.
    for (const char* key : {"recordSaved.notSaved", "recordSaved.notSaved.tooShort", "recordSaved.notSaved.notConfirmed"})
        EXPECT_NE(localizedText(key), key);
    EXPECT_NE(localizedText("recordSaved.notSaved.tooShort"), localizedText("recordSaved.notSaved.notConfirmed"));
}

// A task that never ends leaves the screen saving; a view model let go first is simply gone when
// the task ends later.
TEST(RecordSavedDialogViewModel, UnendedTaskLeavesItPendingAndOutlivesTheModel)
{
    testing_support::DefaultQueueDrain drain;
    auto task = queuedTask();
    std::weak_ptr<RecordSavedDialogViewModel> gone;
    {
        auto model = RecordSavedDialogViewModel::create(Value("t"), Value("d"), 1, task);
        gone = model;
        testing_support::pumpEvents();
        EXPECT_FALSE(model->recordSaved());
        EXPECT_FALSE(model->recordNotSaved());
    }
    EXPECT_TRUE(gone.expired()) << "the task's reaction does not hold the view model";
    task->setFinished();
    ASSERT_TRUE(pumpUntil([&] { return task->isFinished(); }));
    testing_support::pumpEvents();

    auto withoutTask = RecordSavedDialogViewModel::create(Value("t"), Value("d"), 1, nullptr);
    EXPECT_FALSE(withoutTask->recordSaved());
}

// ---- Overlay view models ------------------------------------------------------------------------------

TEST(OverlayViewModels, CommandsAreObservableUnderTheirNames)
{
    auto preview = PreviewOverlayViewModel::create();
    auto pip = PIPOverlayViewModel::create();
    const std::vector<std::pair<platform::Object*, const char*>> properties = {
        {preview.get(), "selectSourceCommand"}, {pip.get(), "selectCameraCommand"}, {pip.get(), "selectScreenCommand"},
        {pip.get(), "selectLogoCommand"},      {pip.get(), "clearLogoCommand"},
    };
    for (const auto& [object, key] : properties) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(object->valueForKey(key).isNil());
        Notices notices(*object, key);
        auto given = command(key);
        object->setValueForKey(Value(given), key);
        EXPECT_EQ(object->valueForKey(key).objectAs<ICommand>(), given);
        ASSERT_EQ(notices.values.size(), 1u);
        EXPECT_EQ(notices.values[0].objectAs<ICommand>(), given);
    }
    EXPECT_EQ(pip->selectCameraCommand()->title(), Value("selectCameraCommand"));
    EXPECT_EQ(preview->selectSourceCommand()->title(), Value("selectSourceCommand"));
    EXPECT_TRUE(InfoOverlayViewModel::create()->title().isNil());
}

TEST(OverlayViewModels, SelectedLogoIsNilUntilChosenAndAfterClearing)
{
    auto pip = PIPOverlayViewModel::create();
    EXPECT_TRUE(pip->selectedLogo().isNil());
    Notices notices(*pip, "selectedLogo");
    pip->setSelectedLogo(fileURLWithPath("/home/caster/My logo #1.png"));
    EXPECT_EQ(pip->selectedLogo(), Value("file:///home/caster/My%20logo%20%231.png"));
    EXPECT_EQ(lastPathComponentOfURL(pip->selectedLogo()), "My logo #1.png");
    pip->setSelectedLogo(Value());
    EXPECT_TRUE(pip->selectedLogo().isNil());
    EXPECT_EQ(notices.values.size(), 2u);
    EXPECT_EQ(lastPathComponentOfURL(Value()), "");
}

// ---- MainMenuModel ---------------------------------------------------------------------------------------

namespace {

// The tests set the five menu commands themselves: the main view model's keys become settable
// stand-ins stored beside the object, with change notices, so the menu model's key paths reach
// whatever a test puts there.
void ensureMenuCommandProperties()
{
    static const bool installed = [] {
        for (const char* path : MainMenuModel::commandKeyPaths()) {
            const std::string full(path);
            if (full.empty())
                continue;
            const std::string key = full.substr(full.find('.') + 1);
            const platform::AssociationKey& slot = platform::AssociationKey::interned("test." + key);
            MainViewModel::staticClass().addProperty(key, platform::PropertyEntry{
                                                              [&slot](const platform::Object& o) { return o.associatedObject(slot); },
                                                              [&slot, key](platform::Object& o, const Value& v) {
                                                                  o.willChangeValueForKey(key);
                                                                  o.setAssociatedObject(slot, v);
                                                                  o.didChangeValueForKey(key);
                                                              }});
        }
        return true;
    }();
    (void)installed;
}

} // namespace

// Seven items in order, separators at 3 and 6; each follows the command at its key path (title,
// enabled while the command is not disabled, triggering runs it), including one the main view
// model makes or replaces later.
TEST(MainMenuModel, ItemsFollowTheMainViewModelsCommands)
{
    ensureMenuCommandProperties();
    auto mainViewModel = MainViewModel::create(nullptr, nullptr);
    const std::vector<std::string> keys = {"broadcastMenuItemCommand", "recordMenuItemCommand", "", "preferencesMenuItemCommand",
                                           "supportCenterMenuItemCommand", "", "quitMenuItemCommand"};
    // One command is set before the menu is made, the others after.
    int broadcastRuns = 0;
    mainViewModel->setValueForKey(Value(command("mainView.menu.startABroadcast", &broadcastRuns)), "broadcastMenuItemCommand");
    auto menu = MainMenuModel::create(mainViewModel);
    EXPECT_EQ(menu->mainViewModel(), mainViewModel);
    ASSERT_EQ(menu->menuItems().size(), keys.size());

    std::vector<int> runs(keys.size(), 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        QAction* item = menu->menuItems()[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(item->isSeparator(), keys[i].empty());
        if (keys[i].empty() || i == 0)
            continue;
        mainViewModel->setValueForKey(Value(command("title " + keys[i], &runs[i])), keys[i]);
        EXPECT_EQ(item->text(), QString::fromStdString("title " + keys[i]));
        item->trigger();
        EXPECT_EQ(runs[i], 1);
    }
    QAction* broadcast = menu->menuItems()[0];
    EXPECT_EQ(broadcast->text(), "mainView.menu.startABroadcast");
    EXPECT_TRUE(broadcast->isEnabled());
    // Disabled while a broadcast runs, as its command is.
    OD::command(*broadcast)->setDisabled(true);
    EXPECT_FALSE(broadcast->isEnabled());
    OD::command(*broadcast)->setDisabled(false);
    EXPECT_TRUE(broadcast->isEnabled());
    broadcast->trigger();
    EXPECT_EQ(broadcastRuns, 1);

    // A replaced command: the item runs the new one only.
    int replacedRuns = 0;
    mainViewModel->setValueForKey(Value(command("again", &replacedRuns)), "broadcastMenuItemCommand");
    broadcast->trigger();
    EXPECT_EQ(broadcast->text(), "again");
    EXPECT_EQ(broadcastRuns, 1);
    EXPECT_EQ(replacedRuns, 1);
}

TEST(MainMenuModel, ItemsGoWithTheModel)
{
    ensureMenuCommandProperties();
    auto mainViewModel = MainViewModel::create(nullptr, nullptr);
    auto menu = MainMenuModel::create(mainViewModel);
    QPointer<QAction> first = menu->menuItems()[0];
    menu.reset();
    EXPECT_TRUE(first.isNull());
    // Later commands reach no item.
    mainViewModel->setValueForKey(Value(command("late")), "broadcastMenuItemCommand");
}

// ---- ScreenSelectorViewModel over the real models -----------------------------------------------------------

namespace {

class ScreenSelectorTest : public testing::Test {
protected:
    void SetUp() override
    {
        useApplicationTexts();
        ASSERT_TRUE(xvfb.start());
        testing_support::analyticsRecorder().clear();
        appModel = sign_in_test::offlineAppModelWithBroadcastModel();
    }
    void TearDown() override
    {
        selector.reset();
        appModel.reset();
    }

    platform::ScreenRef screenNamed(const std::string& name) const
    {
        for (const auto& screen : selector->screens())
            if (screen->name() == name)
                return screen;
        return nullptr;
    }

    testing_support::XvfbDisplay xvfb;
    std::shared_ptr<AppModel> appModel;
    std::shared_ptr<ScreenSelectorViewModel> selector;
};

} // namespace

// screens is nil until the broadcast model reports the displays, then a copy of them; the
// current screen follows the display source however it changes, with a notice each time.
TEST_F(ScreenSelectorTest, ScreensArriveWithTheReportAndCurrentScreenFollowsTheSource)
{
    selector = ScreenSelectorViewModel::create(appModel);
    EXPECT_EQ(selector->viewName(), Value("ScreenSelector"));
    EXPECT_FALSE(selector->hasScreens());
    EXPECT_TRUE(selector->valueForKey("screens").isNil());
    ASSERT_TRUE(selector->currentScreen());

    ASSERT_TRUE(testing_support::XvfbDisplay::splitIntoTwoMonitors());
    ASSERT_TRUE(pumpUntil([&] { return selector->screens().size() == 2; }));
    EXPECT_EQ(selector->valueForKey("screens").array()->count(), 2u);
    ASSERT_TRUE(screenNamed("LEFT") && screenNamed("RIGHT"));

    Notices notices(*selector, "currentScreen");
    // Through the selector, and straight on the source: both reach its observers.
    selector->selectScreen(screenNamed("RIGHT"));
    EXPECT_EQ(selector->currentScreen(), screenNamed("RIGHT"));
    appModel->broadcastModel()->screenShotSampleBufferSource()->setCurrentScreen(screenNamed("LEFT"));
    EXPECT_EQ(selector->currentScreen(), screenNamed("LEFT"));
    ASSERT_GE(notices.values.size(), 2u);
    EXPECT_EQ(notices.values.back().objectAs<platform::Screen>(), screenNamed("LEFT"));
    EXPECT_EQ(selector->valueForKey("currentScreen").objectAs<platform::Screen>(), screenNamed("LEFT"));

    auto camera = CameraSelectorViewModel::create(appModel->broadcastModel());
    EXPECT_EQ(camera->broadcastModel(), appModel->broadcastModel());
    EXPECT_EQ(camera->viewName(), Value("CameraSelector"));
}

// The HUD shows on the first switch after the flag was set, and never on later ones; every switch
// clears the flag and reports a click.
TEST_F(ScreenSelectorTest, SwitchedToScreenHudOnlyOnTheFirstSwitch)
{
    selector = ScreenSelectorViewModel::create(appModel);
    ASSERT_TRUE(testing_support::XvfbDisplay::splitIntoTwoMonitors());
    ASSERT_TRUE(pumpUntil([&] { return selector->screens().size() == 2; }));
    // The HUD's timers stand still, so its count tells how many were shown.
    FixedWallClock clock;
    auto hud = OverlayManager::sharedInstance();
    const auto before = hud->activeTimers();

    struct Step {
        bool firstCameraChange;
        const char* screen;
        std::uint64_t hudsShown;
    };
    const Step steps[] = {{true, "RIGHT", 1}, {false, "LEFT", 1}, {false, "RIGHT", 1}, {true, "LEFT", 2}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.screen);
        appModel->setFirstCameraChange(s.firstCameraChange);
        selector->selectScreen(screenNamed(s.screen));
        EXPECT_FALSE(appModel->firstCameraChange());
        EXPECT_EQ(hud->activeTimers() - before, s.hudsShown);
        EXPECT_EQ(selector->currentScreen(), screenNamed(s.screen));
        EXPECT_EQ(testing_support::analyticsRecorder().take("ScreenSelector"), (std::vector<std::string>{"ScreenSelector/Screen item/click"}));
    }
}

// userId follows the signed-in user; the selector does not keep the application model alive, nor
// itself, and without the application model a switch does nothing.
TEST_F(ScreenSelectorTest, FollowsTheUserAndHoldsTheApplicationModelWeakly)
{
    selector = ScreenSelectorViewModel::create(appModel);
    EXPECT_TRUE(selector->userId().isNil());
    auto user = User::create(Value::makeDictionary({{Value("id"), Value(77)}}));
    appModel->userManager()->setCurrentUser(user);
    EXPECT_EQ(selector->userId(), Value("77"));
    appModel->userManager()->setCurrentUser(nullptr);
    EXPECT_TRUE(selector->userId().isNil());

    // Its binding and its reaction do not keep it alive.
    std::weak_ptr<ScreenSelectorViewModel> weakOther = ScreenSelectorViewModel::create(appModel);
    EXPECT_TRUE(weakOther.expired());

    std::weak_ptr<AppModel> weakApp = appModel;
    appModel.reset();
    ASSERT_TRUE(weakApp.expired());
    EXPECT_EQ(selector->currentScreen(), nullptr);
    selector->selectScreen(nullptr);
    EXPECT_TRUE(testing_support::analyticsRecorder().take("ScreenSelector").empty());
}
