// Text controls as signals, driven through real widgets: typed keys (QTest), text set by program,
// Return and the focus leaving; the signals are kept on the control and go with it.

#include "HVFramework/Lumeq/LQTextField.h"
#include "HVFramework/Lumeq/LQTextView.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/qt_property_adapter.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Keeps the subscription in a member, so the handlers stay attached for as long as the Recorder
// lives, and stores every delivered value in arrival order.
struct Recorder {
    std::vector<platform::Value> values;
    bool closed = false;
    BlockDisposableRef subscription;
    explicit Recorder(const LQSignalRef& signal)
    {
        // The first handler appends each value the signal sends. The second runs when the signal
        // ends, which is how the tests see that a signal closed along with its widget.
        subscription = signal->addValueHandler([this](const platform::Value& v) { values.push_back(v); },
                                               [this] { closed = true; });
    }
    // Turns the recorded values into strings in delivery order, so a whole sequence of texts can
    // be compared in one expectation.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& v : values)
            out.push_back(v.string());
        return out;
    }
};

// Return and end-of-editing signals carry the widget wrapped in a QtPropertyAdapter. This gives
// back its QObject, or nullptr when the value holds no adapter.
QObject* widgetOf(const platform::Value& value)
{
    auto adapter = value.objectAs<platform::QtPropertyAdapter>();
    return adapter ? adapter->qobject() : nullptr;
}

} // namespace

TEST(LQTextField, TextFollowsTypingAndProgram)
{
    QLineEdit field("ab");
    auto signal = LQ::textSignal(&field);
    // A second request must give back the same signal object, because it is kept on the field
    // rather than made anew.
    EXPECT_EQ(LQ::textSignal(&field), signal) << "kept on the field";
    Recorder r(signal);
    QTest::keyClicks(&field, "cd");
    field.setText("new");
    // The repeated text appears only once in the expected list, so setting unchanged text sends
    // nothing.
    field.setText("new");
    QTest::keyClick(&field, Qt::Key_Backspace);
    // Trace: "ab" arrives at subscription as the current text, each typed key adds one value
    // ("abc", "abcd"), the program's "new" comes once, and Backspace gives "ne".
    EXPECT_EQ(r.texts(), (std::vector<std::string>{"ab", "abc", "abcd", "new", "ne"}));
    // A null widget yields a null signal instead of throwing.
    EXPECT_EQ(LQ::textSignal(static_cast<QLineEdit*>(nullptr)), nullptr);
}

TEST(LQTextField, EveryReturnIsDelivered)
{
    QLineEdit field;
    int runs = 0;
    QObject* seen = nullptr;
    // The returned command keeps the subscription alive while `command` is in scope.
    auto command = LQ::subscribe(LQ::returnSignal(&field), [&](const platform::Value& v) {
        ++runs;
        seen = widgetOf(v);
    });
    EXPECT_EQ(runs, 0) << "nothing before the first Return";
    QTest::keyClicks(&field, "go");
    QTest::keyClick(&field, Qt::Key_Return);
    QTest::keyClick(&field, Qt::Key_Return);
    QTest::keyClick(&field, Qt::Key_Enter);
    // Two Returns and one Enter give three runs, so unlike the text signal, repeated equal values
    // are all delivered.
    EXPECT_EQ(runs, 3) << "the same field again still runs the command";
    EXPECT_EQ(seen, &field);
    EXPECT_EQ(LQ::returnSignal(&field), LQ::returnSignal(&field));

    // onEnter is what Return does, and does nothing until the field has its signal.
    LQ::onEnter(&field);
    // onEnter on a field that already has its signal counts as one more Return: 3 becomes 4.
    EXPECT_EQ(runs, 4);
    QLineEdit other;
    // `other` has no return signal yet, so this call reaches no one. The subscription made
    // afterwards shows it is not replayed either.
    LQ::onEnter(&other);
    int otherRuns = 0;
    auto otherCommand = LQ::subscribe(LQ::returnSignal(&other), [&](const platform::Value&) { ++otherRuns; });
    EXPECT_EQ(otherRuns, 0);
}

