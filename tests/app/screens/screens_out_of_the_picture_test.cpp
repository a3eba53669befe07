// No window of the program in any picture it takes: the screens in a program of their own
// (screens_window_probe) on a private Xvfb split into monitors with xrandr, standing over the
// captured monitor, which the test paints a plain colour with server-drawn windows. The
// broadcast's display source and the screen selector's thumbnails must show the paint where the
// program's windows stand; with masking off they show the windows.

#include "tests/support/peers.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xcb_properties.h"
#include "tests/support/xvfb.h"

#include <QImage>
#include <QRect>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

constexpr int kMonitorWidth = 1920;
constexpr int kMonitorHeight = 1080;
// One plain colour per monitor, none of them a colour of the screens.
constexpr std::uint32_t kPaint[] = {0xb03090, 0x30a0b0, 0xa0b030};
const QRect kCaptured(0, 0, kMonitorWidth, kMonitorHeight);

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program, driven through its command file, answering on its standard output.
class Probe {
public:
    ~Probe() { process_.stop(); }

    bool start(const std::vector<std::string>& options = {})
    {
        log_ = folder_.path() / "probe.log";
        std::vector<std::string> argv {"env", "QT_QPA_PLATFORM=xcb", SCREENS_WINDOW_PROBE, folder_.path().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!process_.start(argv, log_))
            return false;
        pumpUntil([&] { return hasLine("ready") || !process_.isRunning(); }, 60s);
        if (!hasLine("ready")) {
            ADD_FAILURE() << "the probe did not come up:\n" << readFile(log_);
            return false;
        }
        const std::regex window("window (\\w+) (-?\\d+) (-?\\d+) (\\d+) (\\d+) (\\d+)");
        const std::string text = readFile(log_);
        for (std::sregex_iterator it(text.begin(), text.end(), window), end; it != end; ++it) {
            windows[(*it)[1]] = QRect(std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[5]));
            ids[(*it)[1]] = xcb_window_t(std::stoul((*it)[6]));
        }
        return true;
    }

    // Sends a command and returns the answer line, which starts with `answer`.
    std::string ask(const std::string& command, const std::string& answer)
    {
        {
            std::ofstream out(folder_.path() / "commands", std::ios::app);
            out << command << "\n";
        }
        std::string found;
        pumpUntil([&] { return !(found = lineStartingWith(answer)).empty() || !process_.isRunning(); }, 30s);
        EXPECT_FALSE(found.empty()) << "no answer to " << command << ":\n" << readFile(log_);
        return found;
    }

    struct Pictures {
        QImage frame;
        std::vector<QImage> thumbnails;
        std::uint64_t frames = 0;
        bool selectorShown = false;
        int captured = -1;
    };
    // The broadcast's next picture and the thumbnails as they are.
    Pictures dump(std::size_t thumbnails)
    {
        const std::string n = std::to_string(++dumps_);
        const std::string answer = ask("dump " + n, "dumped " + n + " ");
        Pictures pictures;
        std::smatch m;
        if (std::regex_search(answer, m, std::regex("frames=(\\d+) selector=(\\d) captured=(-?\\d+)"))) {
            pictures.frames = std::stoull(m[1]);
            pictures.selectorShown = m[2] == "1";
            pictures.captured = std::stoi(m[3]);
        }
        pictures.frame.load(QString::fromStdString((folder_.path() / ("frame-" + n + ".png")).string()));
        for (std::size_t i = 0; i < thumbnails; ++i)
            pictures.thumbnails.emplace_back(
                QString::fromStdString((folder_.path() / ("thumbnail-" + n + "-" + std::to_string(i) + ".png")).string()));
        return pictures;
    }

    // Pictures until they satisfy `settled`, or the last ones at the deadline: what lies under a
    // window left out may be black until its own application has drawn it again.
    Pictures dumpUntil(std::size_t thumbnails, const std::function<bool(const Pictures&)>& settled)
    {
        Pictures pictures;
        pumpUntil([&] {
            pictures = dump(thumbnails);
            return settled(pictures);
        }, 30s);
        return pictures;
    }

    const std::filesystem::path& log() const { return log_; }
    std::map<std::string, QRect> windows;
    std::map<std::string, xcb_window_t> ids; // their X windows

private:
    std::string lineStartingWith(const std::string& start) const
    {
        std::istringstream lines(readFile(log_));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(start, 0) == 0)
                return line;
        return {};
    }
    bool hasLine(const std::string& line) const { return lineStartingWith(line) == line; }

    testing_support::TempDir folder_;
    testing_support::ChildProcess process_;
    std::filesystem::path log_;
    int dumps_ = 0;
};

