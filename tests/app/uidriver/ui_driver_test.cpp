// The UI driver against a widget tree of this process (offscreen platform): the client runs on a
// thread of its own while the main loop serves the socket, as the program's would.

#include "app/uidriver/ui_driver.h"

#include "GRVCollectionView/GRVCollectionView.h"
#include "GRVCollectionView/GRVCollectionViewCell.h"
#include "GRVCollectionView/GRVCollectionViewLayout.h"
#include "tests/GRVCollectionView/grv_test_support.h"

#include "tests/support/peers.h"
#include "tests/support/pump.h"
#include "tests/support/ui_driver_client.h"

#include <QIcon>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <utility>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::JsonValue;
using testing_support::UiDriverClient;

namespace {

// A request answered while the main loop runs.
template <class Call> auto served(Call call)
{
    auto answer = std::async(std::launch::async, call);
    EXPECT_TRUE(testing_support::pumpUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(30)));
    return answer.get();
}

class UiDriverTest : public testing::Test {
protected:
    void SetUp() override
    {
        ::setenv(ui_driver::kSocketVariable, client.socketPath().c_str(), 1);
        ASSERT_TRUE(ui_driver::startIfRequested());
    }
    void TearDown() override
    {
        ui_driver::stop();
        ::unsetenv(ui_driver::kSocketVariable);
    }

    testing_support::TempDir folder;
    UiDriverClient client{folder.path()};
};

TEST(UiDriverRefusal, OnlyAFolderTheUserAloneMayWriteIsAccepted)
{
    testing_support::TempDir folder;
    const fs::path own = folder.path() / "own";
    const fs::path shared = folder.path() / "shared";
    const fs::path groupWritable = folder.path() / "group";
    const fs::path link = folder.path() / "link";
    const fs::path file = folder.path() / "file";
    for (const auto& dir : {own, shared, groupWritable})
        fs::create_directories(dir);
    ::chmod(own.c_str(), 0700);
    ::chmod(shared.c_str(), 01777);
    ::chmod(groupWritable.c_str(), 0770);
    fs::create_directory_symlink(own, link);
    std::ofstream(file) << "x";

    struct Case {
        std::string path;
        bool accepted;
    };
    const std::vector<Case> cases{
        {(own / "ui.sock").string(), true},
        {(shared / "ui.sock").string(), false},
        {(groupWritable / "ui.sock").string(), false},
        {(link / "ui.sock").string(), false},
        {(file / "ui.sock").string(), false},
        {(folder.path() / "missing/ui.sock").string(), false},
        {"relative/ui.sock", false},
        {"", false},
        {(own / std::string(120, 'x')).string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ui_driver::refusalForSocketPath(QString::fromStdString(c.path)).isEmpty(), c.accepted);
    }

    // A refused path makes no socket, and the program runs on without the driver.
    ::setenv(ui_driver::kSocketVariable, (shared / "ui.sock").c_str(), 1);
    EXPECT_FALSE(ui_driver::startIfRequested());
    EXPECT_FALSE(fs::exists(shared / "ui.sock"));
    // Something that is not a socket at the path stays.
    ::setenv(ui_driver::kSocketVariable, (own / "taken").c_str(), 1);
    std::ofstream(own / "taken") << "mine";
    EXPECT_FALSE(ui_driver::startIfRequested());
    EXPECT_TRUE(fs::is_regular_file(own / "taken"));
    ::unsetenv(ui_driver::kSocketVariable);
}

