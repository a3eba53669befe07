/*
 * Exercises the base object model: class metadata with a superclass chain and lookup by name, a
 * two-phase factory that gives an object a weak reference to itself, and the order of teardown on
 * the last release. Teardown runs dealloc handlers first, then the willDealloc overrides from the
 * most derived class up, then releases associated values, and only then runs the C++ destructors.
 * Until the destructors run, virtual calls still reach the derived class. Associated values are
 * keyed by the identity of an AssociationKey, can be held weakly, and are released when replaced
 * or set to nil. A file-level journal pointer, set by the fixture for each test, records these
 * events in order.
 */
#include "platform/foundation/exception.h"
#include "platform/foundation/object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::Value;

namespace {

// Points at the running test's entries and is null at all other times, so the logging overrides
// below must only run while a test is running.
std::vector<std::string>* journal = nullptr;

// Its constructor is protected, so Animal is only built as the base of Dog. Its willDealloc calls
// the virtual sound() to show which override is still reachable during teardown.
class Animal : public platform::Object {
    PLATFORM_OBJECT(Animal, platform::Object)
public:
    virtual std::string sound() const { return "..."; }

protected:
    Animal() = default;
    // The tests expect "Rex barks" here. That shows willDealloc runs while the Dog part still
    // exists, before any destructor.
    void willDealloc() override { journal->push_back("Animal willDealloc hears " + sound()); }
    ~Animal() override { journal->push_back("~Animal"); }
};

class Dog : public Animal {
    PLATFORM_OBJECT(Dog, Animal)
public:
    // Builds the object first and then calls setUp on the finished shared object, so weakFromThis
    // has a shared owner to refer to.
    static std::shared_ptr<Dog> create(std::string name)
    {
        auto dog = platform::makeObject<Dog>(std::move(name));
        dog->setUp(); // second phase: a weak self exists now
        return dog;
    }
    std::string sound() const override { return name_ + " barks"; }
    // Held weakly, so it does not keep the dog alive: after the last shared pointer is reset it
    // reads as expired.
    std::weak_ptr<Dog> self;

private:
    explicit Dog(std::string name) : name_(std::move(name)) {}
    void setUp() { self = weakFromThis<Dog>(); }
    // Logs its own entry before calling the base, which gives the derived-first order the tests
    // expect.
    void willDealloc() override
    {
        journal->push_back("Dog willDealloc " + name_);
        Animal::willDealloc();
    }
    ~Dog() override { journal->push_back("~Dog"); }
    std::string name_;
};

// Logs its label in its destructor, so the tests can see exactly when an associated value is
// released.
class Tracker : public platform::Object {
    PLATFORM_OBJECT(Tracker, platform::Object)
public:
    std::string label;

private:
    explicit Tracker(std::string l) : label(std::move(l)) {}
    ~Tracker() override { journal->push_back("~Tracker " + label); }
};

// SetUp points journal at this test's entries and TearDown clears it, so each test sees only its
// own events.
class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override { journal = &entries; }
    void TearDown() override { journal = nullptr; }
    std::vector<std::string> entries;
};

} // namespace

TEST_F(ObjectTest, ClassMetaNamesTheChainAndFindsClassesByName)
{
    auto dog = Dog::create("Rex");
    EXPECT_EQ(dog->className(), "Dog");
    ASSERT_NE(dog->classInfo().superclass(), nullptr);
    EXPECT_EQ(dog->classInfo().superclass()->name(), "Animal");
    // The chain is Dog, then Animal, then the root class, which is reached as Object's own static
    // class.
    EXPECT_EQ(dog->classInfo().superclass()->superclass(), &platform::Object::staticClass());
    EXPECT_TRUE(dog->isKindOfClass(Animal::staticClass()));
    EXPECT_FALSE(dog->isKindOfClass(Tracker::staticClass()));
    // named returns the registered class for a known name and null for an unknown one.
    EXPECT_EQ(platform::ClassInfo::named("Dog"), &Dog::staticClass());
    EXPECT_EQ(platform::ClassInfo::named("NoSuchClass"), nullptr);
    // rfind with start position 0 only matches at the beginning, so this checks that the
    // description starts with "<Dog: 0x".
    EXPECT_EQ(dog->description().rfind("<Dog: 0x", 0), 0u) << dog->description();
}

