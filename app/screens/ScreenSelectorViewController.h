#pragma once
// The screen selector: the popover in which the user picks the display to capture. One live
// thumbnail per display (its own display source, taking the displays in turn, so with N displays
// each thumbnail shows 30 / N pictures a second), captioned "Screen n", the captured one framed.
// A second tab, Windows, shows a notice with a notify-me button remembered per signed-in user.
//
//     auto selector = ScreenSelectorViewController::create();
//     selector->setViewModel(mainViewModel->screenSelectorViewModel());
//     selector->setPresentingPopover({[popover] { popover->close(); },
//                                     [popover](QSize size) { popover->setContentSize(size); }});
//
// Only a click on a thumbnail chooses: it closes the popover, and the display is switched (with
// the view model's HUD and its "Screen item" report) when the selector disappears. Marking the
// captured display at load, or again when the display list changes while open, chooses nothing,
// closes nothing and reports nothing. A click past the display list (a display gone before the
// grid was read again) chooses nothing.
//
// The thumbnails leave out the main window (the window the broadcast's display source leaves out).
//
// Scene "screenSelectorViewController" of the storyboard "Main" (registerScenes()).
//
// Threads: the main thread; the thumbnail source's pictures arrive on its capture queue and are
// drawn on the main thread.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "app/screens/SelectorGrid.h"
#include "platform/appkit/screen.h"

#include <memory>

class QLabel;
class QWidget;
class SegmentedControl;
class ScreenSelectorViewModel;
class ScreenShotSampleBufferSource;
class WindowSelectorContentViewController;
namespace platform {
class KeyValueObservation;
}

// A thumbnail: the display layer's picture over the caption.
class ScreenItemView : public SelectorItemView {
public:
    static inline const QString kReuseIdentifier = QStringLiteral("screenItem");
    explicit ScreenItemView(QWidget* parent = nullptr);
    const std::shared_ptr<HVDisplayLayer>& displayLayer() const { return displayLayer_; }
    void setupWithTitle(const QString& title) { setCaption(title); }

private:
    std::shared_ptr<HVDisplayLayer> displayLayer_;
};

class ScreenSelectorViewController : public SelectorViewController {
    PLATFORM_OBJECT(ScreenSelectorViewController, SelectorViewController)
public:
    static constexpr const char* kSceneIdentifier = "screenSelectorViewController";
    static std::shared_ptr<ScreenSelectorViewController> create();
    ~ScreenSelectorViewController() override;

    std::shared_ptr<ScreenSelectorViewModel> model() const;

    SegmentedControl* screenWindowSegmentControl() const { return segments_; }
    QLabel* chooseScreenToShareLabel() const { return heading_; }
    QWidget* windowSelectorView() const { return windowSelectorView_; }
    std::shared_ptr<WindowSelectorContentViewController> windowSelectorContentViewController();
    // The thumbnail source while the selector is shown.
    const std::shared_ptr<ScreenShotSampleBufferSource>& source() const { return source_; }
    const platform::ScreenRef& selectedScreenToSwitch() const { return selectedScreenToSwitch_; }

    // The popover size for the grid.
    QSize calculateContentFrame() const;
    void screenWindowSegmentControlClicked();

    void viewDidLoad() override;
    void viewDidAppear() override;
    void viewWillDisappear() override;

    // GRVCollectionViewDataSource
    std::int64_t numberOfItemsInSection(GRVCollectionView* view, std::int64_t section) override;
    QWidget* cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path) override;
    // GRVCollectionViewDelegate
    void didSelectItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path) override;

    // The thumbnail of a display's place in the list: called on the main thread with a picture of
    // that display.
    void drawThumbnail(std::size_t index, const platform::PixelBufferRef& picture);

protected:
    // The Screens / Windows tabs' width.
    static constexpr int kTabsWidth = 130;
    void layOutHeader(int width) override;
    ScreenSelectorViewController() = default;
    QWidget* loadView() override;

private:
    class ThumbnailFeed;
    void markCurrentScreen();

    SegmentedControl* segments_ = nullptr;
    QWidget* windowSelectorView_ = nullptr;
    std::shared_ptr<WindowSelectorContentViewController> windowContent_;
    std::shared_ptr<ScreenShotSampleBufferSource> source_;
    std::shared_ptr<ThumbnailFeed> feed_;
    platform::ScreenRef selectedScreenToSwitch_;
    std::shared_ptr<platform::KeyValueObservation> screensObservation_;
    std::shared_ptr<platform::KeyValueObservation> userObservation_;
    // Set while the controller marks the captured display itself: that selection is no choice.
    bool selecting_ = false;
};

// The Windows tab: a notice and a notify-me button, or the thanks once this user pressed it (a
// boolean user default named by the user id, never cleared).
class WindowSelectorContentViewController : public platform::ViewController {
    PLATFORM_OBJECT(WindowSelectorContentViewController, platform::ViewController)
public:
    static constexpr const char* kSceneIdentifier = "WindowSelectorContentViewController";
    static std::shared_ptr<WindowSelectorContentViewController> create();

    const platform::Value& userId() const { return userId_; }
    void setUserId(platform::Value userId);
    void notifyMeButtonClicked();

    QWidget* descriptionView() const { return descriptionView_; }
    QWidget* thankYouView() const { return thankYouView_; }
    QWidget* notifyMeButton() const { return notifyMeButton_; }
    // Whether the thanks show instead of the notice and the button.
    bool showsThanks() const { return thanks_; }

protected:
    WindowSelectorContentViewController() = default;
    QWidget* loadView() override;

private:
    void showThanks(bool animated);

    platform::Value userId_;
    QWidget* descriptionView_ = nullptr;
    QWidget* thankYouView_ = nullptr;
    QWidget* notifyMeButton_ = nullptr;
    bool thanks_ = false;
};

// Registers both selectors' scenes (and the windows tab's) in the storyboard "Main".
void registerSelectorScenes();
