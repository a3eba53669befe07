/*
 * Runs the screen-sharing selector: a grid with one cell per display, each showing a live
 * thumbnail, and a windows tab that offers a notify-me panel. A ScreenShotSampleBufferSource, made
 * in viewDidLoad and started in viewDidAppear, captures one display at a time. After each picture
 * it moves on to the next display. ThumbnailFeed, its delegate, posts each picture to the main
 * thread, where drawThumbnail paints the matching cell. Clicking a cell only records the choice
 * and closes the popover; viewWillDisappear passes it to the model's selectScreen, then stops and
 * drops the source. The windows tab's content controller is built on first use and watches the
 * model's userId, so a user who already asked to be notified sees the thanks at once.
 */
#include "app/screens/ScreenSelectorViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVDisplayLayerWidget.h"
#include "app/model/AppModel.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "app/screens/CameraSelectorViewController.h"
#include "app/ui/AppTexts.h"
#include "app/ui/IconButton.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/NSScreenName.h"
#include "app/ui/RoundedColoredButton.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/ViewAlpha.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/scene_registry.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/weak_callback.h"

#include <QLabel>

#include <algorithm>

using platform::Value;

namespace {

// The selector's size on the windows tab, which is also the size the view loads at; the window
// content gets this height less the grid's top and bottom margins.
constexpr int kWindowsTabWidth = 578;
constexpr int kWindowsTabHeight = 320;

QLabel* selectorLabel(QWidget* parent, const std::string& key, double size, const char* colour, const char* name)
{
    auto* l = new QLabel(localizedQString(key), parent);
    l->setObjectName(name);
    l->setFont(platform::fontNamed("Open Sans", size));
    QPalette palette = l->palette();
    // The colour is a hex string without "#", applied through the palette's WindowText role rather
    // than a style sheet.
    palette.setColor(QPalette::WindowText, colorWithHexColorString(colour));
    l->setPalette(palette);
    return l;
}

} // namespace

// ---- ScreenItemView ---------------------------------------------------------------------------

ScreenItemView::ScreenItemView(QWidget* parent) : SelectorItemView(parent), displayLayer_(HVDisplayLayer::create())
{
    // Thumbnails are drawn by handing pixel buffers to this display layer rather than by setting
    // images on the cell.
    setPictureView(HVDisplayLayerWidget::forLayer(displayLayer_));
}

// ---- the thumbnail feed -----------------------------------------------------------------------

// The thumbnail source's delegate, apart from the controller so that the capture queue never holds
// the last reference to a screen (whose widgets belong to the main thread).
class ScreenSelectorViewController::ThumbnailFeed : public platform::Object, public MFSampleBufferSourceDelegate {
    PLATFORM_OBJECT(ThumbnailFeed, platform::Object)
public:
    // Set in viewDidLoad right after the feed is made; being weak, it does not keep the screen
    // alive from the capture queue.
    std::weak_ptr<ScreenSelectorViewController> controller;

    // On the source's capture queue.
    void sampleBufferSourceDidOutputSampleBuffer(MFSampleBufferSource& source,
                                                 const platform::SampleBufferRef& sampleBuffer) override
    {
        auto* screens = dynamic_cast<ScreenShotSampleBufferSource*>(&source);
        if (!screens || !sampleBuffer)
            return;
        // The captured display is looked up in the current display list on every picture, since
        // displays can come and go while capture runs.
        const auto current = screens->currentScreen();
        const auto list = platform::screens();
        const auto it = std::find(list.begin(), list.end(), current);
        // A picture of a display no longer listed is dropped, and the source stays where it is.
        if (it == list.end())
            return;
        const std::size_t index = std::size_t(it - list.begin());
        // Only the index and the picture cross to the main thread; the cell for that index is
        // looked up there when drawing.
        platform::DispatchQueue::main()->async(platform::whileAlive(
            controller, [index, picture = sampleBuffer->imageBuffer()](ScreenSelectorViewController& self) {
                self.drawThumbnail(index, picture);
            }));
        // Round robin: with three displays, a picture of display 2 moves the source to display 0,
        // so each display is captured on every third picture.
        screens->setCurrentScreen(list[(index + 1) % list.size()]);
    }
};

// ---- ScreenSelectorViewController -------------------------------------------------------------

std::shared_ptr<ScreenSelectorViewController> ScreenSelectorViewController::create()
{
    return platform::makeObject<ScreenSelectorViewController>();
}

ScreenSelectorViewController::~ScreenSelectorViewController()
{
    // Covers a controller released without viewWillDisappear; after viewWillDisappear source_ is
    // already null.
    if (source_)
        source_->stop();
}

std::shared_ptr<ScreenSelectorViewModel> ScreenSelectorViewController::model() const
{
    // Null when the view model is missing or of another type; callers check for this.
    return std::dynamic_pointer_cast<ScreenSelectorViewModel>(viewModel());
}

