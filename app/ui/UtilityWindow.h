#pragma once
// The preferences and utility windows: a plain top-level window in the dark palette, floating
// (kept above normal windows, as the main window is), transient for the main window when there is
// one (the window manager keeps it over that window and with it on its desktop), on every desktop
// and kept out of screen capture. The floating and the transient parent are set before the first
// show: a flag change hides a shown window.
//
//     auto* window = new UtilityWindow();
//     window->setTransientParentWindow(mainWindow);   // null: no parent, a window of its own
//     window->show();
//
// Threads: the main thread.

#include <QPointer>
#include <QWidget>

#include <cstdint>

// Window levels of the program's windows (both kept above normal windows: platform::setFloating).
inline constexpr std::int64_t kMainWindowLevel = 2147483629;
inline constexpr std::int64_t kUtilityWindowLevel = kMainWindowLevel + 1;

// Never collapsible (it is no CollapsibleWindow); its level is one above the main window's and
// nothing lowers it.
class UtilityWindow : public QWidget {
public:
    explicit UtilityWindow(QWidget* parent = nullptr);
    std::int64_t level() const { return kUtilityWindowLevel; }
    void setLevel(std::int64_t) {}

    // The main window this one stays over (not a Qt parent: the window controller owns this
    // window, the main window does not). Null clears it.
    void setTransientParentWindow(QWidget* window);
    QWidget* transientParentWindow() const { return transientParent_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyTransientParent();
    QPointer<QWidget> transientParent_;
};
