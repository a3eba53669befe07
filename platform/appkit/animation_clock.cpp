/*
 * Keeps every running animation in one Engine list and drives them all from a repeating tick on
 * scheduler(), about every 16.7 ms. animate replaces any animation under the same owner and key,
 * takes its start time from clock(), and schedules a fresh tick. Each tick turns elapsed clock
 * time into linear progress, passes the eased value to step, and ends finished animations before
 * calling completion(true). An owner destroyed meanwhile shows as a null QPointer, and its
 * animations are dropped without completion. Ticks stop rescheduling once the list is empty.
 */
#include "platform/appkit/animation_clock.h"

#include "platform/foundation/clock.h"

#include <QObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

namespace platform {

namespace {

constexpr std::chrono::nanoseconds kTick(16'666'667);

struct Running {
    QPointer<QObject> owner;
    // find compares this raw address and also requires owner to be alive, so a new object at a
    // dead owner's address never matches the old entry.
    const QObject* ownerAddress = nullptr;
    std::string key;
    std::int64_t startNs = 0;
    std::int64_t durationNs = 0;
    std::function<void(double)> step;
    std::function<void(bool)> completion;
    QEasingCurve easing;
    // Set before removal, so a tick's snapshot skips an animation that an earlier callback in the
    // same tick already ended.
    bool ended = false;
};

struct Engine {
    std::list<std::shared_ptr<Running>> running;
    // Ticks scheduled before the latest reschedule (or on a scheduler since replaced by a test)
    // carry an older generation and do nothing when they fire.
    std::uint64_t generation = 0;
    bool tickPending = false;

    void scheduleTick()
    {
        // Each schedule bumps the generation, which silences every earlier pending tick; only the
        // latest one runs.
        const std::uint64_t mine = ++generation;
        tickPending = true;
        scheduler().schedule(kTick, [this, mine] {
            if (mine != generation)
                return;
            tickPending = false;
            tick();
        });
    }

    void tick()
    {
        const std::int64_t now = clock().hostTimeNanoseconds();
        // Iterates a copy because step and completion may call animate or stopAnimation, which
        // change running.
        const auto snapshot = running;
        for (const auto& animation : snapshot) {
            if (animation->ended)
                continue;
            if (!animation->owner) {
                end(animation);
                continue;
            }
            // Example: a duration of 300 ms with 150 ms elapsed gives 0.5, and step receives the
            // easing's value at 0.5.
            const double linear = animation->durationNs <= 0
                ? 1.0
                : std::clamp(double(now - animation->startNs) / double(animation->durationNs), 0.0, 1.0);
            if (animation->durationNs > 0)
                animation->step(linear >= 1.0 ? 1.0 : animation->easing.valueForProgress(linear));
            // Ending first means a completion that starts a new animation under the same key is
            // not itself stopped, and this completion does not run twice.
            if (linear >= 1.0) {
                end(animation);
                if (animation->completion)
                    animation->completion(true);
            }
        }
        // tickPending was cleared before tick ran, so a tick already scheduled by animate inside a
        // callback is not doubled.
        if (!running.empty() && !tickPending)
            scheduleTick();
    }

    void end(const std::shared_ptr<Running>& animation)
    {
        animation->ended = true;
        running.remove(animation);
    }

    std::shared_ptr<Running> find(const QObject* owner, std::string_view key) const
    {
        for (const auto& animation : running)
            if (animation->ownerAddress == owner && animation->owner && animation->key == key)
                return animation;
        return nullptr;
    }
};

Engine& engine()
{
    static Engine instance;
    return instance;
}

} // namespace

void animate(QObject* owner, std::string key, double seconds, std::function<void(double)> step,
             std::function<void(bool)> completion, QEasingCurve easing)
{
    // Returns before stopAnimation, so an existing animation under this key keeps running.
    if (!owner || !step)
        return;
    stopAnimation(owner, key);
    auto animation = std::make_shared<Running>();
    animation->owner = owner;
    animation->ownerAddress = owner;
    animation->key = std::move(key);
    animation->startNs = clock().hostTimeNanoseconds();
    animation->durationNs = seconds > 0 ? static_cast<std::int64_t>(seconds * 1e9) : 0;
    animation->step = std::move(step);
    animation->completion = std::move(completion);
    animation->easing = std::move(easing);
    // A zero duration steps to 1.0 here; the next tick sees linear 1.0 and runs completion(true)
    // without stepping again.
    if (animation->durationNs <= 0)
        animation->step(1.0);
    engine().running.push_back(animation);
    // A fresh tick on the scheduler installed now (a test may have replaced the one that had the
    // pending tick).
    engine().scheduleTick();
}

bool isAnimating(const QObject* owner, std::string_view key) { return engine().find(owner, key) != nullptr; }

void stopAnimation(const QObject* owner, std::string_view key)
{
    auto animation = engine().find(owner, key);
    if (!animation)
        return;
    engine().end(animation);
    if (animation->completion)
        animation->completion(false);
}

} // namespace platform
