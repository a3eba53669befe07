#pragma once
// What the sign-in tests share: a login manager that stands for the web login (it hands out a
// token, fails, cancels, or leaves the request waiting, as a test says), the outcome of a task as
// whenTaskEnds reports it, the test's own keychain, and an application model's environment signed
// in by stored token against the fake service.
//
// Main thread only.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/AppModel.h"
#include "app/model/LoginTasks.h"
#include "app/model/TaskOutcome.h"
#include "app/viewmodels/AppViewModels.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"

#include <memory>
#include <string>

namespace sign_in_test {

class ScriptedLoginManager : public ILoginManager {
public:
    enum class Outcome { Token, Fail, Cancel, Wait };
    Outcome outcome = Outcome::Token;
    std::string token = "fresh-token";
    int requests = 0;

    TokenTaskRef requestToken() override
    {
        ++requests;
        auto task = TokenTask::taskWithIdentifier(platform::Value("requestTokenTask"), platform::Value());
        ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
        switch (outcome) {
        case Outcome::Token: {
            auto items = platform::Dictionary::make();
            items->set(platform::Value("access_token"), platform::Value(token));
            items->set(platform::Value("expires_in"), platform::Value("3600"));
            task->setBearerToken(BearerToken::create(items));
            task->setFinished();
            break;
        }
        case Outcome::Fail:
            task->setFailedWithError(platform::Error::make("invalidloginrespose", 1, "refused"));
            break;
        case Outcome::Cancel:
            task->cancel();
            break;
        case Outcome::Wait:
            break;
        }
        return task;
    }
};

struct Ended {
    bool done = false;
    bool succeeded = false;
    platform::ErrorRef error;
};

// The task's outcome, filled in when it ends (while the owner lives).
inline std::shared_ptr<Ended> watch(platform::Object& owner, const ITaskRef& task)
{
    auto ended = std::make_shared<Ended>();
    whenTaskEnds(owner, task, [ended] { ended->done = ended->succeeded = true; },
                 [ended](const platform::ErrorRef& error) {
                     ended->done = true;
                     ended->error = error;
                 });
    return ended;
}

// A keychain of the test's own, in a folder that goes with the test.
inline std::shared_ptr<HVKeychain> keychainIn(const testing_support::TempDir& folder)
{
    return HVKeychain::createWithServiceIdentifier("tv.halvane.test", platform::KeychainStore(folder.path()));
}

// The fake with its REST API on 127.0.0.1 and its RTMP side on the one channel's ingest at
// rtmpAddress; `rtmp` is the script's RTMP section, `extraAnswers` REST answers ending in ", ".
inline testing_support::FakeServiceOptions fakeWithOneChannel(const std::string& rtmpAddress, const std::string& rtmp,
                                                              const std::string& extraAnswers = "")
{
    testing_support::FakeServiceOptions options;
    options.rtmpAddress = rtmpAddress;
    options.rtmpPort = 1935;
    options.httpsAddress = "127.0.0.1";
    options.maxSeconds = 300;
    options.script = R"({"rtmp": )" + rtmp + R"(, "https": {"rest_api": {"answers": {)" + extraAnswers +
                     R"("channels": {"channels": {"4242":
        {"id": "4242", "title": "Desk", "default": true, "broadcast_urls": ["rtmp://)" + rtmpAddress + R"(/live"]}}}}}}})";
    return options;
}

// The given environment with the service's hosts on the fake, a REST client trusting its CA, and a
// user manager that signs in by the stored token "stored-token" (else through the login manager);
// the broadcast model made as the program makes it.
inline AppModelEnvironment signedInToFake(AppModelEnvironment environment, const testing_support::FakeService& fake,
                                          const std::shared_ptr<ILoginManager>& loginManager,
                                          const testing_support::TempDir& keychainFolder)
{
    const std::string host = fake.httpsUrl().substr(std::string("https://").size());
    environment.configuration.apiHost = host;
    environment.configuration.eventLogHost = host;
    environment.configuration.caFile = fake.caCertificate().string();
    platform::URLSessionConfiguration trust;
    trust.trust.caFile = environment.configuration.caFile;
    environment.restClient = HVRestClient::create("https://" + host, "https://" + host, trust);
    environment.userManager = UserManager::create(loginManager, environment.restClient, platform::Value("caster"),
                                                  platform::Value("stored-token"), keychainIn(keychainFolder));
    environment.userManager->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());
    environment.keychain = keychainIn(keychainFolder);
    environment.makeBroadcastModel = [](const std::shared_ptr<HVRestClient>& rest) {
        return BroadcastModel::create(rest, HVAnalytics::sharedInstance());
    };
    environment.makeViewModels = makeAppViewModels;
    return environment;
}

// An application model signed in nowhere (the service's hosts are a closed local port) with a
// broadcast model of its own: for view models and screens that need the models but no service.
inline std::shared_ptr<AppModel> offlineAppModelWithBroadcastModel()
{
    AppModelEnvironment environment;
    environment.configuration.apiHost = "127.0.0.1:9";
    environment.configuration.eventLogHost = "127.0.0.1:9";
    environment.userManager = UserManager::create(std::make_shared<ScriptedLoginManager>(), nullptr);
    environment.hasAudioInput = [] { return true; };
    environment.terminate = [] {};
    environment.makeViewModels = makeAppViewModels;
    auto model = AppModel::create(environment);
    model->setBroadcastModel(BroadcastModel::create(nullptr, nullptr));
    return model;
}

} // namespace sign_in_test
