// The screen and camera selectors over the real application and broadcast models: thumbnails of
// each monitor of a private Xvfb split with xrandr, previews of synthetic cameras that refuse a
// second reader (as V4L2 nodes do). Each selector is hosted in a plain window standing for its
// popover: closing the popover hides the window, as the popover's close does. The capture manager
// is the process's one: each case expects a process of its own, as ctest runs them.

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFDesktopCaptureManager.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "app/model/AppModel.h"
#include "app/model/AppErrors.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/screens/CameraSelectorView.h"
#include "app/screens/CameraSelectorViewController.h"
#include "app/screens/ScreenSelectorViewController.h"
#include "app/ui/IconButton.h"
#include "app/ui/NSScreenName.h"
#include "app/ui/SegmentedControl.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "platform/capture/camera_stream.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/shared_camera_stream.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "tests/app/model/sign_in_test_support.h"
#include "tests/support/pictures.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/pump.h"
#include "tests/support/x11_painter.h"
#include "tests/support/xvfb.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

using platform::Value;
using testing_support::pumpUntil;

namespace {

// The selectors' reports (the models' background reports left out), with the camera name where
// one was given; the global variables are not the screens' business.
class RecordingAnalytics : public HVAnalyticsService {
public:
    void reportCategory(const Value& category, const Value& item, const Value& action,
                        const platform::DictionaryRef& variables) override
    {
        const std::string name = category.description();
        if (name != "ScreenSelector" && name != "CameraSelector")
            return;
        std::lock_guard guard(lock);
        std::string line = name + "/" + item.description() + "/" + action.description();
        if (variables && !variables->get(Value("camera_name")).isNil())
            line += " " + variables->get(Value("camera_name")).description();
        reports.push_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard guard(lock);
        return std::exchange(reports, {});
    }
    std::mutex lock;
    std::vector<std::string> reports;
};

// The popover: a plain window holding the selector's view; closing hides it.
struct PopoverWindow {
    QWidget window;
    std::vector<QSize> sizes;
    int closes = 0;

    SelectorPopover hooks()
    {
        return {[this] {
                    ++closes;
                    window.hide();
                },
                [this](const QSize& size) {
                    sizes.push_back(size);
                    window.resize(size);
                }};
    }
    void show(platform::ViewController& controller)
    {
        QWidget* view = controller.view();
        view->setParent(&window);
        window.resize(view->size());
        window.show();
    }
};

constexpr int kMonitorWidth = 1920;
constexpr int kMonitorHeight = 1080;

bool splitIntoThreeMonitors() { return testing_support::XvfbDisplay::splitIntoThreeMonitors(); }

// The popover's header: the heading (where it has room), the Screens / Windows tabs and the close
// button lie whole inside the popover and clear of each other, so each stays readable and within
// reach at every width the grid gives.
void expectHeaderFits(QWidget* view)
{
    std::vector<std::pair<QString, QRect>> shown;
    for (const char* name : {"chooseScreenToShareLabel", "chooseCameraLabel", "screenWindowSegmentControl", "closeButton"}) {
        auto* control = view->findChild<QWidget*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
        if (control && control->isVisibleTo(view))
            shown.emplace_back(control->objectName(), control->geometry());
    }
    ASSERT_GE(shown.size(), 2u) << "at least a heading or the tabs, and the close button";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_TRUE(view->rect().contains(shown[i].second))
            << shown[i].first.toStdString() << " outside a popover " << view->width() << " wide";
        for (std::size_t j = i + 1; j < shown.size(); ++j)
            EXPECT_FALSE(shown[i].second.intersects(shown[j].second))
                << shown[i].first.toStdString() << " over " << shown[j].first.toStdString() << " at width " << view->width();
    }
}

