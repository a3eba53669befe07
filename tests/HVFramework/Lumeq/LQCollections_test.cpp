/*
 * Tests for the `LQ` helpers over `platform::Array`, `Set` and other enumerables. A table checks
 * the slicing and reordering helpers, each producing a new array. Further tests check the
 * exception reasons for invalid input, the numeric folds with their empty-input results, and the
 * short-circuiting of the predicate searches. The last tests cover set versions that collapse
 * equal results, conversion of values to arrays, and the exception raised when a block changes the
 * array being walked.
 */
#include "HVFramework/Lumeq/LQCollections.h"

#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using platform::Array;
using platform::Value;

namespace {

// Wraps an initializer list as an array `Value`, so expected results can be compared with `Value`
// equality.
Value list(std::initializer_list<Value> items) { return Value::makeArray(items); }
const Array& arr(const Value& value) { return *value.array(); }
// Predicate shared by the table and the set tests; it compares the integer value, so numbers and
// numeric values work alike.
bool lessThan3(const Value& v) { return v.integerValue() < 3; }

} // namespace

TEST(LQCollections, SlicingTable)
{
    Value abc = list({"a", "b", "c"});
    Value ab = list({"a", "b"});
    // Each case pairs a label with a call that returns a new array and the expected result. The
    // loop below compares them as `Value`s and prints the actual description on a mismatch.
    const struct {
        const char* name;
        std::function<platform::ArrayRef()> operation;
        Value expected;
    } cases[] = {
        {"back [a b c]", [&] { return LQ::back(arr(abc)); }, list({"b", "c"})},
        {"front [a b c]", [&] { return LQ::front(arr(abc)); }, list({"a", "b"})},
        {"take 5 [a b]", [&] { return LQ::take(arr(ab), 5); }, ab},
        {"take 0 [a b]", [&] { return LQ::take(arr(ab), 0); }, list({})},
        {"drop 2 [a b]", [&] { return LQ::drop(arr(ab), 2); }, list({})},
        {"drop 1 [a b c]", [&] { return LQ::drop(arr(abc), 1); }, list({"b", "c"})},
        {"takeLast 1 [a b]", [&] { return LQ::takeLast(arr(ab), 1); }, list({"b"})},
        {"takeLast 9 [a b]", [&] { return LQ::takeLast(arr(ab), 9); }, ab},
        {"dropLast 1 [a b]", [&] { return LQ::dropLast(arr(ab), 1); }, list({"a"})},
        {"dropLast 3 [a b]", [&] { return LQ::dropLast(arr(ab), 3); }, list({})},
        {"reverse", [&] { return LQ::reverse(arr(abc)); }, list({"c", "b", "a"})},
        {"splitAt 1", [&] { return LQ::splitAt(arr(abc), 1); }, list({list({"a"}), list({"b", "c"})})},
        {"group 2", [&] { return LQ::group(arr(abc), 2); }, list({list({"a", "b"}), list({"c"})})},
        {"group 1 of empty", [&] { return LQ::group(arr(list({})), 1); }, list({})},
        {"dropWhile x<3 [1 5 2]", [&] { return LQ::dropWhile(arr(list({1, 5, 2})), lessThan3); }, list({5, 2})},
        {"takeWhile x<3 [1 5 2]", [&] { return LQ::takeWhile(arr(list({1, 5, 2})), lessThan3); }, list({1})},
        {"partition x<3 keeps order", [&] { return LQ::partition(arr(list({4, 1, 5, 2})), lessThan3); },
         list({list({1, 2}), list({4, 5})})},
        {"arrayByDeletingObject b", [&] { return LQ::arrayByDeletingObject(arr(list({"a", "b", "c", "b"})), "b"); },
         list({"a", "c"})},
        {"arrayByInsertingObject", [&] { return LQ::arrayByInsertingObject(arr(ab), "x", 1); }, list({"a", "x", "b"})},
        {"sort descending", [&] {
             // The comparator returns b − a, which is negative when a is larger, so larger numbers
             // come first. For a=3 and b=2 it gives −1, and the result is [3 2 1].
             return LQ::sort(arr(list({2, 3, 1})), [](const Value& a, const Value& b) {
                 return b.intValue() - a.intValue();
             });
         },
         list({3, 2, 1})},
    };
    // Each operation runs once, and its result is wrapped in a `Value` for equality and for the
    // failure message.
    for (const auto& c : cases) {
        auto result = c.operation();
        EXPECT_EQ(Value(result), c.expected) << c.name << ": " << Value(result).description();
    }
    // Results are new arrays: changing one leaves the receiver alone.
    auto taken = LQ::take(arr(abc), 9);
    // Adding to the taken copy must not touch `abc`, which still has 3 items.
    taken->add("d");
    EXPECT_EQ(arr(abc).count(), 3u);
}

TEST(LQCollections, RaisedMessages)
{
    // Each entry pairs a call that must raise with the exact reason text. A call that returns
    // normally records a failure instead.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { LQ::back(Array()); }, "Cannot generate back of the empty array"},
        {[] { LQ::front(Array()); }, "Cannot generate front of the empty array"},
        {[] { LQ::group(Array(), 0); }, "Cannot group by zero or less"},
        {[] { LQ::group(*Array::make({1}), -1); }, "Cannot group by zero or less"},
    };
    for (const auto& [call, reason] : cases) {
        try {
            call();
            ADD_FAILURE() << reason << " not raised";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.reason(), reason);
        }
    }
    // A block that returns nil makes `map` raise rather than put nil into the result.
    EXPECT_THROW(LQ::map(arr(list({1})), [](const Value&) { return Value(); }), platform::Exception)
        << "a nil transform result cannot enter the array";
}

