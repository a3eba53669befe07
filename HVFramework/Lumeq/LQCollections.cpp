/*
 * Implements the block-based array and set operations on top of one private walker that copies
 * each element before calling the block and raises when the collection's mutation count moves
 * during the walk. The slicing operations share a half-open slice helper, and the numeric folds
 * are built on reduce. Each operation builds and returns a fresh Array, Set or Dictionary and
 * leaves its input unchanged.
 */
#include "HVFramework/Lumeq/LQCollections.h"

#include "platform/foundation/exception.h"

#include <algorithm>

namespace LQ {

using platform::Array;
using platform::Exception;
using platform::Set;

namespace {

[[noreturn]] void raiseMutated()
{
    throw Exception(std::string(Exception::generic), "Collection was mutated while being enumerated.");
}

// Calls visit(element) for each element, in order, until it answers false. The element is a copy:
// a block that changes the collection cannot pull it out from under the walk.
template <class Collection, class Visit>
void walk(const Collection& collection, Visit&& visit)
{
    // A snapshot of the mutation counter; any change to the collection made by a block moves it.
    const auto mutations = collection.mutations();
    const auto& elements = [&]() -> const std::vector<Value>& {
        if constexpr (std::is_same_v<Collection, Array>)
            return collection.items();
        else
            return collection.members();
    }();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        Value element = elements[i];
        bool goOn = visit(element);
        // Checked after every call, including the one that stops the walk, so a change made in the
        // last block still raises.
        if (collection.mutations() != mutations)
            raiseMutated();
        if (!goOn)
            break;
    }
}

// Half-open range [from, to); callers keep from <= to <= count.
ArrayRef slice(const Array& array, std::size_t from, std::size_t to)
{
    return Array::make(std::vector<Value>(array.items().begin() + static_cast<std::ptrdiff_t>(from),
                                          array.items().begin() + static_cast<std::ptrdiff_t>(to)));
}

} // namespace

ArrayRef arrayWithEnumerable(const Value& enumerable)
{
    // For example, the set {a, b} gives [a, b] in enumeration order, the dictionary {k: v} gives
    // [k], and the number 5 gives [5].
    switch (enumerable.kind()) {
    case Value::Kind::Nil: return Array::make();
    case Value::Kind::Array: return enumerable.array()->copy();
    case Value::Kind::Set: return Array::make(enumerable.set()->members());
    case Value::Kind::Dictionary: return Array::make(enumerable.dictionary()->keys());
    default: return Array::make({enumerable});
    }
}

ArrayRef map(const Array& array, const Transform& transform)
{
    auto result = Array::make();
    walk(array, [&](const Value& element) {
        result->add(transform(element));
        return true;
    });
    return result;
}

ArrayRef filter(const Array& array, const Predicate& predicate)
{
    auto result = Array::make();
    walk(array, [&](const Value& element) {
        if (predicate(element))
            result->add(element);
        return true;
    });
    return result;
}

ArrayRef sort(const Array& array, const Comparator& comparator)
{
    // Sorts a copy; stable, so elements the comparator calls equal keep their original order.
    std::vector<Value> items = array.items();
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) { return comparator(a, b) < 0; });
    return Array::make(std::move(items));
}

ArrayRef back(const Array& array)
{
    if (array.isEmpty())
        throw Exception(std::string(Exception::generic), "Cannot generate back of the empty array");
    // For example, [a, b, c] gives [b, c] here, and front gives [a, b].
    return drop(array, 1);
}

ArrayRef front(const Array& array)
{
    if (array.isEmpty())
        throw Exception(std::string(Exception::generic), "Cannot generate front of the empty array");
    return take(array, array.count() - 1);
}

ArrayRef take(const Array& array, std::size_t n) { return slice(array, 0, std::min(n, array.count())); }

ArrayRef drop(const Array& array, std::size_t n)
{
    // Also covers n == count, so slice never gets from greater than to.
    if (n >= array.count())
        return Array::make();
    return slice(array, n, array.count());
}

ArrayRef takeLast(const Array& array, std::size_t n)
{
    // For example, count 5 and n 2 slices [3, 5); n 9 clamps to 5 and gives the whole array.
    return slice(array, array.count() - std::min(n, array.count()), array.count());
}

ArrayRef dropLast(const Array& array, std::size_t n)
{
    if (n >= array.count())
        return Array::make();
    // For example, count 5 and n 2 keeps [0, 3).
    return slice(array, 0, array.count() - n);
}

ArrayRef reverse(const Array& array)
{
    std::vector<Value> items(array.items().rbegin(), array.items().rend());
    return Array::make(std::move(items));
}

ArrayRef takeWhile(const Array& array, const Predicate& predicate)
{
    auto result = Array::make();
    walk(array, [&](const Value& element) {
        // Stops the walk, so the predicate is never asked about later elements.
        if (!predicate(element))
            return false;
        result->add(element);
        return true;
    });
    return result;
}

ArrayRef dropWhile(const Array& array, const Predicate& predicate)
{
    auto result = Array::make();
    bool dropping = true;
    walk(array, [&](const Value& element) {
        // The predicate is asked only until it first answers false.
        if (dropping && predicate(element))
            return true;
        dropping = false; // from here on every element is kept without asking again
        result->add(element);
        return true;
    });
    return result;
}

