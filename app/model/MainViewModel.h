#pragma once
// The main screen's view model as far as the application model needs one today: what it presents
// after the sign-in, and where quit and logout ask for confirmation. The view-model layer fills it
// (Start/Stop, the start, title and result screens, the selectors, the overlays); until then the
// confirmations are not shown and the request goes straight on.
//
// Threads: the main thread.

#include "app/model/BroadcastModel.h"
#include "app/ui/ViewModel.h"

#include <cstdint>
#include <memory>

class AppModel;

class MainViewModel : public ViewModel, public IViewModelAnalytics {
    PLATFORM_OBJECT(MainViewModel, ViewModel)
public:
    static std::shared_ptr<MainViewModel> create(const std::shared_ptr<AppModel>& appModel, BroadcastModelRef broadcastModel);

    std::shared_ptr<AppModel> appModel() const { return appModel_.lock(); }
    const BroadcastModelRef& broadcastModel() const { return broadcastModel_; }

    platform::Value viewName() const override { return viewName_; }
    void setViewName(platform::Value viewName) override { viewName_ = std::move(viewName); }

    // Called after every sign-in, once presented.
    void start() {}
    void showQuitConfirmation();
    void showLogoutConfirmation();
    // The broadcast-ended screen (a hijacked recording ends there). Counted, so that the
    // application model's part can be followed until the screen exists.
    void presentBroadcastEnded() { ++broadcastEndedPresentations_; }
    std::uint64_t broadcastEndedPresentations() const { return broadcastEndedPresentations_; }

private:
    MainViewModel() = default;
    std::weak_ptr<AppModel> appModel_;
    BroadcastModelRef broadcastModel_;
    platform::Value viewName_;
    std::uint64_t broadcastEndedPresentations_ = 0;
};
