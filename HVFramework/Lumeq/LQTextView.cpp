/*
 * Exposes a QPlainTextEdit's text as a signal cached on the view's QtPropertyAdapter, so repeated
 * calls share one signal; each click signal throws.
 */
#include "HVFramework/Lumeq/LQTextView.h"

#include "platform/foundation/exception.h"
#include "platform/foundation/qt_property_adapter.h"

#include <QPlainTextEdit>

namespace {

const platform::AssociationKey kTextViewSignalKey("LQTextSignal");

platform::Value plainText(const QPlainTextEdit* view) { return platform::Value(view->toPlainText().toStdString()); }

} // namespace

namespace LQ {

LQSignalRef textSignal(QPlainTextEdit* view)
{
    if (!view)
        return nullptr;
    auto control = platform::QtPropertyAdapter::forObject(view);
    // A signal already stored is returned as it is, so only the first call connects to
    // textChanged.
    if (auto signal = control->associatedObject(kTextViewSignalKey).objectAs<LQSignal>())
        return signal;
    auto signal = LQSignal::signal();
    // Seeded with the current text before connecting, so the signal has a value at once.
    signal->setValue(plainText(view));
    std::weak_ptr<LQSignal> weakSignal = signal;
    // Each textChanged rereads the whole text. The signal is held weakly, and the view is the
    // connection's context, so Qt drops the connection with the view.
    QObject::connect(view, &QPlainTextEdit::textChanged, view, [weakSignal, view] {
        if (auto s = weakSignal.lock())
            s->setValue(plainText(view));
    });
    control->setAssociatedObject(kTextViewSignalKey, platform::Value(signal));
    return signal;
}

// Each throws platform::Exception::unimplemented whatever the argument, null included.
LQSignalRef clickedCharacterSignal(QPlainTextEdit*) { throw platform::Exception::unimplemented("clickedCharacterSignal"); }
LQSignalRef clickedLineSignal(QPlainTextEdit*) { throw platform::Exception::unimplemented("clickedLineSignal"); }
LQSignalRef clickedWordSignal(QPlainTextEdit*) { throw platform::Exception::unimplemented("clickedWordSignal"); }
LQSignalRef clickedSentenceSignal(QPlainTextEdit*) { throw platform::Exception::unimplemented("clickedSentenceSignal"); }
LQSignalRef clickedParagraphSignal(QPlainTextEdit*) { throw platform::Exception::unimplemented("clickedParagraphSignal"); }
LQSignalRef clickedSignal(QPlainTextEdit*) { throw platform::Exception::unimplemented("clickedSignal"); }

} // namespace LQ
