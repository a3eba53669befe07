// The main screen's scene, its view's life and what it answers about itself (the header lists the
// files of the other concerns).

#include "app/screens/MainViewController.h"

#include "app/ui/DialogViewController.h"
#include "app/ui/ViewAlpha.h"
#include "platform/appkit/scene_registry.h"

using platform::Value;

void registerMainScreenScene()
{
    platform::registerScene("Main", "MainViewController", [] { return MainViewController::create(); });
    // The kit's dialog screen, which this screen presents by name.
    if (!platform::hasScene("Main", "DialogViewController"))
        platform::registerScene("Main", "DialogViewController", [] { return DialogViewController::create(); });
}

void MainViewController::declareClass(platform::ClassDeclaration<MainViewController>& d)
{
    d.property("childViewControllers", [](const MainViewController& c) {
        std::vector<Value> children;
        for (const auto& child : c.childViewControllers())
            children.emplace_back(std::static_pointer_cast<platform::Object>(child));
        return Value::makeArray(std::move(children));
    });
    d.property("hasCamera", [](const MainViewController& c) { return Value(c.hasCamera_); });
}

MainViewController::~MainViewController() = default;

void MainViewController::willDealloc()
{
    if (popover_ && popover_->isShown())
        popover_->close();
    // The overlays not in the view tree belong to the controller.
    for (QWidget* overlay : {static_cast<QWidget*>(connectingOverlay_.data()), static_cast<QWidget*>(previewOverlay_.data()),
                             static_cast<QWidget*>(pipOverlay_.data()), static_cast<QWidget*>(infoOverlay_.data())})
        if (overlay && !overlay->parentWidget())
            delete overlay;
    BaseViewController::willDealloc();
}

std::shared_ptr<MainViewModel> MainViewController::model() const
{
    return std::dynamic_pointer_cast<MainViewModel>(viewModel());
}

double MainViewController::alphaOf(const QWidget* view) { return kit::alphaOf(view); }

std::string MainViewController::feedbackLink() { return std::string("mailto:") + kFeedbackAddress + "?" + kFeedbackSubject; }

void MainViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    setup();
    if (auto main = model())
        main->setViewName(Value("PreviewView"));
    // The separator shows only while the window is collapsed, the preview's bars only while the
    // pointer is over it.
    kit::setAlphaNow(bottomBarSeparatorView_, 0.0);
    kit::setAlphaNow(overlayContainerView_, 0.0);
    localize();
    layOut();
}

void MainViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    window_ = window();
    if (auto* collapsible = collapsibleWindow())
        collapsible->setCollapsibleWindowDelegate(sharedFromThis());
}

void MainViewController::viewWillDisappear()
{
    expandWindowIfNeeded();
    BaseViewController::viewWillDisappear();
}

CollapsibleWindow* MainViewController::collapsibleWindow() const
{
    // Through qobject_cast, never a cast of the stored pointer: while the window is destroyed its
    // children hide (this screen's viewWillDisappear among them) and the pointer still names it,
    // but it is no longer a CollapsibleWindow, and qobject_cast says so.
    QWidget* window = window_ ? window_.data() : this->window();
    return qobject_cast<CollapsibleWindow*>(window);
}