// Points over the part of a window that lies on the captured monitor, clear of its edges.
std::vector<QPoint> pointsOver(const QRect& window)
{
    const QRect area = window.intersected(kCaptured).adjusted(3, 3, -3, -3);
    std::vector<QPoint> points;
    if (area.isEmpty())
        return points;
    for (int i = 0; i <= 6; ++i)
        for (int j = 0; j <= 6; ++j)
            points.emplace_back(area.left() + area.width() * i / 6, area.top() + area.height() * j / 6);
    return points;
}

std::uint32_t colourAt(const QImage& picture, QPoint at)
{
    if (picture.isNull() || !picture.rect().contains(at))
        return 0xffffffffu;
    return picture.pixel(at) & 0xffffff;
}

// The points of the window where the picture does not show the paint ("" when it shows it
// everywhere).
std::string notPainted(const QImage& picture, const QRect& window, std::uint32_t paint)
{
    std::ostringstream out;
    for (const QPoint& at : pointsOver(window))
        if (colourAt(picture, at) != paint)
            out << " (" << at.x() << "," << at.y() << ")=" << std::hex << colourAt(picture, at) << std::dec;
    return out.str();
}

// Whether the window is in the picture: a quarter of its points or more are not the paint (its
// own content may show the paint where it previews the capture).
bool shows(const QImage& picture, const QRect& window, std::uint32_t paint)
{
    const auto points = pointsOver(window);
    std::size_t other = 0;
    for (const QPoint& at : points)
        other += colourAt(picture, at) != paint;
    return !points.empty() && other * 4 >= points.size();
}

// The first 32-bit value of a window's CARDINAL property, read from outside; nothing when unset.
std::optional<std::uint32_t> cardinal(xcb_window_t window, const char* name)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto value = testing_support::xcb::cardinal(c, window, testing_support::xcb::atom(c, name));
    xcb_disconnect(c);
    return value;
}

class ScreensOutOfThePicture : public testing::Test {
protected:
    void SetUp() override
    {
        if (!testing_support::programExists("Xvfb") || !testing_support::programExists("xrandr"))
            GTEST_SKIP() << "Xvfb and xrandr are needed";
        // The microphone of the broadcast and of the preferences' list: the private sound server.
        pulse = std::make_unique<testing_support::PulseDaemon>();
        ASSERT_TRUE(pulse->ok()) << pulse->error();
        ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("PULSE_SERVER"); }

    // Paints each monitor its colour and puts the pointer in the last one's far corner.
    void paint(int monitors)
    {
        painter = std::make_unique<testing_support::X11Painter>();
        for (int i = 0; i < monitors; ++i)
            painter->window(i * kMonitorWidth, 0, kMonitorWidth, kMonitorHeight, kPaint[i]);
        painter->movePointer(monitors * kMonitorWidth - 1, kMonitorHeight - 1);
    }

    testing_support::XvfbDisplay xvfb;
    std::unique_ptr<testing_support::PulseDaemon> pulse;
    std::unique_ptr<testing_support::X11Painter> painter;
};

} // namespace