QWidget* ScreenSelectorViewController::loadView()
{
    // Loaded at the windows tab's full size; the screens tab later sizes itself to the grid
    // through applyContentSize.
    QWidget* view = makeView("screenSelectorView", "screenSelector.chooseScreenToShare",
                             QSize(kWindowsTabWidth, kWindowsTabHeight));
    heading_->setObjectName("chooseScreenToShareLabel");
    segments_ = new SegmentedControl(2, nullptr, view);
    segments_->setObjectName("screenWindowSegmentControl");
    segments_->setLabel(localizedQString("screenSelector.screensTab"), 0);
    segments_->setLabel(localizedQString("screenSelector.windowsTab"), 1);
    segments_->setSelectedSegment(0);
    segments_->resize(kTabsWidth, 24);
    // Called after segments_ exists, so layOutHeader takes the branch that places the tabs.
    layOutHeader(view->width());
    auto weak = weakFromThis<ScreenSelectorViewController>();
    segments_->setAction(platform::whileAlive(weak, &ScreenSelectorViewController::screenWindowSegmentControlClicked));
    return view;
}

void ScreenSelectorViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    auto model = this->model();
    // Reports a "View" "load" event under the model's viewName, or under nil when there is no
    // model.
    HVAnalytics::sharedInstance()->reportCategory(model ? model->viewName() : Value(), Value("View"), Value("load"),
                                                  nullptr);
    // A strong reference, so the feed's weak controller can be set from it below.
    auto self = sharedFromThis<ScreenSelectorViewController>();
    makeGrid();
    collectionView_->registerClassForCellWithReuseIdentifier<ScreenItemView>(ScreenItemView::kReuseIdentifier);
    collectionView_->reloadData();
    markCurrentScreen();
    // The content size follows the cell count, so it is computed after reloadData.
    applyContentSize(calculateContentFrame());

    // Capture does not start yet; viewDidAppear starts it.
    source_ = ScreenShotSampleBufferSource::create();
    feed_ = platform::makeObject<ThumbnailFeed>();
    feed_->controller = self;
    source_->setDelegate(feed_, nullptr);
    source_->setFrameRate(30);
    // The main window is the one the broadcast's own display source leaves out.
    if (auto app = model ? model->appModel() : nullptr)
        if (auto broadcast = app->broadcastModel())
            if (auto screen = broadcast->screenShotSampleBufferSource())
                source_->setExcludedWindow(screen->excludedWindow());

    if (model) {
        auto weak = weakFromThis<ScreenSelectorViewController>();
        // When the model's screens list changes, the cells are reloaded and the current display is
        // marked again.
        screensObservation_ =
            model->addObserver("screens", platform::KeyValueObservingOptions::New,
                               platform::whileAlive(weak, [](ScreenSelectorViewController& self, const std::string&,
                                                             platform::Object&, const platform::KeyValueChange&) {
                                   self.collectionView_->reloadData();
                                   self.markCurrentScreen();
                               }));
    }
}

void ScreenSelectorViewController::markCurrentScreen()
{
    auto model = this->model();
    const auto current = model ? model->currentScreen() : nullptr;
    const auto screens = platform::screens();
    // While set, didSelectItemAtIndexPath ignores selections, so marking the current display is
    // never taken as the user's choice.
    selecting_ = true;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        if (screens[i] == current) {
            collectionView_->selectItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(std::int64_t(i), 0),
                                                   GRVCollectionViewScrollPositionMiddle, false);
            // Once the display in use is marked, any pending choice is dropped, so no switch to
            // that same display is made.
            selectedScreenToSwitch_.reset();
        }
    }
    selecting_ = false;
}

void ScreenSelectorViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    if (source_)
        source_->start();
}

void ScreenSelectorViewController::viewWillDisappear()
{
    BaseViewController::viewWillDisappear();
    // The user's pick is applied only as the selector goes away, and is moved out of the member so
    // it is applied once.
    if (selectedScreenToSwitch_) {
        auto screen = std::move(selectedScreenToSwitch_);
        if (auto model = this->model())
            model->selectScreen(screen);
    }
    if (source_) {
        // Capture stops and the source is released; viewDidAppear only restarts a source that
        // still exists.
        source_->stop();
        source_.reset();
    }
}

QSize ScreenSelectorViewController::calculateContentFrame() const
{
    // Before the grid exists, the count falls back to the number of displays.
    const auto n = collectionView_ ? collectionView_->numberOfItemsInSection(0) : std::int64_t(platform::screens().size());
    return selector_grid::contentSize(n, 1.0);
}