class Selectors : public testing::Test {
protected:
    void SetUp() override
    {
        const char* source = std::getenv("TESSARINE_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        platform::Bundle::setMainBundlePath(std::string(source) + "/app/Tessarine");
        ASSERT_TRUE(xvfb.start({"-screen", "0", "5760x1080x24", "-noreset"}));
        static const auto analytics = [] {
            auto service = std::make_shared<RecordingAnalytics>();
            HVAnalytics::sharedInstance()->registerService(service);
            return service;
        }();
        recorder = analytics;
        static const bool scenes = [] {
            registerSelectorScenes();
            return true;
        }();
        (void)scenes;
        setAppErrorRecorder([this](const platform::ErrorRef& error, const platform::DictionaryRef&) {
            std::lock_guard guard(recorder->lock);
            appErrors.push_back(error ? error->localizedDescription() : std::string("(null)"));
        });
    }
    void makeModels()
    {
        appModel = sign_in_test::offlineAppModelWithBroadcastModel();
        recorder->take();
        std::lock_guard guard(recorder->lock);
        appErrors.clear();
    }
    // Three synthetic cameras that each take one reader, the broadcast reading the first. The
    // broadcast's capture session runs only with a microphone: a private PulseAudio.
    void makeModelsOverThreeCameras()
    {
        pulse = std::make_unique<testing_support::PulseDaemon>();
        ASSERT_TRUE(pulse->ok()) << pulse->error();
        ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
        platform::setSyntheticCameraCount(3);
        platform::setSyntheticCamerasRefuseSecondReader(true);
        makeModels();
        auto broadcast = appModel->broadcastModel();
        ASSERT_TRUE(pumpUntil([&] { return broadcast->cameraInputs().size() == 3; }));
        ASSERT_TRUE(pumpUntil([] { return platform::syntheticCameraStreamsOpen() == 1; }));
        ASSERT_TRUE(broadcast->currentCameraSource());
        ASSERT_EQ(broadcast->currentCameraSource()->device()->uniqueID(), "synthetic:0");
    }
    void TearDown() override
    {
        screenSelector.reset();
        cameraSelector.reset();
        popover.reset();
        appModel.reset();
        testing_support::pumpEvents();
        pulse.reset();
        setAppErrorRecorder(nullptr);
        ::unsetenv("PULSE_SERVER");
        platform::setSyntheticCamerasRefuseSecondReader(false);
        platform::setSyntheticCameraCount(0);
    }

    std::shared_ptr<ScreenSelectorViewController> openScreenSelector()
    {
        auto model = ScreenSelectorViewModel::create(appModel);
        // The display list as the broadcast model reports it.
        appModel->broadcastModel()->populateInputSources();
        auto controller = ScreenSelectorViewController::create();
        controller->setViewModel(model);
        popover = std::make_unique<PopoverWindow>();
        controller->setPresentingPopover(popover->hooks());
        popover->show(*controller);
        return controller;
    }

    std::shared_ptr<CameraSelectorViewController> openCameraSelector()
    {
        auto controller = CameraSelectorViewController::create();
        controller->setViewModel(CameraSelectorViewModel::create(appModel->broadcastModel()));
        popover = std::make_unique<PopoverWindow>();
        controller->setPresentingPopover(popover->hooks());
        popover->show(*controller);
        return controller;
    }

    static void clickItem(GRVCollectionView* grid, std::int64_t item)
    {
        auto* cell = grid->cellForItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(item, 0));
        ASSERT_NE(cell, nullptr) << "item " << item;
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 2, 20));
    }

    std::vector<std::string> errors()
    {
        std::lock_guard guard(recorder->lock);
        return appErrors;
    }

    testing_support::XvfbDisplay xvfb;
    std::unique_ptr<testing_support::PulseDaemon> pulse;
    std::shared_ptr<RecordingAnalytics> recorder;
    std::vector<std::string> appErrors;
    std::shared_ptr<AppModel> appModel;
    std::unique_ptr<PopoverWindow> popover;
    std::shared_ptr<ScreenSelectorViewController> screenSelector;
    std::shared_ptr<CameraSelectorViewController> cameraSelector;
};

} // namespace

// ---- sizes -------------------------------------------------------------------------------------