TEST_F(UiDriverTest, TheSocketIsTheUsersAloneAndGoesWithTheDriver)
{
    struct stat status {};
    ASSERT_EQ(::lstat(client.socketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(served([&] { return client.pid(); }), int(::getpid()));
    ui_driver::stop();
    EXPECT_FALSE(fs::exists(client.socketPath()));
    // A socket left by a killed run is replaced.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, client.socketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    EXPECT_TRUE(ui_driver::startIfRequested());
    EXPECT_EQ(served([&] { return client.pid(); }), int(::getpid()));

    // A program that took the path over (the updater after the broadcaster) keeps its socket when
    // the one before it ends.
    ASSERT_EQ(::unlink(client.socketPath().c_str()), 0);
    const int successor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(successor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ui_driver::stop();
    EXPECT_TRUE(fs::exists(client.socketPath()));
    ::close(successor);
}

TEST_F(UiDriverTest, ReportsNamedWidgetsShownOnesFirst)
{
    QWidget window;
    window.setObjectName("mainWindow");
    window.setWindowTitle("Main");
    auto* layout = new QVBoxLayout(&window);
    auto* title = new QLineEdit("Morning show", &window);
    title->setObjectName("titleField");
    auto* start = new QPushButton("Start", &window);
    start->setObjectName("startButton");
    start->setEnabled(false);
    auto* hiddenLabel = new QLabel("old", &window);
    hiddenLabel->setObjectName("status");
    hiddenLabel->hide();
    auto* shownLabel = new QLabel("live", &window);
    shownLabel->setObjectName("status");
    for (QWidget* w : {static_cast<QWidget*>(title), static_cast<QWidget*>(start), static_cast<QWidget*>(shownLabel)})
        layout->addWidget(w);
    window.move(100, 50);
    window.show();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return window.isVisible(); }));

    struct Case {
        const char* name;
        const char* text;
        bool enabled;
    };
    for (const Case c : {Case{"titleField", "Morning show", true}, Case{"startButton", "Start", false}, Case{"status", "live", true}}) {
        SCOPED_TRACE(c.name);
        const JsonValue widget = served([&] { return client.widget(c.name); });
        EXPECT_EQ(widget["text"].asString(), c.text) << widget.dump();
        EXPECT_EQ(widget["enabled"].asBool(), c.enabled);
        EXPECT_TRUE(widget["visible"].asBool());
        EXPECT_EQ(widget["window"].asString(), "mainWindow");
        QWidget* local = window.findChild<QWidget*>(c.name);
        if (std::string(c.name) == "status")
            local = shownLabel;
        const QPoint origin = local->mapToGlobal(QPoint(0, 0));
        const auto rect = testing_support::rectOf(widget["geometry"]);
        EXPECT_EQ(rect.x, origin.x());
        EXPECT_EQ(rect.y, origin.y());
        EXPECT_EQ(rect.width, local->width());
        EXPECT_EQ(rect.height, local->height());
    }

    const JsonValue windows = served([&] { return client.windows(); });
    ASSERT_EQ(windows.size(), 1u) << windows.dump();
    EXPECT_EQ(windows[0]["name"].asString(), "mainWindow");
    EXPECT_EQ(windows[0]["title"].asString(), "Main");

    const auto missing = served([&] { return client.request(R"({"cmd": "widget", "name": "nothing"})"); });
    ASSERT_TRUE(missing);
    EXPECT_FALSE((*missing)["ok"].asBool());
}

