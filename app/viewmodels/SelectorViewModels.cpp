/*
 * Implements the screen and camera selector view models. ScreenSelectorViewModel holds the
 * application model weakly. setup binds userId to the current user's id, re-announces
 * currentScreen whenever anything along the key path to the screen source's current screen
 * changes, and registers the object as a broadcast model listener, whose available-screens reports
 * land in screens. selectScreen forwards the choice to the broadcast model, shows a switch overlay
 * only while the application's first-change flag is set, clears that flag, and reports a click.
 * CameraSelectorViewModel just stores the broadcast model and its view name.
 */
#include "app/viewmodels/SelectorViewModels.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQSignalBinder.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "app/model/AppModel.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/ui/AppTexts.h"
#include "app/ui/OverlayManager.h"
#include "app/viewmodels/ViewModelProperties.h"
#include "platform/foundation/weak_callback.h"

using platform::Value;

namespace {
// This path is observed starting from this object, so it depends on the "appModel" property
// declared in declareClass keeping that name.
constexpr const char* kCurrentScreenSourcePath = "appModel.broadcastModel.screenShotSampleBufferSource.currentScreen";
// How long, in seconds, the switched-to-screen overlay stays visible.
constexpr double kSwitchedToScreenSeconds = 3.0;
} // namespace

// ---- ScreenSelectorViewModel ---------------------------------------------------------------------

std::shared_ptr<ScreenSelectorViewModel> ScreenSelectorViewModel::create(const std::shared_ptr<AppModel>& appModel)
{
    auto model = platform::makeObject<ScreenSelectorViewModel>();
    model->setup(appModel);
    return model;
}

void ScreenSelectorViewModel::declareClass(platform::ClassDeclaration<ScreenSelectorViewModel>& d)
{
    using T = ScreenSelectorViewModel;
    // Read-only; an expired or absent application model reads as an empty Value.
    d.property("appModel", std::function<Value(const T&)>([](const T& m) {
                   auto appModel = m.appModel();
                   return appModel ? Value(std::static_pointer_cast<platform::Object>(appModel)) : Value();
               }));
    d.property("screens", std::function<Value(const T&)>([](const T& m) {
                   // Before the first report this gives an empty Value rather than an empty array,
                   // so a view can tell "not reported yet" apart from "no screens".
                   return m.hasScreens_ ? viewmodels::objectArray(m.screens_) : Value();
               }),
               std::function<void(T&, const Value&)>(
                   [](T& m, const Value& v) { m.setScreens(viewmodels::objectsOfArray<platform::Screen>(v)); }));
    // Read-only, with no stored field; change notices for it come from the reaction built in
    // setup, not from a setter.
    d.property("currentScreen", std::function<Value(const T&)>([](const T& m) {
                   auto screen = m.currentScreen();
                   return screen ? Value(std::static_pointer_cast<platform::Object>(screen)) : Value();
               }));
    d.property("userId", &T::userId, &T::setUserId);
    d.property("viewName", &T::viewName, &T::setViewName);
}

void ScreenSelectorViewModel::setup(const std::shared_ptr<AppModel>& appModel)
{
    appModel_ = appModel;
    setViewName(Value("ScreenSelector"));
    // Without an application model there is no binding, reaction or listener: userId stays unset,
    // currentScreen stays null, and screens stays unreported.
    if (!appModel)
        return;
    // sharedFromThis needs the object to be owned by a shared pointer already, which create
    // guarantees by calling setup only after makeObject.
    auto self = sharedFromThis<ScreenSelectorViewModel>();
    // The shared binder writes userId from the key path's signal, so it follows each change of the
    // signed-in user's id.
    LQSignalBinder::sharedInstance()[LQKeypathBindingInfo::infoWithTarget(self, "userId")] =
        LQ::signalForKeypath(*this, "appModel.userManager.currentUser.userId");

    // currentScreen is derived: its observers hear every change of the source's screen, and of
    // anything along the way to it.
    currentScreenReaction_ =
        OnSignalHelper::on(LQ::signalForKeypath(*this, kCurrentScreenSourcePath), LQ::deallocSignal(*this),
                           platform::whileAlive(std::weak_ptr(self), [](ScreenSelectorViewModel& model, const Value&) {
                               // The will/did pair changes no stored value; observers re-read
                               // currentScreen(), which recomputes it from the source.
                               model.willChangeValueForKey("currentScreen");
                               model.didChangeValueForKey("currentScreen");
                           }));
    // With no broadcast model no screen reports arrive, and hasScreens stays false.
    if (const auto& broadcastModel = appModel->broadcastModel())
        broadcastModel->addListener(self);
}