ArrayRef splitAt(const Array& array, std::size_t n)
{
    return Array::make({Value(take(array, n)), Value(drop(array, n))});
}

ArrayRef group(const Array& array, std::int64_t n)
{
    // Checked before the walk, so the cast below never sees a negative n.
    if (n < 1)
        throw Exception(std::string(Exception::generic), "Cannot group by zero or less");
    auto result = Array::make();
    ArrayRef current;
    walk(array, [&](const Value& element) {
        // A new group is added to the result when its first element arrives, so a short last group
        // is still included: n 2 on [a, b, c] gives [[a, b], [c]].
        if (!current) {
            current = Array::make();
            result->add(Value(current));
        }
        current->add(element);
        if (current->count() == static_cast<std::size_t>(n))
            current.reset();
        return true;
    });
    return result;
}

ArrayRef partition(const Array& array, const Predicate& predicate)
{
    auto yes = Array::make();
    auto no = Array::make();
    walk(array, [&](const Value& element) {
        (predicate(element) ? yes : no)->add(element);
        return true;
    });
    return Array::make({Value(yes), Value(no)});
}

Value reduce(const Array& array, const FoldStep& step, const Value& start)
{
    Value accumulator = start;
    walk(array, [&](const Value& element) {
        accumulator = step(accumulator, element);
        return true;
    });
    return accumulator;
}

bool any(const Array& array, const Predicate& predicate)
{
    bool found = false;
    walk(array, [&](const Value& element) {
        // Overwritten on each call; the walk stops on the first true, so a false is never stored
        // after a true; an empty array gives false.
        found = predicate(element);
        return !found;
    });
    return found;
}

bool all(const Array& array, const Predicate& predicate)
{
    if (array.isEmpty())
        return false;
    bool every = true;
    walk(array, [&](const Value& element) {
        // Stops at the first false; the empty case is answered above, since the walk alone would
        // give true.
        every = predicate(element);
        return every;
    });
    return every;
}

DictionaryRef dictionaryWithKeyGenerator(const Array& array, const Transform& keyGenerator)
{
    auto result = platform::Dictionary::make();
    walk(array, [&](const Value& element) {
        // Later elements with an equal key overwrite earlier ones.
        result->set(keyGenerator(element), element);
        return true;
    });
    return result;
}

Value firstMatching(const Array& array, const Predicate& predicate)
{
    Value found;
    walk(array, [&](const Value& element) {
        if (!predicate(element))
            return true;
        found = element;
        return false;
    });
    // The default-constructed Value when nothing matches.
    return found;
}

Value firstNotMatching(const Array& array, const Predicate& predicate)
{
    return firstMatching(array, [&](const Value& element) { return !predicate(element); });
}

std::size_t countOfMatching(const Array& array, const Predicate& predicate)
{
    std::size_t count = 0;
    walk(array, [&](const Value& element) {
        count += predicate(element) ? 1 : 0;
        return true;
    });
    return count;
}

Value sum(const Array& array)
{
    // Starts from integer 0, so an empty array gives that integer; otherwise each step gives a
    // double, for example [1, 2] gives 3.0.
    return reduce(array, [](const Value& total, const Value& element) { return Value(total.doubleValue() + element.doubleValue()); },
                  Value(0));
}

Value product(const Array& array)
{
    // Guarded explicitly: reduce from 1 would give 1 for an empty array.
    if (array.isEmpty())
        return Value(0);
    return reduce(array, [](const Value& total, const Value& element) { return Value(total.doubleValue() * element.doubleValue()); },
                  Value(1));
}

Value avg(const Array& array)
{
    if (array.isEmpty())
        return Value(0);
    // For example, [1, 2, 4] gives 7.0 / 3.
    return Value(sum(array).doubleValue() / static_cast<double>(array.count()));
}

ArrayRef arrayByDeletingObject(const Array& array, const Value& object)
{
    // Removes every equal element, not just the first, by keeping only the unequal ones.
    return filter(array, [&](const Value& element) { return !element.isEqual(object); });
}

ArrayRef arrayByInsertingObject(const Array& array, const Value& object, std::size_t index)
{
    // The insert goes into a copy, so the argument array keeps its contents.
    auto result = array.copy();
    result->insert(object, index);
    return result;
}

SetRef map(const Set& set, const Transform& transform)
{
    auto result = Set::make();
    walk(set, [&](const Value& element) {
        // Set insertion merges equal transforms, so the result may have fewer members than the
        // input.
        result->add(transform(element));
        return true;
    });
    return result;
}

SetRef filter(const Set& set, const Predicate& predicate)
{
    auto result = Set::make();
    walk(set, [&](const Value& element) {
        if (predicate(element))
            result->add(element);
        return true;
    });
    return result;
}

bool any(const Set& set, const Predicate& predicate)
{
    bool found = false;
    walk(set, [&](const Value& element) {
        found = predicate(element);
        return !found;
    });
    return found;
}

bool all(const Set& set, const Predicate& predicate)
{
    if (set.isEmpty())
        return false;
    bool every = true;
    walk(set, [&](const Value& element) {
        every = predicate(element);
        return every;
    });
    return every;
}

DictionaryRef dictionaryWithKeyGenerator(const Set& set, const Transform& keyGenerator)
{
    auto result = platform::Dictionary::make();
    walk(set, [&](const Value& element) {
        result->set(keyGenerator(element), element);
        return true;
    });
    return result;
}

} // namespace LQ
