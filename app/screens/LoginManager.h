#pragma once
// Hands out bearer tokens through the web login: requestToken() puts the web login screen into
// the main window and answers a TokenTask ("requestTokenTask", on the task manager's default
// queue) that finishes with the token the screen received, or fails with its error. The screen is
// made once, from the scene "WebLoginViewController", and reused for every request.
//
// Threads: the main thread.

#include "app/model/LoginTasks.h"
#include "app/screens/WebLoginViewController.h"
#include "platform/appkit/view_controller.h"
#include "platform/foundation/object.h"

#include <memory>

class LoginManager : public platform::Object, public ILoginManager, public WebLoginViewControllerDelegate {
    PLATFORM_OBJECT(LoginManager, platform::Object)
public:
    // initWithWindowController:
    static std::shared_ptr<LoginManager> create(const std::shared_ptr<platform::WindowController>& windowController);

    TokenTaskRef requestToken() override;
    void didReceiveBearerToken(const BearerTokenRef& token) override;
    void didFailWithError(const platform::ErrorRef& error) override;

    std::shared_ptr<platform::WindowController> windowController() const { return windowController_.lock(); }
    const std::shared_ptr<WebLoginViewController>& webLoginViewController() const { return webLoginViewController_; }
    const TokenTaskRef& requestTokenTask() const { return requestTokenTask_; }

private:
    LoginManager() = default;
    std::weak_ptr<platform::WindowController> windowController_;
    std::shared_ptr<WebLoginViewController> webLoginViewController_;
    TokenTaskRef requestTokenTask_;
};
