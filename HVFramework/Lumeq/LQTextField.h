#pragma once
// A single-line text field (QLineEdit) as signals, so view models follow typing, the end of
// editing and Return without touching the widget:
//
//     LQ::textSignal(nameField)->map(...);                 // the text now, then every change
//     LQ::subscribe(LQ::returnSignal(nameField), [](const platform::Value& field) { ... });
//
// The signals are kept on the field (on its platform::QtPropertyAdapter, under "LQTextSignal",
// "LQEndEditingSignal" and "LQOnEnterSignal"), so every call returns the same signal, and they go
// with the field. The field appears in values as its adapter: value.objectAs<QtPropertyAdapter>()
// ->qobject() is the field.
//
// Threads: the main thread (the field's).

#include "HVFramework/Lumeq/LQSignal.h"

class QLineEdit;

namespace LQ {

// The field's text: its current text at once (replayed to every subscriber), then each change,
// typed or set by program. Equal texts are not delivered twice.
LQSignalRef textSignal(QLineEdit* field);
// The field (its adapter) each time editing ends: Return, or the focus leaving after a change.
// Repetitive: every end is delivered.
LQSignalRef endSignal(QLineEdit* field);
// The field (its adapter) each time Return is pressed in it. Repetitive: a second Return in the
// same field is delivered again, so a command bound to it runs again. Like every signal it replays
// its last value (the last Return) to a later subscriber.
LQSignalRef returnSignal(QLineEdit* field);
// What Return does: puts the field into returnSignal(field).
void onEnter(QLineEdit* field);

} // namespace LQ