// The main window (main screen) with its drop-down menu open, the preferences window with its
// audio-input list open and the screen selector in its popover, all over the captured monitor:
// the broadcast's pictures and the selector's thumbnails show the paint there, each thumbnail its
// own monitor; the broadcast runs on beside the open selector; masking off shows the windows; a
// thumbnail clicked closes the selector and the broadcast takes that monitor.
TEST_F(ScreensOutOfThePicture, NoWindowOfTheProgramInTheBroadcastOrTheThumbnails)
{
    struct Case {
        int monitors;
        QSize selector;
    };
    for (const Case& c : {Case {1, {199, 194}}, Case {3, {578, 194}}}) {
        SCOPED_TRACE(c.monitors);
        testing_support::XvfbDisplay display;
        ASSERT_TRUE(display.start({"-screen", "0", std::to_string(c.monitors * kMonitorWidth) + "x1080x24", "-noreset"}));
        if (c.monitors == 3) {
            ASSERT_TRUE(testing_support::XvfbDisplay::splitIntoThreeMonitors());
        }
        paint(c.monitors);
        Probe probe;
        ASSERT_TRUE(probe.start());
        for (const char* name : {"main", "preferences", "selector", "list", "menu"}) {
            ASSERT_TRUE(probe.windows.count(name)) << name << ": " << readFile(probe.log());
            EXPECT_FALSE(pointsOver(probe.windows[name]).empty()) << name << " stands over the captured monitor";
        }
        EXPECT_EQ(probe.windows["selector"].size(), c.selector);
        // Seen from outside: every window carries the mark, and the main window, floating, is still
        // on every desktop.
        for (const auto& [name, id] : probe.ids)
            EXPECT_EQ(cardinal(id, "_TESSARINE_NOT_SHARED"), 1u) << name;
        EXPECT_EQ(cardinal(probe.ids["main"], "_NET_WM_DESKTOP"), 0xFFFFFFFFu);

        // Left out: the paint wherever a window stands, in the broadcast and in the thumbnails.
        const std::size_t thumbnails = std::size_t(c.monitors);
        auto pictures = probe.dumpUntil(thumbnails, [&](const Probe::Pictures& p) {
            for (const auto& [name, window] : probe.windows) {
                if (!notPainted(p.frame, window, kPaint[0]).empty() || !notPainted(p.thumbnails[0], window, kPaint[0]).empty())
                    return false;
            }
            for (std::size_t i = 1; i < thumbnails; ++i)
                if (colourAt(p.thumbnails[i], {kMonitorWidth / 2, kMonitorHeight / 2}) != kPaint[i])
                    return false;
            return true;
        });
        EXPECT_TRUE(pictures.selectorShown);
        EXPECT_EQ(pictures.captured, 0);
        for (const auto& [name, window] : probe.windows) {
            EXPECT_EQ(notPainted(pictures.frame, window, kPaint[0]), "") << name << " in the broadcast";
            EXPECT_EQ(notPainted(pictures.thumbnails[0], window, kPaint[0]), "") << name << " in the thumbnail";
        }
        for (std::size_t i = 0; i < thumbnails; ++i) {
            EXPECT_EQ(pictures.thumbnails[i].size(), QSize(kMonitorWidth, kMonitorHeight)) << i;
            EXPECT_EQ(colourAt(pictures.thumbnails[i], {kMonitorWidth / 2, kMonitorHeight / 2}), kPaint[i])
                << "thumbnail " << i << " shows its own monitor";
        }
        EXPECT_EQ(pictures.frame.size(), QSize(kMonitorWidth, kMonitorHeight));
        const auto later = probe.dump(thumbnails);
        EXPECT_GT(later.frames, pictures.frames) << "the broadcast's pictures keep coming beside the selector";
        EXPECT_TRUE(later.selectorShown);

        // Masking off: every window is in both pictures.
        probe.ask("masking 0", "masking 0");
        pictures = probe.dumpUntil(thumbnails, [&](const Probe::Pictures& p) {
            for (const auto& [name, window] : probe.windows)
                if (!shows(p.frame, window, kPaint[0]) || !shows(p.thumbnails[0], window, kPaint[0]))
                    return false;
            return true;
        });
        for (const auto& [name, window] : probe.windows) {
            EXPECT_TRUE(shows(pictures.frame, window, kPaint[0])) << name << " with masking off, broadcast";
            EXPECT_TRUE(shows(pictures.thumbnails[0], window, kPaint[0])) << name << " with masking off, thumbnail";
        }
        probe.ask("masking 1", "masking 1");

        // The last monitor clicked: the selector closes and the broadcast takes that monitor.
        const int last = c.monitors - 1;
        const std::string chose = probe.ask("choose " + std::to_string(last), "chose ");
        EXPECT_EQ(chose, "chose " + std::to_string(last) + " selector=0 captured=" + std::to_string(last));
        pictures = probe.dumpUntil(0, [&](const Probe::Pictures& p) {
            return colourAt(p.frame, {kMonitorWidth / 2, kMonitorHeight / 2}) == kPaint[last];
        });
        EXPECT_EQ(colourAt(pictures.frame, {kMonitorWidth / 2, kMonitorHeight / 2}), kPaint[last]);
        EXPECT_FALSE(pictures.selectorShown);
    }
}

// The main window with its not-shared mark cleared and nothing marking windows: the application
// model's excluded window alone keeps it out of the broadcast's pictures. Taken away, the window
// is in them; given again, it is out.
TEST_F(ScreensOutOfThePicture, TheApplicationModelLeavesTheMainWindowOutOfTheBroadcast)
{
    ASSERT_TRUE(xvfb.start({"-screen", "0", "1920x1080x24", "-noreset"}));
    paint(1);
    Probe probe;
    ASSERT_TRUE(probe.start({"--main-window-only"}));
    ASSERT_TRUE(probe.windows.count("main")) << readFile(probe.log());
    const QRect main = probe.windows["main"];
    ASSERT_FALSE(pointsOver(main).empty());

    struct Step {
        const char* command;
        bool inPicture;
    };
    const Step steps[] = {{nullptr, false}, {"appwindow 0", true}, {"appwindow 1", false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command ? step.command : "at start");
        if (step.command)
            probe.ask(step.command, step.command);
        const auto pictures = probe.dumpUntil(0, [&](const Probe::Pictures& p) {
            return step.inPicture ? shows(p.frame, main, kPaint[0]) : notPainted(p.frame, main, kPaint[0]).empty();
        });
        if (step.inPicture) {
            EXPECT_TRUE(shows(pictures.frame, main, kPaint[0]));
        } else {
            EXPECT_EQ(notPainted(pictures.frame, main, kPaint[0]), "");
        }
    }
}
