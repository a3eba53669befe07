#include "platform/foundation/exception.h"
#include "platform/foundation/object.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using platform::KeyValueChange;
using platform::KeyValueChangeKind;
using platform::KeyValueObservingOptions;
using platform::Value;

namespace {

class Session : public platform::Object {
    PLATFORM_OBJECT(Session, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<Session>& d)
    {
        d.property("viewerCount", &Session::viewerCount, &Session::setViewerCount);
        d.property("title", &Session::title, &Session::setTitle);
        d.property("identifier", &Session::identifier);
    }
    int viewerCount() const { return viewerCount_; }
    void setViewerCount(int count) { setAndNotify(viewerCount_, count, "viewerCount"); }
    std::string title() const { return title_; }
    void setTitle(const std::string& title) { setAndNotify(title_, title, "title"); }
    std::string identifier() const { return "fixed"; }

private:
    Session() = default;
    int viewerCount_ = 0;
    std::string title_;
};

class RecordManager : public platform::Object {
    PLATFORM_OBJECT(RecordManager, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<RecordManager>& d)
    {
        d.property("currentSession", &RecordManager::currentSession, &RecordManager::setCurrentSession);
    }
    std::shared_ptr<Session> currentSession() const { return session_; }
    void setCurrentSession(std::shared_ptr<Session> session) { setAndNotify(session_, std::move(session), "currentSession"); }

private:
    RecordManager() = default;
    std::shared_ptr<Session> session_;
};

class App : public platform::Object {
    PLATFORM_OBJECT(App, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<App>& d)
    {
        d.property("recordManager", &App::recordManager, &App::setRecordManager);
        d.property("items", [](const App& app) { return Value(app.items_); });
    }
    std::shared_ptr<RecordManager> recordManager() const { return manager_; }
    void setRecordManager(std::shared_ptr<RecordManager> manager)
    {
        setAndNotify(manager_, std::move(manager), "recordManager");
    }
    // An observable to-many property changed in place, with index notices.
    void insertItem(Value item, std::size_t index)
    {
        willChange(KeyValueChangeKind::Insertion, {index}, "items");
        items_->insert(std::move(item), index);
        didChange(KeyValueChangeKind::Insertion, {index}, "items");
    }
    void removeItem(std::size_t index)
    {
        willChange(KeyValueChangeKind::Removal, {index}, "items");
        items_->removeAt(index);
        didChange(KeyValueChangeKind::Removal, {index}, "items");
    }
    void replaceItem(std::size_t index, Value item)
    {
        willChange(KeyValueChangeKind::Replacement, {index}, "items");
        items_->replace(index, std::move(item));
        didChange(KeyValueChangeKind::Replacement, {index}, "items");
    }
    // Index keys, as lists offer them: "0" is the first item.
    Value valueForUndefinedKey(std::string_view key) const override
    {
        auto index = platform::indexFromKey(key);
        if (index < 0 || static_cast<std::size_t>(index) >= items_->count())
            return Value();
        return items_->at(static_cast<std::size_t>(index));
    }

private:
    App() = default;
    std::shared_ptr<RecordManager> manager_;
    platform::ArrayRef items_ = platform::Array::make();
};

struct Seen {
    std::vector<KeyValueChange> changes;
    platform::KeyValueObserver observer()
    {
        return [this](const std::string&, platform::Object&, const KeyValueChange& change) { changes.push_back(change); };
    }
    std::vector<std::string> newValues() const
    {
        std::vector<std::string> out;
        for (const auto& change : changes)
            out.push_back(change.newValue.description());
        return out;
    }
};

std::shared_ptr<Session> makeSession(int viewers)
{
    auto session = platform::makeObject<Session>();
    session->setViewerCount(viewers);
    return session;
}

} // namespace