// What another screen covers is not shown to the user, so a test cannot click what a user cannot
// reach; judged at the widget's centre, where a click goes. A screen drawn over the controls (its
// own background filled) hides them, as the start screen hides the main screen's Go live and
// "Ready to broadcast", even one that lets the pointer through; a container over them that draws
// nothing there (an overlay whose children lie elsewhere), one beneath them, or a cover that
// leaves their centre free does not; the cover gone, they show again. Qt's own visibility is
// reported beside it, and what covers them. The protocol's shown-first order follows it.
TEST_F(UiDriverTest, WhatAnotherScreenCoversIsNotShown)
{
    QWidget window;
    window.setObjectName("mainWindow");
    window.resize(300, 250);
    auto* screen = new QWidget(&window);
    screen->setGeometry(window.rect());
    auto* ready = new QLabel("Ready to broadcast", screen);
    ready->setObjectName("mainLabel");
    ready->setGeometry(20, 10, 200, 20);
    auto* goLive = new QPushButton("Go live", screen);
    goLive->setObjectName("broadcastRecordButton");
    goLive->setGeometry(180, 200, 110, 30);
    // Beneath the screen (made first, so painted first), and a pop-up's worth of overlay over it
    // that draws only in its corner.
    auto* beneath = new QWidget(&window);
    beneath->setGeometry(window.rect());
    beneath->setAutoFillBackground(true);
    beneath->lower();
    auto* overlay = new QWidget(&window);
    overlay->setGeometry(window.rect());
    auto* corner = new QLabel("notice", overlay);
    corner->setGeometry(0, 120, 40, 20);
    // The screen presented over it all: its own background, filled.
    auto* cover = new QWidget(&window);
    cover->setObjectName("startView");
    cover->setAutoFillBackground(true);
    cover->setGeometry(window.rect());
    window.move(100, 50);
    window.show();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return window.isVisible(); }));

    auto widget = [&](const char* name) { return served([&] { return client.widget(name); }); };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool labelShown;
        bool buttonShown;
    };
    const Case cases[] = {
        {"under the screen presented over them", [] {}, false, false},
        {"the screen gone, under an overlay drawing elsewhere", [&] { cover->hide(); }, true, true},
        {"the screen back over the top half (the label's)", [&] { cover->setGeometry(0, 0, 300, 125); cover->show(); }, false, true},
        {"over the label's left part only", [&] { cover->setGeometry(0, 0, 100, 125); }, true, true},
        {"over the label's centre, its ends free", [&] { cover->setGeometry(100, 0, 40, 125); }, false, true},
        {"all of it over them again", [&] { cover->setGeometry(window.rect()); }, false, false},
        {"a cover that lets the pointer through", [&] { cover->setAttribute(Qt::WA_TransparentForMouseEvents); }, false, false},
        {"the screen lowered beneath them", [&] { cover->lower(); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        testing_support::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
        for (const auto& [name, expected] : {std::pair{"mainLabel", c.labelShown}, std::pair{"broadcastRecordButton", c.buttonShown}}) {
            const JsonValue answer = widget(name);
            EXPECT_EQ(answer["visible"].asBool(), expected) << answer.dump();
            EXPECT_TRUE(answer["qtVisible"].asBool()) << answer.dump();
            EXPECT_EQ(answer["covered"].asBool(), !expected) << answer.dump();
            EXPECT_EQ(answer["coveredBy"].asString(), expected ? "" : "under startView") << answer.dump();
        }
        EXPECT_TRUE(widget("mainWindow")["visible"].asBool());
    }
    // Hidden to Qt: neither shown nor covered.
    goLive->hide();
    const JsonValue hidden = widget("broadcastRecordButton");
    EXPECT_FALSE(hidden["visible"].asBool()) << hidden.dump();
    EXPECT_FALSE(hidden["qtVisible"].asBool()) << hidden.dump();
    EXPECT_FALSE(hidden["covered"].asBool()) << hidden.dump();
    // Two of one name: the one in sight first.
    cover->raise();
    cover->setGeometry(0, 0, 300, 125);
    auto* other = new QLabel("Live", &window);
    other->setObjectName("mainLabel");
    other->setGeometry(20, 140, 200, 20);
    other->show();
    testing_support::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    const JsonValue first = widget("mainLabel");
    EXPECT_EQ(first["text"].asString(), "Live") << first.dump();
    EXPECT_TRUE(first["visible"].asBool());
}

// What its ancestors cut off is not in sight either: a control whose centre a scroll area's
// viewport or the window's edge leaves outside is shown to Qt but not to the user (a click at its
// centre would reach something else); scrolled in, it is in sight again.
TEST_F(UiDriverTest, WhatItsAncestorsCutOffIsNotShown)
{
    QWidget window;
    window.setObjectName("mainWindow");
    window.resize(300, 200);
    auto* scroll = new QScrollArea(&window);
    scroll->setGeometry(0, 0, 300, 150);
    auto* content = new QWidget;
    content->resize(280, 600);
    auto* deep = new QPushButton("Log out", content);
    deep->setObjectName("logoutButton");
    deep->setGeometry(20, 500, 120, 30);
    scroll->setWidget(content);
    // Half beyond the window's right edge: its centre outside.
    auto* edge = new QPushButton("Quit", &window);
    edge->setObjectName("quitButton");
    edge->setGeometry(260, 160, 100, 30);
    window.move(100, 50);
    window.show();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return window.isVisible(); }));

    auto widget = [&](const char* name) { return served([&] { return client.widget(name); }); };
    struct Case {
        const char* name;
        int scrolledTo;
        bool shown;
        const char* coveredBy;
    };
    const Case cases[] = {
        {"logoutButton", 0, false, "outside qt_scrollarea_viewport"},
        {"logoutButton", 360, false, "outside qt_scrollarea_viewport"}, // its top edge in, its centre not
        {"logoutButton", 380, true, ""},                                 // its bottom edge cut off
        {"logoutButton", 400, true, ""},
        {"quitButton", 0, false, "outside mainWindow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " scrolled to " + std::to_string(c.scrolledTo));
        scroll->verticalScrollBar()->setValue(c.scrolledTo);
        testing_support::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
        const JsonValue answer = widget(c.name);
        EXPECT_EQ(answer["visible"].asBool(), c.shown) << answer.dump();
        EXPECT_TRUE(answer["qtVisible"].asBool()) << answer.dump();
        EXPECT_EQ(answer["coveredBy"].asString(), c.coveredBy) << answer.dump();
    }
}

