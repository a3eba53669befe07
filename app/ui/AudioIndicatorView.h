#pragma once
// The microphone button of the main screen: the microphone icon with up to seven level bars
// beside it (green, amber, red) that follow currentVolume, the crossed-out icon while muted, a
// lighter look (alpha 0.8) while the pointer is over it, and a click that sends its action to its
// target. It redraws itself ten times a second from a timer of its own, so the level moves even
// when nothing else changes.
//
// Bars: level L = volume x 8; bar j (from the bottom) is drawn when L > j, at most 7 bars.
//
// Threads: the main thread; the timer ticks on platform::scheduler() and only requests a redraw.

#include "app/ui/TargetAction.h"
#include "platform/foundation/clock.h"

#include <QImage>
#include <QWidget>

class AudioIndicatorView : public QWidget {
public:
    static constexpr std::chrono::milliseconds kRedrawInterval {100};
    static constexpr int kMaximumBars = 7;

    explicit AudioIndicatorView(QWidget* parent = nullptr);
    ~AudioIndicatorView() override;

    double currentVolume() const { return currentVolume_; }
    void setCurrentVolume(double volume) { currentVolume_ = volume; }
    bool muted() const { return muted_; }
    void setMuted(bool muted) { muted_ = muted; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool hovered() const { return hovered_; }

    TargetAction& targetAction() { return targetAction_; }
    QImage microphoneImage;
    QImage microphoneMutedImage;

    // How many bars the volume lights.
    static int barCount(double volume);
    // How many redraws the timer has asked for.
    int redrawRequests() const { return redrawRequests_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void scheduleTick();

    double currentVolume_ = 0;
    bool muted_ = false;
    bool enabled_ = true;
    bool hovered_ = false;
    TargetAction targetAction_;
    int redrawRequests_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::Scheduler* tickScheduler_ = nullptr;
    platform::Scheduler::TimerId tick_ = 0;
};
