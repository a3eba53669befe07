#pragma once
// platform::Value: the dynamic "object or nil" that framework code passes around (signal values,
// key-value coding, user info, arguments of dynamic calls, decoded JSON).
//
// Semantics that callers rely on:
// - nil (the default) and the null placeholder are different values. Collections never hold nil:
//   inserting nil raises; the null placeholder stands in for it.
// - Numbers compare by numeric value across their types: 1 == true == 1.0. Equal numbers hash
//   equal.
// - Strings are UTF-8 inside; lengths, indexes and ranges are counted in UTF-16 code units.
// - Arrays and dictionaries are shared by reference: copying a Value copies the reference, so a
//   nested container changed through one Value is changed for every holder. Array::copy() and
//   Dictionary::copy() make a new container (shallow).
// - Dictionaries keep their keys in insertion order, which is also their enumeration order.
//
// Threads: a Value is as thread-safe as a std::shared_ptr; a shared container must not be changed
// by one thread while another reads it.

#include "platform/foundation/bytes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Object;
class Error;
class Array;
class Dictionary;
class Set;
class Value;

using ObjectRef = std::shared_ptr<Object>;
using ErrorRef = std::shared_ptr<const Error>;
using ArrayRef = std::shared_ptr<Array>;
using DictionaryRef = std::shared_ptr<Dictionary>;
using SetRef = std::shared_ptr<Set>;

// An instant, as seconds since 1970-01-01 00:00:00 UTC (fractions allowed).
struct Date {
    double secondsSince1970 = 0;

    static Date now(); // from platform::clock(), so tests move it
    static Date fromTimePoint(std::chrono::system_clock::time_point point);
    std::chrono::system_clock::time_point timePoint() const;
    double timeIntervalSinceNow() const;
    Date addingTimeInterval(double seconds) const { return Date{secondsSince1970 + seconds}; }
    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

// A span of a string or list, in UTF-16 units for strings.
struct Range {
    std::uint64_t location = 0;
    std::uint64_t length = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

class Value {
public:
    enum class Kind : std::uint8_t { Nil, Null, Number, String, Data, Date, Array, Dictionary, Object, Error, Struct, Set };
    // How a number was made; it only shows in description and in the typed accessors.
    enum class NumberType : std::uint8_t { Bool, Signed, Unsigned, Double };

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    static Value null();

