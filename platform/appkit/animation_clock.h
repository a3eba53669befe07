#pragma once
// Interface animations (fades, window frames, cross-fades) timed by platform::clock() and ticked by
// platform::scheduler(), about 60 times a second. A test that installs a ManualClock steps an
// animation by advancing the clock: each tick reads the clock's time, so the value seen after
// advancing by half the duration is the value half-way.
//
//     platform::animate(window, "alphaValue", 0.3, [window, from](double t) {
//         window->setWindowOpacity(from + (1.0 - from) * t);
//     }, [](bool finished) { ... });
//
// An animation belongs to a Qt object and a key. Starting another one under the same object and
// key replaces it, and the replaced one's completion runs at once with finished = false, so two
// animations never fight over one property. When the object is destroyed its
// animations end without their completions.
//
// Threads: the main thread only.

#include <QEasingCurve>

#include <functional>
#include <string>
#include <string_view>

class QObject;

namespace platform {

// step receives the eased progress from 0 (exclusive) to 1; the last step is exactly 1.0. A
// duration of 0 or less steps to 1.0 at once and completes on the next tick.
void animate(QObject* owner, std::string key, double seconds, std::function<void(double progress)> step,
             std::function<void(bool finished)> completion = {}, QEasingCurve easing = QEasingCurve::Linear);
bool isAnimating(const QObject* owner, std::string_view key);
// The key of a window's frame animation (owner: the window); a new screen in the window ends it.
inline constexpr std::string_view kWindowFrameAnimationKey = "frame";
// Ends the animation where it is; its completion runs at once with finished = false.
void stopAnimation(const QObject* owner, std::string_view key);

} // namespace platform