// A label says whether its text shows whole: a wrapped text with room for its lines does, one
// cut at the bottom or at the side does not, rich text as plain; widgets with no text of their
// own carry no such field.
TEST_F(UiDriverTest, ALabelTellsWhetherItsTextShowsWhole)
{
    const QString sentence = QStringLiteral("Your video was not saved: it was too short to keep.");
    struct Case {
        const char* name;
        QString text;
        bool wraps;
        int width, height;
        bool whole;
    };
    const Case cases[] = {
        {"roomy", sentence, true, 280, 120, true},
        {"cutBelow", sentence, true, 280, 12, false},
        {"cutAtTheSide", sentence, false, 120, 120, false},
        {"oneLine", QStringLiteral("OK"), false, 120, 40, true},
        {"richRoomy", QStringLiteral("<b>Too short</b> to keep"), true, 280, 120, true},
        {"richCutAtTheSide", QStringLiteral("<b>Your video</b> was not saved: it was too short to keep."), false, 120, 120, false},
        {"empty", QString(), false, 1, 1, true},
    };
    QWidget window;
    window.setObjectName("resultWindow");
    for (const Case& c : cases) {
        auto* label = new QLabel(c.text, &window);
        label->setObjectName(c.name);
        label->setWordWrap(c.wraps);
        label->setGeometry(0, 0, c.width, c.height);
    }
    auto* plain = new QWidget(&window);
    plain->setObjectName("plainWidget");
    window.resize(400, 400);
    window.show();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return window.isVisible(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue widget = served([&] { return client.widget(c.name); });
        ASSERT_TRUE(widget["textWhole"].isBool()) << widget.dump();
        EXPECT_EQ(widget["textWhole"].asBool(), c.whole) << widget.dump();
    }
    const JsonValue other = served([&] { return client.widget("plainWidget"); });
    EXPECT_TRUE(other["textWhole"].isNull()) << other.dump();
}

