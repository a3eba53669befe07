// Error events: handler order and results, the any-source fallback, bubbling through listeners,
// disposal, and sources watched through their "error".

#include "HVFramework/HVFoundation/ErrorEvents.h"

#include "HVFramework/Lumeq/LQListenable.h"
#include "platform/foundation/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::Value;

namespace {

// A minimal error holder whose "error" property is declared with a getter and setter, so changes
// to it can be observed by name.
class Node : public platform::Object, public ErrorState {
    PLATFORM_OBJECT(Node, platform::Object)
public:
    static std::shared_ptr<Node> make() { return platform::makeObject<Node>(); }
    static void declareClass(platform::ClassDeclaration<Node>& d)
    {
        d.property(
            "error", [](const Node& n) { return Value(n.error_); },
            [](Node& n, const Value& v) { n.setError(v.error()); });
    }
    platform::ErrorRef error() const override { return error_; }
    // setAndNotify announces the change under "error", and a registered error source's watch
    // reacts to that name.
    void setError(platform::ErrorRef e) override { setAndNotify(error_, std::move(e), "error"); }

private:
    Node() = default;
    platform::ErrorRef error_;
};

// A listener that answers delegated errors itself.
class Answering : public platform::Object, public ErrorHandler {
    PLATFORM_OBJECT(Answering, platform::Object)
public:
    // Counts each question and returns the preset answer, so a test can see that it was asked
    // instead of its handler table.
    bool handleError(const platform::ErrorRef&, const platform::ObjectRef&) override
    {
        ++asked;
        return answer;
    }
    bool answer = false;
    int asked = 0;

private:
    Answering() = default;
};

// One shared error lets every logging handler check that it received exactly the error that was
// raised.
const platform::ErrorRef kError = platform::Error::make("Test", 7, "failed");

// A handler that logs its name and answers the result.
ErrorHandlerBlock logging(std::vector<std::string>& log, std::string name, int result)
{
    // The result is returned unchanged, so each case sets how the walk continues by the number it
    // passes in.
    return [&log, name, result](const platform::ErrorRef& e, const platform::ObjectRef&) {
        EXPECT_EQ(e, kError);
        log.push_back(name);
        return result;
    };
}

// Joins the names with single spaces and clears the log, so each check sees only the handlers
// asked since the previous check.
std::string joined(std::vector<std::string>& log)
{
    std::string out;
    for (const auto& s : log)
        out += (out.empty() ? "" : " ") + s;
    log.clear();
    return out;
}

} // namespace

