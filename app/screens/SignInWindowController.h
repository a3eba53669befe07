#pragma once
// The window that hosts the sign-in and the start's dialogs until the main window controller
// takes the role: it listens to the application model and shows each dialog it presents as its
// content, as the main window controller does (content set, window sized to the screen).
//
// Threads: the main thread.

#include "app/model/AppModel.h"
#include "platform/appkit/view_controller.h"

#include <memory>

class SignInWindowController : public platform::WindowController, public IAppModelListener {
    PLATFORM_OBJECT(SignInWindowController, platform::WindowController)
public:
    static std::shared_ptr<SignInWindowController> create() { return platform::makeObject<SignInWindowController>(); }

    // The sign-in page's width; its height follows the page.
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 437;

    void viewModelRequestDataPresentation(ViewModel& viewModel, const platform::Value& data,
                                          const platform::Value& sender) override;
    void windowDidLoad() override;

private:
    SignInWindowController() = default;
};