// A push button's title is measured in what its style leaves for it, not the whole button: a
// title that fits the button but not its padding is cut, as is one pushed right by an icon.
TEST_F(UiDriverTest, APushButtonTellsWhetherItsTitleShowsWholeInsideItsPadding)
{
    struct Case {
        const char* name;
        const char* styleSheet;
        bool icon;
        int width;
        bool whole;
    };
    // "Log out" at the style sheet's 13 pixels is some 45 wide.
    const Case cases[] = {
        {"roomy", "QPushButton { font-size: 13px; border: none; padding: 0 4px; }", false, 120, true},
        {"cutByItsPadding", "QPushButton { font-size: 13px; border: none; padding: 0 30px; }", false, 90, false},
        {"sameWidthNoPadding", "QPushButton { font-size: 13px; border: none; padding: 0; }", false, 90, true},
        {"cutByItsIcon", "QPushButton { font-size: 13px; border: none; padding: 0; }", true, 60, false},
        {"narrowerThanTheTitle", "QPushButton { font-size: 13px; border: none; padding: 0; }", false, 20, false},
    };
    QWidget window;
    window.setObjectName("buttonWindow");
    QPixmap square(16, 16);
    square.fill(Qt::red);
    for (const Case& c : cases) {
        auto* button = new QPushButton(QStringLiteral("Log out"), &window);
        button->setObjectName(c.name);
        button->setStyleSheet(QString::fromLatin1(c.styleSheet));
        if (c.icon)
            button->setIcon(QIcon(square));
        button->setGeometry(0, 0, c.width, 26);
    }
    window.resize(400, 400);
    window.show();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return window.isVisible(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue widget = served([&] { return client.widget(c.name); });
        ASSERT_TRUE(widget["textWhole"].isBool()) << widget.dump();
        EXPECT_EQ(widget["textWhole"].asBool(), c.whole) << widget.dump();
    }
}

// The request lines sent at once on one connection, and the answer lines read back until there
// are `count` of them (or the connection ends).
std::vector<std::string> exchange(const fs::path& socket, const std::string& requests, std::size_t count)
{
    std::vector<std::string> lines;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return lines;
    }
    (void)::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    std::string input;
    char buffer[4096];
    while (std::size_t(std::count(input.begin(), input.end(), '\n')) < count) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        input.append(buffer, std::size_t(n));
    }
    ::close(fd);
    for (std::size_t start = 0, end; (end = input.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(input.substr(start, end - start));
    return lines;
}

TEST_F(UiDriverTest, ABadRequestIsAnsweredAndTheConnectionGoesOn)
{
    // Two lines on one connection: the first is not a request, the second is answered after it.
    const auto answers = served([&] { return exchange(client.socketPath(), "not json\n{\"cmd\": \"pid\"}\n", 2); });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE((*JsonValue::parse(answers[0]))["ok"].asBool());
    EXPECT_EQ((*JsonValue::parse(answers[1]))["pid"].asInt(), ::getpid());
}

// A command the program adds answers when the program says (the updater's hold on its session
// queue answers once the queue's thread waits): the connection's next request waits for it and
// is answered after it, in order.
TEST_F(UiDriverTest, AProgramsOwnCommandAnswersLaterAndTheRequestsBehindItWait)
{
    std::vector<ui_driver::Answer> pending;
    ui_driver::addCommand("later", [&](const QJsonObject& request, ui_driver::Answer answer) {
        pending.push_back([answer, tag = request.value("tag").toString()](const QJsonObject&) {
            answer({{"ok", true}, {"tag", tag}});
        });
    });
    auto answers = std::async(std::launch::async, [&] {
        return exchange(client.socketPath(), "{\"cmd\": \"later\", \"tag\": \"first\"}\n{\"cmd\": \"pid\"}\n", 2);
    });
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !pending.empty(); }, std::chrono::seconds(30)));
    pending.front()({});
    ASSERT_TRUE(testing_support::pumpUntil(
        [&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(30)));
    const auto lines = answers.get();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ((*JsonValue::parse(lines[0]))["tag"].asString(), "first");
    EXPECT_EQ((*JsonValue::parse(lines[1]))["pid"].asInt(), ::getpid()) << "the pid waited behind the later answer";

    ui_driver::addCommand("later", nullptr);
}

