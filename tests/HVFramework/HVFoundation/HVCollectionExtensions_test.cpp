/*
 * Exercises array access by text keys and conversion to arrays, then arrays, sets and dictionaries
 * that hold platform objects without keeping them alive. A text index that is out of range throws
 * platform::Exception, and setting an empty Value at an index removes that element. The
 * non-retaining collections drop entries whose objects have died and match members by identity.
 */
#include "HVFramework/HVFoundation/HVCollectionExtensions.h"

#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {
// An otherwise empty object type, used only to get distinct instances to store and watch.
class Item : public platform::Object {
    PLATFORM_OBJECT(Item, platform::Object)
};
} // namespace

TEST(HVCollectionExtensions, IndexKeyedAccess)
{
    auto array = platform::Array::make({"a", "b", "c"});
    EXPECT_EQ(HV::arrayValueForUndefinedKey(*array, "2"), Value("c"));
    // A key that is not a number reads index 0, while "3" (one past the end) and "-1" throw.
    EXPECT_EQ(HV::arrayValueForUndefinedKey(*array, "x"), Value("a"));
    EXPECT_THROW(HV::arrayValueForUndefinedKey(*array, "3"), platform::Exception);
    EXPECT_THROW(HV::arrayValueForUndefinedKey(*array, "-1"), platform::Exception);
    // Trace from {a,b,c}: an empty Value at "0" removes "a" giving {b,c}; "d" at "2" equals the
    // count and appends giving {b,c,d}; "B" at "0" replaces "b".
    HV::arraySetValueForUndefinedKey(*array, Value(), "0");
    HV::arraySetValueForUndefinedKey(*array, Value("d"), "2");
    HV::arraySetValueForUndefinedKey(*array, Value("B"), "0");
    EXPECT_EQ(Value(array), Value::makeArray({"B", "c", "d"}));
    EXPECT_THROW(HV::arraySetValueForUndefinedKey(*array, Value("z"), "9"), platform::Exception);
    // With count 3, removing at "3" throws just as writing at "9" does.
    EXPECT_THROW(HV::arraySetValueForUndefinedKey(*array, Value(), "3"), platform::Exception);

    EXPECT_EQ(Value(HV::toArray(Value(platform::Set::make({1, 2})))), Value::makeArray({1, 2}));
    // An empty Value converts to an empty array rather than failing.
    EXPECT_EQ(Value(HV::toArray(Value())), Value::makeArray({}));
}

TEST(HVCollectionExtensions, NonRetainingCollectionsHoldNothingAlive)
{
    auto array = HV::NonRetainingArray::nonRetainingArrayWithCapacity(0);
    // A capacity of 0 still accepts two entries, so the figure is not a limit.
    auto set = HV::NonRetainingSet::nonRetainingSetWithCapacity(4);
    auto dictionary = HV::NonRetainingDictionary::nonRetainingDictionaryWithCapacity(0);
    auto kept = platform::makeObject<Item>();
    auto twin = platform::makeObject<Item>();
    std::weak_ptr<Item> watch;
    {
        auto transient = platform::makeObject<Item>();
        watch = transient;
        array->add(transient);
        array->add(kept);
        set->add(transient);
        set->add(kept);
        // A second add of kept still leaves one entry, as the count of 2 confirms.
        set->add(kept);
        // Transient is the value of one entry and the key of the other, so both entries go when it
        // dies.
        dictionary->set(kept, transient);
        dictionary->set(transient, kept);
        EXPECT_EQ(array->count(), 2u);
        EXPECT_EQ(set->count(), 2u);
        EXPECT_EQ(dictionary->count(), 2u);
    }
    EXPECT_TRUE(watch.expired()) << "no collection kept it alive";
    EXPECT_EQ(array->count(), 1u);
    EXPECT_EQ(array->objects(), std::vector<platform::ObjectRef>{kept});
    EXPECT_EQ(set->count(), 1u);
    EXPECT_EQ(dictionary->count(), 0u);
    EXPECT_EQ(dictionary->get(kept.get()), nullptr);
    EXPECT_TRUE(array->contains(kept.get()));
    // Twin is another Item of the same type, so contains must compare pointers, not values.
    EXPECT_FALSE(array->contains(twin.get())) << "identity, not equality";
    array->remove(kept.get());
    EXPECT_EQ(array->count(), 0u);
}
