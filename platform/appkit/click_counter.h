#pragma once
// The click count of a press: 1 for a single click, 2 for the second press of a double click, 3
// for a triple click, and so on. Qt hands a widget a press and, for the second press only, a
// double-click event; controls that act on "a press whose click count is 1" (so that a double or
// triple click runs an action once) keep a counter and feed it every press, double-click events
// included.
//
// A press counts on from the previous one when it comes within the double-click interval of it
// and within the double-click distance of where it was made (QStyleHints), with the same button;
// otherwise it starts again at 1. It also starts again when any other press or key press reached
// the program in between, anywhere in it (a click elsewhere, Escape): a counter of one control
// sees only the presses on it, and Quit, Escape, Quit in quick succession is two single clicks,
// not a double click. The program's input is watched from the first press a counter takes.
//
// Threads: the thread of the widget that owns it.

#include <QPointF>

#include <cstdint>

class QMouseEvent;

namespace platform {

class ClickCounter {
public:
    // Counts the press (a MouseButtonPress or MouseButtonDblClick event) and answers its count.
    int press(const QMouseEvent& event);
    // The same from its parts: event time in milliseconds, global position, button, and whether
    // another press or a key press came in since this counter's previous press.
    int press(std::uint64_t timestampMs, QPointF globalPosition, int button, bool otherInputSince = false);
    // The count of the last press (0 before the first).
    int count() const { return count_; }
    void reset() { count_ = 0; }

private:
    int count_ = 0;
    std::uint64_t lastTimestampMs_ = 0;
    QPointF lastPosition_;
    int lastButton_ = 0;
    std::uint64_t lastInput_ = 0;
};

} // namespace platform