TEST(SelectorGrid, ContentSizeByItemCount)
{
    struct Case {
        std::int64_t items;
        QSize screens, cameras;
    };
    const Case cases[] = {
        {1, {199, 194}, {199, 194}},  {2, {378, 194}, {378, 194}},  {3, {578, 194}, {577, 194}},
        {5, {578, 194}, {577, 194}},  {6, {578, 325}, {577, 325}},  {8, {578, 325}, {577, 325}},
        {9, {578, 456}, {577, 456}},  {14, {578, 456}, {577, 456}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selector_grid::contentSize(c.items, 1.0), c.screens) << c.items;
        EXPECT_EQ(selector_grid::contentSize(c.items, 0.0), c.cameras) << c.items;
    }
}

// ---- the screen selector -----------------------------------------------------------------------

// Opening, and a display plugged in while open: the selector stays open, the capture stays on its
// display, and nothing is reported but the screen's load. The grid follows the new list.
TEST_F(Selectors, ScreenSelectorOpenAndADisplayAddedKeepItOpenSwitchNothingReportNothing)
{
    makeModels();
    auto source = appModel->broadcastModel()->screenShotSampleBufferSource();
    const auto captured = source->currentScreen();
    ASSERT_TRUE(captured);
    // Another window made first: the thumbnails leave out the main window, not the first one.
    QWidget first, mainWindow;
    first.show();
    mainWindow.show();
    source->setExcludedWindow(&mainWindow);
    screenSelector = openScreenSelector();
    EXPECT_EQ(screenSelector->source()->excludedWindow(), &mainWindow);
    ASSERT_EQ(platform::screens().size(), 1u);
    EXPECT_EQ(popover->sizes, (std::vector<QSize>{QSize(199, 194)}));
    EXPECT_EQ(screenSelector->view()->size(), QSize(199, 194));
    expectHeaderFits(screenSelector->view());
    EXPECT_TRUE(screenSelector->screenWindowSegmentControl()->isVisibleTo(screenSelector->view())) << "the windows tab within reach";
    auto* grid = screenSelector->collectionView();
    EXPECT_EQ(grid->indexPathsForSelectedItems(), (std::vector<GRVIndexPath>{{0, 0}}));

    ASSERT_TRUE(splitIntoThreeMonitors());
    ASSERT_TRUE(pumpUntil([&] { return grid->numberOfItemsInSection(0) == 3; }));
    testing_support::pumpEvents();
    EXPECT_TRUE(popover->window.isVisible());
    EXPECT_EQ(popover->closes, 0);
    EXPECT_FALSE(screenSelector->selectedScreenToSwitch());
    EXPECT_TRUE(screenSelector->source());
    // The capture moved only because its display went away, to the new primary; no choice was made.
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"ScreenSelector/View/load"}));

    popover->window.hide();
    EXPECT_FALSE(screenSelector->source()) << "the thumbnail source ends with the screen";
    EXPECT_TRUE(recorder->take().empty()) << "closing without a click switches nothing";
}

// Three monitors: 578 x 194, each thumbnail its own monitor's picture (the main window left out).
TEST_F(Selectors, ScreenSelectorWithThreeMonitorsShowsEachMonitorInItsThumbnail)
{
    ASSERT_TRUE(splitIntoThreeMonitors());
    ASSERT_TRUE(pumpUntil([] { return platform::screens().size() == 3; }));
    testing_support::X11Painter painter;
    const std::uint32_t colours[] = {0xc03020, 0x20a040, 0x3050d0};
    for (int i = 0; i < 3; ++i)
        painter.window(i * kMonitorWidth, 0, kMonitorWidth, kMonitorHeight, colours[i]);
    painter.movePointer(3 * kMonitorWidth - 1, kMonitorHeight - 1);
    makeModels();
    screenSelector = openScreenSelector();
    EXPECT_EQ(popover->sizes, (std::vector<QSize>{QSize(578, 194)}));
    expectHeaderFits(screenSelector->view());
    auto* grid = screenSelector->collectionView();
    ASSERT_EQ(grid->numberOfItemsInSection(0), 3);

    auto centreOf = [&](std::int64_t item) -> std::uint32_t {
        auto* cell = dynamic_cast<ScreenItemView*>(grid->cellForItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(item, 0)));
        if (!cell || !cell->displayLayer()->pixelBuffer())
            return 0;
        const auto& picture = cell->displayLayer()->pixelBuffer();
        return testing_support::pixelAt(picture, picture->width() / 2, picture->height() / 2) & 0xffffff;
    };
    ASSERT_TRUE(pumpUntil([&] {
        return centreOf(0) == colours[0] && centreOf(1) == colours[1] && centreOf(2) == colours[2];
    })) << std::hex << centreOf(0) << " " << centreOf(1) << " " << centreOf(2);
    for (std::int64_t i = 0; i < 3; ++i) {
        auto* cell = dynamic_cast<ScreenItemView*>(grid->cellForItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(i, 0)));
        EXPECT_EQ(cell->caption(), screenName(platform::screens()[std::size_t(i)].get()));
        EXPECT_EQ(cell->caption(), QString("Screen %1").arg(i + 1));
        EXPECT_EQ(cell->displayLayer()->pixelBuffer()->width(), kMonitorWidth);
    }
}

