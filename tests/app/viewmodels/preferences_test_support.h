#pragma once
// What the preferences tests share: the application model with its real broadcast model (no
// sign-in: a login manager that never answers), a workspace that records the pages it is asked to
// open, a listener that records presentations and dismissals, and the analytics events in the
// order they were reported ("category/item/action", then " value=..." when the event has one).
//
// Main thread only.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/model/UserManager.h"
#include "app/viewmodels/AppViewModels.h"
#include "platform/appkit/workspace.h"
#include "tests/HVFramework/HVBroadcaster/Broadcast/peers/broadcaster_test_support.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace preferences_test {

// The events reported since the last clear, and what a test adds to them to show order.
inline std::vector<std::string>& events()
{
    static std::vector<std::string> list;
    return list;
}

class RecordingAnalytics : public HVAnalyticsService {
public:
    void reportCategory(const platform::Value& category, const platform::Value& item, const platform::Value& action,
                        const platform::DictionaryRef& variables) override
    {
        auto text = [](const platform::Value& v) { return v.isString() ? v.string() : v.description(); };
        std::string line = text(category) + "/" + text(item) + "/" + text(action);
        // The hub adds its global variables and time stamps; the preferences' own variable is "value".
        if (variables && variables->contains(platform::Value("value")))
            line += " value=" + text(variables->get(platform::Value("value")));
        events().push_back(line);
    }
};

// Registered once for the process: the hub has no way to take a service back.
inline void recordAnalytics()
{
    static const bool registered = [] {
        HVAnalytics::sharedInstance()->registerService(std::make_shared<RecordingAnalytics>());
        return true;
    }();
    (void)registered;
}

class RecordingWorkspace : public platform::Workspace {
public:
    bool openURL(const std::string& url) override
    {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};

class Presenter : public platform::Object, public IAppModelListener {
    PLATFORM_OBJECT(Presenter, platform::Object)
public:
    void viewModelRequestDataPresentation(ViewModel&, const platform::Value& data, const platform::Value& sender) override
    {
        presented.push_back(data.objectAs<ViewModel>());
        senders.push_back(sender.object());
        if (onPresent)
            onPresent();
    }
    void viewModelRequestDismiss(ViewModel&, const std::function<void()>& completion) override
    {
        ++dismissals;
        if (onDismiss)
            onDismiss();
        if (completion)
            completion();
    }
    std::vector<ViewModelRef> presented;
    std::vector<platform::ObjectRef> senders;
    int dismissals = 0;
    std::function<void()> onPresent, onDismiss;
};

// The application model with its broadcast model and so its preferences view model; nobody signed
// in. Needs a display (the broadcast model's display source) and PULSE_SERVER set.
inline std::shared_ptr<AppModel> makeAppModel(const testing_support::TempDir& keychainFolder)
{
    recordAnalytics();
    auto login = std::make_shared<sign_in_test::ScriptedLoginManager>();
    login->outcome = sign_in_test::ScriptedLoginManager::Outcome::Wait;
    AppModelEnvironment environment;
    environment.configuration.webHost = "web.example.test";
    environment.configuration.apiHost = "127.0.0.1:9";
    environment.configuration.eventLogHost = "127.0.0.1:9";
    environment.restClient = HVRestClient::create("https://127.0.0.1:9", "https://127.0.0.1:9");
    environment.userManager = UserManager::create(login, environment.restClient, platform::Value(), platform::Value(),
                                                  sign_in_test::keychainIn(keychainFolder));
    environment.userManager->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());
    environment.keychain = sign_in_test::keychainIn(keychainFolder);
    environment.versionString = "1.4.2 (118)";
    environment.hasAudioInput = [] { return true; };
    environment.terminate = [] {};
    environment.makeViewModels = makeAppViewModels;
    auto model = AppModel::create(environment);
    model->setBroadcastModel(BroadcastModel::create(environment.restClient, HVAnalytics::sharedInstance()));
    return model;
}

// The display for the broadcast model's display source, the private PulseAudio daemon for the
// program (PULSE_SERVER), the events cleared; the model is made by the test (makeApp), which may
// first install a clock of its own.
class PreferencesFixture : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(broadcaster_test::pulse().ok()) << broadcaster_test::pulse().error(); }
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        events().clear();
    }
    void TearDown() override
    {
        app.reset();
        ODOperationTaskManager::sharedManager()->defaultQueue()->cancelAllTasks();
    }
    void makeApp() { app = makeAppModel(keychainFolder); }

    testing_support::XvfbDisplay xvfb;
    testing_support::TempDir keychainFolder;
    std::shared_ptr<AppModel> app;
};

} // namespace preferences_test
