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

#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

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

// The grid filling `view` but for the margins, with its grid layout, answering to `owner`.
template <class Owner> GRVCollectionView* makeGrid(QWidget* view, const std::shared_ptr<Owner>& owner);
GRVCollectionView* makeGrid(QWidget* view, std::weak_ptr<GRVCollectionViewDataSource> dataSource,
                            std::weak_ptr<GRVCollectionViewDelegate> delegate,
                            std::weak_ptr<GRVCollectionViewGridLayoutDelegate> layoutDelegate);
template <class Owner> GRVCollectionView* makeGrid(QWidget* view, const std::shared_ptr<Owner>& owner)
{
    return makeGrid(view, owner, owner, owner);
}

// Gives the view the content size and widens the grid to content width + 20 (its scroller
// overlays the right edge), keeping its other coordinates.
void applyContentSize(QWidget* view, GRVCollectionView* grid, const QSize& size);

// The insets and footer both selectors answer.
GRVEdgeInsets sectionInsets();

} // namespace selector_grid

// An item of a selector's grid: the picture widget at the top, the caption below.
class SelectorItemView : public GRVCollectionViewCell {
    Q_OBJECT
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
