/*
 * Signs the user in and keeps the signed-in user current. login first tries the username and token
 * given to create or read from the keychain; missing credentials, or a 401 on that attempt, send
 * it to the login manager's token request. Either path runs updateUserDetailsForUser, which chains
 * a user-details fetch and a channel-list fetch on one User. Only when that chain succeeds does
 * the user become currentUser and the username and token get written back to the keychain. logout
 * clears both, in memory and in the keychain.
 */
#include "app/model/UserManager.h"

#include "Faultline/Controller/Faultline.h"
#include "app/model/AppErrors.h"
#include "app/model/AppLog.h"
#include "app/model/TaskOutcome.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

using platform::Value;

namespace {

HVRestClient::Token tokenOf(const UserRef& user)
{
    // A missing user, bearer token or string token means the request is sent without a token.
    if (!user || !user->bearerToken() || !user->bearerToken()->token().isString())
        return std::nullopt;
    return user->bearerToken()->token().string();
}

std::int64_t statusOf(const platform::ErrorRef& error)
{
    if (!error || !error->userInfo())
        return 0;
    const Value status = error->userInfo()->get(Value(HVRestClientStatusCode));
    // No error, or an error without a numeric status, gives 0, which matches no status check
    // below.
    return status.isNumber() ? status.integerValue() : 0;
}

} // namespace

void UserManager::declareClass(platform::ClassDeclaration<UserManager>& d)
{
    // A value that is not a User fails the dynamic cast and clears currentUser.
    d.property("currentUser", [](const UserManager& m) { return Value(m.currentUser_); },
               [](UserManager& m, const Value& v) { m.setCurrentUser(std::dynamic_pointer_cast<User>(v.object())); });
}

std::shared_ptr<UserManager> UserManager::create(std::shared_ptr<ILoginManager> loginManager,
                                                 std::shared_ptr<HVRestClient> restClient, const Value& username,
                                                 const Value& token, std::shared_ptr<HVKeychain> keychain)
{
    auto manager = platform::makeObject<UserManager>();
    manager->loginManager_ = std::move(loginManager);
    manager->restClient_ = std::move(restClient);
    manager->keychain_ = keychain ? std::move(keychain) : HVKeychain::defaultKeychain();
    // Both must be strings to take precedence; if either is not, both are read from the keychain
    // instead.
    if (username.isString() && token.isString()) {
        manager->username_ = username;
        manager->token_ = token;
    } else {
        manager->username_ = stringOrNil(manager->keychain_->objectForKey(kUserKey));
        manager->token_ = stringOrNil(manager->keychain_->objectForKey(kTokenKey));
    }
    return manager;
}

void UserManager::setCurrentUser(UserRef user)
{
    willChangeValueForKey("currentUser");
    currentUser_ = std::move(user);
    didChangeValueForKey("currentUser");
}

void UserManager::enqueue(const ODOperationTaskRef& task)
{
    // With no queue set, the task is started directly instead.
    if (operationQueue_)
        operationQueue_->addTask(task);
    else
        task->start();
}

LoginTaskRef UserManager::login()
{
    auto loginTask = LoginTask::taskWithIdentifier(Value("loginTask"), Value("login"));
    // Queued before branching, so the returned task is registered on every path.
    enqueue(loginTask);
    if (!username_.isString() || !token_.isString()) {
        finishWithNewToken(loginTask);
        return loginTask;
    }
    auto user = User::create();
    // A token built from the stored string has no expiry; it is used only as the bearer token for
    // the requests.
    user->setBearerToken(BearerToken::createWithToken(token_));
    auto chain = updateUserDetailsForUser(user);
    std::weak_ptr<UserManager> weakSelf = sharedFromThis<UserManager>();
    whenTaskEnds(
        *this, chain,
        [loginTask, user] {
            loginTask->setUser(user);
            loginTask->setFinished();
        },
        [weakSelf, loginTask](const platform::ErrorRef& error) {
            auto self = weakSelf.lock();
            // Only a 401 leads to a new sign-in. Any other status, no status, or a manager already
            // released fails loginTask with the chain's error. The new sign-in does not come back
            // here, so there is at most one retry.
            if (self && statusOf(error) == 401) {
                // The stored token was refused: one new sign-in through the web login.
                self->finishWithNewToken(loginTask);
                return;
            }
            loginTask->setFailedWithError(error);
        });
    return loginTask;
}

void UserManager::finishWithNewToken(const LoginTaskRef& outer)
{
    auto inner = requestTokenTask();
    whenTaskEnds(
        *this, inner,
        [outer, inner] {
            // The outer task reports the user built by the inner token request.
            outer->setUser(inner->user());
            outer->setFinished();
        },
        [outer](const platform::ErrorRef& error) { outer->setFailedWithError(error); });
}

