// The main screen's presentation: the child screens its view model asks for (over the whole
// screen, after expanding a collapsed window), the selectors and the overlay bars.

#include "app/screens/MainViewController.h"

#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVObjectUtilities.h"
#include "app/model/AppLog.h"
#include "app/screens/ScreenBindings.h"
#include "app/ui/DialogViewController.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "app/viewmodels/RecordSavedDialogViewModel.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "app/viewmodels/StartViewModel.h"
#include "app/viewmodels/TitleViewModel.h"
#include "platform/appkit/scene_registry.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/qt_property_adapter.h"
#include "platform/foundation/weak_callback.h"

using platform::Value;

namespace {

// The widget behind a sender value (a control's property adapter), or null.
QWidget* widgetOf(const Value& sender)
{
    // A sender holding no adapter, or an adapter whose object is not a widget, gives null, and the
    // selector handlers are then called with a null widget.
    auto adapter = sender.objectAs<platform::QtPropertyAdapter>();
    return adapter ? qobject_cast<QWidget*>(adapter->qobject()) : nullptr;
}

} // namespace

void MainViewController::presentModalViewController(const std::shared_ptr<platform::ViewController>& child)
{
    expandWindowIfNeeded();
    ::presentModalViewController(*this, child);
}

void MainViewController::presentViewController(const std::shared_ptr<platform::ViewController>& child)
{
    // The window is expanded even for a null child, because the check comes after.
    expandWindowIfNeeded();
    if (!child)
        return;
    addChildViewController(child);
    QWidget* subview = child->view();
    // Parenting the child's view to this view sends ChildAdded, which the view's event watcher
    // answers by announcing the children on a later turn of the main queue.
    subview->setParent(view());
    subview->show();
    // layOut raises such views again after its own raises, so a presented screen stays above the
    // bars.
    subview->raise();
}

void MainViewController::showOverlay(QWidget* overlay, const char* name, bool fillContainer)
{
    if (!overlay)
        return;
    // Each direct child is hidden and detached, so the container holds only the new overlay; the
    // controller's own pointers keep the detached ones.
    for (QWidget* child : overlayContainerView_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
    }
    overlay->setParent(overlayContainerView_);
    // Only the info overlay fills the container; layOut then sizes its title, viewer, health and
    // link rows from that size, while the bars keep the frames they were built with.
    if (fillContainer) {
        overlay->setGeometry(overlayContainerView_->rect());
        layOut();
    }
    overlay->show();
    // The view name is set only while a model exists, but the report goes out every time.
    if (auto main = model())
        main->setViewName(Value(name));
    screens::report(Value(name), "View", "load");
}

void MainViewController::viewModelRequestDataPresentation(ViewModel&, const Value& data, const Value& sender)
{
    // Presenting is deferred to the main queue, and whileAlive drops the call if the controller is
    // gone by then; data and sender are captured by value.
    Dispatcher::create(platform::DispatchQueue::main(), true)
        ->setBlock(platform::whileAlive(weakFromThis<MainViewController>(),
                                        [data, sender](MainViewController& self) { self.present(data, sender); }));
}

// What the view model asks for: a child screen by its scene, a selector popover or an overlay bar.
void MainViewController::present(const Value& data, const Value& sender)
{
    // The first matching cast wins, so a model whose type matches two of these branches takes the
    // earlier one.
    auto presented = data.objectAs<ViewModel>();
    const char* scene = nullptr;
    ViewModelRef given = presented;
    if (std::dynamic_pointer_cast<StartViewModel>(presented)) {
        scene = "StartViewController";
    } else if (std::dynamic_pointer_cast<TitleViewModel>(presented)) {
        scene = "TitleViewController";
    } else if (std::dynamic_pointer_cast<RecordSavedDialogViewModel>(presented)) {
        scene = "RecordSavedViewController";
    } else if (auto dialog = std::dynamic_pointer_cast<DialogViewModel>(presented)) {
        if (HV::hasTag(*dialog, "kBroadcastEndedTag")) {
            scene = "BroadcastEndedViewController";
            // If the dialog is not a SingleButtonDialogViewModel, the cast gives null and the
            // scene gets a null view model.
            given = std::dynamic_pointer_cast<SingleButtonDialogViewModel>(presented);
        } else {
            scene = "DialogViewController";
        }
    } else if (std::dynamic_pointer_cast<CameraSelectorViewModel>(presented)) {
        cameraSelectorViewClicked(widgetOf(sender));
        return;
    } else if (std::dynamic_pointer_cast<ScreenSelectorViewModel>(presented)) {
        screenSelectorViewClicked(widgetOf(sender));
        return;
    } else if (std::dynamic_pointer_cast<PreviewOverlayViewModel>(presented)) {
        APP_LOG("Presenting preview overlay");
        showOverlay(previewOverlay_, "Preview", false);
        return;
    } else if (std::dynamic_pointer_cast<PIPOverlayViewModel>(presented)) {
        APP_LOG("Presenting PIP overlay");
        showOverlay(pipOverlay_, "PIP", false);
        return;
    } else if (std::dynamic_pointer_cast<InfoOverlayViewModel>(presented)) {
        APP_LOG("Presenting info overlay");
        showOverlay(infoOverlay_, "Info", true);
        return;
    }
    // A model of none of these types presents nothing.
    if (!scene)
        return;
    auto controller = std::dynamic_pointer_cast<BaseViewController>(platform::instantiateScene("Main", scene));
    // A scene that is not a BaseViewController is dropped without presenting.
    if (!controller)
        return;
    controller->setViewModel(given);
    controller->setWindowController(windowController());
    presentModalViewController(controller);
}