TEST(ErrorEvents, HandlerWalks)
{
    // Each case lists the results of the source's handlers in registration order and of the
    // any-source handlers, whether handleError reports success, and which handlers were asked, in
    // order.
    const struct {
        const char* name;
        std::vector<int> sourceResults; // oldest first
        std::vector<int> anyResults;
        bool handled;
        const char* asked;
    } cases[] = {
        {"newest first, older handles", {1, 0}, {}, true, "s1 s0"},
        {"newest handles: older not asked", {0, 3}, {1}, true, "s1"},
        {"unknown result counts as not handled", {7}, {}, false, "s0"},
        {"any-source handlers after the source's", {0}, {0, 1}, true, "s0 a1"},
        {"delegate without listeners: no, walk ends, any runs", {0, 2}, {1}, true, "s1 a0"},
        {"nothing anywhere", {}, {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        auto receiver = Node::make(), source = Node::make();
        // Holds every returned disposable until the case ends.
        std::vector<BlockDisposableRef> keep;
        for (std::size_t i = 0; i < c.sourceResults.size(); ++i)
            keep.push_back(HV::addErrorHandler(*receiver, logging(log, "s" + std::to_string(i), c.sourceResults[i]), source));
        for (std::size_t i = 0; i < c.anyResults.size(); ++i)
            keep.push_back(HV::addErrorHandler(*receiver, logging(log, "a" + std::to_string(i), c.anyResults[i])));
        // The first case traces the walk: s1 answers 0 and the walk moves on to s0, which answers
        // 1 and ends it as handled.
        EXPECT_EQ(HV::handleError(*receiver, kError, source), c.handled);
        EXPECT_EQ(joined(log), c.asked);
    }
}

TEST(ErrorEvents, DisposalAndRemoval)
{
    std::vector<std::string> log;
    auto receiver = Node::make(), source = Node::make(), other = Node::make();
    auto first = HV::addErrorHandler(*receiver, logging(log, "first", 0), source);
    auto second = HV::addErrorHandler(*receiver, logging(log, "second", 0), source);
    auto any = HV::addErrorHandler(*receiver, logging(log, "any", 0));
    // Disposing twice is harmless; the second call changes nothing.
    second->dispose();
    second->dispose();
    HV::handleError(*receiver, kError, source);
    EXPECT_EQ(joined(log), "first any") << "only the disposed handler went";
    HV::handleError(*receiver, kError, other);
    EXPECT_EQ(joined(log), "any") << "another source's handlers are not asked";
    // A null source, like an unrelated one, reaches only the any-source handlers.
    HV::handleError(*receiver, kError, nullptr);
    EXPECT_EQ(joined(log), "any");

    // Drops the source's whole handler array, so the later dispose of first has nothing left to
    // remove.
    HV::removeErrorHandlersForSource(*receiver, source.get());
    auto later = HV::addErrorHandler(*receiver, logging(log, "later", 0), source);
    first->dispose(); // its array was dropped: nothing visible
    HV::handleError(*receiver, kError, source);
    EXPECT_EQ(joined(log), "later any");
    // A null source here removes the any-source handlers.
    HV::removeErrorHandlersForSource(*receiver, nullptr);
    HV::handleError(*receiver, kError, source);
    EXPECT_EQ(joined(log), "later");
    EXPECT_NE(HV::errorSourceKey(source.get()), HV::kAnyErrorSourceKey);
    EXPECT_EQ(HV::errorSourceKey(nullptr), "0x0");
}

TEST(ErrorEvents, BubblesUpTheListeners)
{
    std::vector<std::string> log;
    auto task = Node::make(), queue = Node::make(), screen = Node::make(), source = Node::make();
    // Errors bubble from task to queue to screen along these listener links.
    LQ::addListener(*task, queue);
    LQ::addListener(*queue, screen);
    auto t = HV::addErrorHandler(*task, logging(log, "task", ErrorHandlerResultDelegate), source);
    auto q = HV::addErrorHandler(*queue, logging(log, "queue", ErrorHandlerResultDelegate));
    // The task's source handler and the queue's any handler both delegate, so only the screen's
    // handler, two levels up, takes the error.
    auto s = HV::addErrorHandler(*screen, logging(log, "screen", ErrorHandlerResultHandled), source);
    EXPECT_TRUE(HV::handleError(*task, kError, source));
    EXPECT_EQ(joined(log), "task queue screen") << "each level runs its own source and any handlers";

    s->dispose();
    EXPECT_FALSE(HV::handleError(*task, kError, source)) << "nobody up the tree takes it";
    EXPECT_EQ(joined(log), "task queue");

    // A listener that answers for itself is asked instead of its table.
    auto answering = platform::makeObject<Answering>();
    answering->answer = true;
    LQ::addListener(*queue, answering);
    EXPECT_TRUE(HV::handleError(*task, kError, source));
    EXPECT_EQ(answering->asked, 1);
}

TEST(ErrorEvents, WatchedSources)
{
    std::vector<std::string> log;
    auto receiver = Node::make(), source = Node::make();
    auto h = HV::addErrorHandler(*receiver, logging(log, "h", ErrorHandlerResultHandled), source);
    auto any = HV::addErrorHandler(*receiver, logging(log, "any", ErrorHandlerResultNotHandled));
    HV::registerErrorSource(*receiver, source);
    // A second registration of the same source adds no second watch, so one error is handled once.
    HV::registerErrorSource(*receiver, source);
    auto watch = HV::errorHandle(*receiver, *source);
    ASSERT_TRUE(watch);
    // The watch passes the new error to handling; h answers handled, so the any handler is never
    // asked.
    source->setError(kError);
    EXPECT_EQ(joined(log), "h") << "one watch, one handling";
    source->setError(nullptr);
    EXPECT_EQ(joined(log), "") << "nil is no error";

    // Unregistering ends the watch and also removes the handlers that were added for this source.
    HV::unregisterErrorSource(*receiver, *source);
    EXPECT_FALSE(HV::errorHandle(*receiver, *source));
    source->setError(kError);
    EXPECT_EQ(joined(log), "") << "no longer watched";
    HV::handleError(*receiver, kError, source);
    EXPECT_EQ(joined(log), "any") << "the source's handlers went, the any handlers stay";
    HV::unregisterErrorSource(*receiver, *source); // not watched: nothing

    // A source that already failed is handled at once; the watch ends with the receiver and lets
    // the source go.
    auto failed = Node::make();
    failed->setError(kError);
    // Registering a source that already holds an error handles it at once; h is gone, so only the
    // any handler logs.
    HV::registerErrorSource(*receiver, failed);
    EXPECT_EQ(joined(log), "any");
    std::weak_ptr<Node> weakFailed = failed;
    failed.reset();
    EXPECT_FALSE(weakFailed.expired()) << "the watch holds its source";
    // Destroying the receiver ends its watch, which releases the last strong reference to the
    // failed source.
    receiver.reset();
    EXPECT_TRUE(weakFailed.expired());
}
