/*
 * Tests modal presentation of BaseViewController screens in a real Qt window, with the clock
 * driven by hand. Presenting a screen parents its view and controller to the presenter and counts
 * a presentation on the screen's view model. When the screen is modal, presenting also animates
 * the window's frame to the screen's size. Dismissal, requested through the view model, undoes
 * each step and animates the frame back. Window builds a frameless window whose only content is
 * the presenter's view, so the window's geometry is what the frame checks read. modalScreen builds
 * the 300 x 200 screen that is presented.
 */
#include "app/ui/BaseViewController.h"

#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/clock.h"

#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using platform::Value;

namespace {

// A window at (100, 100) of 500 x 400 whose content is the presenting screen.
struct Window {
    Window()
    {
        // Borderless, as the program's own windows are: the frame is the window's client area.
        window.setWindowFlag(Qt::FramelessWindowHint);
        window.setGeometry(100, 100, 500, 400);
        // Zero margins make the presenter's view fill the window exactly, so the window's size and
        // the presenter view's size stay equal while the frame animates.
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        presenter->setViewModel(ViewModel::create());
        layout->addWidget(presenter->view());
        window.show();
    }
    QWidget window;
    // Created by the member initialiser, so the presenter exists before the constructor body gives
    // it a view model and puts its view into the layout.
    std::shared_ptr<BaseViewController> presenter = BaseViewController::create();
};

std::shared_ptr<BaseViewController> modalScreen(const ViewModelRef& model)
{
    auto screen = BaseViewController::create();
    screen->setViewModel(model);
    // The modal flag is what makes a presentation resize the window; the second test clears it,
    // and the frame then stays at 500 x 400.
    screen->setModallyPresented(true);
    // This size is the frame the window animates to: the first test expects (100, 100, 300, 200)
    // once the animation ends.
    screen->view()->resize(300, 200);
    return screen;
}

} // namespace

TEST(BaseViewController, AModalScreenResizesTheWindowToItselfAndBackKeepingTheTopLeftCorner)
{
    // With the manual clock, the frame animation moves only on time.advance, so the geometry can
    // be read at chosen moments.
    platform::ManualClockScope time;
    Window w;
    auto model = ViewModel::create();
    auto modal = modalScreen(model);

    presentModalViewController(*w.presenter, modal);
    EXPECT_EQ(model->presentationCount(), 1);
    // The frame before the resize is recorded on the modal screen; dismissal animates back to it.
    EXPECT_EQ(modal->originalFrame(), QRect(100, 100, 500, 400));
    EXPECT_EQ(modal->parentViewController(), w.presenter);
    EXPECT_EQ(modal->view()->parentWidget(), w.presenter->view());
    // At 100 ms the animation is part way: the width lies strictly between 500 and 300, and the
    // top-left corner has not moved.
    time.advance(100ms);
    const QRect halfway = w.window.geometry();
    EXPECT_EQ(halfway.topLeft(), QPoint(100, 100));
    EXPECT_LT(halfway.width(), 500);
    EXPECT_GT(halfway.width(), 300);
    time.advance(150ms);
    EXPECT_EQ(w.window.geometry(), QRect(100, 100, 300, 200));
    // The modal view fills the presenter's view and follows its height.
    EXPECT_EQ(modal->view()->height(), w.presenter->view()->height());

    bool completed = false;
    // The block runs inside the request itself: completed is already true on the next line, and
    // the presenter has already dropped its child.
    model->requestDismissWithCompletionBlock([&] {
        // The screen has already disappeared when the block runs.
        completed = true;
        EXPECT_EQ(model->presentationCount(), 0);
        EXPECT_EQ(modal->view()->parentWidget(), nullptr);
        EXPECT_EQ(modal->parentViewController(), nullptr);
    });
    EXPECT_TRUE(completed);
    EXPECT_TRUE(w.presenter->childViewControllers().empty());
    // The return animation is complete after another 250 ms, restoring the recorded frame.
    time.advance(250ms);
    EXPECT_EQ(w.window.geometry(), QRect(100, 100, 500, 400));
}

TEST(BaseViewController, DismissalWithoutABlockRemovesTheScreen)
{
    platform::ManualClockScope time;
    Window w;
    auto model = ViewModel::create();
    auto modal = modalScreen(model);
    // With the flag cleared after modalScreen set it, presenting and dismissing still reparent the
    // view, but the window's frame is never animated.
    modal->setModallyPresented(false);
    presentModalViewController(*w.presenter, modal);
    // An empty block is accepted; the dismissal still happens at once.
    model->requestDismissWithCompletionBlock({});
    EXPECT_EQ(modal->view()->parentWidget(), nullptr);
    EXPECT_TRUE(w.presenter->childViewControllers().empty());
    EXPECT_EQ(model->presentationCount(), 0);
    time.advance(1s);
    EXPECT_EQ(w.window.geometry(), QRect(100, 100, 500, 400)); // not modal: the window kept its frame
}

TEST(BaseViewController, ReplacingTheViewModelMovesTheListenerRegistration)
{
    auto screen = BaseViewController::create();
    auto first = ViewModel::create();
    auto second = ViewModel::create();
    screen->setViewModel(first);
    // Setting the same model twice registers the screen once, so the first model has exactly one
    // listener.
    screen->setViewModel(first);
    EXPECT_EQ(LQ::listeners(*first).size(), 1u);
    screen->setViewModel(second);
    EXPECT_FALSE(LQ::hasListener(*first, *screen));
    EXPECT_TRUE(LQ::hasListener(*second, *screen));
    // A null model only removes the registration from the previous model.
    screen->setViewModel(nullptr);
    EXPECT_FALSE(LQ::hasListener(*second, *screen));
}

TEST(BaseViewController, AScreenInNoWindowStillCountsItsPresentations)
{
    auto model = ViewModel::create();
    auto screen = modalScreen(model);
    // Showing the view counts a presentation even without a presenter. With no window there is no
    // frame to record, so originalFrame stays an empty QRect.
    screen->view()->show(); // a parentless view: no window to resize
    EXPECT_EQ(model->presentationCount(), 1);
    EXPECT_EQ(screen->originalFrame(), QRect());
    screen->view()->hide();
    EXPECT_EQ(model->presentationCount(), 0);
}

TEST(BaseViewController, ScreensArePresentedByStoryboardIdentifier)
{
    platform::ManualClockScope time;
    Window w;
    auto model = ViewModel::create();
    // The factory captures the shared model, so each screen it builds reports to the model this
    // test checks.
    platform::registerScene("Main", "TestModalScreen", [model] { return modalScreen(model); });
    w.presenter->presentModalViewControllerWithStoryboardID("TestModalScreen");
    EXPECT_EQ(model->presentationCount(), 1);
    ASSERT_EQ(w.presenter->childViewControllers().size(), 1u);

    // An unknown identifier presents nothing.
    w.presenter->presentModalViewControllerWithStoryboardID("NoSuchScreen");
    // The unknown identifier left the child list unchanged: there is still exactly one child.
    EXPECT_EQ(w.presenter->childViewControllers().size(), 1u);
    // Registering nullptr under the same identifier removes the scene, as hasScene then reports.
    platform::registerScene("Main", "TestModalScreen", nullptr);
    EXPECT_FALSE(platform::hasScene("Main", "TestModalScreen"));
}
