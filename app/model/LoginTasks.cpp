/*
 * Builds the two sign-in tasks and guards each task's result with its own mutex, so one thread can
 * set the result while another reads it. Each factory creates the object and initialises it
 * through initWithIdentifier before handing it out.
 */
#include "app/model/LoginTasks.h"

std::shared_ptr<LoginTask> LoginTask::taskWithIdentifier(platform::Value identifier, platform::Value title)
{
    auto task = platform::makeObject<LoginTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    return task;
}

UserRef LoginTask::user() const
{
    // The lock is held only for the copy of the shared pointer; the caller gets its own reference
    // to the user.
    std::lock_guard lock(lock_);
    return user_;
}

void LoginTask::setUser(UserRef user)
{
    std::lock_guard lock(lock_);
    user_ = std::move(user);
}

std::shared_ptr<TokenTask> TokenTask::taskWithIdentifier(platform::Value identifier, platform::Value title)
{
    auto task = platform::makeObject<TokenTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    return task;
}

BearerTokenRef TokenTask::bearerToken() const
{
    std::lock_guard lock(lock_);
    return bearerToken_;
}

void TokenTask::setBearerToken(BearerTokenRef token)
{
    std::lock_guard lock(lock_);
    bearerToken_ = std::move(token);
}
