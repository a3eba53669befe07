// The fan-out as members of IListenable objects: weak, ordered, snapshot walks, listeners that
// die or raise during a walk, and the question forms with listeners that leave a message out.

#include "HVFramework/HVFoundation/IListenable.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A listener interface with a notification whose default does nothing and a question whose default
// raises, so a listener that does not override jobMayStart counts as leaving that message out.
class IJobListener {
public:
    virtual ~IJobListener() = default;
    virtual void jobProgressed(int) {}
    virtual bool jobMayStart() { throw LQ::unimplementedReturningSelector("jobMayStart"); }
};

// A listenable whose progress method sends jobProgressed to each registered listener that
// implements IJobListener.
class Job : public IListenable {
    PLATFORM_OBJECT(Job, IListenable)
public:
    static std::shared_ptr<Job> make() { return platform::makeObject<Job>(); }
    void progress(int step)
    {
        notifyListeners<IJobListener>([&](IJobListener& l) { l.jobProgressed(step); });
    }

private:
    // The private constructor leaves make() as the only way to build a Job, so every Job is owned
    // by a shared_ptr.
    Job() = default;
};

// Listens to both the job messages and the change messages, logging its name with each call.
// onProgress lets a test run code in the middle of a notification, and answer chooses the reply to
// jobMayStart.
class Watcher : public platform::Object, public IJobListener, public LQ::IObjectChangeListener {
    PLATFORM_OBJECT(Watcher, platform::Object)
public:
    static std::shared_ptr<Watcher> make(std::string name, std::vector<std::string>* log)
    {
        auto w = platform::makeObject<Watcher>();
        w->name = std::move(name);
        w->log = log;
        return w;
    }
    void jobProgressed(int step) override
    {
        log->push_back(name + std::to_string(step));
        if (onProgress)
            onProgress();
    }
    bool jobMayStart() override
    {
        log->push_back(name + "?");
        // A negative answer falls back to the interface default, which raises.
        if (answer < 0)
            return IJobListener::jobMayStart();
        return answer == 1;
    }
    void objectWillChange(platform::Object&) override { log->push_back(name + " will"); }
    void objectDidChange(platform::Object&) override { log->push_back(name + " did"); }

    std::string name;
    // Not owned: the vector lives on the test's stack and must outlive every call made on the
    // watcher.
    std::vector<std::string>* log = nullptr;
    std::function<void()> onProgress;
    int answer = 1; // 1 yes, 0 no, -1 left out (raises)

private:
    Watcher() = default;
};

// A listener of nothing the job sends.
class Bystander : public platform::Object {
    PLATFORM_OBJECT(Bystander, platform::Object)
private:
    Bystander() = default;
};

// Joins the entries with single spaces and empties the log, so each check sees only what happened
// since the previous one.
std::string take(std::vector<std::string>& log)
{
    std::string out;
    for (const auto& entry : log)
        out += (out.empty() ? "" : " ") + entry;
    log.clear();
    return out;
}

} // namespace

TEST(IListenable, MembersShareTheTableOfTheFreeFunctions)
{
    std::vector<std::string> log;
    auto job = Job::make();
    auto a = Watcher::make("a", &log), b = Watcher::make("b", &log);
    job->addListener(a);
    job->addListener(b);
    // Adding a listener that is already in the table, by member or by free function, still gets it
    // called only once per notification; nullptr is ignored.
    job->addListener(a);
    LQ::addListener(*job, b); // the free function reaches the same table
    job->addListener(nullptr);
    auto bystander = platform::makeObject<Bystander>();
    job->addListener(bystander); // skipped: it implements none of the job's interfaces
    // Listeners are called in the order they were first added.
    job->progress(1);
    EXPECT_EQ(take(log), "a1 b1");
    EXPECT_TRUE(job->hasListener(*a));

    job->removeListener(*a);
    job->progress(2);
    EXPECT_EQ(take(log), "b2") << "one removal undoes a double registration";
    EXPECT_FALSE(LQ::hasListener(*job, *a));

    // b receives these through the change-listener interface, showing that one table serves every
    // interface a listener implements.
    job->willChange();
    job->didChange();
    EXPECT_EQ(take(log), "b will b did");
}

