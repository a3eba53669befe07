// The kit's floating windows on a real X server (Xvfb), seen from outside through xcb.
#include "xvfb_display.h"

#include "tests/support/xcb_properties.h"

#include <xcb/xtest.h>

#include <QColor>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <vector>
#include <sstream>

namespace {

using testing_support::xcb::Reply;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using testing_support::xcb::atom;

struct ProbeWindows {
    xcb_window_t overlay = 0, collapsible = 0, below = 0, plain = 0;
};

// Starts the probe on the display and waits until its windows are mapped.
bool startProbe(const kit_test::XvfbDisplay& display, testing_support::ChildProcess& probe, const std::filesystem::path& log,
                ProbeWindows& windows, const std::string& bannerTitle = {})
{
    std::vector<std::string> command {"env", "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", KIT_WINDOW_PROBE};
    if (!bannerTitle.empty())
        command.push_back(bannerTitle);
    if (!probe.start(command, log))
        return false;
    std::smatch ids;
    const std::regex ready("ready overlay=(\\d+) collapsible=(\\d+) below=(\\d+) plain=(\\d+)");
    std::string text;
    testing_support::pumpUntil([&] {
        text = readFile(log);
        return std::regex_search(text, ids, ready) || !probe.isRunning();
    }, std::chrono::seconds(20));
    if (!std::regex_search(text, ids, ready)) {
        ADD_FAILURE() << "the probe did not come up: " << text;
        return false;
    }
    windows = {xcb_window_t(std::stoul(ids[1])), xcb_window_t(std::stoul(ids[2])), xcb_window_t(std::stoul(ids[3])),
               xcb_window_t(std::stoul(ids[4]))};
    return true;
}

} // namespace

TEST(KitWindowsUnderX11, TheOverlayCoversTheScreenLetsClicksThroughAndTheCollapsibleWindowIsOnAllDesktops)
{
    if (!testing_support::programExists("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    kit_test::XvfbDisplay display(1280, 800);
    ASSERT_TRUE(display.isRunning());
    testing_support::ChildProcess probe;
    const auto log = display.logDir() / "probe.log";
    ProbeWindows windows;
    ASSERT_TRUE(startProbe(display, probe, log, windows));
    const xcb_window_t overlay = windows.overlay, collapsible = windows.collapsible, below = windows.below;
    xcb_connection_t* c = display.connection();

    // The overlay covers the screen's whole geometry, left alone by any window manager.
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, overlay), nullptr), &std::free);
    ASSERT_TRUE(geometry);
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, overlay, display.root(), 0, 0), nullptr), &std::free);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->dst_x, 0);
    EXPECT_EQ(origin->dst_y, 0);
    EXPECT_EQ(geometry->width, 1280);
    EXPECT_EQ(geometry->height, 800);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, overlay), nullptr), &std::free);
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(attributes->override_redirect);
    EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);

    // It stands above the plain window...
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, display.root()), nullptr), &std::free);
    ASSERT_TRUE(tree);
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int overlayAt = -1, belowAt = -1;
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (children[i] == overlay)
            overlayAt = i;
        if (children[i] == below)
            belowAt = i;
    }
    EXPECT_GT(overlayAt, belowAt);
    EXPECT_GE(belowAt, 0);

    // ...and a click in the middle of the screen goes through it to the plain window.
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, display.root(), 640, 400, 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    EXPECT_TRUE(testing_support::pumpUntil([&] { return readFile(log).find("pressed below 640 400") != std::string::npos; },
                                           std::chrono::seconds(10)))
        << readFile(log);

    // The collapsible window asks to be on every desktop.
    EXPECT_EQ(testing_support::xcb::cardinal(c, collapsible, atom(c, "_NET_WM_DESKTOP")), 0xFFFFFFFFu);
    probe.stop();
}

#if __has_include("platform/coregraphics/display_capture.h") && __has_include("platform/appkit/window_sharing.h")
#include "platform/coregraphics/display_capture.h"

