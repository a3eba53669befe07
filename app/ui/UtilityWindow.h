#pragma once
// The preferences and utility windows: a plain top-level window in the dark palette, floating
// (kept above normal windows, as the main window is), transient for the main window when there is
// one (the window manager keeps it over that window and with it on its desktop), on every desktop
// and kept out of screen capture. The floating and the transient parent are set before the first
// show: a flag change hides a shown window.
//
//     auto* window = new UtilityWindow();
//     window->setTransientParentWindow(mainWindow);   // null: no parent, a window of its own
//     window->setStepAside([] { ... });                // what it does when it would hide a question
//     window->show();
//
// What a window presents for the user to answer or read (a question, a result) must be in sight,
// and a utility window is kept above the window it belongs to. The screens that ask or tell call
// bringIntoSight(theirView) as they appear: every shown utility window that covers part of that
// window steps aside (its step-aside answer; without one it hides); when the keyboard is in one of
// the program's windows (the X server's input focus, exact at once), the window comes to the front
// and takes it, so the answer's keys (Return, Escape) reach the question; when it is not (the user
// is in another program, or the window is minimised), the window is neither raised nor activated
// and asks for the user's attention instead, until the user comes back to it or nothing it brought
// into sight is left to answer. Utility windows beside it stay where they are. A utility window shown while the question stands is placed
// clear of it (the preferences: PreferencesWindowController::show).
//
// Threads: the main thread.

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>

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

    // What the window does when it covers a window that brings something into sight (the
    // preferences: their own close). Without one it hides.
    void setStepAside(std::function<void()> stepAside) { stepAside_ = std::move(stepAside); }
    void stepAside();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyTransientParent();
    QPointer<QWidget> transientParent_;
    std::function<void()> stepAside_;
};

// `view`'s window shows something to answer or read: the utility windows over it step aside, and
// while the program has the keyboard (platform::programHoldsKeyboardFocus) it comes to the front
// with the keyboard. Where the user is not in the program (another program's window has the
// keyboard) or the window is minimised, it neither raises, takes the keyboard nor restores the
// window: it asks the window manager for the user's attention (platform::requestAttention: the
// task bar or the window list marks it) until the user comes back to it, or until no view brought
// into sight there is shown any more (answered, or taken back by the program: the request is
// withdrawn on the next turn). Nothing else for a view in no shown window.
void bringIntoSight(QWidget* view);

// Whether the window shows something a screen brought into sight (a question, a result) that is
// still shown there: a utility window placed later must not cover it.
bool presentsSomethingToAnswer(const QWidget* window);
