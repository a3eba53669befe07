#include "platform/appkit/window_gate.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

namespace {

class WindowGate : public QObject {
public:
    explicit WindowGate(QObject* parent) : QObject(parent) {}

    std::vector<std::pair<std::uint64_t, RefusedWindowReport>> reports;
    // The windows given the attribute here, to take it back when the gate opens.
    std::vector<QPointer<QWidget>> keptOff;

    void open()
    {
        for (const QPointer<QWidget>& window : keptOff) {
            if (!window)
                continue;
            window->hide();
            window->setAttribute(Qt::WA_DontShowOnScreen, false);
        }
        keptOff.clear();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A spontaneous Show is the window system giving back a window that was on the screen
        // (un-minimised): no new window.
        if (event->type() != QEvent::Show || event->spontaneous() || !watched->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!window->isWindow())
            return false;
        // Sent before Qt maps the native window: with the attribute, Qt maps nothing.
        if (!window->testAttribute(Qt::WA_DontShowOnScreen)) {
            window->setAttribute(Qt::WA_DontShowOnScreen, true);
            keptOff.emplace_back(window);
        }
        // Hidden again once the show is over, so the window reads as not shown (a check of
        // isVisible, a pop-up's grab of the pointer).
        QPointer<QWidget> shown(window);
        QTimer::singleShot(0, this, [shown] {
            if (shown && shown->testAttribute(Qt::WA_DontShowOnScreen))
                shown->hide();
        });
        const auto reportsNow = reports;
        for (const auto& entry : reportsNow)
            if (entry.second)
                entry.second(*window);
        return false;
    }
};

QPointer<WindowGate> g_gate;
std::uint64_t g_nextHandle = 1;

void release(std::uint64_t handle)
{
    if (!g_gate || handle == 0)
        return;
    auto& reports = g_gate->reports;
    reports.erase(std::remove_if(reports.begin(), reports.end(), [handle](const auto& entry) { return entry.first == handle; }),
                  reports.end());
    if (!reports.empty())
        return;
    WindowGate* gate = g_gate.data();
    g_gate = nullptr;
    QCoreApplication::instance()->removeEventFilter(gate);
    gate->open();
    gate->deleteLater();
}

// One per refuseNewWindows: the gate opens when the last one goes.
struct Handle {
    std::uint64_t id = 0;
    ~Handle() { release(id); }
};

} // namespace

std::shared_ptr<void> refuseNewWindows(RefusedWindowReport report)
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application)
        return nullptr;
    if (!g_gate) {
        g_gate = new WindowGate(application);
        application->installEventFilter(g_gate);
    }
    auto handle = std::make_shared<Handle>();
    handle->id = g_nextHandle++;
    g_gate->reports.emplace_back(handle->id, std::move(report));
    return handle;
}

bool newWindowsRefused() { return g_gate != nullptr; }

} // namespace platform
