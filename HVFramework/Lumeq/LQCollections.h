#pragma once
// Mapping, filtering, folding, slicing, grouping and searching over arrays and sets with blocks,
// plus numeric folds. Every operation is pure: it returns a new collection (never the receiver)
// and changes nothing.
//
// Walks go forward in index order (sets: their enumeration order), call the block at most once
// per element and stop early only where said. A block that changes the collection being walked
// raises a "GenericException" (mutation during enumeration). A transform that returns nil
// raises "InvalidArgumentException": collections never hold nil.
//
// Threads: the caller's; the collection must not be changed by another thread during a walk.

#include "platform/foundation/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace LQ {

using platform::ArrayRef;
using platform::DictionaryRef;
using platform::SetRef;
using platform::Value;

using Predicate = std::function<bool(const Value& element)>;
using Transform = std::function<Value(const Value& element)>;
using FoldStep = std::function<Value(const Value& accumulator, const Value& element)>;
// Negative: ascending (a before b), zero: same, positive: descending.
using Comparator = std::function<int(const Value& a, const Value& b)>;

// All elements of an enumerable value in enumeration order: an array's elements, a set's
// members, a dictionary's keys; nil gives an empty array; any other value a one-element array.
ArrayRef arrayWithEnumerable(const Value& enumerable);

ArrayRef map(const platform::Array& array, const Transform& transform);
ArrayRef filter(const platform::Array& array, const Predicate& predicate);
ArrayRef sort(const platform::Array& array, const Comparator& comparator); // stable
// All but the first / the last element; raise "Cannot generate back of the empty array" /
// "Cannot generate front of the empty array" on an empty array.
ArrayRef back(const platform::Array& array);
ArrayRef front(const platform::Array& array);
ArrayRef take(const platform::Array& array, std::size_t n);
ArrayRef drop(const platform::Array& array, std::size_t n);
ArrayRef takeLast(const platform::Array& array, std::size_t n);
ArrayRef dropLast(const platform::Array& array, std::size_t n);
ArrayRef reverse(const platform::Array& array);
ArrayRef takeWhile(const platform::Array& array, const Predicate& predicate);
ArrayRef dropWhile(const platform::Array& array, const Predicate& predicate);
// [take(n), drop(n)].
ArrayRef splitAt(const platform::Array& array, std::size_t n);
// Consecutive groups of n; the last may be shorter. n below 1 raises "Cannot group by zero or
// less", even for an empty array.
ArrayRef group(const platform::Array& array, std::int64_t n);
// [elements with YES, elements with NO].
ArrayRef partition(const platform::Array& array, const Predicate& predicate);
Value reduce(const platform::Array& array, const FoldStep& step, const Value& start);
bool any(const platform::Array& array, const Predicate& predicate);
// NO for an empty array.
bool all(const platform::Array& array, const Predicate& predicate);
// dictionary[key(element)] = element in walk order: a later equal key replaces the earlier entry.
DictionaryRef dictionaryWithKeyGenerator(const platform::Array& array, const Transform& keyGenerator);
Value firstMatching(const platform::Array& array, const Predicate& predicate);
Value firstNotMatching(const platform::Array& array, const Predicate& predicate);
std::size_t countOfMatching(const platform::Array& array, const Predicate& predicate);
// Numeric folds over the elements' double values (numbers and numeric texts). An empty array
// gives the integer 0 for all three (also for product); otherwise a double.
Value sum(const platform::Array& array);
Value product(const platform::Array& array);
Value avg(const platform::Array& array);
// Every element equal (isEqual) to the object removed.
ArrayRef arrayByDeletingObject(const platform::Array& array, const Value& object);
// Raises "RangeException" for an index past the count.
ArrayRef arrayByInsertingObject(const platform::Array& array, const Value& object, std::size_t index);

// Sets: equal transforms collapse into one member.
SetRef map(const platform::Set& set, const Transform& transform);
SetRef filter(const platform::Set& set, const Predicate& predicate);
bool any(const platform::Set& set, const Predicate& predicate);
bool all(const platform::Set& set, const Predicate& predicate); // NO for an empty set
DictionaryRef dictionaryWithKeyGenerator(const platform::Set& set, const Transform& keyGenerator);

} // namespace LQ