TEST(LQCollections, FoldsAndSearches)
{
    Value empty = list({});
    // The sum of an empty array is a signed integer 0. Its product is also 0, not the usual empty
    // product of 1.
    EXPECT_EQ(LQ::sum(arr(empty)).numberType(), Value::NumberType::Signed);
    EXPECT_EQ(LQ::sum(arr(empty)), Value(0));
    EXPECT_EQ(LQ::product(arr(empty)), Value(0)) << "product of nothing is 0, not 1";
    EXPECT_EQ(LQ::avg(arr(empty)), Value(0));
    // A non-empty product comes back as a double, yet 6.0 still equals `Value(6)`.
    Value product = LQ::product(arr(list({2, 3})));
    EXPECT_EQ(product.numberType(), Value::NumberType::Double);
    EXPECT_EQ(product, Value(6));
    // The average of 1 and 2 is 3/2 = 1.5.
    EXPECT_EQ(LQ::avg(arr(list({1, 2}))), Value(1.5));
    // The sum is 1 + 2.5 (from the text "2.5") + 1 (from true) = 4.5.
    EXPECT_EQ(LQ::sum(arr(list({1, "2.5", true}))), Value(4.5)) << "numeric texts count by their double value";

    // On an empty array the block never runs, and the start value comes back unchanged.
    EXPECT_EQ(LQ::reduce(arr(empty), [](const Value&, const Value&) { return Value(1); }, Value("start")), Value("start"));
    EXPECT_EQ(LQ::reduce(arr(list({"a", "b"})),
                         [](const Value& acc, const Value& e) { return Value(acc.string() + e.string()); }, Value(">")),
              Value(">ab"));

    // The predicate counts its calls so the tests can see where the searches stop.
    int calls = 0;
    auto counting = [&](const Value& v) {
        ++calls;
        return v.integerValue() > 1;
    };
    EXPECT_FALSE(LQ::any(arr(empty), counting));
    EXPECT_FALSE(LQ::all(arr(empty), counting));
    EXPECT_EQ(calls, 0) << "walks over an empty array call nothing";
    // For [1 2 3], the check on 1 gives false and the check on 2 gives true, so `any` stops after
    // 2 calls.
    EXPECT_TRUE(LQ::any(arr(list({1, 2, 3})), counting));
    EXPECT_EQ(calls, 2) << "any stops at the first YES";
    // For [2 1 3], `all` sees 2 (true) and then 1 (false) and stops, which adds 2 calls for a
    // total of 4.
    EXPECT_FALSE(LQ::all(arr(list({2, 1, 3})), counting));
    EXPECT_EQ(calls, 4) << "all stops at the first NO";
    EXPECT_EQ(LQ::firstMatching(arr(list({1, 2, 3})), counting), Value(2));
    // In [2 1], 2 matches the predicate (> 1), so the first non-match is 1.
    EXPECT_EQ(LQ::firstNotMatching(arr(list({2, 1})), counting), Value(1));
    EXPECT_TRUE(LQ::firstMatching(arr(empty), counting).isNil());
    EXPECT_EQ(LQ::countOfMatching(arr(list({1, 2, 3})), counting), 2u);

    // The key is value mod 2: 1→1, 2→0, 3→1. Key 1 ends up holding 3 because the later entry
    // replaces the earlier one.
    auto byParity = LQ::dictionaryWithKeyGenerator(arr(list({1, 2, 3})), [](const Value& v) { return Value(v.intValue() % 2); });
    EXPECT_EQ(byParity->get(1), Value(3)) << "a later equal key replaces the earlier entry";
    EXPECT_EQ(byParity->get(0), Value(2));
}

TEST(LQCollections, SetsAndEnumerables)
{
    auto set = platform::Set::make({1, 2, 3});
    // Halving {1 2 3} gives 0, 1, 1, and the set keeps only {0 1}.
    auto halves = LQ::map(*set, [](const Value& v) { return Value(v.intValue() / 2); });
    EXPECT_EQ(Value(halves), Value(platform::Set::make({0, 1}))) << "equal results collapse";
    EXPECT_EQ(Value(LQ::filter(*set, lessThan3)), Value(platform::Set::make({1, 2})));
    EXPECT_TRUE(LQ::any(*set, lessThan3));
    EXPECT_FALSE(LQ::all(*set, lessThan3));
    // On an empty set, `all` gives false, as it does for the empty array above.
    EXPECT_FALSE(LQ::all(platform::Set(), lessThan3));

    // A set yields its elements and a dictionary yields its keys. A nil value yields an empty
    // array.
    EXPECT_EQ(Value(LQ::arrayWithEnumerable(Value(set))), list({1, 2, 3}));
    EXPECT_EQ(Value(LQ::arrayWithEnumerable(Value::makeDictionary({{"k", 1}}))), list({"k"}));
    EXPECT_EQ(Value(LQ::arrayWithEnumerable(Value())), list({}));
}

TEST(LQCollections, ABlockThatChangesTheWalkedArrayRaises)
{
    // The block adds to the same array that `map` is walking, and the walk is expected to raise.
    auto array = Array::make({1, 2, 3});
    EXPECT_THROW(LQ::map(*array,
                         [&](const Value& v) {
                             array->add(9);
                             return v;
                         }),
                 platform::Exception);
}
