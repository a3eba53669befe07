/*
 * Tests whileAlive, which wraps a body that takes an object by reference into a callable holding
 * only a weak pointer to that object. While the object lives, calling the wrapper runs the body
 * with the object and the call's arguments and returns the body's result. Once the object is gone,
 * the body does not run and the wrapper returns its result type's default: null, false or 0.
 * Bodies may be lambdas or member functions, and wrappers connect to Qt signals even when the body
 * takes fewer arguments than the signal sends.
 */
#include "platform/foundation/object.h"
#include "platform/foundation/weak_callback.h"

#include <gtest/gtest.h>

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// An object with an observable count property and a public list of heard words, for bodies to
// change.
class Counter : public platform::Object {
    PLATFORM_OBJECT(Counter, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<Counter>& d)
    {
        d.property("count", &Counter::count, &Counter::setCount);
    }
    int count() const { return count_; }
    void setCount(int count) { setAndNotify(count_, count, "count"); }
    void hear(const std::string& word) { heard.push_back(word); }
    std::vector<std::string> heard;

private:
    Counter() = default;
    int count_ = 0;
};

} // namespace

TEST(WhileAlive, RunsTheBodyWithTheOwnerAndTheArgumentsWhileItLives)
{
    auto counter = platform::makeObject<Counter>();
    std::function<int(const std::string&, int)> callback =
        platform::whileAlive(counter->weakFromThis<Counter>(), [](Counter& self, const std::string& word, int times) {
            for (int i = 0; i < times; ++i)
                self.heard.push_back(word);
            return int(self.heard.size());
        });
    // Each call appends the word the given number of times, so the list grows to 2 and then to 3.
    EXPECT_EQ(callback("ready", 2), 2);
    EXPECT_EQ(callback("set", 1), 3);
    EXPECT_EQ(counter->heard, (std::vector<std::string>{"ready", "ready", "set"}));
}

TEST(WhileAlive, NeitherKeepsTheOwnerNorRunsAfterIt)
{
    auto counter = platform::makeObject<Counter>();
    std::weak_ptr<Counter> watch = counter;
    int runs = 0;
    // The body hands out a strong pointer, so the test can check that the owner is not kept alive
    // between calls.
    std::function<std::shared_ptr<Counter>()> handsOut =
        platform::whileAlive(counter->weakFromThis<Counter>(), [&runs](Counter& self) {
            ++runs;
            return self.sharedFromThis<Counter>();
        });
    std::function<bool()> answers = platform::whileAlive(watch, [](Counter&) { return true; });
    std::function<void(int)> stores = platform::whileAlive(watch, [](Counter& self, int value) { self.setCount(value); });
    EXPECT_EQ(handsOut(), counter);
    stores(4);
    EXPECT_EQ(counter->count(), 4);

    // Dropping the only strong pointer must destroy the counter, even though three wrappers still
    // point at it.
    counter.reset();
    EXPECT_TRUE(watch.expired()) << "the callbacks held the owner";
    // After the owner is gone, each wrapper returns its type's default and the body is skipped, so
    // runs stays at 1.
    EXPECT_EQ(handsOut(), nullptr);
    EXPECT_FALSE(answers());
    stores(5);
    EXPECT_EQ(runs, 1);
}

TEST(WhileAlive, TakesAMemberFunctionForTheBody)
{
    auto counter = platform::makeObject<Counter>();
    // A member function serves as the body, called on the living object with the call's arguments.
    std::function<void(const std::string&)> hears =
        platform::whileAlive(counter->weakFromThis<Counter>(), &Counter::hear);
    std::function<int()> counts = platform::whileAlive(counter->weakFromThis<Counter>(), &Counter::count);
    hears("one");
    counter->setCount(7);
    EXPECT_EQ(counts(), 7);
    EXPECT_EQ(counter->heard, (std::vector<std::string>{"one"}));

    counter.reset();
    hears("two"); // nobody to hear it
    // With the owner gone, the wrapper returns int's default, 0.
    EXPECT_EQ(counts(), 0);
}

// Qt's connect finds out which of a signal's arguments a callback takes by trying it with fewer:
// a body that wants none must still connect to a signal that has some.
TEST(WhileAlive, ConnectsToAQtSignalWhoseArgumentsTheBodyLeavesOut)
{
    auto counter = platform::makeObject<Counter>();
    // objectNameChanged sends the new name. The first body takes none of the signal's arguments
    // and the second takes the name.
    QObject source;
    QObject::connect(
        &source, &QObject::objectNameChanged, &source,
        platform::whileAlive(counter->weakFromThis<Counter>(), [](Counter& self) { self.setCount(self.count() + 1); }));
    QObject::connect(&source, &QObject::objectNameChanged, &source,
                     platform::whileAlive(counter->weakFromThis<Counter>(),
                                          [](Counter& self, const QString& name) { self.hear(name.toStdString()); }));
    source.setObjectName("first");
    EXPECT_EQ(counter->count(), 1);
    EXPECT_EQ(counter->heard, (std::vector<std::string>{"first"}));

    counter.reset();
    // The signal still fires after the counter is gone, and neither wrapper may reach the
    // destroyed object.
    source.setObjectName("second"); // nobody to tell
}