namespace {

// The colour of the captured BGRA pixel.
QColor capturedPixel(const platform::PixelBufferRef& buffer, int x, int y)
{
    const std::uint8_t* p = buffer->baseAddress(0) + std::size_t(y) * buffer->bytesPerRow(0) + std::size_t(x) * 4;
    return QColor(p[2], p[1], p[0]);
}

} // namespace

TEST(KitWindowsUnderX11, MarkedKitWindowsAreLeftOutOfTheDisplayCapture)
{
    if (!testing_support::programExists("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    kit_test::XvfbDisplay display(1280, 800);
    ASSERT_TRUE(display.isRunning());
    testing_support::ChildProcess probe;
    ProbeWindows windows;
    const auto log = display.logDir() / "probe.log";
    ASSERT_TRUE(startProbe(display, probe, log, windows));
    auto capture = platform::DisplayCapture::open(display.name());
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(capture->canLeaveOutWindows());
    // The top strip holds the collapsible window (red, marked by the kit) at x 0-199 and a plain
    // red window (not marked) at x 300-499, over the green window; the overlay (marked) covers it all.
    auto pool = capture->createPool(600, 100);
    auto buffer = pool->createPixelBuffer();
    ASSERT_TRUE(buffer);
    std::string failure;
    // The first capture that leaves a window out has every top-level window kept off screen from
    // then on. Each one's off-screen picture starts as a copy of the screen there, marked windows
    // included, and the server asks the owner to draw it again: until the probe has drawn a
    // window again, the capture shows black there, never the marked windows' red. The pictures
    // below are read once the probe has drawn its windows again.
    const auto exposes = [&] {
        const std::string text = readFile(log);
        std::size_t count = 0;
        for (auto at = text.find("exposed below"); at != std::string::npos; at = text.find("exposed below", at + 1))
            ++count;
        return count;
    };
    const std::size_t exposesBefore = exposes();
    ASSERT_TRUE(capture->capture({platform::PixelRect {0, 0, 600, 100}}, buffer, &failure)) << failure;
    for (int x = 0; x < 300; x += 7) {
        for (int y = 0; y < 100; y += 7)
            ASSERT_NE(capturedPixel(buffer, x, y), QColor(255, 0, 0)) << "a marked window in the first picture at " << x << "," << y;
    }
    // Under the marked windows: the green window's own drawing or black, nothing else.
    for (int x : {100, 250}) {
        const QColor first = capturedPixel(buffer, x, 50);
        EXPECT_TRUE(first == QColor(0, 255, 0) || first == QColor(0, 0, 0)) << x << ": " << first.name().toStdString();
    }
    ASSERT_TRUE(testing_support::pumpUntil([&] { return exposes() > exposesBefore; }, std::chrono::seconds(20)))
        << readFile(log);
    // Each window is shown once its own drawing has been reported, which may be a moment after
    // the green window's.
    testing_support::pumpUntil([&] {
        return capture->capture({platform::PixelRect {0, 0, 600, 100}}, buffer, &failure) &&
               capturedPixel(buffer, 100, 50) == QColor(0, 255, 0) && capturedPixel(buffer, 400, 50) == QColor(255, 0, 0) &&
               capturedPixel(buffer, 250, 50) == QColor(0, 255, 0);
    }, std::chrono::seconds(20));
    ASSERT_TRUE(capture->capture({platform::PixelRect {0, 0, 600, 100}}, buffer, &failure)) << failure;
    EXPECT_EQ(capturedPixel(buffer, 100, 50), QColor(0, 255, 0)); // left out: what is below shows
    EXPECT_EQ(capturedPixel(buffer, 400, 50), QColor(255, 0, 0)); // not marked: in the picture
    EXPECT_EQ(capturedPixel(buffer, 250, 50), QColor(0, 255, 0)); // the overlay is left out too

    // With leaving out switched off, the marked windows are in the picture: the collapsible
    // window over the green. The overlay is shaped to its banner (centred, its bottom a fifth of
    // the display above the bottom edge), so around the banner the green shows, and over it the
    // overlay does, as what an uncomposited translucent window holds.
    platform::DisplayCapture::Request everything {platform::PixelRect {0, 0, 600, 100}};
    everything.leaveOutMarked = false;
    ASSERT_TRUE(capture->capture(everything, buffer, &failure)) << failure;
    EXPECT_NE(capturedPixel(buffer, 100, 50), QColor(0, 255, 0));
    EXPECT_EQ(capturedPixel(buffer, 250, 50), QColor(0, 255, 0));
    platform::DisplayCapture::Request banner {platform::PixelRect {340, 560, 600, 100}};
    banner.leaveOutMarked = false;
    ASSERT_TRUE(capture->capture(banner, buffer, &failure)) << failure;
    EXPECT_NE(capturedPixel(buffer, 300, 60), QColor(0, 255, 0)) << "the banner's middle, at (640, 620)";
    probe.stop();
}
#endif

#include <xcb/shape.h>

namespace {

// Who blends the windows while the overlay's banner shows: nobody, a compositing manager there
// before the program, or one that starts and then stops while the banner shows. The test owns
// the compositing manager's selection itself (a manager announces itself so; nothing of this test
// blends anything, so the screen shows what a window holds either way).
enum class Compositor { None, Running, StartsAndStops };

class OverlayBannerUnderX11 : public ::testing::TestWithParam<Compositor> {};

// The window's bounding shape as the server has it: its rectangles, in the window's coordinates.
std::vector<xcb_rectangle_t> boundingShape(xcb_connection_t* c, xcb_window_t window)
{
    Reply<xcb_shape_get_rectangles_reply_t> reply(
        xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING), nullptr), &std::free);
    if (!reply)
        return {};
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(reply.get());
    return {rects, rects + xcb_shape_get_rectangles_rectangles_length(reply.get())};
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

Box extentsOf(const std::vector<xcb_rectangle_t>& rects)
{
    if (rects.empty())
        return {};
    int left = rects[0].x, top = rects[0].y, right = left, bottom = top;
    for (const xcb_rectangle_t& r : rects) {
        left = std::min<int>(left, r.x);
        top = std::min<int>(top, r.y);
        right = std::max<int>(right, r.x + r.width);
        bottom = std::max<int>(bottom, r.y + r.height);
    }
    return {left, top, right - left, bottom - top};
}

bool shapeHolds(const std::vector<xcb_rectangle_t>& rects, int x, int y)
{
    for (const xcb_rectangle_t& r : rects)
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
            return true;
    return false;
}

// The drawable's pixels in the box, as 32-bit values (0xAARRGGBB for a window of depth 32, the
// alpha byte meaningless for one of depth 24), row by row.
std::vector<std::uint32_t> pixels(xcb_connection_t* c, xcb_drawable_t drawable, const Box& box)
{
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(box.x),
                                                                            std::int16_t(box.y), std::uint16_t(box.width),
                                                                            std::uint16_t(box.height), ~0u),
                                                              nullptr),
                                       &std::free);
    if (!image || xcb_get_image_data_length(image.get()) < box.width * box.height * 4)
        return {};
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
    return {data, data + std::size_t(box.width) * std::size_t(box.height)};
}

