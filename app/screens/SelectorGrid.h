#pragma once
// What the screen and camera selectors share: the dark grid of live pictures (159 x 111 items,
// 20-point gaps, a 40-point footer), the popover size it needs, and the item view (a 16:9 picture
// at the top, the caption centred in the band below, a blue frame round the picture of the
// selected item, a half-second fade-in when shown).
//
// The selectors are shown in a popover; what they ask of it goes through SelectorPopover, so a
// test can host a selector in a plain window and the main screen can hand its popover over in a
// few lines.
//
// Threads: the main thread.

#include "GRVCollectionView/GRVCollectionView.h"
#include "GRVCollectionView/GRVCollectionViewCell.h"
#include "app/ui/BaseViewController.h"

#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLabel;

// The popover that shows a selector: closing it makes the selector disappear.
struct SelectorPopover {
    std::function<void()> close;
    std::function<void(const QSize&)> setContentSize;
};

namespace selector_grid {

inline constexpr double kItemWidth = 159.0;
inline constexpr double kItemHeight = 111.0;
inline constexpr double kVerticalSpacing = 20.0;
inline constexpr double kItemHorizontalMargin = 20.0;
inline constexpr double kFooterHeight = 40.0;
inline constexpr const char* kBackgroundColor = "17232e";
inline constexpr const char* kSelectionColor = "539eec";
// The grid leaves 10 points below it and 33 above it (heading, tabs and close button).
inline constexpr int kBottomMargin = 10;
inline constexpr int kTopMargin = 33;

// The popover size for n items: up to three columns and three rows; `extraWidth` is the one point
// the screen selector adds to three columns and the camera selector does not.
QSize contentSize(std::int64_t items, double extraWidth);

} // namespace selector_grid

// What both selector screens are: a heading, a close button and the grid, in a popover. The
// grid's data source and delegate are the subclass's; the footer and insets are answered here.
class SelectorViewController : public BaseViewController,
                               public GRVCollectionViewDataSource,
                               public GRVCollectionViewDelegate,
                               public GRVCollectionViewGridLayoutDelegate {
    PLATFORM_OBJECT(SelectorViewController, BaseViewController)
public:
    void setPresentingPopover(SelectorPopover popover) { popover_ = std::move(popover); }
    GRVCollectionView* collectionView() const { return collectionView_; }
    // The popover has no window controller of its own: closing it is all.
    void closeButtonClicked() { closePopover(); }

    // One mask for the three protocols: each reads its own bits (the delegate's selection calls,
    // the layout's footer and insets).
    unsigned answeredOperations() const override;
    double heightForFooterInSection(GRVCollectionView*, std::int64_t) override;
    GRVEdgeInsets insetForSectionAtIndex(GRVCollectionView*, std::int64_t) override;

protected:
    SelectorViewController() = default;
    // The view with its heading (a localised text) and close button.
    QWidget* makeView(const char* objectName, const std::string& headingKey, const QSize& size);
    // The grid over the view but for its margins, answering to this controller.
    void makeGrid();
    // The view takes the size, the grid widens to it + 20 (its scroller overlays the right edge),
    // the close button keeps to the right edge, and the popover is told.
    void applyContentSize(const QSize& size);
    void closePopover();
    // The heading's room in a view of that width: from its left edge to right before the close
    // button (the screen selector's tabs take their place there too). Elided to fit, hidden where
    // even a short heading would not.
    virtual void layOutHeader(int width);
    void fitHeading(int right);
    int closeButtonX() const;

    QLabel* heading_ = nullptr;
    QString headingText_;
    GRVCollectionView* collectionView_ = nullptr;

private:
    SelectorPopover popover_;
    QWidget* closeButton_ = nullptr;
};

// An item of a selector's grid: the picture widget at the top, the caption below.
class SelectorItemView : public GRVCollectionViewCell {
public:
    explicit SelectorItemView(QWidget* parent = nullptr);

    QString caption() const { return caption_; }
    void setCaption(const QString& caption);
    // The widget that shows the picture, laid out 16:9 at the top of the item; replaces the last.
    void setPictureView(QWidget* view);
    QWidget* pictureView() const { return pictureView_; }
    // The picture's frame in the item (y-down).
    QRect pictureFrame() const;

    void setSelected(bool selected) override;
    void willLayoutWithFrame(const QRectF& frame) override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Caption;
    class Frame;
    void layOut(const QSize& size);

    QString caption_;
    QWidget* pictureView_ = nullptr;
    Caption* captionView_ = nullptr;
    Frame* frameView_ = nullptr;
};