TEST(IListenable, ListenersDyingDuringAWalk)
{
    std::vector<std::string> log;
    auto job = Job::make();
    auto a = Watcher::make("a", &log);
    auto b = Watcher::make("b", &log);
    auto c = Watcher::make("c", &log);
    for (const auto& w : {a, b, c})
        job->addListener(w);

    // a lets go of the last owner of b: b is skipped, c is still reached.
    a->onProgress = [&] { b.reset(); };
    // b's last strong reference is dropped during a's call; because the table holds listeners
    // weakly, b is skipped instead of called.
    job->progress(1);
    EXPECT_EQ(take(log), "a1 c1");

    // c lets go of itself while its handler runs: the walk keeps it whole until the handler
    // returns, and the next walk no longer reaches it.
    a->onProgress = nullptr;
    std::weak_ptr<Watcher> weakC = c;
    c->onProgress = [&] { c.reset(); };
    job->progress(2);
    EXPECT_EQ(take(log), "a2 c2");
    EXPECT_TRUE(weakC.expired());
    job->progress(3);
    EXPECT_EQ(take(log), "a3");
    // Expired entries are not counted by listeners(), so only a remains.
    EXPECT_EQ(job->listeners().size(), 1u);

    // The listenable itself dies: its table goes with it, the listener is untouched.
    std::weak_ptr<Job> weakJob = job;
    job.reset();
    EXPECT_TRUE(weakJob.expired());
    // a keeps working after the job is gone, since none of its fields refer to the job.
    a->jobProgressed(4);
    EXPECT_EQ(take(log), "a4");
}

TEST(IListenable, ChangesDuringAWalkWaitForTheNextOne)
{
    std::vector<std::string> log;
    auto job = Job::make();
    auto a = Watcher::make("a", &log), b = Watcher::make("b", &log), late = Watcher::make("late", &log);
    job->addListener(a);
    job->addListener(b);
    // Removing b and adding late while a runs changes the table but not the snapshot already being
    // walked.
    a->onProgress = [&] {
        job->removeListener(*b);
        job->addListener(late);
    };
    job->progress(1);
    EXPECT_EQ(take(log), "a1 b1") << "the snapshot taken at the start is walked";
    a->onProgress = nullptr;
    job->progress(2);
    EXPECT_EQ(take(log), "a2 late2");
}

TEST(IListenable, ARaisingListenerEndsANotification)
{
    std::vector<std::string> log;
    auto job = Job::make();
    auto a = Watcher::make("a", &log), b = Watcher::make("b", &log);
    job->addListener(a);
    job->addListener(b);
    a->onProgress = [] { throw std::runtime_error("listener failed"); };
    // The exception propagates out of progress, so b is never told about step 1.
    EXPECT_THROW(job->progress(1), std::runtime_error);
    EXPECT_EQ(take(log), "a1") << "listeners after the raising one are not called";
}

TEST(IListenable, QuestionsWithListenersThatLeaveTheMessageOut)
{
    // Worked case {-1, 1} with default yes: w0 raises, which is taken as yes, so w1 is asked and
    // its yes gives true. With default no, w0's missing answer ends the walk with false.
    const struct {
        const char* name;
        std::vector<int> answers; // per listener: 1 yes, 0 no, -1 left out
        bool defaultAnswer;
        bool asked;        // askListeners' answer
        const char* trail; // who was asked
    } cases[] = {
        {"none: yes whatever the default", {}, false, true, ""},
        {"all yes", {1, 1}, false, true, "w0? w1?"},
        {"first no ends it", {0, 1}, true, false, "w0?"},
        {"left out, default yes: goes on", {-1, 0}, true, false, "w0? w1?"},
        {"left out, default yes: all others yes", {-1, 1}, true, true, "w0? w1?"},
        {"left out, default no: ends with no", {-1, 1}, false, false, "w0?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        auto job = Job::make();
        std::vector<std::shared_ptr<Watcher>> watchers;
        for (int answer : c.answers) {
            watchers.push_back(Watcher::make("w" + std::to_string(watchers.size()), &log));
            watchers.back()->answer = answer;
            job->addListener(watchers.back());
        }
        // askListeners stops at the first no and treats a listener that leaves the question out as
        // giving the default answer instead of raising.
        EXPECT_EQ(job->askListeners<IJobListener>([](IJobListener& l) { return l.jobMayStart(); }, c.defaultAnswer),
                  c.asked);
        EXPECT_EQ(take(log), c.trail);
    }

    // allListeners and anyListener let the named exception through to the caller.
    std::vector<std::string> log;
    auto job = Job::make();
    auto w = Watcher::make("w", &log);
    w->answer = -1;
    job->addListener(w);
    try {
        // anyListener does not turn the missing answer into a default, so the exception from the
        // interface's default body reaches the caller with the name and reason checked here.
        job->anyListener<IJobListener>([](IJobListener& l) { return l.jobMayStart(); });
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "ListenerProxy::UnimplementedReturningSelectorCalled");
        EXPECT_EQ(e.reason(), "ListenerProxy::selector with return value not implemented:jobMayStart");
    }
    EXPECT_THROW(job->allListeners<IJobListener>([](IJobListener& l) { return l.jobMayStart(); }),
                 platform::Exception);
    job->removeListener(*w);
    // With no listeners, allListeners is true and anyListener is false, whatever the predicate
    // returns.
    EXPECT_TRUE(job->allListeners<IJobListener>([](IJobListener&) { return false; }));
    EXPECT_FALSE(job->anyListener<IJobListener>([](IJobListener&) { return true; }));
}