TEST(KeyValueCoding, DeclaredPropertiesAndUndefinedKeys)
{
    auto app = platform::makeObject<App>();
    app->setRecordManager(platform::makeObject<RecordManager>());
    app->setValueForKeyPath(Value(makeSession(3)), "recordManager.currentSession");
    EXPECT_EQ(app->valueForKeyPath("recordManager.currentSession.viewerCount"), Value(3));
    app->setValueForKeyPath(Value(12.7), "recordManager.currentSession.viewerCount");
    EXPECT_EQ(app->recordManager()->currentSession()->viewerCount(), 12) << "setters convert boxed values";
    app->setValueForKeyPath(Value("Live"), "recordManager.currentSession.title");
    EXPECT_EQ(app->valueForKeyPath("recordManager.currentSession.title"), Value("Live"));

    const std::pair<const char*, std::function<void()>> failures[] = {
        {"unknown key read", [&] { app->recordManager()->valueForKey("nope"); }},
        {"unknown key write", [&] { app->recordManager()->setValueForKey(Value(1), "nope"); }},
        {"read-only write", [&] { app->recordManager()->currentSession()->setValueForKey(Value("x"), "identifier"); }},
    };
    for (const auto& [name, call] : failures) {
        try {
            call();
            ADD_FAILURE() << name << " did not raise";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), platform::Exception::undefinedKey) << name;
        }
    }
    // nil along the path reads nil and writes nothing.
    app->recordManager()->setCurrentSession(nullptr);
    EXPECT_TRUE(app->valueForKeyPath("recordManager.currentSession.viewerCount").isNil());
    app->setValueForKeyPath(Value(5), "recordManager.currentSession.viewerCount");
}

TEST(KeyValueObserving, InitialNewAndOldOptions)
{
    auto session = makeSession(1);
    Seen seen;
    auto observation = session->addObserver(
        "viewerCount", KeyValueObservingOptions::Initial | KeyValueObservingOptions::New | KeyValueObservingOptions::Old,
        seen.observer());
    ASSERT_EQ(seen.changes.size(), 1u) << "Initial delivers before addObserver returns";
    EXPECT_EQ(seen.changes[0].newValue, Value(1));
    EXPECT_TRUE(seen.changes[0].oldValue.isNil());

    session->setViewerCount(2);
    session->setViewerCount(2); // notices are sent for equal values too; observers compare
    ASSERT_EQ(seen.changes.size(), 3u);
    EXPECT_EQ(seen.changes[1].oldValue, Value(1));
    EXPECT_EQ(seen.changes[1].newValue, Value(2));
    EXPECT_EQ(seen.changes[1].kind, KeyValueChangeKind::Setting);

    Seen bare;
    auto withoutValues = session->addObserver("viewerCount", KeyValueObservingOptions::None, bare.observer());
    session->setViewerCount(3);
    ASSERT_EQ(bare.changes.size(), 1u);
    EXPECT_TRUE(bare.changes[0].newValue.isNil());
    EXPECT_TRUE(bare.changes[0].oldValue.isNil());

    Seen prior;
    auto withPrior = session->addObserver("viewerCount", KeyValueObservingOptions::Prior | KeyValueObservingOptions::Old |
                                                             KeyValueObservingOptions::New,
                                          prior.observer());
    session->setViewerCount(4);
    ASSERT_EQ(prior.changes.size(), 2u);
    EXPECT_TRUE(prior.changes[0].isPrior);
    EXPECT_EQ(prior.changes[0].oldValue, Value(3));
    EXPECT_TRUE(prior.changes[0].newValue.isNil());
    EXPECT_FALSE(prior.changes[1].isPrior);
    EXPECT_EQ(prior.changes[1].newValue, Value(4));
}

TEST(KeyValueObserving, KeyPathReobservesReplacedIntermediates)
{
    auto app = platform::makeObject<App>();
    Seen seen;
    auto observation = app->addObserver("recordManager.currentSession.viewerCount",
                                        KeyValueObservingOptions::Initial | KeyValueObservingOptions::New |
                                            KeyValueObservingOptions::Old,
                                        seen.observer());
    auto manager = platform::makeObject<RecordManager>();
    auto first = makeSession(10);
    app->setRecordManager(manager);    // (null): the manager has no session yet
    manager->setCurrentSession(first); // 10
    first->setViewerCount(11);         // 11
    auto second = makeSession(20);
    manager->setCurrentSession(second); // 20
    first->setViewerCount(99);          // the replaced session is no longer observed
    second->setViewerCount(21);         // 21
    auto otherManager = platform::makeObject<RecordManager>();
    otherManager->setCurrentSession(makeSession(30));
    app->setRecordManager(otherManager); // 30
    manager->setCurrentSession(makeSession(40)); // old manager: not observed
    second->setViewerCount(22);                  // not observed either
    otherManager->currentSession()->setViewerCount(31);

    EXPECT_EQ(seen.newValues(), (std::vector<std::string>{"(null)", "(null)", "10", "11", "20", "21", "30", "31"}));
    ASSERT_EQ(seen.changes.size(), 8u);
    EXPECT_EQ(seen.changes[4].oldValue, Value(11)) << "old value is the path's value before the replacement";
    EXPECT_EQ(seen.changes[6].oldValue, Value(21));
    EXPECT_FALSE(first->hasObservers());
    EXPECT_FALSE(manager->hasObservers());
}