QColor rgb(std::uint32_t pixel) { return QColor((pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff); }

// A window of the test's own that owns _NET_WM_CM_S0 while it lives, as a compositing manager does.
class CompositorSelection {
public:
    explicit CompositorSelection(xcb_connection_t* c) : c_(c), window_(xcb_generate_id(c))
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c, window_, atom(c, "_NET_WM_CM_S0"), XCB_CURRENT_TIME);
        xcb_flush(c);
    }
    ~CompositorSelection()
    {
        xcb_destroy_window(c_, window_); // the selection goes with its owner
        xcb_flush(c_);
    }
    CompositorSelection(const CompositorSelection&) = delete;
    CompositorSelection& operator=(const CompositorSelection&) = delete;

private:
    xcb_connection_t* c_;
    xcb_window_t window_;
};

constexpr std::uint32_t kPill = 0x212e3b;
const QColor kBelow(0, 255, 0);

// What is wrong with the banner drawn where no compositing manager blends it; empty when nothing
// is. The window is shaped to the pill, so the corners of the banner's frame show the green window
// below, and every pixel the pill shows is the pill's ground or its white title blended over it:
// nothing black, nothing darker than the ground (a smoothed edge drawn in alpha would show dark on
// the screen).
std::string faultOfThePill(xcb_connection_t* c, xcb_window_t root, xcb_window_t overlay)
{
    const std::vector<xcb_rectangle_t> shape = boundingShape(c, overlay);
    const Box banner = extentsOf(shape);
    std::ostringstream fault;
    // The banner: 5% of 800 high, its bottom a fifth of the display above the bottom edge.
    if (banner.height != 40 || banner.y != 600 || banner.width <= 2 * banner.height || shape.size() <= 1) {
        fault << "the overlay is not shaped to a pill: " << shape.size() << " rectangles, " << banner.width << "x"
              << banner.height << " at y " << banner.y;
        return fault.str();
    }
    for (auto [x, y] : {std::pair {0, 0}, {banner.width - 1, 0}, {0, banner.height - 1}, {banner.width - 1, banner.height - 1}})
        if (shapeHolds(shape, banner.x + x, banner.y + y))
            fault << "the shape holds the corner " << x << "," << y << "; ";
    if (!shapeHolds(shape, banner.x, banner.y + banner.height / 2) || !shapeHolds(shape, banner.x + banner.width / 2, banner.y))
        fault << "the shape leaves out the pill's left end or its top; ";
    const std::vector<std::uint32_t> screen = pixels(c, root, banner);
    if (screen.empty())
        return fault.str() + "no picture of the screen";
    const auto at = [&](int x, int y) { return screen[std::size_t(y) * std::size_t(banner.width) + std::size_t(x)]; };
    for (auto [x, y] : {std::pair {0, 0}, {banner.width - 1, 0}, {0, banner.height - 1}, {banner.width - 1, banner.height - 1}})
        if (rgb(at(x, y)) != kBelow)
            fault << "the screen's corner " << x << "," << y << " is " << rgb(at(x, y)).name().toStdString() << "; ";
    for (auto [x, y] : {std::pair {banner.width / 2, 0}, {0, banner.height / 2}, {banner.width - 1, banner.height / 2}})
        if ((at(x, y) & 0xffffff) != kPill)
            fault << "not the pill's ground at " << x << "," << y << ": " << rgb(at(x, y)).name().toStdString() << "; ";
    int dark = 0;
    for (int y = 0; y < banner.height; ++y)
        for (int x = 0; x < banner.width; ++x) {
            const QColor pixel = rgb(at(x, y));
            if (pixel != kBelow && (pixel.red() < 0x21 || pixel.green() < 0x2e || pixel.blue() < 0x3b) && dark++ < 5)
                fault << "a dark pixel " << pixel.name().toStdString() << " at " << x << "," << y << "; ";
        }
    return fault.str();
}

