#include "platform/appkit/window_sharing.h"

#include "platform/coregraphics/window_mark.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {
constexpr const char* kWidgetProperty = "platform.windowSharingNone";
// The native window the filter last marked for a widget: a widget whose native window was made
// anew is marked again.
constexpr const char* kMarkedWindowProperty = "platform.windowSharingNoneWindow";

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// Qt makes its windows on a connection of its own and may not have sent a new window to the server
// yet; the mark goes on ours. One round trip on Qt's connection first, so the window exists there.
void waitForQtsRequests()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (xcb_connection_t* c = x11 ? x11->connection() : nullptr)
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// The widget's top-level X window as the server knows it, made now when there is none yet.
xcb_window_t topLevelNativeWindow(QWidget* widget)
{
    QWidget* top = widget->window();
    top->winId();
    QWindow* handle = top->windowHandle();
    return xcb_window_t(handle ? handle->winId() : top->winId());
}

// Hears the top-level's native window made, or made again: the widget shown or given another
// window id, the QWindow's surface created or exposed (the X11 layer makes a window again inside
// its show, after a flag change, and says so to nobody: its first exposure is the first sign).
class WindowNumberWatcher : public QObject {
public:
    WindowNumberWatcher(QWidget* window, std::function<void(std::uint32_t, std::uint32_t)> made)
        : QObject(window), window_(window), made_(std::move(made)), last_(current())
    {
        window->installEventFilter(this);
        follow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        const bool onWidget = watched == window_ && (type == QEvent::Show || type == QEvent::WinIdChange);
        const bool onWindow = watched == handle_ && (type == QEvent::Expose || (type == QEvent::PlatformSurface &&
                                                     static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                                                         QPlatformSurfaceEvent::SurfaceCreated));
        if (onWidget || onWindow) {
            follow();
            const std::uint32_t now = current();
            if (now != 0 && now != last_)
                made_(std::exchange(last_, now), now);
        }
        return false;
    }

private:
    std::uint32_t current() const
    {
        if (!window_ || !window_->testAttribute(Qt::WA_WState_Created))
            return 0;
        QWindow* handle = window_->windowHandle();
        return handle && handle->handle() ? std::uint32_t(handle->winId()) : 0;
    }
    void follow()
    {
        QWindow* handle = window_ ? window_->windowHandle() : nullptr;
        if (handle == handle_)
            return;
        if (handle_)
            handle_->removeEventFilter(this);
        handle_ = handle;
        if (handle_)
            handle_->installEventFilter(this);
    }

    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
    std::function<void(std::uint32_t, std::uint32_t)> made_;
    std::uint32_t last_ = 0;
};

// The watcher that keeps a widget's mark on its native window, one a widget.
constexpr const char* kMarkWatcherProperty = "platform.windowSharingNoneWatcher";

void keepMarkOnNativeWindow(QWidget* top)
{
    if (top->property(kMarkWatcherProperty).toBool())
        return;
    top->setProperty(kMarkWatcherProperty, true);
    watchWindowNumber(top, [top = QPointer<QWidget>(top)](std::uint32_t previous, std::uint32_t made) {
        // The window it replaces is gone: off the list, so the capture stops asking about it.
        if (previous != 0)
            setWindowNotShared(xcb_window_t(previous), false);
        if (top && top->property(kWidgetProperty).toBool()) {
            waitForQtsRequests();
            setWindowNotShared(xcb_window_t(made), true);
        }
    });
}
} // namespace

void setWindowSharingNone(QWidget* window, bool none)
{
    if (!window)
        return;
    window->setProperty(kWidgetProperty, none);
    if (!onX11())
        return;
    QWidget* top = window->window();
    if (none)
        keepMarkOnNativeWindow(top);
    // A window not made yet is marked when Qt makes it, at its show, before it is mapped; made
    // now, a flag given later (floating) would have Qt make it again at the show.
    if (!top->testAttribute(Qt::WA_WState_Created))
        return;
    const auto number = topLevelNativeWindow(top);
    if (none)
        waitForQtsRequests();
    setWindowNotShared(number, none);
}

