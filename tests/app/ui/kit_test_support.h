#pragma once
// Helpers of the kit's widget tests: pixels of a grabbed widget and colours compared by channel.

#include "platform/foundation/object.h"

#include <QColor>
#include <gtest/gtest.h>
#include <QImage>
#include <QWidget>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>
#include <ostream>
#include <string>

namespace kit_test {

// What the widget itself draws (and its children), on a clear image at one device pixel per
// point: no window background behind it, so translucent drawing keeps its alpha.
inline QImage grab(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

inline QColor pixel(const QImage& image, int x, int y) { return QColor::fromRgba(image.pixel(x, y)); }

// Channels within `tolerance` of each other (antialiasing and blending round).
inline bool near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline std::string text(const QColor& c)
{
    return "rgba(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue()) + "," +
           std::to_string(c.alpha()) + ")";
}

// A widget whose look is kept between paints (CachedLook), taken through a list of changes: after
// each, a paint with nothing changed must reuse the look, and what it shows must be exactly what a
// new widget given the same changes shows. `make` returns a widget the caller's objects keep alive.
template <class Widget, class Make>
void expectKeptLookFollowsChanges(Make make,
                                  const std::vector<std::pair<const char*, std::function<void(Widget&)>>>& changes)
{
    Widget& widget = make();
    grab(widget);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i].second(widget);
        const QImage shown = grab(widget);
        const int drawings = widget.lookDrawings();
        EXPECT_EQ(grab(widget), shown) << changes[i].first;
        EXPECT_EQ(widget.lookDrawings(), drawings) << changes[i].first << ": an unchanged look is drawn again";

        Widget& same = make();
        for (std::size_t j = 0; j <= i; ++j)
            changes[j].second(same);
        EXPECT_EQ(shown, grab(same)) << "after the change of " << changes[i].first;
    }
}

// `over` at opacity `alpha` blended onto the opaque `under`.
inline QColor blend(const QColor& over, double alpha, const QColor& under)
{
    auto mix = [&](int o, int u) { return int(std::lround(o * alpha + u * (1 - alpha))); };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue()));
}

// The target of a control's action: counts what it receives.
class Target : public platform::Object {
    PLATFORM_OBJECT(Target, platform::Object)
public:
    static std::shared_ptr<Target> create() { return platform::makeObject<Target>(); }
    static void hit(platform::Object& target, QWidget*) { ++static_cast<Target&>(target).hits; }
    int hits = 0;

private:
    Target() = default;
};

} // namespace kit_test

#define EXPECT_PIXEL(image, x, y, colour)                                                                          \
    EXPECT_TRUE(kit_test::near(kit_test::pixel(image, x, y), colour))                                             \
        << "pixel (" << (x) << "," << (y) << ") is " << kit_test::text(kit_test::pixel(image, x, y)) << ", expected " \
        << kit_test::text(colour)
