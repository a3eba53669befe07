// Listener fan-out: registration, weak holding, snapshots during a walk, and the questions.

#include "HVFramework/Lumeq/LQListenable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// The listener interface for these tests. ping does nothing by default, and agrees raises
// unimplementedReturningSelector, the way a listener that leaves out a message with a result
// behaves.
class IPing {
public:
    virtual ~IPing() = default;
    virtual void ping(int) {}
    // A message with a result: leaving it out raises.
    virtual bool agrees() { throw LQ::unimplementedReturningSelector("agrees"); }
};

// Logs its name with each ping and then runs onPing, so a hook can change the registrations while
// a walk is in progress. agrees logs "name?" and returns answer == 1, or falls back to the raising
// default when answer is negative.
class Listener : public platform::Object, public IPing, public LQ::IObjectChangeListener {
    PLATFORM_OBJECT(Listener, platform::Object)
public:
    // The log is stored as a raw pointer, so the vector must outlive the listener.
    static std::shared_ptr<Listener> make(std::string name, std::vector<std::string>* log)
    {
        auto l = platform::makeObject<Listener>();
        l->name = std::move(name);
        l->log = log;
        return l;
    }
    void ping(int n) override
    {
        log->push_back(name + std::to_string(n));
        if (onPing)
            onPing();
    }
    bool agrees() override
    {
        if (answer < 0)
            return IPing::agrees();
        log->push_back(name + "?");
        return answer == 1;
    }
    void objectDidChange(platform::Object&) override { log->push_back(name + " saw didChange"); }
    std::string name;
    std::vector<std::string>* log = nullptr;
    std::function<void()> onPing;
    int answer = 1; // 1 yes, 0 no, -1 left out

private:
    // The constructor is private; instances come from platform::makeObject.
    Listener() = default;
};

// Counts pings in an atomic shared with the test, so pings from the walker thread are safe to add
// up.
class Counter : public platform::Object, public IPing {
    PLATFORM_OBJECT(Counter, platform::Object)
public:
    void ping(int) override { pings->fetch_add(1); }
    std::atomic<int>* pings = nullptr;

private:
    Counter() = default;
};

// An object with no listener interface, used both as a source and as a listener that takes no
// messages.
class Plain : public platform::Object {
    PLATFORM_OBJECT(Plain, platform::Object)
private:
    Plain() = default;
};

// Joins the log with spaces and clears it, so each check sees only entries since the last one.
std::string joined(std::vector<std::string>& log)
{
    std::string out;
    for (const auto& s : log)
        out += (out.empty() ? "" : " ") + s;
    log.clear();
    return out;
}

} // namespace

TEST(Listenable, RegistrationOrderOnceEachAndWeak)
{
    std::vector<std::string> log;
    auto source = platform::makeObject<Plain>();
    auto other = platform::makeObject<Plain>();
    auto a = Listener::make("a", &log), b = Listener::make("b", &log);
    // b is added twice but recorded once, and keeps its first place before a.
    LQ::addListener(*source, b);
    LQ::addListener(*source, a);
    LQ::addListener(*source, b);
    LQ::addListener(*other, a);
    LQ::notifyListeners<IPing>(*source, [](IPing& l) { l.ping(1); });
    EXPECT_EQ(joined(log), "b1 a1") << "registration order, each once";

    // a is also registered on other; removing it there leaves its registration on source.
    LQ::removeListener(*other, *a);
    LQ::notifyListeners<IPing>(*source, [](IPing& l) { l.ping(2); });
    EXPECT_EQ(joined(log), "b2 a2") << "removal from one object leaves the other";
    // Removing an object that was never added changes nothing.
    LQ::removeListener(*source, *platform::makeObject<Plain>()); // never added: nothing

    // Dropping the last strong reference removes b, because listeners are held weakly.
    b.reset();
    LQ::notifyListeners<IPing>(*source, [](IPing& l) { l.ping(3); });
    EXPECT_EQ(joined(log), "a3") << "a destroyed listener drops out";

    LQ::addListener(*source, platform::makeObject<Plain>()); // not an IPing and gone at once
    // Listener does not take the will-change message, so only didChange reaches a.
    LQ::willChange(*source);
    LQ::didChange(*source);
    EXPECT_EQ(joined(log), "a saw didChange") << "messages a listener leaves out are skipped";
}