TEST(KeyValueObserving, IndexChangesOfAToManyProperty)
{
    auto app = platform::makeObject<App>();
    Seen seen;
    auto observation =
        app->addObserver("items", KeyValueObservingOptions::New | KeyValueObservingOptions::Old, seen.observer());
    app->insertItem(Value("a"), 0);
    app->insertItem(Value("b"), 1);
    app->replaceItem(0, Value("A"));
    app->removeItem(1);
    ASSERT_EQ(seen.changes.size(), 4u);
    const struct {
        KeyValueChangeKind kind;
        std::size_t index;
        Value oldValue;
        Value newValue;
    } expected[] = {
        {KeyValueChangeKind::Insertion, 0, Value(), Value::makeArray({"a"})},
        {KeyValueChangeKind::Insertion, 1, Value(), Value::makeArray({"b"})},
        {KeyValueChangeKind::Replacement, 0, Value::makeArray({"a"}), Value::makeArray({"A"})},
        {KeyValueChangeKind::Removal, 1, Value::makeArray({"b"}), Value()},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen.changes[i].kind, expected[i].kind) << i;
        EXPECT_EQ(seen.changes[i].indexes, std::vector<std::size_t>{expected[i].index}) << i;
        EXPECT_EQ(seen.changes[i].oldValue, expected[i].oldValue) << i;
        EXPECT_EQ(seen.changes[i].newValue, expected[i].newValue) << i;
    }
    // Index keys read items by position through key paths.
    EXPECT_EQ(app->valueForKeyPath("0"), Value("A"));
    EXPECT_TRUE(app->valueForKeyPath("5").isNil());
}

TEST(KeyValueObserving, EndsWithItsHandleOrWithTheObservedObject)
{
    auto session = makeSession(1);
    Seen seen;
    auto observation = session->addObserver("viewerCount", KeyValueObservingOptions::New, seen.observer());
    observation->invalidate();
    observation->invalidate(); // twice is harmless
    session->setViewerCount(2);
    EXPECT_TRUE(seen.changes.empty());
    EXPECT_FALSE(session->hasObservers());

    {
        auto scoped = session->addObserver("viewerCount", KeyValueObservingOptions::New, seen.observer());
        session->setViewerCount(3);
    }
    session->setViewerCount(4);
    EXPECT_EQ(seen.newValues(), (std::vector<std::string>{"3"}));

    auto outliving = session->addObserver("viewerCount", KeyValueObservingOptions::New, seen.observer());
    session.reset();
    EXPECT_FALSE(outliving->isValid());
    outliving->invalidate(); // after the object has gone: nothing to touch
}

TEST(KeyValueObserving, AHandlerMayEndItsOwnObservationAndAnother)
{
    auto session = makeSession(0);
    std::shared_ptr<platform::KeyValueObservation> first, second;
    int firstCalls = 0, secondCalls = 0;
    first = session->addObserver("viewerCount", KeyValueObservingOptions::New, [&](auto&, auto&, auto&) {
        ++firstCalls;
        first.reset();
        second->invalidate();
    });
    second = session->addObserver("viewerCount", KeyValueObservingOptions::New, [&](auto&, auto&, auto&) { ++secondCalls; });
    session->setViewerCount(1);
    session->setViewerCount(2);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0) << "an observation ended during a delivery is not called for it";
}

TEST(KeyValueObserving, ObservationInsideTheDeallocHookStillReadsTheObject)
{
    // A watcher that stops observing from the object's dealloc hook: the pattern of key-path
    // signals closed at the start of their target's destruction.
    auto session = makeSession(5);
    Seen seen;
    auto observation = session->addObserver("viewerCount", KeyValueObservingOptions::New, seen.observer());
    int readInHook = -1;
    session->addDeallocHandler([&](platform::Object& object) {
        readInHook = object.valueForKey("viewerCount").intValue();
        observation->invalidate();
    });
    session.reset();
    EXPECT_EQ(readInHook, 5);
    EXPECT_TRUE(seen.changes.empty());
}

TEST(KeyValueObserving, DeliversOnTheThreadThatChangesTheValue)
{
    auto session = makeSession(0);
    std::thread::id deliveredOn;
    auto observation = session->addObserver("viewerCount", KeyValueObservingOptions::New,
                                            [&](auto&, auto&, auto&) { deliveredOn = std::this_thread::get_id(); });
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        session->setViewerCount(1);
    }).join();
    EXPECT_EQ(deliveredOn, worker);
}
