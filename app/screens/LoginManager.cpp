/*
 * Lends the web login screen to token requests. create makes the screen once and becomes its
 * delegate. requestToken queues a new TokenTask, remembers it and puts the screen on view. The
 * screen's delegate calls then end the remembered task with the token or with the error.
 */
#include "app/screens/LoginManager.h"

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "platform/appkit/scene_registry.h"

using platform::Value;

std::shared_ptr<LoginManager> LoginManager::create(const std::shared_ptr<platform::WindowController>& windowController)
{
    auto manager = platform::makeObject<LoginManager>();
    manager->windowController_ = windowController;
    // Registered only when missing, so the scene is registered once however many managers are
    // made.
    if (!platform::hasScene("Main", "WebLoginViewController"))
        WebLoginViewController::registerScene({});
    manager->webLoginViewController_ =
        std::dynamic_pointer_cast<WebLoginViewController>(platform::instantiateScene("Main", "WebLoginViewController"));
    if (manager->webLoginViewController_)
        manager->webLoginViewController_->setDelegate(manager->sharedFromThis<LoginManager>());
    return manager;
}

TokenTaskRef LoginManager::requestToken()
{
    auto task = TokenTask::taskWithIdentifier(Value("requestTokenTask"), Value());
    // A newer request replaces the remembered task: the delegate calls end only the latest one.
    requestTokenTask_ = task;
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    auto window = windowController();
    // Without a window or a screen, the task is still queued and returned, but nothing is shown
    // that could end it.
    if (window && webLoginViewController_) {
        webLoginViewController_->setWindowController(window);
        const bool onShow = window->contentViewController() == webLoginViewController_ && window->isWindowLoaded() &&
                            window->window()->isVisible();
        if (onShow) {
            // Already in the window: nothing appears, so the page is started here.
            webLoginViewController_->startSignIn();
        } else {
            window->setContentViewController(webLoginViewController_);
            window->showWindow();
        }
    }
    return task;
}

void LoginManager::didReceiveBearerToken(const BearerTokenRef& token)
{
    if (!requestTokenTask_)
        return;
    requestTokenTask_->setBearerToken(token);
    requestTokenTask_->setFinished();
}

void LoginManager::didFailWithError(const platform::ErrorRef& error)
{
    if (requestTokenTask_)
        requestTokenTask_->setFailedWithError(error);
}