std::shared_ptr<WindowSelectorContentViewController> ScreenSelectorViewController::windowSelectorContentViewController()
{
    // Built once: from the storyboard scene when it yields this type, otherwise as a plain
    // instance.
    if (!windowContent_) {
        windowContent_ = std::dynamic_pointer_cast<WindowSelectorContentViewController>(
            platform::instantiateScene("Main", WindowSelectorContentViewController::kSceneIdentifier));
        if (!windowContent_)
            windowContent_ = WindowSelectorContentViewController::create();
        if (auto model = this->model()) {
            std::weak_ptr<WindowSelectorContentViewController> content = windowContent_;
            // Initial delivers the current userId at once; the observation is owned by this
            // controller, and the callback acts only while the content controller lives.
            userObservation_ = model->addObserver(
                "userId", platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Initial,
                platform::whileAlive(
                    content, [](WindowSelectorContentViewController& c, const std::string&, platform::Object&,
                                const platform::KeyValueChange& change) { c.setUserId(change.newValue); }));
        }
    }
    return windowContent_;
}

void ScreenSelectorViewController::layOutHeader(int width)
{
    // The tabs right before the close button, the heading in what room is left: with one display
    // (199 wide) the tabs alone, so the windows tab stays within reach.
    if (!segments_)
        return SelectorViewController::layOutHeader(width);
    // The tabs end 8 points before the close button but never start left of x 20; the heading gets
    // the room up to 8 points before the tabs.
    const int tabsX = std::max(20, closeButtonX() - 8 - kTabsWidth);
    segments_->move(tabsX, 5);
    fitHeading(tabsX - 8);
}

void ScreenSelectorViewController::screenWindowSegmentControlClicked()
{
    auto model = this->model();
    const Value category = model ? model->viewName() : Value();
    switch (segments_->selectedSegment()) {
    case 0: {
        HVAnalytics::sharedInstance()->reportCategory(category, Value("Screen tab"), Value("click"), nullptr);
        applyContentSize(calculateContentFrame());
        collectionView_->show();
        if (windowSelectorView_) {
            // Hidden at once and its alpha sent toward 0, so the next visit to the tab fades in
            // from clear.
            windowSelectorView_->hide();
            kit::fadeTo(windowSelectorView_, 0.0);
        }
        break;
    }
    case 1: {
        HVAnalytics::sharedInstance()->reportCategory(category, Value("Window tab"), Value("click"), nullptr);
        collectionView_->hide();
        if (!windowSelectorView_) {
            // Built on first visit: a container below the header holding the content controller's
            // view, added as a child controller and starting clear so the fade below shows it.
            windowSelectorView_ = new QWidget(view());
            windowSelectorView_->setObjectName("windowSelectorView");
            windowSelectorView_->setGeometry(0, selector_grid::kTopMargin, kWindowsTabWidth,
                                             kWindowsTabHeight - selector_grid::kTopMargin - selector_grid::kBottomMargin);
            auto content = windowSelectorContentViewController();
            addChildViewController(content);
            content->view()->setParent(windowSelectorView_);
            content->view()->setGeometry(windowSelectorView_->rect());
            content->view()->show();
            kit::setAlphaNow(windowSelectorView_, 0.0);
        }
        // This tab always uses the fixed full size, whatever the number of displays.
        applyContentSize(QSize(kWindowsTabWidth, kWindowsTabHeight));
        windowSelectorView_->show();
        kit::fadeTo(windowSelectorView_, 1.0);
        break;
    }
    default: break;
    }
}

std::int64_t ScreenSelectorViewController::numberOfItemsInSection(GRVCollectionView*, std::int64_t)
{
    // Counts the live display list, the same list the thumbnails and selections index into.
    return std::int64_t(platform::screens().size());
}

QWidget* ScreenSelectorViewController::cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path)
{
    auto* cell = dynamic_cast<ScreenItemView*>(view->dequeueReusableCellWithIdentifier(ScreenItemView::kReuseIdentifier));
    if (cell)
        cell->setupWithTitle(screenNameAtIndex(std::size_t(path.item)));
    return cell;
}

void ScreenSelectorViewController::didSelectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& path)
{
    if (selecting_)
        return;
    const auto screens = platform::screens();
    // An index past a list that has shrunk since the grid was drawn is ignored.
    if (path.item < 0 || std::size_t(path.item) >= screens.size())
        return;
    // The choice is only recorded here; viewWillDisappear passes it to the model.
    selectedScreenToSwitch_ = screens[std::size_t(path.item)];
    closePopover();
}

void ScreenSelectorViewController::drawThumbnail(std::size_t index, const platform::PixelBufferRef& picture)
{
    if (!collectionView_)
        return;
    // A picture for an index with no ScreenItemView in the grid is dropped.
    if (auto* cell = dynamic_cast<ScreenItemView*>(
            collectionView_->cellForItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(std::int64_t(index), 0))))
        cell->displayLayer()->drawPixelBuffer(picture);
}

