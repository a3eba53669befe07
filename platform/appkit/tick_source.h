#pragma once
// Ticks once per refresh of the screen that shows a widget, on the main thread: the pacing of
// animations that advance one step per frame (the collection view's gliding scroll). The interval
// is the screen's refresh period (QScreen::refreshRate), kGlideTickInterval when the screen is
// unknown or reports no rate, and it is read again when the widget's window moves to another
// screen.
//
// Tests install a TickSourceFactoryScope that hands out ManualTickSource objects and step the
// ticks themselves; nothing then waits on real time.
//
// Threads: the main thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QTimer;

namespace platform {

inline constexpr double kGlideTickInterval = 1.0 / 60.0;

class TickSource {
public:
    virtual ~TickSource() = default;
    void setHandler(std::function<void()> handler) { handler_ = std::move(handler); }
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Seconds between two ticks.
    virtual double interval() const = 0;

protected:
    void fire()
    {
        if (handler_)
            handler_();
    }

private:
    std::function<void()> handler_;
};

// A precise timer at the refresh period of the widget's screen.
class ScreenTickSource final : public TickSource {
public:
    explicit ScreenTickSource(QWidget* widget);
    ~ScreenTickSource() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;
    double interval() const override { return interval_; }
    // Reads the screen's refresh rate again (also done on every start and screen change).
    void rebind();

private:
    QPointer<QWidget> widget_;
    std::unique_ptr<QTimer> timer_;
    QMetaObject::Connection screenConnection_;
    double interval_ = kGlideTickInterval;
};

// Ticks only when told to.
class ManualTickSource final : public TickSource {
public:
    void start() override { running_ = true; }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    double interval() const override { return kGlideTickInterval; }
    // One tick when running; answers whether it ticked.
    bool tick()
    {
        if (!running_)
            return false;
        fire();
        return true;
    }

private:
    bool running_ = false;
};

// The tick source for a widget: the installed factory's, else a ScreenTickSource.
std::unique_ptr<TickSource> makeTickSource(QWidget* widget);

// Installs a factory of tick sources for its lifetime (tests). The manual sources it made stay
// reachable through sources() while they live.
class TickSourceFactoryScope {
public:
    TickSourceFactoryScope();
    ~TickSourceFactoryScope();
    TickSourceFactoryScope(const TickSourceFactoryScope&) = delete;
    TickSourceFactoryScope& operator=(const TickSourceFactoryScope&) = delete;
    // Ticks every running source made under this scope once; answers how many ticked.
    int tickAll();
    // The most recently made source (nullptr when none lives).
    ManualTickSource* last() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace platform