bool isWindowSharingNone(QWidget* window)
{
    if (!window)
        return false;
    if (onX11() && window->window()->testAttribute(Qt::WA_WState_Created))
        return isWindowNotShared(topLevelNativeWindow(window));
    return window->property(kWidgetProperty).toBool();
}

std::uint32_t windowNumber(QWidget* window)
{
    if (!window || !onX11())
        return 0;
    return std::uint32_t(topLevelNativeWindow(window));
}

QObject* watchWindowNumber(QWidget* window, std::function<void(std::uint32_t previous, std::uint32_t number)> made)
{
    if (!window || !onX11())
        return nullptr;
    return new WindowNumberWatcher(window->window(), std::move(made));
}

} // namespace platform

namespace platform {

namespace {

class NotSharedWindowsFilter : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Polish:
            if (watched->isWidgetType())
                settleFlags(static_cast<QWidget*>(watched));
            break;
        case QEvent::Show:
            if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
                mark(static_cast<QWidget*>(watched));
            break;
        case QEvent::Expose:
            // A native window made again behind the widget's back is marked at its first exposure
            // at the latest.
            if (watched->isWindowType() && onX11())
                markAgain(static_cast<QWindow*>(watched));
            break;
        case QEvent::PlatformSurface:
            if (watched->isWindowType() && onX11()) {
                auto* window = static_cast<QWindow*>(watched);
                const auto type = static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType();
                // A top-level native window is marked as soon as it exists, before Qt maps it: the
                // X11 layer makes some windows again after the widget's Show (tool tips), and a
                // window first marked at its exposure could reach a picture taken in between.
                if (type == QPlatformSurfaceEvent::SurfaceCreated && window->isTopLevel())
                    markAgain(window);
                else if (type == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
                    forget(window);
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    // The X11 layer gives tool tips these flags itself when it shows them, and makes the native
    // window again, after the widget's Show, when they were not there from the start: the mark
    // would be on the first window. Given before the native window exists, nothing is made again.
    static void settleFlags(QWidget* widget)
    {
        constexpr Qt::WindowFlags tipFlags = Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint;
        if (widget->windowType() != Qt::ToolTip || widget->testAttribute(Qt::WA_WState_Created) ||
            (widget->windowFlags() & tipFlags) == tipFlags)
            return;
        widget->setWindowFlags(widget->windowFlags() | tipFlags);
    }

    static void mark(QWidget* window)
    {
        QVariant number(true);
        if (onX11()) {
            window->winId(); // made now when not yet
            QWindow* handle = window->windowHandle();
            number = QVariant(qulonglong(handle ? handle->winId() : window->winId()));
        }
        if (window->property(kMarkedWindowProperty) == number && window->property(kWidgetProperty).toBool())
            return;
        setWindowSharingNone(window, true);
        window->setProperty(kMarkedWindowProperty, number);
    }

    static void markAgain(QWindow* window)
    {
        if (!window->handle())
            return;
        const auto number = xcb_window_t(window->winId());
        const auto marked = windowsMarkedNotSharedHere();
        if (std::find(marked.begin(), marked.end(), number) != marked.end())
            return;
        waitForQtsRequests();
        setWindowNotShared(number, true);
    }

    static void forget(QWindow* window)
    {
        // Only windows of ours still on the list: no round trip for the others.
        const auto number = xcb_window_t(window->winId());
        const auto marked = windowsMarkedNotSharedHere();
        if (std::find(marked.begin(), marked.end(), number) != marked.end())
            setWindowNotShared(number, false);
    }
};

} // namespace

void keepAllWindowsOutOfCapture()
{
    constexpr const char* kInstalled = "platform.notSharedWindowsFilter";
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application || application->property(kInstalled).toBool())
        return;
    application->setProperty(kInstalled, true);
    application->installEventFilter(new NotSharedWindowsFilter(application));
}

} // namespace platform