// ---- WindowSelectorContentViewController ------------------------------------------------------

std::shared_ptr<WindowSelectorContentViewController> WindowSelectorContentViewController::create()
{
    return platform::makeObject<WindowSelectorContentViewController>();
}

QWidget* WindowSelectorContentViewController::loadView()
{
    auto* view = new QWidget();
    view->resize(kWindowsTabWidth, kWindowsTabHeight - selector_grid::kTopMargin - selector_grid::kBottomMargin);
    descriptionView_ = new QWidget(view);
    descriptionView_->setObjectName("descriptionView");
    descriptionView_->setGeometry(20, 20, view->width() - 40, 150);
    auto* title = selectorLabel(descriptionView_, "windowSelector.title", 16.0, "ffffff", "titleLabel");
    title->setGeometry(0, 0, descriptionView_->width(), 30);
    title->setAlignment(Qt::AlignCenter);
    auto* description = selectorLabel(descriptionView_, "windowSelector.description", 13.0, "9cacbc", "descriptionLabel");
    description->setGeometry(0, 40, descriptionView_->width(), 60);
    description->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    description->setWordWrap(true);
    thankYouView_ = new QWidget(view);
    thankYouView_->setObjectName("thankYouView");
    // The thank-you panel lies over the description's area, from y 60 to 120, and starts hidden
    // and clear; showThanks swaps the two.
    thankYouView_->setGeometry(20, 60, view->width() - 40, 60);
    auto* thanks = selectorLabel(thankYouView_, "windowSelector.thankYou", 14.0, "ffffff", "thankYouLabel");
    thanks->setGeometry(thankYouView_->rect());
    thanks->setAlignment(Qt::AlignCenter);
    thankYouView_->hide();
    kit::setAlphaNow(thankYouView_, 0.0);
    // The program's own pill, as every choice of its screens.
    auto* button = new RoundedColoredButton(QRect((view->width() - 140) / 2, 180, 140, 32), view);
    button->setObjectName("notifyMeButton");
    button->setTheme(RoundedColoredButton::ThemeFilled);
    button->setColor(QColor(Qt::white));
    button->setText(localizedQString("windowSelector.notifyMeButton"));
    notifyMeButton_ = button;
    auto weak = weakFromThis<WindowSelectorContentViewController>();
    QObject::connect(button, &QAbstractButton::clicked,
                     platform::whileAlive(weak, &WindowSelectorContentViewController::notifyMeButtonClicked));
    return view;
}

void WindowSelectorContentViewController::setUserId(Value userId)
{
    userId_ = std::move(userId);
    // The stored flag is keyed by the user, so with no user there is nothing to look up.
    if (userId_.isNil())
        return;
    // Loading first means showThanks finds its widgets even when the id arrives before the tab has
    // been shown.
    view(); // the views the flag shows or hides
    // The defaults key is the user id's description; true there means this user has already asked
    // to be notified.
    if (platform::UserDefaults::standardUserDefaults()->boolForKey(userId_.description()))
        showThanks(false);
}

void WindowSelectorContentViewController::showThanks(bool animated)
{
    thanks_ = true;
    thankYouView_->show();
    if (animated) {
        kit::fadeTo(notifyMeButton_, 0.0);
        kit::fadeTo(descriptionView_, 0.0);
        kit::fadeTo(thankYouView_, 1.0);
    } else {
        // The no-fade path, used when a stored flag is found, so the panel opens already showing
        // the thanks.
        kit::setAlphaNow(descriptionView_, 0.0);
        kit::setAlphaNow(thankYouView_, 1.0);
        kit::setAlphaNow(notifyMeButton_, 0.0);
    }
}

void WindowSelectorContentViewController::notifyMeButtonClicked()
{
    HVAnalytics::sharedInstance()->reportCategory(Value("ScreenSelector"), Value("Notify me button"), Value("click"),
                                                  nullptr);
    // The thanks show even without a user, but the flag is stored only for a known user, so only
    // that user sees the thanks again later.
    showThanks(true);
    if (userId_.isNil())
        return;
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setBool(true, userId_.description());
    // Written out immediately rather than left for later.
    defaults->synchronize();
}

// ---- scenes -----------------------------------------------------------------------------------

void registerSelectorScenes()
{
    // Registers all three selector scenes in "Main", the camera selector's among them, each made
    // by its own create().
    platform::registerScene("Main", ScreenSelectorViewController::kSceneIdentifier,
                            [] { return ScreenSelectorViewController::create(); });
    platform::registerScene("Main", WindowSelectorContentViewController::kSceneIdentifier,
                            [] { return WindowSelectorContentViewController::create(); });
    platform::registerScene("Main", CameraSelectorViewController::kSceneIdentifier,
                            [] { return CameraSelectorViewController::create(); });
}
