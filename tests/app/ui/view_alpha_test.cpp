// A view's alpha as the screens fade views (kit::setAlphaNow, kit::fadeTo): what a view within
// another shows once both have been faded, read from the window's pixels.

#include "app/ui/NSColorHex.h"
#include "app/ui/ViewAlpha.h"
#include "tests/support/contrast.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A white text in a view (inner) within a view (outer) on the screens' dark blue, each faded out
// first and then, a step at a time with the window drawn after each step as a fade's ticks draw
// it, to its alpha: the text's contrast as the window draws it then. Whole, it is drawn whole; at
// half, dimmer; faded out, or in a view faded out, not at all. (Qt draws nothing of an effect's
// view inside another effect's view: a whole view that kept its effect hid the views faded
// within it, as the windows tab's thank-you was.)
TEST(ViewAlpha, AViewFadedWithinAFadedViewShowsWhatItsAlphaSays)
{
    struct Case {
        const char* what;
        std::vector<double> outer;
        std::vector<double> inner;
        double least;
        double most;
    };
    const std::vector<Case> cases = {
        {"both faded in", {0.5, 1.0}, {0.25, 0.5, 0.75, 1.0}, 4.5, 21.0},
        {"both made whole at once", {1.0}, {1.0}, 4.5, 21.0},
        {"the inner view faded to half", {1.0}, {0.25, 0.5}, 2.0, 6.0},
        {"the inner view faded in and out", {1.0}, {0.5, 1.0, 0.5, 0.0}, 1.0, 1.0},
        {"the outer view faded out", {0.5, 0.0}, {1.0}, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.resize(240, 80);
        QPalette ground = window.palette();
        ground.setColor(QPalette::Window, colorWithHexColorString("212e3b"));
        ground.setColor(QPalette::WindowText, Qt::white);
        window.setPalette(ground);
        window.setAutoFillBackground(true);
        auto* outer = new QWidget(&window);
        outer->setGeometry(window.rect());
        auto* inner = new QWidget(outer);
        inner->setGeometry(20, 20, 200, 40);
        auto* label = new QLabel(QStringLiteral("Thank you! We will let you know."), inner);
        label->setGeometry(inner->rect());
        const auto drawn = [&] { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); };
        for (QWidget* view : {outer, inner})
            kit::setAlphaNow(view, 0.0);
        drawn();
        for (double alpha : c.outer) {
            kit::setAlphaNow(outer, alpha);
            drawn();
        }
        for (double alpha : c.inner) {
            kit::setAlphaNow(inner, alpha);
            drawn();
        }
        EXPECT_EQ(kit::alphaOf(inner), c.inner.back());
        const double contrast = testing_support::textInk(drawn(), QRect(20, 20, 200, 40)).contrast;
        EXPECT_GE(contrast, c.least);
        EXPECT_LE(contrast, c.most);
    }
}

} // namespace
