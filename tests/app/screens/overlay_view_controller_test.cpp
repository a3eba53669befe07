// The overlay window's content taken down as the program's end takes it down (the controller
// deletes its view, the banner inside): the banner's placement filter still hears the banner's own events
// while QWidget's destructor runs. Under UndefinedBehaviorSanitizer (TESSARINE_SANITIZE) a
// downcast of the half-destroyed banner to OverlayView ends the program there; in the plain
// build the case shows the banner still centred as it is sized (a widget shown: a hidden one
// hears of its sizes only when shown).

#include "app/screens/OverlayViewController.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace {

TEST(OverlayViewController, TheBannerIsCentredAndItsViewGoesDownWithoutTakingItForAnOverlayView)
{
    {
        auto controller = OverlayViewController::create();
        QWidget* view = controller->view();
        ASSERT_NE(view, nullptr);
        OverlayView* banner = controller->overlayView();
        ASSERT_NE(banner, nullptr);
        view->resize(1000, 500);
        view->show();
        banner->resize(200, 40);
        EXPECT_EQ(banner->x(), (1000 - 200) / 2);
        EXPECT_EQ(banner->y(), 500 * 4 / 5 - 40);
        controller.reset(); // deletes its view, the banner with it, as the program's end does
    }
}

} // namespace