// What is wrong with the banner drawn where a compositing manager blends it; empty when nothing
// is. The window's shape is the banner's whole frame, and the corners outside the pill are clear
// in the window's own pixels (alpha 0, for the compositor to blend), the pill's middle opaque.
std::string faultOfTheFrame(xcb_connection_t* c, xcb_window_t overlay)
{
    const std::vector<xcb_rectangle_t> shape = boundingShape(c, overlay);
    std::ostringstream fault;
    if (shape.size() != 1 || shape[0].height != 40 || shape[0].y != 600) {
        fault << "the overlay is not shaped to the banner's frame: " << shape.size() << " rectangles";
        return fault.str();
    }
    const Box banner = extentsOf(shape);
    const std::vector<std::uint32_t> window = pixels(c, overlay, banner);
    if (window.empty())
        return "no picture of the window";
    const auto at = [&](int x, int y) { return window[std::size_t(y) * std::size_t(banner.width) + std::size_t(x)]; };
    for (auto [x, y] : {std::pair {0, 0}, {banner.width - 1, 0}, {0, banner.height - 1}, {banner.width - 1, banner.height - 1}})
        if (at(x, y) >> 24 != 0)
            fault << "corner " << x << "," << y << " is not clear: " << std::hex << at(x, y) << std::dec << "; ";
    if (at(banner.width / 2, 0) != (0xff000000u | kPill))
        fault << "the pill's top middle is " << std::hex << at(banner.width / 2, 0) << std::dec << "; ";
    if (at(banner.width / 2, banner.height / 2) >> 24 != 0xff)
        fault << "the pill's middle is not opaque; ";
    return fault.str();
}