LoginTaskRef UserManager::requestTokenTask()
{
    auto task = LoginTask::taskWithIdentifier(Value("loginWithReqestTokenTask"), Value("login"));
    enqueue(task);
    // With no login manager, or no task from it, the current user is cleared and the task fails at
    // once.
    TokenTaskRef tokenTask = loginManager_ ? loginManager_->requestToken() : nullptr;
    if (!tokenTask) {
        setCurrentUser(nullptr);
        task->setFailedWithError(platform::Error::make("invalidloginrespose", 1, "No way to sign in"));
        return task;
    }
    std::weak_ptr<UserManager> weakSelf = sharedFromThis<UserManager>();
    whenTaskEnds(
        *this, tokenTask,
        [weakSelf, task, tokenTask] {
            auto self = weakSelf.lock();
            if (!self)
                return;
            auto user = User::create();
            user->setBearerToken(tokenTask->bearerToken());
            // Second stage: a fresh user carrying the token the login manager obtained, filled by
            // the same details-and-channels chain as the stored-token path.
            auto chain = self->updateUserDetailsForUser(user);
            whenTaskEnds(
                *self, chain,
                [task, user] {
                    task->setUser(user);
                    task->setFinished();
                },
                [task](const platform::ErrorRef& error) { task->setFailedWithError(error); });
        },
        [weakSelf, task](const platform::ErrorRef& error) {
            if (auto self = weakSelf.lock())
                self->setCurrentUser(nullptr);
            task->setFailedWithError(error);
        });
    return task;
}

std::shared_ptr<ODChainTask> UserManager::updateUserDetailsForUser(const UserRef& user)
{
    const auto weakSelf = weakFromThis<UserManager>();
    // Details come first and channels second in the step list; both steps write into the same User
    // object.
    auto details = [user](UserManager& self, const ITaskRef&) -> ITaskRef { return self.userDetailsForUser(user); };
    auto channels = [user](UserManager& self, const ITaskRef&) -> ITaskRef { return self.updateChannelsForUser(user); };
    auto chain = ODChainTask::taskWithIdentifier(
        Value("userDetailsChainTask"), Value("userdetails"),
        {platform::whileAlive(weakSelf, details), platform::whileAlive(weakSelf, channels)});
    enqueue(chain);
    // Runs only on success, since no failure block is given. It stores the bearer token's string,
    // so a token from a new web sign-in replaces the stored one.
    auto keep = [user](UserManager& self) {
        self.setCurrentUser(user);
        self.keychain_->setObject(user->username(), kUserKey);
        // A user without a bearer token stores a nil value under the token key.
        self.keychain_->setObject(user->bearerToken() ? user->bearerToken()->token() : Value(), kTokenKey);
    };
    whenTaskEnds(*this, chain, platform::whileAlive(weakSelf, keep), nullptr);
    return chain;
}

std::shared_ptr<ODFacadeTask> UserManager::userDetailsForUser(const UserRef& user)
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("userDetailsForBearerToken"), Value());
    enqueue(task);
    restClient_->fetchUserDetailsForAccessToken(tokenOf(user), [task, user](const Value& answer, const platform::ErrorRef& error) {
        if (error) {
            task->setFailedWithError(error);
            return;
        }
        APP_LOG("User details received.");
        // The user's fields are overwritten; an answer that is not a dictionary makes them all
        // nil, but the task still finishes.
        user->setupWithDictionary(answer);
        // The crash reporter is given an identity only from string values.
        if (user->email().isString())
            Faultline::sharedInstance()->setUserEmail(user->email().string());
        if (user->userId().isString())
            Faultline::sharedInstance()->setUserIdentifier(user->userId().string());
        task->setFinished();
    });
    return task;
}

std::shared_ptr<ODFacadeTask> UserManager::updateChannelsForUser(const UserRef& user)
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("updateChannelsTask"), Value());
    enqueue(task);
    restClient_->fetchChannelListForAccessToken(tokenOf(user), [task, user](const Value& answer, const platform::ErrorRef& error) {
        if (error) {
            task->setFailedWithError(error);
            recordAppError(error);
            APP_LOG("Error, invalid token, (or else, better way to find out than parsing error?");
            return;
        }
        ChannelList list = channelListFromAnswer(answer);
        for (const auto& key : list.skipped)
            APP_LOG(platform::format("Channel %@ is not an entry, skipped", {Value(key)}));
        // Every channel without an RTMP URL is recorded as an app error with its channel and user
        // ids, yet it stays in the list.
        for (const auto& channel : list.inDocumentOrder) {
            if (!channel->rtmpUrl().isNil())
                continue;
            auto userInfo = platform::Dictionary::make();
            userInfo->setOrRemove(Value("channel"), channel->channelID());
            userInfo->setOrRemove(Value("user"), user->userId());
            userInfo->set(Value("message:"), Value("no rtmp url :("));
            recordAppError(platform::Error::make("HalvaneServerError", 1, userInfo));
        }
        // The user gets the title-sorted list; the default channel is null when the answer held no
        // valid entries.
        user->setChannels(std::move(list.sorted));
        user->setDefaultChannel(list.defaultChannel);
        task->setFinished();
    });
    return task;
}

void UserManager::logout()
{
    // The current user is cleared first, then the remembered credentials, both in memory and in
    // the keychain, so the next login goes straight to the token request.
    setCurrentUser(nullptr);
    username_ = Value();
    token_ = Value();
    keychain_->removeObjectForKey(kUserKey);
    keychain_->removeObjectForKey(kTokenKey);
}