// Only a click chooses: it closes the popover, and the capture switches when the selector goes;
// a click past the display list chooses nothing and leaves it open.
TEST_F(Selectors, ScreenSelectorClickClosesAndSwitchesAtCloseAndPastTheListChoosesNothing)
{
    ASSERT_TRUE(splitIntoThreeMonitors());
    ASSERT_TRUE(pumpUntil([] { return platform::screens().size() == 3; }));
    makeModels();
    auto source = appModel->broadcastModel()->screenShotSampleBufferSource();
    screenSelector = openScreenSelector();
    recorder->take();
    const auto before = source->currentScreen();
    auto* grid = screenSelector->collectionView();

    screenSelector->didSelectItemAtIndexPath(grid, GRVIndexPath::grv_indexPathForItem(3, 0));
    EXPECT_TRUE(popover->window.isVisible());
    EXPECT_FALSE(screenSelector->selectedScreenToSwitch());

    const auto third = platform::screens()[2];
    clickItem(grid, 2);
    EXPECT_EQ(popover->closes, 1);
    EXPECT_FALSE(popover->window.isVisible());
    EXPECT_EQ(source->currentScreen(), third);
    EXPECT_NE(before, third);
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"ScreenSelector/Screen item/click"}));
}

// The windows tab: 578 x 320; the notify-me press is kept for that user only, across a restart of
// the defaults.
TEST_F(Selectors, WindowsTabRemembersNotifyMeForThatUserOnly)
{
    const auto folder = std::filesystem::temp_directory_path() / ("tessarine-selectors-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    platform::UserDefaults::setStandardUserDefaults(platform::UserDefaults::create(folder / "defaults.plist"));
    makeModels();
    auto user = User::create(Value::makeDictionary({{Value("id"), Value(77)}}));
    appModel->userManager()->setCurrentUser(user);

    struct Step {
        const char* what;
        bool press;
        bool thanks;
    };
    const Step steps[] = {{"first opening", true, false}, {"opened again", false, true}};
    for (const auto& step : steps) {
        screenSelector = openScreenSelector();
        screenSelector->screenWindowSegmentControl()->performClick(1);
        EXPECT_EQ(popover->sizes.back(), QSize(578, 320)) << step.what;
        expectHeaderFits(screenSelector->view());
        auto content = screenSelector->windowSelectorContentViewController();
        EXPECT_EQ(content->userId(), Value("77")) << step.what;
        EXPECT_EQ(content->showsThanks(), step.thanks) << step.what;
        if (step.press)
            content->notifyMeButtonClicked();
        screenSelector->screenWindowSegmentControl()->performClick(0);
        EXPECT_EQ(popover->sizes.back(), screenSelector->calculateContentFrame()) << step.what;
        popover->window.hide();
        screenSelector.reset();
        // The defaults read again from the disk, as after a restart.
        platform::UserDefaults::setStandardUserDefaults(platform::UserDefaults::create(folder / "defaults.plist"));
    }
    const auto reports = recorder->take();
    EXPECT_NE(std::find(reports.begin(), reports.end(), "ScreenSelector/Notify me button/click"), reports.end());
    EXPECT_NE(std::find(reports.begin(), reports.end(), "ScreenSelector/Window tab/click"), reports.end());

    appModel->userManager()->setCurrentUser(User::create(Value::makeDictionary({{Value("id"), Value(78)}})));
    screenSelector = openScreenSelector();
    screenSelector->screenWindowSegmentControl()->performClick(1);
    EXPECT_FALSE(screenSelector->windowSelectorContentViewController()->showsThanks()) << "another user";
    popover->window.hide();
    screenSelector.reset();
    platform::UserDefaults::setStandardUserDefaults(nullptr);
    std::filesystem::remove_all(folder);
}

// ---- the camera selector -----------------------------------------------------------------------

// Three cameras that each take one reader, the broadcast reading the first: the selector previews
// all three (577 x 194) and opening reports only its load; choosing a camera the preview reads
// switches the broadcast to it without a capture error; unplugging one rebuilds the grid; after
// close no preview keeps a camera open.
TEST_F(Selectors, CameraSelectorPreviewsCamerasTheBroadcastAlsoReads)
{
    makeModelsOverThreeCameras();
    if (HasFatalFailure())
        return;
    auto broadcast = appModel->broadcastModel();
    const auto cameras = MFCaptureCapabilities::cameras();
    ASSERT_EQ(broadcast->currentCameraSource()->device()->uniqueID(), cameras[0]->uniqueID());

    cameraSelector = openCameraSelector();
    EXPECT_EQ(popover->sizes, (std::vector<QSize>{QSize(577, 194)}));
    expectHeaderFits(cameraSelector->view());
    auto* grid = cameraSelector->collectionView();
    ASSERT_EQ(grid->numberOfItemsInSection(0), 3);
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& session : cameraSelector->captureSessionArray())
            if (!session || session->picturesShown() < 2)
                return false;
        return true;
    }));
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 3);
    EXPECT_TRUE(popover->window.isVisible());
    EXPECT_FALSE(cameraSelector->didSelect());
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"CameraSelector/View/load"}));
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(cameraSelector->collectionView()->indexPathsForSelectedItems(), (std::vector<GRVIndexPath>{{0, 0}}));
    for (std::int64_t i = 0; i < 3; ++i) {
        auto* cell = dynamic_cast<CameraItemView*>(grid->cellForItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(i, 0)));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->caption().toStdString(), cameras[std::size_t(i)]->localizedName());
        ASSERT_TRUE(cell->previewLayer()->pixelBuffer());
    }

    // A camera unplugged while open: two previews, a narrower grid, the gone camera's stream closed.
    platform::setSyntheticCameraCount(2);
    ASSERT_TRUE(pumpUntil([&] { return grid->numberOfItemsInSection(0) == 2; }));
    EXPECT_EQ(popover->sizes.back(), QSize(378, 194));
    expectHeaderFits(cameraSelector->view());
    EXPECT_EQ(cameraSelector->captureSessionArray().size(), 2u);
    EXPECT_TRUE(popover->window.isVisible());
    ASSERT_TRUE(pumpUntil([&] { return platform::syntheticCameraStreamsOpen() == 2; }));
    for (const auto& session : cameraSelector->captureSessionArray())
        EXPECT_TRUE(session && session->isRunning()) << "rebuilt sessions start at once";

    // The second camera: the preview reads it, and the broadcast joins it.
    auto* cell = grid->cellForItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(1, 0));
    ASSERT_TRUE(cell);
    clickItem(grid, 1);
    EXPECT_EQ(popover->closes, 1);
    ASSERT_TRUE(broadcast->currentCameraSource());
    EXPECT_EQ(broadcast->currentCameraSource()->device()->uniqueID(), cameras[1]->uniqueID());
    const auto reports = recorder->take();
    EXPECT_EQ(reports, (std::vector<std::string>{"CameraSelector/Camera item/click " + cameras[1]->localizedName()}));
    EXPECT_EQ(errors(), std::vector<std::string>{});

    // Closed: the previews let go; the broadcast alone reads the chosen camera.
    for (const auto& session : cameraSelector->captureSessionArray())
        EXPECT_FALSE(session && session->isRunning());
    // The broadcast switches its inputs on its capture control queue: once that has run, it
    // alone reads the chosen camera.
    broadcast->broadcaster()->captureManager()->controlQueue()->sync([] {});
    // A capture failure of the switch reaches the application model on the main queue.
    testing_support::pumpEvents();
    EXPECT_EQ(errors(), std::vector<std::string>{}) << "no capture error once the switch has run";
    EXPECT_FALSE(appModel->error());
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), 1);
    EXPECT_FALSE(platform::openCameraStream(*cameras[1], 32, 24, std::chrono::hours(1),
                                            [](const platform::CameraStream::Delivery&) {}, nullptr))
        << "the broadcast reads the chosen camera";
    EXPECT_TRUE(platform::openCameraStream(*cameras[0], 32, 24, std::chrono::hours(1),
                                           [](const platform::CameraStream::Delivery&) {}, nullptr))
        << "and no longer the first";
}