TEST_F(ObjectTest, TwoPhaseFactoryGivesAWeakSelf)
{
    auto dog = Dog::create("Rex");
    // The weak self locks to the same object that create returned.
    EXPECT_EQ(dog->self.lock(), dog);
    std::weak_ptr<Dog> weak = dog;
    // This reset drops the last strong reference. The weak self does not count as one, so the
    // object is gone.
    dog.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(ObjectTest, DeallocHookRunsFirstWhileTheObjectIsWhole)
{
    auto dog = Dog::create("Rex");
    // The static_cast is valid because the object is a Dog. Its output shows the most derived
    // sound() and that isDeallocating is already true.
    dog->addDeallocHandler([this](platform::Object& object) {
        auto& animal = static_cast<Animal&>(object);
        // Virtual calls still reach the most derived class: nothing has been torn down.
        entries.push_back("handler hears " + animal.sound());
        entries.push_back(std::string("deallocating=") + (object.isDeallocating() ? "yes" : "no"));
    });
    auto removed = dog->addDeallocHandler([this](platform::Object&) { entries.push_back("removed handler"); });
    // The removed handler never runs, so its entry never appears in the expected list.
    dog->removeDeallocHandler(removed);
    dog.reset();
    EXPECT_EQ(entries, (std::vector<std::string>{"handler hears Rex barks", "deallocating=yes", "Dog willDealloc Rex",
                                                 "Animal willDealloc hears Rex barks", "~Dog", "~Animal"}));
}

TEST_F(ObjectTest, AssociationsAreKeyedByIdentityAndReleasedAtTheStartOfDestruction)
{
    static const platform::AssociationKey kFirst("tag");
    // Has the same text as kFirst but is a separate key object. Lookups compare key identity, not
    // text.
    static const platform::AssociationKey kSameText("tag");
    auto dog = Dog::create("Rex");
    dog->setAssociatedObject(kFirst, Value(platform::makeObject<Tracker>("strong")));
    EXPECT_TRUE(dog->associatedObject(kFirst).isObject());
    EXPECT_TRUE(dog->associatedObject(kSameText).isNil()) << "a key with the same text is another key";
    // interned returns one shared key per text, so two calls with the same text give the same
    // address.
    EXPECT_EQ(&platform::AssociationKey::interned("dyn::x"), &platform::AssociationKey::interned("dyn::x"));

    dog->setAssociatedObject(kSameText, Value(platform::makeObject<Tracker>("replaced")));
    // Replacing the value releases the previous Tracker. Only "replaced" is logged, because
    // "strong" is still held under kFirst.
    dog->setAssociatedObject(kSameText, Value("text values work too")); // releases "replaced"
    EXPECT_EQ(entries, (std::vector<std::string>{"~Tracker replaced"}));
    entries.clear();

    // The journal shows "strong" released after both willDealloc entries and before either
    // destructor.
    dog.reset();
    // Associated values go after the class's dealloc body and before the C++ destructors.
    EXPECT_EQ(entries, (std::vector<std::string>{"Dog willDealloc Rex", "Animal willDealloc hears Rex barks",
                                                 "~Tracker strong", "~Dog", "~Animal"}));
}

TEST_F(ObjectTest, SettingNilRemovesAndWeakAssociationsDoNotKeepAlive)
{
    static const platform::AssociationKey kStrong("strong");
    static const platform::AssociationKey kWeak("weak");
    auto dog = Dog::create("Rex");
    auto tracker = platform::makeObject<Tracker>("weakly held");
    // A weak association does not keep tracker alive, so the reset below destroys it at once.
    dog->setWeakAssociatedObject(kWeak, tracker);
    EXPECT_EQ(dog->associatedObject(kWeak).object(), tracker);
    tracker.reset();
    EXPECT_EQ(entries, (std::vector<std::string>{"~Tracker weakly held"}));
    // After the weak target is destroyed, the association reads as nil.
    EXPECT_TRUE(dog->associatedObject(kWeak).isNil()) << "a gone value reads nil, never dangles";

    dog->setAssociatedObject(kStrong, Value(platform::makeObject<Tracker>("removed")));
    // Setting an empty Value removes the entry and releases the Tracker it held.
    dog->setAssociatedObject(kStrong, Value());
    EXPECT_EQ(entries.back(), "~Tracker removed");
    EXPECT_TRUE(dog->associatedObject(kStrong).isNil());
}

TEST_F(ObjectTest, AnAssociatedObjectMayReadItsHolderWhileItGoes)
{
    // An association whose owner is being destroyed still finds the owner readable: the
    // pattern of objects that watch their holder and unregister from it on the way out.
    static const platform::AssociationKey kWatcher("watcher");
    auto dog = Dog::create("Rex");
    auto watcher = platform::makeObject<Tracker>("watcher");
    // A raw pointer, used by the watcher's handler while the dog is tearing down.
    Animal* holder = dog.get();
    watcher->addDeallocHandler([this, holder](platform::Object&) { entries.push_back("watcher reads " + holder->sound()); });
    dog->setAssociatedObject(kWatcher, Value(watcher));
    // After this reset the dog's association is the only owner of the watcher, so the watcher goes
    // when the dog releases its associations.
    watcher.reset();
    dog.reset();
    // "watcher reads Rex barks" comes after both willDealloc entries and before "~Dog".
    // Associations are released while the holder is still whole.
    EXPECT_EQ(entries, (std::vector<std::string>{"Dog willDealloc Rex", "Animal willDealloc hears Rex barks",
                                                 "watcher reads Rex barks", "~Tracker watcher", "~Dog", "~Animal"}));
}

TEST_F(ObjectTest, ObjectsInValuesCompareWithIsEqual)
{
    auto a = Dog::create("A");
    auto b = Dog::create("A");
    EXPECT_EQ(Value(a), Value(a));
    // Two dogs with equal names still differ, because the default equality compares identity.
    EXPECT_NE(Value(a), Value(b)) << "identity unless the class says otherwise";
    EXPECT_EQ(Value(a).objectAs<Dog>(), a);
    // objectAs returns null when the boxed object is not of the requested class.
    EXPECT_EQ(Value(a).objectAs<Tracker>(), nullptr);
    // An empty shared_ptr becomes a nil Value, not an object Value.
    EXPECT_TRUE(Value(std::shared_ptr<Dog>()).isNil());
}

TEST_F(ObjectTest, ADeallocHandlerRemovedByAnEarlierOneDoesNotRun)
{
    auto dog = Dog::create("Rex");
    // Captured by reference by the first handler. It is assigned just after that handler is
    // registered, so the handler sees the real id when it runs.
    platform::Object::DeallocHandlerId second = 0;
    dog->addDeallocHandler([&](platform::Object& object) {
        entries.push_back("first");
        // Removing a handler that has not run yet stops it from running.
        object.removeDeallocHandler(second); // its owner goes with this object
        // A handler added during teardown still runs: it comes right after "first" and before the
        // willDealloc entries.
        object.addDeallocHandler([this](platform::Object&) { entries.push_back("added while going"); });
    });
    second = dog->addDeallocHandler([this](platform::Object&) { entries.push_back("second"); });
    dog.reset();
    EXPECT_EQ(entries, (std::vector<std::string>{"first", "added while going", "Dog willDealloc Rex",
                                                 "Animal willDealloc hears Rex barks", "~Dog", "~Animal"}));
}
