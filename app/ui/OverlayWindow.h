#pragma once
// The full-screen overlay: a borderless, transparent window over a whole display (menu bars and
// panels included), above other windows, that lets every click through, that the window manager
// leaves alone (override-redirect) and that screen capture does not see.
//
// OverlayController sets the window up when it loads and covers the display of the application's
// first window (or the primary display) with it; when the watched window changes display the
// overlay follows.
//
// Threads: the main thread.

#include "platform/appkit/view_controller.h"

#include <QWidget>

class OverlayWindow : public QWidget {
public:
    explicit OverlayWindow(QWidget* parent = nullptr);
    // Puts the view into the window, filling it.
    void setContentView(QWidget* view);
    // Lets go of the hidden window's native window and its picture in memory (a whole display's
    // worth, though only the banner shows); showing it again makes both anew, with the window's
    // flags, shape and opacity as they were.
    void releaseSurface();
};

class OverlayController : public platform::WindowController {
    PLATFORM_OBJECT(OverlayController, platform::WindowController)
public:
    static std::shared_ptr<OverlayController> create() { return platform::makeObject<OverlayController>(); }

    OverlayWindow* overlayWindow() { return static_cast<OverlayWindow*>(window()); }
    // Declared for the screens; the kit does not read it.
    bool visible() const { return visible_; }
    void setVisible(bool visible) { visible_ = visible; }

    void windowDidLoad() override;
    // Covers the display of the application's first window (or the primary display) again.
    void shouldRepositionWindow();

protected:
    OverlayController() = default;
    QWidget* loadWindow() override { return new OverlayWindow; }

private:
    bool visible_ = false;
};