// Closing without a click: nothing switched, nothing reported, every stream the previews opened
// closed; a camera gone from the broadcast's inputs only closes.
TEST_F(Selectors, CameraSelectorCloseStopsEveryPreview)
{
    makeModelsOverThreeCameras();
    if (HasFatalFailure())
        return;
    auto broadcast = appModel->broadcastModel();
    const auto current = broadcast->currentCameraSource();
    const auto openBefore = platform::syntheticCameraStreamsOpen();
    cameraSelector = openCameraSelector();
    ASSERT_TRUE(pumpUntil([&] { return platform::syntheticCameraStreamsOpen() == 3; }));
    recorder->take();

    cameraSelector->didSelectItemAtIndexPath(cameraSelector->collectionView(), GRVIndexPath::grv_indexPathForItem(7, 0));
    EXPECT_EQ(popover->closes, 1);
    EXPECT_EQ(broadcast->currentCameraSource(), current);
    EXPECT_TRUE(recorder->take().empty());
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), openBefore);
    cameraSelector.reset();
    EXPECT_EQ(platform::syntheticCameraStreamsOpen(), openBefore);
}

// ---- the camera caption view -------------------------------------------------------------------

// Hover lights the label only while the icon shows; a release sends the action on the next turn;
// hiding the icon gives the label its room.
TEST(CameraSelectorView, HoverClickAndTheIconsRoom)
{
    QWidget window;
    auto* view = new CameraSelectorView(&window);
    view->setGeometry(0, 0, 200, 24);
    view->setLabelText("Front camera");
    window.show();
    int actions = 0;
    view->setAction([&](CameraSelectorView& sender) {
        EXPECT_EQ(&sender, view);
        ++actions;
    });

    struct Case {
        bool iconVisible;
        QColor hovered;
        int labelWidth;
    };
    const Case cases[] = {{true, Qt::white, 200 - 36 + 3}, {false, QColor(0xda, 0xe1, 0xe6), 200 - 5}};
    for (const auto& c : cases) {
        view->expandImageVisibility(c.iconVisible);
        EXPECT_EQ(view->label()->width(), c.labelWidth) << c.iconVisible;
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QApplication::sendEvent(view, &enter);
        EXPECT_EQ(view->labelColor(), c.hovered) << c.iconVisible;
        EXPECT_EQ(view->expandImage()->hover(), c.iconVisible) << c.iconVisible;
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(view, &leave);
        EXPECT_EQ(view->labelColor(), QColor(0xda, 0xe1, 0xe6)) << c.iconVisible;
        EXPECT_FALSE(view->expandImage()->hover()) << c.iconVisible;
    }

    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(actions, 0) << "not inside the click";
    ASSERT_TRUE(pumpUntil([&] { return actions == 1; }));
}