// The banner as the window's owner draws it a moment after each change (a new shape, then its
// paint): the fault gone within the time, else the last one seen.
void expectNoFault(const std::function<std::string()>& fault)
{
    std::string seen;
    testing_support::pumpUntil(
        [&] {
            seen = fault();
            return seen.empty();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(seen, "");
}

void expectShapedToThePill(xcb_connection_t* c, xcb_window_t root, xcb_window_t overlay)
{
    expectNoFault([&] { return faultOfThePill(c, root, overlay); });
}

void expectShapedToTheFrameWithClearCorners(xcb_connection_t* c, xcb_window_t overlay)
{
    expectNoFault([&] { return faultOfTheFrame(c, overlay); });
}

} // namespace

TEST_P(OverlayBannerUnderX11, TheBannerShowsNoBlackCornersAndKeepsItsAlphaWhereACompositorBlendsIt)
{
    if (!testing_support::programExists("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    kit_test::XvfbDisplay display(1280, 800);
    ASSERT_TRUE(display.isRunning());
    xcb_connection_t* c = display.connection();
    std::optional<CompositorSelection> compositor;
    if (GetParam() == Compositor::Running)
        compositor.emplace(c);
    testing_support::ChildProcess probe;
    const auto log = display.logDir() / "probe.log";
    ProbeWindows windows;
    ASSERT_TRUE(startProbe(display, probe, log, windows));
    switch (GetParam()) {
    case Compositor::None:
        expectShapedToThePill(c, display.root(), windows.overlay);
        break;
    case Compositor::Running:
        expectShapedToTheFrameWithClearCorners(c, windows.overlay);
        break;
    case Compositor::StartsAndStops:
        ASSERT_NO_FATAL_FAILURE(expectShapedToThePill(c, display.root(), windows.overlay));
        compositor.emplace(c);
        ASSERT_NO_FATAL_FAILURE(expectShapedToTheFrameWithClearCorners(c, windows.overlay));
        compositor.reset();
        expectShapedToThePill(c, display.root(), windows.overlay);
        break;
    }
    probe.stop();
}

INSTANTIATE_TEST_SUITE_P(Compositors, OverlayBannerUnderX11,
                         ::testing::Values(Compositor::None, Compositor::Running, Compositor::StartsAndStops),
                         [](const ::testing::TestParamInfo<Compositor>& info) {
                             switch (info.param) {
                             case Compositor::None:
                                 return std::string("NoCompositor");
                             case Compositor::Running:
                                 return std::string("CompositorRunning");
                             case Compositor::StartsAndStops:
                                 return std::string("CompositorStartsAndStops");
                             }
                             return std::string();
                         });

// A banner retitled while it shows ("You are live", then "Your broadcast has ended") is placed
// for its new width: centred on the display, its bottom a fifth of the display above the bottom
// edge, its shape and picture following it.
TEST(OverlayBannerUnderX11Titles, ARetitledBannerIsCentredForItsNewWidth)
{
    if (!testing_support::programExists("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    kit_test::XvfbDisplay display(1280, 800);
    ASSERT_TRUE(display.isRunning());
    testing_support::ChildProcess probe;
    const auto log = display.logDir() / "probe.log";
    ProbeWindows windows;
    ASSERT_TRUE(startProbe(display, probe, log, windows, "Your broadcast has ended"));
    xcb_connection_t* c = display.connection();
    expectShapedToThePill(c, display.root(), windows.overlay);
    const Box banner = extentsOf(boundingShape(c, windows.overlay));
    EXPECT_GT(banner.width, 200) << "the banner is as wide as its new title";
    EXPECT_LE(std::abs(banner.x + banner.width / 2 - 640), 1) << "the banner spans " << banner.x << ".." << banner.x + banner.width;
    EXPECT_EQ(banner.y + banner.height, 640);
    probe.stop();
}