TEST(Listenable, WalksUseTheSnapshotTakenAtTheirStart)
{
    std::vector<std::string> log;
    auto source = platform::makeObject<Plain>();
    auto a = Listener::make("a", &log), b = Listener::make("b", &log), c = Listener::make("c", &log);
    LQ::addListener(*source, a);
    LQ::addListener(*source, b);
    // During the walk, a removes itself and adds c. The walk keeps its starting snapshot, so b is
    // still called and c is not; the next walk sees b and c.
    a->onPing = [&] {
        LQ::removeListener(*source, *a);
        LQ::addListener(*source, c);
    };
    b->onPing = [&] { b->onPing = nullptr; };
    LQ::notifyListeners<IPing>(*source, [](IPing& l) { l.ping(1); });
    EXPECT_EQ(joined(log), "a1 b1");
    a->onPing = nullptr;
    LQ::notifyListeners<IPing>(*source, [](IPing& l) { l.ping(2); });
    EXPECT_EQ(joined(log), "b2 c2");

    // A listener destroyed by an earlier one during the walk is not called.
    std::shared_ptr<Listener> doomed = Listener::make("d", &log);
    // The list is now b then d, since c is removed. b destroys d during the walk, so d, although
    // in the snapshot, is never called.
    b->onPing = [&] { doomed.reset(); };
    LQ::addListener(*source, doomed);
    LQ::removeListener(*source, *c);
    LQ::notifyListeners<IPing>(*source, [](IPing& l) { l.ping(3); });
    EXPECT_EQ(joined(log), "b3");
}

// A walk on one thread while listeners come and go on another (the capture manager hands its
// pictures on from a queue of its own while the broadcast adds and removes itself on the main
// thread): every walk sees whole entries, nothing crashes, and the listeners are reached.
TEST(Listenable, AWalkOnOneThreadMeetsListenersAddedAndRemovedOnAnother)
{
    std::atomic<int> pings{0};
    std::mutex current;
    auto source = platform::makeObject<Plain>();
    std::atomic<bool> done{false};
    // The walker copies source under the mutex, so the object it walks stays alive even if the
    // main thread replaces it meanwhile.
    std::thread walker([&] {
        while (!done.load()) {
            std::shared_ptr<Plain> walked;
            {
                std::lock_guard<std::mutex> g(current);
                walked = source;
            }
            LQ::notifyListeners<IPing>(*walked, [](IPing& l) { l.ping(0); });
        }
    });
    for (int round = 0; round < 3000; ++round) {
        // A new table now and then: it grows from nothing, as the walk copies it.
        if (round % 10 == 0) {
            std::lock_guard<std::mutex> g(current);
            source = platform::makeObject<Plain>();
        }
        std::vector<std::shared_ptr<Counter>> added;
        for (int i = 0; i < 16; ++i) {
            auto counter = platform::makeObject<Counter>();
            counter->pings = &pings;
            LQ::addListener(*source, counter);
            added.push_back(std::move(counter));
        }
        // Odd counters are removed explicitly and even ones are destroyed, which covers both ways
        // of leaving.
        for (std::size_t i = 0; i < added.size(); ++i) {
            if (i % 2)
                LQ::removeListener(*source, *added[i]);
            else
                added[i].reset(); // gone: the next walk or add prunes it
        }
    }
    done.store(true);
    walker.join();
    EXPECT_GT(pings.load(), 0);
    // Every counter on the final source was removed or destroyed, so the query must report none.
    EXPECT_TRUE(LQ::listeners(*source).empty());
}

TEST(Listenable, QuestionTable)
{
    const struct {
        const char* name;
        // ask is the askListeners result with the given default, asked is what the listeners
        // logged, and all and any are the results once left-out answers are treated as no.
        std::vector<int> answers; // per listener: 1 yes, 0 no, -1 left out (raises)
        bool defaultAnswer;
        bool ask;
        const char* asked;
        bool all;
        bool any;
    } cases[] = {
        {"no listeners", {}, false, true, "", true, false},
        {"all yes", {1, 1}, false, true, "a? b?", true, true},
        {"a no stops the question", {0, 1}, true, false, "a?", false, true},
        {"raising listener, default yes goes on", {-1, 1}, true, true, "b?", false, true},
        {"raising listener, default no ends", {-1, 1}, false, false, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        auto source = platform::makeObject<Plain>();
        std::vector<std::shared_ptr<Listener>> listeners;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            listeners.push_back(Listener::make(std::string(1, static_cast<char>('a' + i)), &log));
            listeners.back()->answer = c.answers[i];
            LQ::addListener(*source, listeners.back());
        }
        EXPECT_EQ(LQ::askListeners<IPing>(*source, [](IPing& l) { return l.agrees(); }, c.defaultAnswer), c.ask);
        EXPECT_EQ(joined(log), c.asked);
        // allListeners must let the raise through with its name and reason. Left-out answers are
        // then turned into no, so the all and any checks below do not throw.
        const bool raises = std::find(c.answers.begin(), c.answers.end(), -1) != c.answers.end();
        if (raises) {
            try {
                LQ::allListeners<IPing>(*source, [](IPing& l) { return l.agrees(); });
                ADD_FAILURE() << "allListeners lets the exception pass";
            } catch (const platform::Exception& e) {
                EXPECT_EQ(e.name(), LQ::kUnimplementedReturningSelectorName);
                EXPECT_EQ(e.reason(), "ListenerProxy::selector with return value not implemented:agrees");
            }
            for (auto& l : listeners)
                l->answer = l->answer < 0 ? 0 : l->answer;
        }
        EXPECT_EQ(LQ::allListeners<IPing>(*source, [](IPing& l) { return l.agrees(); }), c.all);
        EXPECT_EQ(LQ::anyListener<IPing>(*source, [](IPing& l) { return l.agrees(); }), c.any);
    }
}
