#pragma once
// The two sign-in tasks: facade tasks that carry their result. A LoginTask ends with the signed-in
// user, a TokenTask with the bearer token the web login received.
//
// Threads: the result may be set from any thread; state changes are made on the main queue.

#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "app/model/Tokens.h"
#include "app/model/User.h"

#include <memory>
#include <mutex>

class LoginTask : public ODFacadeTask {
    PLATFORM_OBJECT(LoginTask, ODFacadeTask)
public:
    static std::shared_ptr<LoginTask> taskWithIdentifier(platform::Value identifier, platform::Value title);
    UserRef user() const;
    void setUser(UserRef user);

private:
    LoginTask() = default;
    mutable std::mutex lock_;
    UserRef user_;
};

class TokenTask : public ODFacadeTask {
    PLATFORM_OBJECT(TokenTask, ODFacadeTask)
public:
    static std::shared_ptr<TokenTask> taskWithIdentifier(platform::Value identifier, platform::Value title);
    BearerTokenRef bearerToken() const;
    void setBearerToken(BearerTokenRef token);

private:
    TokenTask() = default;
    mutable std::mutex lock_;
    BearerTokenRef bearerToken_;
};

using LoginTaskRef = std::shared_ptr<LoginTask>;
using TokenTaskRef = std::shared_ptr<TokenTask>;

// Hands out bearer tokens: the login manager, which shows the web login.
class ILoginManager {
public:
    virtual ~ILoginManager() = default;
    virtual TokenTaskRef requestToken() = 0;
};