    Value(bool number);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
    Value(T number) : Value(SignedTag{}, static_cast<std::int64_t>(number)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
    Value(T number) : Value(UnsignedTag{}, static_cast<std::uint64_t>(number)) {}
    Value(double number);
    Value(float number); // a double number that describes itself with float precision (0.1f: "0.1")

    Value(const char* text); // nullptr gives nil
    Value(std::string text);
    Value(std::string_view text) : Value(std::string(text)) {}
    static Value fromUTF16(std::u16string_view text);

    Value(Bytes data);
    Value(Date date);
    Value(ArrayRef array);           // nullptr gives nil
    Value(DictionaryRef dictionary); // nullptr gives nil
    Value(SetRef set);               // nullptr gives nil
    Value(ErrorRef error);           // nullptr gives nil
    // Out of line: choosing between the constructors needs Error complete, and clang checks that
    // where the body is written.
    Value(std::shared_ptr<Error> error);
    // Error is only declared here: conjunction stops before asking whether an error is an Object
    // (clang refuses is_base_of on an incomplete type).
    template <class T, std::enable_if_t<std::conjunction_v<std::negation<std::is_same<std::remove_cv_t<T>, Error>>,
                                                           std::is_base_of<Object, T>>,
                                        int> = 0>
    Value(std::shared_ptr<T> object) : Value(ObjectTag{}, std::static_pointer_cast<Object>(std::move(object))) {}

    // A boxed structure or other raw value: bytes with the type encoding that describes them.
    static Value structValue(std::string encoding, Bytes bytes);
    static Value rangeValue(Range range);
    static constexpr std::string_view kRangeEncoding = "{_Range=QQ}";

    // Containers; the new container is owned by the returned Value only.
    static Value makeArray(std::initializer_list<Value> items = {});
    static Value makeArray(std::vector<Value> items);
    static Value makeDictionary(std::initializer_list<std::pair<Value, Value>> entries = {});

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNil() const { return kind() == Kind::Nil; }
    bool isNull() const { return kind() == Kind::Null; }
    bool isNilOrNull() const { return isNil() || isNull(); }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isObject() const { return kind() == Kind::Object; }
    bool isError() const { return kind() == Kind::Error; }
    bool isStruct() const { return kind() == Kind::Struct; }
    bool isSet() const { return kind() == Kind::Set; }

    // Numeric reading. Numbers convert as C casts do; strings read their leading number
    // ("12abc" -> 12, "x" -> 0, " 3.5" -> 3.5); every other kind reads 0.
    NumberType numberType() const; // Signed for non-numbers
    std::int64_t integerValue() const;
    std::int64_t longLongValue() const { return integerValue(); }
    int intValue() const { return static_cast<int>(integerValue()); }
    std::uint64_t unsignedLongLongValue() const;
    double doubleValue() const;
    float floatValue() const { return static_cast<float>(doubleValue()); }
    // Truth: a number is true when it is not zero; a string is true when, after leading blanks, an
    // optional sign and leading zeros, its first character is one of "YyTt1-9"; everything else
    // (nil, null, containers, objects) is false.
    bool boolValue() const;

    // Strings. string() is the UTF-8 text of a string value and an empty text for other kinds.
    const std::string& string() const;
    std::u16string utf16() const;
    // For strings the number of UTF-16 units; arrays and dictionaries: element count; data: bytes.
    std::size_t length() const;

    const Bytes& data() const;            // empty for other kinds
    Date date() const;                    // zero date for other kinds
    const ArrayRef& array() const;        // nullptr for other kinds
    const DictionaryRef& dictionary() const;
    const SetRef& set() const;
    const ObjectRef& object() const;      // nullptr for other kinds
    template <class T>
    std::shared_ptr<T> objectAs() const { return std::dynamic_pointer_cast<T>(object()); }
    const ErrorRef& error() const;        // nullptr for other kinds
    const std::string& structEncoding() const;
    const Bytes& structBytes() const;
    Range range() const; // a range struct value; {0,0} otherwise

    // The text shown for the value ("%@"): numbers as "1", "1.5", "12300000000"; strings as
    // themselves; nil "(null)"; null "<null>"; arrays "(\n    a,\n    b\n)"; dictionaries
    // "{\n    key = value;\n}"; data "<00ab>"; dates "2015-07-01 19:00:00 +0000"; objects and
    // errors their own description.
    std::string description() const;

    // Equality of values: numbers by value across number types, strings
    // by text, containers element by element, objects by isEqual, nil equals nil only.
    bool isEqual(const Value& other) const;
    // Same identity: same container or object, or equal scalar contents.
    bool isIdenticalTo(const Value& other) const;
    std::size_t hash() const;
    friend bool operator==(const Value& a, const Value& b) { return a.isEqual(b); }

private:
    struct NullTag {
        friend bool operator==(NullTag, NullTag) { return true; }
    };
    struct SignedTag {};
    struct UnsignedTag {};
    struct ObjectTag {};
    struct Number {
        NumberType type;
        bool isFloat = false;
        union {
            bool b;
            std::int64_t i;
            std::uint64_t u;
            double d;
        };
    };
    struct StructBox {
        std::string encoding;
        Bytes bytes;
    };
    Value(SignedTag, std::int64_t number);
    Value(UnsignedTag, std::uint64_t number);
    Value(ObjectTag, ObjectRef object);

    using Storage = std::variant<std::monostate, NullTag, Number, std::string, Bytes, Date, ArrayRef, DictionaryRef,
                                 ObjectRef, ErrorRef, std::shared_ptr<const StructBox>, SetRef>;
    Storage storage_;
};

struct ValueHash {
    std::size_t operator()(const Value& value) const { return value.hash(); }
};
struct ValueEqual {
    bool operator()(const Value& a, const Value& b) const { return a.isEqual(b); }
};

// An ordered array of non-nil values. Shared by reference through ArrayRef.
class Array {
public:
    Array() = default;
    explicit Array(std::vector<Value> items);
    static ArrayRef make(std::vector<Value> items = {}) { return std::make_shared<Array>(std::move(items)); }
    ArrayRef copy() const { return std::make_shared<Array>(items_); }