TEST_F(UiDriverTest, AnOpenMenusItemsAndAWindowsPicture)
{
    QWidget window;
    window.setObjectName("pictureWindow");
    window.resize(160, 90);
    window.setStyleSheet("background: rgb(200, 30, 40)");
    window.show();
    QMenu menu;
    menu.addAction("Live");
    menu.addSeparator();
    menu.addAction("Recordings")->setEnabled(false);
    menu.popup(QPoint(300, 300));
    ASSERT_TRUE(testing_support::pumpUntil([&] { return menu.isVisible(); }));

    const JsonValue popup = served([&] { return client.popup(); });
    ASSERT_TRUE(popup.isObject()) << popup.dump();
    ASSERT_EQ(popup["items"].size(), 2u) << popup.dump();
    EXPECT_EQ(popup["items"][0]["text"].asString(), "Live");
    EXPECT_TRUE(popup["items"][0]["enabled"].asBool());
    EXPECT_EQ(popup["items"][1]["text"].asString(), "Recordings");
    EXPECT_FALSE(popup["items"][1]["enabled"].asBool());
    const auto item = testing_support::rectOf(popup["items"][0]["geometry"]);
    EXPECT_TRUE(QRect(menu.pos(), menu.size()).contains(QPoint(item.centerX(), item.centerY())));
    menu.close();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !menu.isVisible(); }));
    EXPECT_TRUE(served([&] { return client.popup(); }).isNull());

    const fs::path png = folder.path() / "window.png";
    ASSERT_TRUE(served([&] { return client.screenshot(png, "pictureWindow"); }));
    QImage picture(QString::fromStdString(png.string()));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), window.size() * window.devicePixelRatio());
    EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() / 2), QColor(200, 30, 40));
}

// A cell with a caption, as the screen selector's.
struct CaptionCell : GRVCollectionViewCell {
    CaptionCell() : caption(new QLabel(this)) { caption->setGeometry(0, 0, 40, 20); }
    QLabel* caption;
};

struct CaptionSource : grv_test::FakeDataSource {
    QWidget* cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path) override
    {
        auto* cell = static_cast<CaptionCell*>(FakeDataSource::cellForItemAtIndexPath(view, path));
        cell->caption->setText(QStringLiteral("Screen %1").arg(path.item + 1));
        return cell;
    }
};

TEST_F(UiDriverTest, ACollectionViewsCellsByIndexWithTheirCaptions)
{
    auto source = std::make_shared<CaptionSource>();
    source->counts = {30};
    GRVCollectionView view;
    view.setObjectName("thumbnails");
    view.setDataSource(source);
    view.registerClassForCellWithReuseIdentifier<CaptionCell>(QStringLiteral("item"));
    view.setCollectionViewLayout(std::make_unique<GRVCollectionViewGridLayout>());
    grv_test::setVisibleSize(view, 200, 100);
    view.reloadData();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !view.visibleCells().empty(); }));

    const auto answer = served([&] { return client.request(R"({"cmd": "cells", "name": "thumbnails"})"); });
    ASSERT_TRUE(answer && (*answer)["ok"].asBool()) << (answer ? answer->dump() : "no answer");
    EXPECT_EQ((*answer)["count"].asInt(), 30) << "every item, shown or not";
    const JsonValue& cells = (*answer)["cells"];
    ASSERT_EQ(cells.size(), view.visibleCells().size()) << "only the cells that exist";
    for (const JsonValue& cell : cells.items()) {
        const GRVIndexPath path{cell["section"].asInt(), cell["item"].asInt()};
        GRVCollectionViewCell* local = view.cellForItemAtIndexPath(path);
        ASSERT_TRUE(local) << cell.dump();
        EXPECT_EQ(cell["texts"][0].asString(), "Screen " + std::to_string(path.item + 1));
        const auto rect = testing_support::rectOf(cell["geometry"]);
        EXPECT_EQ(QPoint(rect.x, rect.y), local->mapToGlobal(QPoint(0, 0)));
        EXPECT_EQ(QSize(rect.width, rect.height), local->size());
    }

    const auto notACollection = served([&] { return client.request(R"({"cmd": "cells", "name": "nothing"})"); });
    ASSERT_TRUE(notACollection);
    EXPECT_FALSE((*notACollection)["ok"].asBool());
}

} // namespace
