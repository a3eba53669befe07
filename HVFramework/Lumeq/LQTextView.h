#pragma once
// A multi-line text view (QPlainTextEdit) as a signal of its text.
//
// Threads: the main thread (the view's).

#include "HVFramework/Lumeq/LQSignal.h"

class QPlainTextEdit;

namespace LQ {

// The view's text: the current text at once, then the text after each edit, typed or set by
// program. Equal texts are not delivered twice. Kept on the view (its QtPropertyAdapter, under
// "LQTextSignal"): every call returns the same signal.
LQSignalRef textSignal(QPlainTextEdit* view);

// Declared for clicks on parts of the text but not provided: each raises
// "InternalInconsistencyException" "Unimplemented method called: <name>".
LQSignalRef clickedCharacterSignal(QPlainTextEdit* view);
LQSignalRef clickedLineSignal(QPlainTextEdit* view);
LQSignalRef clickedWordSignal(QPlainTextEdit* view);
LQSignalRef clickedSentenceSignal(QPlainTextEdit* view);
LQSignalRef clickedParagraphSignal(QPlainTextEdit* view);
LQSignalRef clickedSignal(QPlainTextEdit* view);

} // namespace LQ