void ScreenSelectorViewModel::setScreens(std::vector<platform::ScreenRef> screens)
{
    // hasScreens_ is set inside the same change as screens_, so the getter switches from an empty
    // Value to an array within one notice. An empty report still counts as reported.
    changeValueForKey("screens", [&] {
        screens_ = std::move(screens);
        hasScreens_ = true;
    });
}

platform::ScreenRef ScreenSelectorViewModel::currentScreen() const
{
    // Each link on the way to the source can be missing; the first missing one makes the result
    // null.
    auto appModel = appModel_.lock();
    if (!appModel || !appModel->broadcastModel())
        return nullptr;
    const auto& source = appModel->broadcastModel()->screenShotSampleBufferSource();
    return source ? source->currentScreen() : nullptr;
}

void ScreenSelectorViewModel::setUserId(Value userId) { setAndNotify(userId_, std::move(userId), "userId"); }
void ScreenSelectorViewModel::setViewName(Value viewName) { setAndNotify(viewName_, std::move(viewName), "viewName"); }

void ScreenSelectorViewModel::selectScreen(const platform::ScreenRef& screen)
{
    auto appModel = appModel_.lock();
    if (!appModel)
        return;
    // With no broadcast model nothing is switched, yet the overlay and the analytics report below
    // still run.
    if (const auto& broadcastModel = appModel->broadcastModel())
        broadcastModel->selectScreen(screen);
    // The flag is cleared on every call just below, so the overlay shows at most once until
    // something sets firstCameraChange again.
    if (appModel->firstCameraChange())
        OverlayManager::sharedInstance()->showOverlayWithTitle(
            localizedQString("overlay.switchedToScreen"), kSwitchedToScreenSeconds);
    appModel->setFirstCameraChange(false);
    // The category is this view's name, "ScreenSelector" as set in setup unless changed later.
    HVAnalytics::sharedInstance()->reportCategory(viewName(), Value("Screen item"), Value("click"), nullptr);
}

void ScreenSelectorViewModel::broadcasterModelDidChangeAvailableScreens(BroadcastModel&,
                                                                        const std::vector<platform::ScreenRef>& screens)
{
    // A listener callback that copies the reported list into screens through setScreens, so each
    // report replaces the whole list.
    setScreens(screens);
}

// ---- CameraSelectorViewModel ---------------------------------------------------------------------

std::shared_ptr<CameraSelectorViewModel> CameraSelectorViewModel::create(BroadcastModelRef broadcastModel)
{
    auto model = platform::makeObject<CameraSelectorViewModel>();
    // The broadcast model may be null; the key-value getter then returns an empty Value.
    model->setBroadcastModel(std::move(broadcastModel));
    model->setViewName(Value("CameraSelector"));
    return model;
}

void CameraSelectorViewModel::declareClass(platform::ClassDeclaration<CameraSelectorViewModel>& d)
{
    using T = CameraSelectorViewModel;
    d.property("broadcastModel", std::function<Value(const T&)>([](const T& m) {
                   // Exposed read-only through key-value; only C++ code can call
                   // setBroadcastModel.
                   return m.broadcastModel_ ? Value(std::static_pointer_cast<platform::Object>(m.broadcastModel_)) : Value();
               }));
    d.property("viewName", &T::viewName, &T::setViewName);
}

void CameraSelectorViewModel::setBroadcastModel(BroadcastModelRef broadcastModel)
{
    setAndNotify(broadcastModel_, std::move(broadcastModel), "broadcastModel");
}
void CameraSelectorViewModel::setViewName(Value viewName) { setAndNotify(viewName_, std::move(viewName), "viewName"); }
