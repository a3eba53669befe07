#pragma once
// Signs the user in: with the stored token when one is known (fetching the user's details, then
// the channel list), otherwise, or when the service refuses the stored token with 401, with a new
// token from the login manager (the web login). On success the user becomes currentUser and its
// name and token go to the keychain ("halvaneUser", "halvaneBearerToken"); logout forgets both.
//
//   auto manager = UserManager::create(loginManager, restClient, storedUsername, storedToken);
//   manager->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());
//   auto login = manager->login();   // LoginTask: finished with user(), or failed with the error
//
// Every step ends its outer task: a step that is cancelled fails it with its error, or with the
// URL error -999 when it has none, so a sign-in always ends. The channel list's values are checked
// (User.h); a channel without an RTMP URL is kept and reported ("HalvaneServerError" 1).
//
// Key-value observable: "currentUser".
//
// Threads: the main thread.

#include "HVFramework/HVFoundation/HVKeychain.h"
#include "HVFramework/HVNetworking/HVRestClient.h"
#include "HVFramework/Ordano/ODChainTask.h"
#include "HVFramework/Ordano/ODOperationTaskQueue.h"
#include "app/model/LoginTasks.h"
#include "app/model/User.h"
#include "platform/foundation/object.h"

#include <memory>

class UserManager : public platform::Object {
    PLATFORM_OBJECT(UserManager, platform::Object)
public:
    static constexpr const char* kUserKey = "halvaneUser";
    static constexpr const char* kTokenKey = "halvaneBearerToken";

    static void declareClass(platform::ClassDeclaration<UserManager>& d);
    // initWithLoginManager:restClient:username:token: — the given pair when both are strings,
    // else the keychain's pair. The keychain is the default one unless given.
    static std::shared_ptr<UserManager> create(std::shared_ptr<ILoginManager> loginManager,
                                               std::shared_ptr<HVRestClient> restClient,
                                               const platform::Value& username = {}, const platform::Value& token = {},
                                               std::shared_ptr<HVKeychain> keychain = nullptr);

    LoginTaskRef login();
    LoginTaskRef requestTokenTask();
    std::shared_ptr<ODChainTask> updateUserDetailsForUser(const UserRef& user);
    std::shared_ptr<ODFacadeTask> userDetailsForUser(const UserRef& user);
    std::shared_ptr<ODFacadeTask> updateChannelsForUser(const UserRef& user);
    void logout();

    const UserRef& currentUser() const { return currentUser_; }
    void setCurrentUser(UserRef user);
    const platform::Value& username() const { return username_; }
    const platform::Value& token() const { return token_; }
    const std::shared_ptr<ILoginManager>& loginManager() const { return loginManager_; }
    const std::shared_ptr<HVRestClient>& restClient() const { return restClient_; }
    const ODOperationTaskQueueRef& operationQueue() const { return operationQueue_; }
    void setOperationQueue(ODOperationTaskQueueRef queue) { operationQueue_ = std::move(queue); }

private:
    UserManager() = default;
    void enqueue(const ODOperationTaskRef& task);
    // Signs in with a new token, ending `outer` with that sign-in's outcome.
    void finishWithNewToken(const LoginTaskRef& outer);

    std::shared_ptr<ILoginManager> loginManager_;
    std::shared_ptr<HVRestClient> restClient_;
    std::shared_ptr<HVKeychain> keychain_;
    platform::Value username_;
    platform::Value token_;
    UserRef currentUser_;
    ODOperationTaskQueueRef operationQueue_;
};