TEST(LQTextField, EndOfEditing)
{
    QLineEdit field;
    auto signal = LQ::endSignal(&field);
    EXPECT_EQ(LQ::endSignal(&field), signal);
    Recorder r(signal);
    QTest::keyClicks(&field, "x");
    QTest::keyClick(&field, Qt::Key_Return);
    QTest::keyClicks(&field, "y");
    // The focus-out event is sent straight to the widget, so the test needs no shown window and no
    // real focus change.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&field, &focusOut);
    // Return ends editing once. Typing "y" and then losing focus ends it a second time, because
    // the text changed.
    ASSERT_EQ(r.values.size(), 2u) << "Return, then the focus leaving after a change";
    EXPECT_EQ(widgetOf(r.values[0]), &field);
    EXPECT_EQ(widgetOf(r.values[1]), &field);
}

TEST(LQTextField, SignalsGoWithTheField)
{
    auto field = std::make_unique<QLineEdit>("t");
    Recorder text(LQ::textSignal(field.get()));
    Recorder enter(LQ::returnSignal(field.get()));
    Recorder end(LQ::endSignal(field.get()));
    // Weak pointers watch the lifetimes of the signals and the adapter without keeping them alive.
    std::weak_ptr<LQSignal> weakText = LQ::textSignal(field.get());
    std::weak_ptr<LQSignal> weakEnter = LQ::returnSignal(field.get());
    std::weak_ptr<platform::QtPropertyAdapter> weakControl = platform::QtPropertyAdapter::forObject(field.get());
    // Return and the end of editing leave the field (its adapter) as the signals' last value.
    QTest::keyClick(field.get(), Qt::Key_Return);
    ASSERT_EQ(enter.values.size(), 1u);
    ASSERT_EQ(end.values.size(), 1u);
    // The recorded values wrap the field's adapter. Clearing them first means the expiry checks
    // below test only what the signals and the adapter keep for themselves.
    enter.values.clear();
    end.values.clear();
    // Destroying the field must expire both signals and the adapter, and must send the end to all
    // three recorders.
    field.reset();
    EXPECT_TRUE(weakText.expired());
    EXPECT_TRUE(weakEnter.expired()) << "the signal holding the field does not outlive it";
    EXPECT_TRUE(weakControl.expired());
    EXPECT_TRUE(text.closed && enter.closed && end.closed) << "subscribers hear the end";
}

TEST(LQTextView, TextFollowsEditsAndProgram)
{
    QPlainTextEdit view("one");
    auto signal = LQ::textSignal(&view);
    EXPECT_EQ(LQ::textSignal(&view), signal);
    Recorder r(signal);
    // Puts the cursor after "one" so the typed "!" is appended to the text.
    view.moveCursor(QTextCursor::End);
    QTest::keyClicks(&view, "!");
    QTest::keyClick(&view, Qt::Key_Return);
    view.setPlainText("two");
    view.setPlainText("two");
    // Return inserts a newline, giving "one!\n". The second identical setPlainText adds nothing.
    EXPECT_EQ(r.texts(), (std::vector<std::string>{"one", "one!", "one!\n", "two"}));

    // Each of these click signals is unsupported for a plain text view and must throw instead of
    // returning a signal.
    const std::pair<const char*, std::function<LQSignalRef(QPlainTextEdit*)>> unprovided[] = {
        {"clickedCharacterSignal", LQ::clickedCharacterSignal}, {"clickedLineSignal", LQ::clickedLineSignal},
        {"clickedWordSignal", LQ::clickedWordSignal},           {"clickedSentenceSignal", LQ::clickedSentenceSignal},
        {"clickedParagraphSignal", LQ::clickedParagraphSignal}, {"clickedSignal", LQ::clickedSignal},
    };
    for (const auto& [name, call] : unprovided) {
        try {
            call(&view);
            // Reached only when the call returned normally.
            ADD_FAILURE() << name << " answered";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "InternalInconsistencyException");
            // The reason must end with the exact name from the table.
            EXPECT_EQ(e.reason(), std::string("Unimplemented method called: ") + name);
        }
    }
}
