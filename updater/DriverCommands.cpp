#include "updater/DriverCommands.h"

#include "app/uidriver/ui_driver.h"
#include "app/update/UpdateManager.h"

#include "platform/dispatch/dispatch_queue.h"

#include <QJsonObject>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace {

struct Latch {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

// The latch that holds the queue now (main thread).
std::shared_ptr<Latch>& heldLatch()
{
    static std::shared_ptr<Latch> latch;
    return latch;
}

} // namespace

void releaseSessionQueueHold()
{
    const auto latch = std::exchange(heldLatch(), nullptr);
    if (!latch)
        return;
    {
        std::lock_guard lock(latch->mutex);
        latch->open = true;
    }
    latch->opened.notify_all();
}

void addSessionQueueDriverCommands()
{
    ui_driver::addCommand(QStringLiteral("holdSessionQueue"), [](const QJsonObject&, ui_driver::Answer answer) {
        const auto queue = UpdateManager::sharedInstance()->sessionQueue();
        if (heldLatch() || !queue) {
            answer({{"ok", false}, {"error", heldLatch() ? "the session queue is held already" : "no session queue"}});
            return;
        }
        auto latch = std::make_shared<Latch>();
        heldLatch() = latch;
        queue->async([latch, answer = std::move(answer)] {
            // Held from here: the answer says so once this block runs.
            platform::DispatchQueue::main()->async([answer] { answer({{"ok", true}}); });
            std::unique_lock lock(latch->mutex);
            latch->opened.wait(lock, [&] { return latch->open; });
        });
    });
    ui_driver::addCommand(QStringLiteral("releaseSessionQueue"), [](const QJsonObject&, ui_driver::Answer answer) {
        const bool held = heldLatch() != nullptr;
        releaseSessionQueueHold();
        answer({{"ok", true}, {"released", held}});
    });
}
