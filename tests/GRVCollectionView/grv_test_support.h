#pragma once
// A data source and a delegate that record what the collection view asks and tells them, and a
// view sized so that its visible area is exactly what a test names.

#include "GRVCollectionView/GRVCollectionView.h"

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

namespace grv_test {

// Formats a path as section, dot, item, so {0, 10} becomes "0.10"; the recorded calls and texts()
// both use this form.
inline std::string text(const GRVIndexPath& p) { return std::to_string(p.section) + "." + std::to_string(p.item); }

struct Header : GRVCollectionViewReusableView {};

class FakeDataSource : public GRVCollectionViewDataSource {
public:
    // One entry per section, one section of 10 by default; numberOfItemsInSection indexes it
    // without a bounds check, so the view must not ask past its end.
    std::vector<std::int64_t> counts{10};
    // Adds supplementary views to the answered operations; the section count is answered either
    // way.
    bool supplementary = false;
    std::vector<GRVIndexPath> asked;
    int cellsAsked = 0;
    unsigned answeredOperations() const override
    {
        return NumberOfSections | (supplementary ? ViewForSupplementaryView : 0u);
    }
    // Counts numberOfSections calls, which the layout tests read to see whether a resize made the
    // view count again.
    int countsAsked = 0;
    std::int64_t numberOfSectionsInCollectionView(GRVCollectionView*) override
    {
        ++countsAsked;
        return std::int64_t(counts.size());
    }
    std::int64_t numberOfItemsInSection(GRVCollectionView*, std::int64_t s) override { return counts[std::size_t(s)]; }
    // Logs each request before dequeuing, so tests can see which items were asked for and how
    // often.
    QWidget* cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path) override
    {
        asked.push_back(path);
        ++cellsAsked;
        return view->dequeueReusableCellWithIdentifier(QStringLiteral("item"));
    }
    QString headerKind = GRVCollectionViewGridLayoutHeader;
    QString footerKind = GRVCollectionViewGridLayoutFooter;
    // Every kind is dequeued with the identifier s, the one the tests register Header under.
    GRVCollectionViewReusableView* viewForSupplementaryViewOfKind(GRVCollectionView* view, const QString& kind,
                                                                  std::int64_t) override
    {
        return view->dequeueReusableSupplementaryViewOfKind(kind, QStringLiteral("s"));
    }
};

class RecordingDelegate : public GRVCollectionViewDelegate {
public:
    // All the optional events this delegate records or answers; a test clears bits to stop the
    // view calling a hook.
    unsigned answered = DidSelect | DidDeselect | ShouldDeselect | DidEndDisplayingCell | DidDoubleClick | MouseUp |
                        DidScroll | ShouldScroll;
    std::vector<std::string> calls;
    // The answers of the two should hooks, true by default.
    bool allowDeselect = true;
    bool allowScroll = true;
    unsigned answeredOperations() const override { return answered; }
    void didSelectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& p) override { calls.push_back("select " + text(p)); }
    void didDeselectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& p) override
    {
        calls.push_back("deselect " + text(p));
    }
    bool shouldDeselectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) override { return allowDeselect; }
    void didEndDisplayingCell(GRVCollectionView*, GRVCollectionViewCell*, const GRVIndexPath& p) override
    {
        calls.push_back("end " + text(p));
    }
    void didDoubleClickItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& p) override
    {
        calls.push_back("double " + text(p));
    }
    void mouseUpInItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& p) override { calls.push_back("up " + text(p)); }
    bool shouldScrollToItemAtIndexPath(GRVCollectionView*, const GRVIndexPath&) override { return allowScroll; }
    void didScrollToItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& p) override { calls.push_back("scroll " + text(p)); }
    // Moves the log out and then clears it, because a moved-from vector is valid but its contents
    // are unspecified; the next take returns only later calls.
    std::vector<std::string> take()
    {
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
};

// Answers nothing until a test sets bits in answered, and then gives every section the same
// header, footer and insets.
struct GridDelegate : GRVCollectionViewGridLayoutDelegate {
    unsigned answered = 0;
    double header = 0, footer = 0;
    GRVEdgeInsets insets;
    unsigned answeredOperations() const override { return answered; }
    double heightForHeaderInSection(GRVCollectionView*, std::int64_t) override { return header; }
    double heightForFooterInSection(GRVCollectionView*, std::int64_t) override { return footer; }
    GRVEdgeInsets insetForSectionAtIndex(GRVCollectionView*, std::int64_t) override { return insets; }
};

struct ListDelegate : GRVCollectionViewListLayoutDelegate {
    unsigned answered = 0;
    double row = 44, header = 0, footer = 0;
    unsigned answeredOperations() const override { return answered; }
    double heightForRowAtIndexPath(GRVCollectionView*, const GRVIndexPath&) override { return row; }
    double heightForHeaderInSection(GRVCollectionView*, std::int64_t) override { return header; }
    double heightForFooterInSection(GRVCollectionView*, std::int64_t) override { return footer; }
};

// Resizes the (shown) view until its viewport, the visible area, has the given size, whatever the
// style's scroll bars take.
inline void setVisibleSize(GRVCollectionView& view, int width, int height)
{
    // The view is shown and events are processed so that the viewport is measured with its scroll
    // bars in place.
    if (!view.isVisible())
        view.show();
    QApplication::processEvents();
    // Keep what the scroll bars take, so that no step passes through another width.
    view.resize(width + view.width() - view.viewport()->width(), height + view.height() - view.viewport()->height());
    // Scroll bars can appear or vanish at the new size and change the viewport again, so up to
    // four rounds correct the outer size by the remaining difference; after that it returns
    // without a further check.
    for (int round = 0; round < 4; ++round) {
        QApplication::processEvents();
        const QSize viewport = view.viewport()->size();
        if (viewport == QSize(width, height))
            return;
        view.resize(view.width() + width - viewport.width(), view.height() + height - viewport.height());
    }
}

// Turns paths into their "section.item" strings so that whole lists compare in one expectation.
inline std::vector<std::string> texts(const std::vector<GRVIndexPath>& paths)
{
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(text(p));
    return out;
}

} // namespace grv_test