    std::size_t count() const { return items_.size(); }
    bool isEmpty() const { return items_.empty(); }
    // Raises a "RangeException" past the end.
    const Value& at(std::size_t index) const;
    const Value& operator[](std::size_t index) const { return at(index); }
    Value firstObject() const { return items_.empty() ? Value() : items_.front(); }
    Value lastObject() const { return items_.empty() ? Value() : items_.back(); }
    // Index of the first equal element, or notFound.
    static constexpr std::size_t notFound = static_cast<std::size_t>(INT64_MAX);
    std::size_t indexOf(const Value& value) const;
    std::size_t indexOfIdentical(const Value& value) const;
    bool contains(const Value& value) const { return indexOf(value) != notFound; }

    // Mutation. Inserting nil raises "InvalidArgumentException"; bad indexes raise "RangeException".
    void add(Value value);
    void insert(Value value, std::size_t index);
    void removeAt(std::size_t index);
    void replace(std::size_t index, Value value);
    void remove(const Value& value); // every equal element
    void removeAll()
    {
        items_.clear();
        ++mutations_;
    }

    const std::vector<Value>& items() const { return items_; }
    std::vector<Value>::const_iterator begin() const { return items_.begin(); }
    std::vector<Value>::const_iterator end() const { return items_.end(); }
    // Counts changes, so that a walk can tell that its array was changed under it.
    std::uint64_t mutations() const { return mutations_; }

private:
    std::vector<Value> items_;
    std::uint64_t mutations_ = 0;
};

// A dictionary from non-nil keys to non-nil values, in insertion order. Keys compare with isEqual.
class Dictionary {
public:
    using Entry = std::pair<Value, Value>;
    Dictionary() = default;
    static DictionaryRef make() { return std::make_shared<Dictionary>(); }
    DictionaryRef copy() const { return std::make_shared<Dictionary>(*this); }

    std::size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }
    // nil when absent.
    Value get(const Value& key) const;
    Value operator[](const Value& key) const { return get(key); }
    bool contains(const Value& key) const;
    // Replacing keeps the key's place. A nil key or value raises "InvalidArgumentException".
    void set(const Value& key, Value value);
    // Sets, or removes the entry when the value is nil (key-value coding's rule).
    void setOrRemove(const Value& key, Value value);
    void remove(const Value& key);
    void removeAll();

    std::vector<Value> keys() const;
    std::vector<Value> values() const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    void reindex();
    std::vector<Entry> entries_;
    std::unordered_map<Value, std::size_t, ValueHash, ValueEqual> index_;
};

// An unordered collection of distinct non-nil values (isEqual), enumerated in insertion order.
class Set {
public:
    Set() = default;
    static SetRef make(std::vector<Value> members = {});
    SetRef copy() const { return std::make_shared<Set>(*this); }

    std::size_t count() const { return members_.size(); }
    bool isEmpty() const { return members_.empty(); }
    bool contains(const Value& value) const { return index_.count(value) != 0; }
    // Adding an equal member keeps the first. Adding nil raises "InvalidArgumentException".
    void add(Value value);
    void remove(const Value& value);
    void removeAll();
    Value anyObject() const { return members_.empty() ? Value() : members_.front(); }

    const std::vector<Value>& members() const { return members_; }
    std::vector<Value>::const_iterator begin() const { return members_.begin(); }
    std::vector<Value>::const_iterator end() const { return members_.end(); }
    std::uint64_t mutations() const { return mutations_; }

private:
    std::vector<Value> members_;
    std::uint64_t mutations_ = 0;
    std::unordered_map<Value, std::size_t, ValueHash, ValueEqual> index_;
};

// UTF-8 <-> UTF-16 helpers. Invalid UTF-8 bytes become U+FFFD.
std::u16string utf16FromUTF8(std::string_view text);
std::string utf8FromUTF16(std::u16string_view text);
bool isValidUTF8(std::string_view text);
// Appends one code point (at most U+10FFFF) as UTF-8.
void appendUTF8(std::string& out, char32_t codePoint);
std::size_t utf16Length(std::string_view text);
// Substring by UTF-16 units; raises "RangeException" when the range passes the end.
std::string substringUTF16(std::string_view text, Range range);

// Number texts, the same everywhere in the layer: integers in decimal, doubles in the shortest form
// that reads back exactly, in fixed notation unless the exponent is below -4 or at least 17.
std::string numberDescription(double number);
std::string numberDescription(float number);

} // namespace platform

template <>
struct std::hash<platform::Value> {
    std::size_t operator()(const platform::Value& value) const { return value.hash(); }
};
