#pragma once
// The view models of the screen and camera selector popovers.
//
// ScreenSelectorViewModel lists the displays the broadcast model reports, follows the display the
// screen source captures (currentScreen, announced whenever the source changes screen) and the
// signed-in user's id, and switches the screen source:
//
//     auto selector = ScreenSelectorViewModel::create(appModel);
//     selector->selectScreen(screen);   // switch, the HUD on the first switch only, report a click
//
// It listens to the application model's broadcast model for its whole life. `screens` is empty
// and hasScreens() false until the broadcast model first reports the available screens.
//
// CameraSelectorViewModel only carries the broadcast model: the camera selector screen reads the
// camera list from it and selects through it.
//
// Key-value observable: ScreenSelectorViewModel "screens" (nil until the first report, then an
// array of screens), "currentScreen", "userId", "viewName" ("ScreenSelector");
// CameraSelectorViewModel "broadcastModel", "viewName" ("CameraSelector").
//
// Threads: the main thread (the broadcast model calls its listeners there).

#include "app/model/BroadcastModel.h"
#include "app/ui/ViewModel.h"
#include "platform/appkit/screen.h"

#include <memory>
#include <vector>

class AppModel;

class ScreenSelectorViewModel : public ViewModel, public IViewModelAnalytics, public IBroadcastModelListener {
    PLATFORM_OBJECT(ScreenSelectorViewModel, ViewModel)
public:
    // initWithAppModel:
    static std::shared_ptr<ScreenSelectorViewModel> create(const std::shared_ptr<AppModel>& appModel);
    static void declareClass(platform::ClassDeclaration<ScreenSelectorViewModel>& d);

    std::shared_ptr<AppModel> appModel() const { return appModel_.lock(); }

    const std::vector<platform::ScreenRef>& screens() const { return screens_; }
    bool hasScreens() const { return hasScreens_; }
    void setScreens(std::vector<platform::ScreenRef> screens);

    // The screen source's current screen; null without an application or broadcast model.
    platform::ScreenRef currentScreen() const;

    platform::Value userId() const { return userId_; }
    void setUserId(platform::Value userId);

    void selectScreen(const platform::ScreenRef& screen);

    platform::Value viewName() const override { return viewName_; }
    void setViewName(platform::Value viewName) override;

    // IBroadcastModelListener
    void broadcasterModelDidChangeAvailableScreens(BroadcastModel& model,
                                                   const std::vector<platform::ScreenRef>& screens) override;

private:
    ScreenSelectorViewModel() = default;
    void setup(const std::shared_ptr<AppModel>& appModel);

    std::weak_ptr<AppModel> appModel_;
    std::vector<platform::ScreenRef> screens_;
    bool hasScreens_ = false;
    platform::Value userId_;
    platform::Value viewName_;
    std::shared_ptr<platform::Object> currentScreenReaction_;
};

class CameraSelectorViewModel : public ViewModel, public IViewModelAnalytics {
    PLATFORM_OBJECT(CameraSelectorViewModel, ViewModel)
public:
    // initWithBroadcastModel:
    static std::shared_ptr<CameraSelectorViewModel> create(BroadcastModelRef broadcastModel);
    static void declareClass(platform::ClassDeclaration<CameraSelectorViewModel>& d);

    const BroadcastModelRef& broadcastModel() const { return broadcastModel_; }
    void setBroadcastModel(BroadcastModelRef broadcastModel);

    platform::Value viewName() const override { return viewName_; }
    void setViewName(platform::Value viewName) override;

private:
    CameraSelectorViewModel() = default;
    BroadcastModelRef broadcastModel_;
    platform::Value viewName_;
};
