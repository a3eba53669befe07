#pragma once
// What the sign-in tests share: a login manager that stands for the web login (it hands out a
// token, fails, cancels, or leaves the request waiting, as a test says), the outcome of a task as
// whenTaskEnds reports it, and the test's own keychain.
//
// Main thread only.

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/model/LoginTasks.h"
#include "app/model/TaskOutcome.h"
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

} // namespace sign_in_test
