// 10,000 items of 159 x 111 points, in a grid as the pickers lay them out (vertical spacing 20,
// margin 20) and in a list, as one section and as 100 sections, in a visible area of 800 x 600.
// Goals: a layout pass under 2 ms; a scroll step under 0.5 ms; after the first screen, scrolling
// makes no cell and the heap does not grow. Counters: cells made (in all, and during the timed
// loop), heap bytes in use, and the heap's growth over the timed loop.
//
//     bench_grv_collection_view [--benchmark_filter=...]     (runs offscreen)

#include "GRVCollectionView/GRVCollectionView.h"

#include <QApplication>
#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

namespace {

constexpr std::int64_t kItems = 10000;

double heapInUse() { return double(mallinfo2().uordblks); }

class Source final : public GRVCollectionViewDataSource {
public:
    explicit Source(std::int64_t sections) : sections_(sections) {}
    unsigned answeredOperations() const override { return NumberOfSections; }
    std::int64_t numberOfSectionsInCollectionView(GRVCollectionView*) override { return sections_; }
    std::int64_t numberOfItemsInSection(GRVCollectionView*, std::int64_t) override { return kItems / sections_; }
    QWidget* cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath&) override
    {
        return view->dequeueReusableCellWithIdentifier(QStringLiteral("cameraItem"));
    }

private:
    std::int64_t sections_;
};

struct Setup {
    std::shared_ptr<Source> source;
    std::unique_ptr<GRVCollectionView> view;
    double rowStep = 0;

    Setup(bool grid, std::int64_t sections) : source(std::make_shared<Source>(sections)), view(std::make_unique<GRVCollectionView>())
    {
        view->setDataSource(source);
        view->registerCellFactory(QStringLiteral("cameraItem"), [] {
            auto* cell = new GRVCollectionViewCell();
            cell->setBackgroundColor(QColor(40, 50, 60));
            return cell;
        });
        if (grid) {
            auto layout = std::make_unique<GRVCollectionViewGridLayout>();
            layout->itemSize = QSizeF(159, 111);
            layout->verticalSpacing = 20;
            layout->itemHorizontalMargin = 20;
            view->setCollectionViewLayout(std::move(layout));
            rowStep = 131;
        } else {
            auto layout = std::make_unique<GRVCollectionViewListLayout>();
            layout->rowHeight = 111;
            view->setCollectionViewLayout(std::move(layout));
            rowStep = 111;
        }
        view->resize(800, 600);
        view->show();
        QCoreApplication::processEvents();
        view->reloadData();
        QCoreApplication::processEvents();
    }
    void report(benchmark::State& state, std::int64_t madeBefore, double heapBefore)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.counters["cells_made"] = double(view->cellsMade());
        state.counters["cells_made_in_loop"] = double(view->cellsMade() - madeBefore);
        state.counters["heap_bytes"] = heapInUse();
        state.counters["heap_growth_bytes"] = heapInUse() - heapBefore;
    }
};

void layoutPass(benchmark::State& state)
{
    Setup s(state.range(0) == 0, state.range(1));
    int width = 800;
    const std::int64_t made = s.view->cellsMade();
    const double heap = heapInUse();
    for (auto _ : state) {
        width = width == 800 ? 801 : 800; // the grid counts again on every width change
        s.view->resize(width, 600);
        // The event loop runs between two passes in a program: it paints and drops what Qt queued.
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    s.report(state, made, heap);
}

void reload(benchmark::State& state)
{
    Setup s(state.range(0) == 0, state.range(1));
    const std::int64_t made = s.view->cellsMade();
    const double heap = heapInUse();
    for (auto _ : state) {
        s.view->reloadData();
        state.PauseTiming();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    s.report(state, made, heap);
}

void scrollStep(benchmark::State& state)
{
    Setup s(state.range(0) == 0, state.range(1));
    GRVClipView* clip = s.view->clipView();
    const double end = s.view->documentView()->height() - s.view->viewport()->height();
    // One pass through the whole document first: the pool then holds what any screen needs.
    for (double y = 0; y <= end; y += s.rowStep)
        clip->scrollToPoint(QPointF(0, y));
    clip->scrollToPoint(QPointF(0, 0));
    QCoreApplication::processEvents();
    const std::int64_t made = s.view->cellsMade();
    const double heap = heapInUse();
    double y = 0;
    for (auto _ : state) {
        y += s.rowStep;
        if (y > end)
            y = 0;
        clip->scrollToPoint(QPointF(0, y));
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    s.report(state, made, heap);
}

void arguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"list", "sections"});
    for (int list : {0, 1})
        for (int sections : {1, 100})
            b->Args({list, sections});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(layoutPass)->Apply(arguments);
BENCHMARK(reload)->Apply(arguments);
BENCHMARK(scrollStep)->Apply(arguments);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
