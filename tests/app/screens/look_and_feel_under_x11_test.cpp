// The main window on a real X server (Xvfb), in a program of its own (look_and_feel_probe), seen
// from outside as a window manager and a user see it: both its names, size hints of its one size
// that follow the sizes the program gives it, a press and release on the title bar that asks the
// window manager for no move while a drag does, and themed buttons whose labels stay readable under
// the pointer (hovered, pressed). The test plays the window manager's part it needs: it announces
// that it moves windows (_NET_SUPPORTED) and hears the move requests on the root window.

#include "tests/support/contrast.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"
#include "tests/support/xcb_properties.h"
#include "tests/support/xvfb.h"
#include "tools/ui-driver/x11_input.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

using testing_support::xcb::atom;
using testing_support::xcb::propertyBytes;
using testing_support::xcb::Reply;

std::vector<std::uint32_t> propertyLongs(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    const std::string bytes = propertyBytes(c, window, property);
    std::vector<std::uint32_t> longs(bytes.size() / 4);
    std::memcpy(longs.data(), bytes.data(), longs.size() * 4);
    return longs;
}

// What the window shows in `area` (window coordinates), as the server has it.
QImage picture(xcb_connection_t* c, xcb_window_t window, const QRect& area)
{
    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, std::int16_t(area.x()), std::int16_t(area.y()),
                                             std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u),
                            nullptr),
        &std::free);
    if (!reply || xcb_get_image_data_length(reply.get()) < area.width() * area.height() * 4)
        return {};
    return QImage(xcb_get_image_data(reply.get()), area.width(), area.height(), area.width() * 4, QImage::Format_RGB32).copy();
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LookAndFeelUnderX11 : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start({"-screen", "0", "1280x800x24", "-noreset"}));
        c = xcb_connect(xvfb.name().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        // The window manager's announcement, before the program reads it at its start.
        moveResize = atom(c, "_NET_WM_MOVERESIZE");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1, &moveResize);
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);

        ASSERT_TRUE(probe.start({"env", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb.name(), LOOK_AND_FEEL_PROBE}, log.path() / "probe.log"));
        std::smatch found;
        std::string text;
        const std::regex ready("ready window=(\\d+) x=(-?\\d+) y=(-?\\d+)");
        ASSERT_TRUE(pumpUntil([&] {
            text = readFile(log.path() / "probe.log");
            return std::regex_search(text, found, ready) || !probe.isRunning();
        }, 30s));
        ASSERT_TRUE(std::regex_search(text, found, ready)) << text;
        window = xcb_window_t(std::stoul(found[1]));
        origin = QPoint(std::stoi(found[2]), std::stoi(found[3]));
    }

    void TearDown() override
    {
        probe.stop();
        if (c)
            xcb_disconnect(c);
    }

    // The move requests the program sent the window manager so far: the pointer's x at each.
    std::vector<int> moveRequests()
    {
        while (Reply<xcb_generic_event_t> event {xcb_poll_for_event(c), &std::free}) {
            if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
                continue;
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
            if (message->type == moveResize && message->window == window)
                requests.push_back(int(message->data.data32[0]));
        }
        return requests;
    }

    testing_support::XvfbDisplay xvfb;
    testing_support::TempDir log;
    testing_support::ChildProcess probe;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0, window = 0;
    xcb_atom_t moveResize = XCB_ATOM_NONE;
    QPoint origin;
    std::vector<int> requests;
};

} // namespace

// Every window manager and task bar names the window: the ICCCM name as well as the EWMH one. Its
// size hints give its one size as both its smallest and its largest, and follow the program when
// it gives the window another size (the collapse's 82) or moves it.
TEST_F(LookAndFeelUnderX11, BothNamesAndSizeHintsOfItsOneSize)
{
    const std::string ewmhName = propertyBytes(c, window, atom(c, "_NET_WM_NAME"));
    EXPECT_EQ(ewmhName, "Tessarine");
    EXPECT_EQ(propertyBytes(c, window, XCB_ATOM_WM_NAME), ewmhName);

    struct Step {
        const char* what;
        std::function<void()> act;
        std::uint32_t width, height;
    };
    ui_driver::X11Input input;
    ASSERT_TRUE(input.ok());
    const std::vector<Step> steps = {
        {"as shown", [] {}, 300, 251},
        {"made 82 high by the program", [&] {
             input.move(origin.x() + 150, origin.y() + 60);
             input.key('r');
         }, 300, 82},
        // Qt writes its own hints again when it moves the window.
        {"moved by the program", [&] { input.key('m'); }, 300, 82},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        std::vector<std::uint32_t> hints;
        // WM_NORMAL_HINTS: flags, 4 unused, min width and height, max width and height, ...
        EXPECT_TRUE(pumpUntil([&] {
            hints = propertyLongs(c, window, XCB_ATOM_WM_NORMAL_HINTS);
            return hints.size() >= 9 && hints[5] == step.width && hints[6] == step.height && hints[7] == step.width &&
                   hints[8] == step.height;
        }, 20s)) << (hints.size() >= 9 ? std::to_string(hints[5]) + "x" + std::to_string(hints[6]) + " to " +
                                              std::to_string(hints[7]) + "x" + std::to_string(hints[8])
                                        : std::string("no hints"));
        ASSERT_GE(hints.size(), 1u);
        EXPECT_EQ(hints[0] & 48u, 48u) << "minimum and maximum size both given";
    }
}

