#include "platform/appkit/tick_source.h"

#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform {

namespace {
std::function<std::unique_ptr<TickSource>(QWidget*)>& factory()
{
    static std::function<std::unique_ptr<TickSource>(QWidget*)> f;
    return f;
}
} // namespace

ScreenTickSource::ScreenTickSource(QWidget* widget) : widget_(widget), timer_(std::make_unique<QTimer>())
{
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { fire(); });
    rebind();
}

ScreenTickSource::~ScreenTickSource() { QObject::disconnect(screenConnection_); }

void ScreenTickSource::rebind()
{
    QScreen* screen = widget_ ? widget_->screen() : nullptr;
    const double rate = screen ? screen->refreshRate() : 0.0;
    interval_ = (rate > 1.0 && std::isfinite(rate)) ? 1.0 / rate : kGlideTickInterval;
    timer_->setInterval(std::max(1, int(std::lround(interval_ * 1000.0))));
    // The window handle exists once the widget's window is shown; from then on a move to another
    // screen binds the ticks to that screen's rate.
    if (!screenConnection_ && widget_) {
        if (QWindow* handle = widget_->window()->windowHandle())
            screenConnection_ = QObject::connect(handle, &QWindow::screenChanged, timer_.get(), [this] { rebind(); });
    }
}

void ScreenTickSource::start()
{
    if (timer_->isActive())
        return;
    rebind();
    timer_->start();
}

void ScreenTickSource::stop() { timer_->stop(); }

bool ScreenTickSource::isRunning() const { return timer_->isActive(); }

std::unique_ptr<TickSource> makeTickSource(QWidget* widget)
{
    if (factory())
        return factory()(widget);
    return std::make_unique<ScreenTickSource>(widget);
}

// Sources are owned by their users; the scope keeps weak handles through a small proxy so that a
// freed source is never stepped.
namespace {
class ScopedManualSource;
}

struct TickSourceFactoryScope::Impl {
    std::vector<ManualTickSource*> sources;
};

namespace {
class ScopedManualSource final : public TickSource {
public:
    explicit ScopedManualSource(std::weak_ptr<TickSourceFactoryScope::Impl> scope) : scope_(std::move(scope))
    {
        inner_.setHandler([this] { fire(); });
        if (auto s = scope_.lock())
            s->sources.push_back(&inner_);
    }
    ~ScopedManualSource() override
    {
        if (auto s = scope_.lock())
            s->sources.erase(std::remove(s->sources.begin(), s->sources.end(), &inner_), s->sources.end());
    }
    void start() override { inner_.start(); }
    void stop() override { inner_.stop(); }
    bool isRunning() const override { return inner_.isRunning(); }
    double interval() const override { return inner_.interval(); }

private:
    std::weak_ptr<TickSourceFactoryScope::Impl> scope_;
    ManualTickSource inner_;
};
} // namespace

TickSourceFactoryScope::TickSourceFactoryScope() : impl_(std::make_shared<Impl>())
{
    std::weak_ptr<Impl> weak = impl_;
    factory() = [weak](QWidget*) -> std::unique_ptr<TickSource> { return std::make_unique<ScopedManualSource>(weak); };
}

TickSourceFactoryScope::~TickSourceFactoryScope() { factory() = nullptr; }

int TickSourceFactoryScope::tickAll()
{
    int ticked = 0;
    // A tick may free or make sources: step a copy, and only those still alive.
    const auto copy = impl_->sources;
    for (ManualTickSource* source : copy) {
        if (std::find(impl_->sources.begin(), impl_->sources.end(), source) != impl_->sources.end() && source->tick())
            ++ticked;
    }
    return ticked;
}

ManualTickSource* TickSourceFactoryScope::last() const
{
    return impl_->sources.empty() ? nullptr : impl_->sources.back();
}

} // namespace platform