// A press and release on the title bar (one click, nothing moved between them) asks the window
// manager for no move: asked at the press, the move would start after the release and follow the
// pointer with no button held. A drag asks for one, from where the pointer has moved with the
// button held.
TEST_F(LookAndFeelUnderX11, AClickOnTheTitleBarAsksForNoMoveADragDoes)
{
    ui_driver::X11Input input;
    ASSERT_TRUE(input.ok());
    const QPoint clickAt = origin + QPoint(40, 17);
    input.click(clickAt.x(), clickAt.y());
    input.move(clickAt.x() + 30, clickAt.y() + 40);
    // The drag holds the button until the request comes, as a hand does: the program asks only
    // while the server has the button down.
    const QPoint dragFrom = origin + QPoint(160, 17);
    input.move(dragFrom.x(), dragFrom.y());
    input.press();
    for (int step = 1; step <= 5; ++step)
        input.move(dragFrom.x() + 20 * step, dragFrom.y() + 10 * step);
    const bool requested = pumpUntil([&] { return !moveRequests().empty(); }, 20s);
    input.release();
    ASSERT_TRUE(requested) << "the drag asks the window manager to move it";
    const std::vector<int> asked = moveRequests();
    EXPECT_GE(asked.front(), dragFrom.x()) << "the first request is the drag's, not the click's";
    EXPECT_LE(asked.front(), dragFrom.x() + 100);
}

// The start screen's two choices under the real pointer: hovered and pressed, each label's glyphs
// stand out from the pill (or, outlined, the panel inside it) at 4.5:1 or more, as they do at rest.
TEST_F(LookAndFeelUnderX11, ThemedLabelsAreReadableUnderThePointer)
{
    ui_driver::X11Input input;
    ASSERT_TRUE(input.ok());
    struct Button {
        const char* what;
        const char* name; // its object name
        QRect frame;      // in the window
    };
    const Button buttons[] = {
        {"Start a broadcast (filled)", "startABroadcastButton", QRect(50, 100, 200, 36)},
        {"Record a video (outlined)", "recordAVideoButton", QRect(50, 150, 200, 36)},
    };
    // The label lies in the middle of the pill; the pill's own colour left of it.
    auto contrast = [&](const Button& button) {
        const QImage shown = picture(c, window, button.frame);
        if (shown.isNull())
            return 0.0;
        const QColor pill = QColor::fromRgb(shown.pixel(12, button.frame.height() / 2));
        return testing_support::labelContrast(shown, QRect(30, 8, button.frame.width() - 60, button.frame.height() - 16), pill);
    };
    for (const Button& button : buttons) {
        SCOPED_TRACE(button.what);
        EXPECT_GE(contrast(button), 4.5) << "at rest";
        const QImage atRest = picture(c, window, button.frame);
        const QPoint over = origin + button.frame.topLeft() + QPoint(6, button.frame.height() / 2);
        input.move(over.x(), over.y());
        ASSERT_TRUE(pumpUntil([&] {
            const QImage shown = picture(c, window, button.frame);
            return !shown.isNull() && shown != atRest;
        }, 20s)) << "the hover look is drawn";
        EXPECT_GE(contrast(button), 4.5) << "hovered";
        const std::string pressed = std::string("pressed ") + button.name;
        input.press();
        ASSERT_TRUE(pumpUntil([&] { return readFile(log.path() / "probe.log").find(pressed) != std::string::npos; }, 20s))
            << "the press reached the button and its look is on the server";
        EXPECT_GE(contrast(button), 4.5) << "pressed";
        input.release();
        input.move(origin.x() + 290, origin.y() + 240);
    }
}
