#pragma once
// platform::Object: the base of the framework's model objects.
//
// Ownership. Objects are owned through std::shared_ptr and referred to weakly by std::weak_ptr.
// They are made only by platform::makeObject<T>(...), whose deleter runs the dealloc sequence
// (below) while the object is still whole, then deletes it. Classes whose initialiser needs a weak
// self use a static factory that calls makeObject and then a set-up member (two-phase init).
//
// Class meta. Every class puts PLATFORM_OBJECT(Class, Base) at the top of its body: it gives the
// class a ClassInfo (name, superclass chain, declared properties, selector table) and lets
// makeObject reach a private constructor. A class declares its key-value properties and dynamic
// methods in an optional
//     static void declareClass(platform::ClassDeclaration<Class>& d);
//
// Dealloc sequence (run by the deleter, on the thread that drops the last reference):
//   1. isDeallocating() turns true; weak references already read as expired.
//   2. the dealloc handlers, in the order they were added (the dealloc signal lives here);
//   3. the virtual willDealloc() of the most derived class (the class's own dealloc body);
//   4. associations are released, key-value observers are told the object is gone;
//   5. the C++ destructors.
// Handlers and willDealloc() see the whole object, virtual calls included; shared_from_this() is
// not available any more.
//
// Threads: associations and the observer table take a private lock; everything else belongs to
// the thread that uses the object (as a rule the main thread).

#include "platform/foundation/value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

class Object;
class ClassInfo;
class KeyValueObservation;

// Dynamic methods: called with the receiver and boxed arguments, answering a boxed result (nil for
// none).
using Arguments = std::vector<Value>;
using Method = std::function<Value(Object& self, const Arguments& arguments)>;
using ClassMethod = std::function<Value(const ClassInfo& receiver, const Arguments& arguments)>;

struct MethodEntry {
    Method body;
    // Type encodings of result, receiver, selector and arguments (see invocation.h), e.g. "v@:@i"
    // for a method taking an object and an int and returning nothing. Optional: invocations need
    // it, perform() does not.
    std::string types;
};

// A key-value property: getter and (unless read-only) setter over boxed values. Setters send
// their own change notices (Object::changeValueForKey or will/didChangeValueForKey).
struct PropertyEntry {
    std::function<Value(const Object&)> getter;
    std::function<void(Object&, const Value&)> setter;
};

// A class as the run time sees it. Class infos made by PLATFORM_OBJECT live for the process;
// classes can also be made at run time (makeSubclass) to carry class methods of their own.
class ClassInfo {
public:
    ClassInfo(std::string name, const ClassInfo* superclass);
    ClassInfo(const ClassInfo&) = delete;
    ClassInfo& operator=(const ClassInfo&) = delete;

    const std::string& name() const { return name_; }
    const ClassInfo* superclass() const { return superclass_; }
    // True for the class itself and every class it derives from.
    bool isSubclassOf(const ClassInfo& other) const;

    // Process-wide registry by name: classes register when their class info is first made.
    static const ClassInfo* named(std::string_view name);
    // A class made at run time, registered under its name; the same name answers the same class.
    static const ClassInfo& makeSubclass(std::string name, const ClassInfo& superclass);

    // Properties and methods are looked up along the superclass chain.
    std::optional<PropertyEntry> property(std::string_view key) const;
    std::optional<MethodEntry> method(std::string_view selector) const;
    std::optional<ClassMethod> classMethod(std::string_view selector) const;
    bool respondsToClassSelector(std::string_view selector) const { return classMethod(selector).has_value(); }
    // Calls a class method; raises "InvalidArgumentException" when the class has none of the name.
    Value performClassSelector(std::string_view selector, const Arguments& arguments = {}) const;

    // Registration. Methods added to a class shadow inherited ones of the same name.
    void addProperty(std::string key, PropertyEntry entry) const;
    void addMethod(std::string selector, MethodEntry entry) const;
    void addClassMethod(std::string selector, ClassMethod method) const;
    // Swaps what two selectors run on this class (and its subclasses that do not define them),
    // leaving the superclass untouched. Both must be answered by the class (perhaps inherited).
    void exchangeMethods(std::string_view first, std::string_view second) const;
    void exchangeClassMethods(std::string_view first, std::string_view second) const;

private:
    struct Tables;
    std::string name_;
    const ClassInfo* superclass_;
    std::unique_ptr<Tables> tables_;
};

template <class T>
class ClassDeclaration;

// An association key is identified by its address, not its text: two keys with the same name are
// two keys. Define them as constants with static storage:
//     static const platform::AssociationKey kTagsKey("__tags");
class AssociationKey {
public:
    constexpr explicit AssociationKey(const char* name) : name_(name) {}
    AssociationKey(const AssociationKey&) = delete;
    AssociationKey& operator=(const AssociationKey&) = delete;
    const char* name() const { return name_; }
    // The one process-wide key for a text, for keys that are made up at run time.
    static const AssociationKey& interned(std::string_view name);

private:
    const char* name_;
};

// Key-value observing options (fixed bit values).
enum class KeyValueObservingOptions : unsigned { None = 0, New = 1, Old = 2, Initial = 4, Prior = 8 };
constexpr KeyValueObservingOptions operator|(KeyValueObservingOptions a, KeyValueObservingOptions b)
{
    return static_cast<KeyValueObservingOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool operator&(KeyValueObservingOptions a, KeyValueObservingOptions b)
{
    return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0;
}

enum class KeyValueChangeKind { Setting = 1, Insertion = 2, Removal = 3, Replacement = 4 };

struct KeyValueChange {
    KeyValueChangeKind kind = KeyValueChangeKind::Setting;
    // With the New option: the value at the key path after the change (for index changes, an
    // array of the inserted or replacing elements). With Old: the value before (for index
    // changes, the removed or replaced elements). nil otherwise.
    Value newValue;
    Value oldValue;
    std::vector<std::size_t> indexes; // index changes only, ascending
    bool isPrior = false;             // the Prior option's notice before the change
};

// Called with the observed key path, the observed (root) object and the change.
using KeyValueObserver = std::function<void(const std::string& keyPath, Object& object, const KeyValueChange& change)>;

class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    static const ClassInfo& staticClass();
    virtual const ClassInfo& classInfo() const { return staticClass(); }
    const std::string& className() const { return classInfo().name(); }
    bool isKindOfClass(const ClassInfo& cls) const { return classInfo().isSubclassOf(cls); }

    template <class T = Object>
    std::shared_ptr<T> sharedFromThis()
    {
        return std::static_pointer_cast<T>(shared_from_this());
    }
    template <class T = Object>
    std::weak_ptr<T> weakFromThis()
    {
        return std::static_pointer_cast<T>(weak_from_this().lock());
    }

    // Identity by default; value-like classes override both together.
    virtual bool isEqual(const Object& other) const { return this == &other; }
    virtual std::size_t hash() const { return std::hash<const void*>()(this); }
    // "<ClassName: 0x...>" by default.
    virtual std::string description() const;
    std::string plainDescription() const; // the default description, whatever the class overrides

    // ---- Associations: values attached to this object under identity keys ----
    // A nil value removes the entry. All entries are released at the start of destruction.
    void setAssociatedObject(const AssociationKey& key, Value value);
    // Does not keep the object alive; reads nil once it has gone.
    void setWeakAssociatedObject(const AssociationKey& key, const ObjectRef& object);
    Value associatedObject(const AssociationKey& key) const;

    // ---- Dealloc hook ----
    using DeallocHandlerId = std::uint64_t;
    DeallocHandlerId addDeallocHandler(std::function<void(Object&)> handler);
    void removeDeallocHandler(DeallocHandlerId id);
    bool isDeallocating() const { return deallocating_.load(); }

    // ---- Key-value coding ----
    // Declared properties first; other keys go to valueForUndefinedKey / setValueForUndefinedKey,
    // which raise "UndefinedKeyException" unless a class overrides them (lists read index keys).
    Value valueForKey(std::string_view key) const;
    void setValueForKey(const Value& value, std::string_view key);
    Value valueForKeyPath(std::string_view keyPath) const;
    void setValueForKeyPath(const Value& value, std::string_view keyPath);
    virtual Value valueForUndefinedKey(std::string_view key) const;
    virtual void setValueForUndefinedKey(const Value& value, std::string_view key);

    // ---- Key-value observing ----
    // Observes a dotted key path from this object. Each object along the path that is a
    // platform::Object is observed at its key, so replacing an intermediate object re-observes
    // the new one. With Initial, the handler runs once before addObserver returns. The
    // observation lasts while the returned handle lives (or until invalidate()), and ends by
    // itself when this object goes.
    std::shared_ptr<KeyValueObservation> addObserver(std::string keyPath, KeyValueObservingOptions options,
                                                     KeyValueObserver handler);
    // Change notices, sent by setters around the change, on the thread that changes the value.
    void willChangeValueForKey(std::string_view key);
    void didChangeValueForKey(std::string_view key);
    void willChange(KeyValueChangeKind kind, std::vector<std::size_t> indexes, std::string_view key);
    void didChange(KeyValueChangeKind kind, std::vector<std::size_t> indexes, std::string_view key);
    // will / change() / did in one call.
    template <class F>
    void changeValueForKey(std::string_view key, F&& change)
    {
        willChangeValueForKey(key);
        std::forward<F>(change)();
        didChangeValueForKey(key);
    }
    // Assigns a field between change notices. Notices are sent even for an equal value, so no
    // set goes unheard; observers that care compare.
    template <class T, class U>
    void setAndNotify(T& field, U&& value, std::string_view key)
    {
        changeValueForKey(key, [&] { field = std::forward<U>(value); });
    }
    bool hasObservers() const;

    // ---- Selector table ----
    // The object's own methods come first, then the class chain's.
    virtual bool respondsToSelector(std::string_view selector) const;
    // A method of this one object (an object that implements a protocol with blocks); replaces
    // an earlier one of the same selector.
    void setInstanceMethod(std::string selector, MethodEntry entry);
    void removeInstanceMethod(std::string_view selector);
    // Runs the class's method for the selector, or forwardSelector when there is none.
    Value perform(std::string_view selector, const Arguments& arguments = {});
    // Type encodings of a selector ("" when unknown): the class table's, unless a class answers
    // for selectors it forwards.
    virtual std::optional<std::string> methodTypes(std::string_view selector) const;

protected:
    Object();
    // The class's own dealloc body: runs at the start of destruction, after the dealloc handlers,
    // while the whole object (derived parts included) still exists. Overrides call the base last.
    virtual void willDealloc() {}
    // Selectors that the class table does not know; raises "InvalidArgumentException".
    virtual Value forwardSelector(std::string_view selector, const Arguments& arguments);

private:
    friend struct ObjectAccess;
    friend class KeyValueObservation;
    struct ObserverEntry;
    struct State;
    void runDeallocSequence();
    void releaseAttachments();
    void addObserverEntry(const std::shared_ptr<ObserverEntry>& entry);
    void removeObserverEntry(const std::shared_ptr<ObserverEntry>& entry);
    std::vector<std::shared_ptr<ObserverEntry>> observersForKey(std::string_view key) const;

    std::atomic<bool> deallocating_{false};
    std::unique_ptr<State> state_;
};

// The handle of one key-path observation. Dropping it ends the observation.
class KeyValueObservation {
public:
    ~KeyValueObservation();
    KeyValueObservation(const KeyValueObservation&) = delete;
    KeyValueObservation& operator=(const KeyValueObservation&) = delete;
    const std::string& keyPath() const;
    bool isValid() const;
    void invalidate();

    struct Impl;
    explicit KeyValueObservation(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// Makes objects: the only way to construct a platform::Object.
struct ObjectAccess {
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args)
    {
        T* raw = new T(std::forward<Args>(args)...);
        return std::shared_ptr<T>(raw, [](T* object) {
            object->runDeallocSequence();
            delete object;
        });
    }
};

template <class T, class... Args>
std::shared_ptr<T> makeObject(Args&&... args)
{
    static_assert(std::is_base_of_v<Object, T>, "makeObject makes platform::Object classes");
    return ObjectAccess::make<T>(std::forward<Args>(args)...);
}

// ---- Values <-> C++ types, for declared properties and dynamic methods ----

template <class T>
struct ValueConversion {
    static Value toValue(const T& value) { return Value(value); }
    static T fromValue(const Value& value)
    {
        if constexpr (std::is_same_v<T, bool>)
            return value.boolValue();
        else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
            return static_cast<T>(value.integerValue());
        else if constexpr (std::is_integral_v<T>)
            return static_cast<T>(value.unsignedLongLongValue());
        else if constexpr (std::is_floating_point_v<T>)
            return static_cast<T>(value.doubleValue());
        else if constexpr (std::is_same_v<T, std::string>)
            return value.isString() ? value.string() : (value.isNilOrNull() ? std::string() : value.description());
        else if constexpr (std::is_same_v<T, Value>)
            return value;
        else if constexpr (std::is_same_v<T, Date>)
            return value.date();
        else if constexpr (std::is_same_v<T, Bytes>)
            return value.data();
        else if constexpr (std::is_same_v<T, ArrayRef>)
            return value.array();
        else if constexpr (std::is_same_v<T, DictionaryRef>)
            return value.dictionary();
        else if constexpr (std::is_same_v<T, ErrorRef>)
            return value.error();
        else
            static_assert(sizeof(T) == 0, "no conversion from platform::Value");
    }
};

template <class U>
struct ValueConversion<std::shared_ptr<U>> {
    static Value toValue(const std::shared_ptr<U>& value) { return Value(value); }
    static std::shared_ptr<U> fromValue(const Value& value)
    {
        if constexpr (std::is_base_of_v<Object, U>)
            return value.objectAs<U>();
        else if constexpr (std::is_same_v<std::remove_const_t<U>, Error>)
            return std::const_pointer_cast<U>(value.error());
        else
            static_assert(sizeof(U) == 0, "no conversion from platform::Value");
    }
};

template <class T>
Value toValue(const T& value)
{
    return ValueConversion<std::decay_t<T>>::toValue(value);
}
template <class T>
std::decay_t<T> fromValue(const Value& value)
{
    return ValueConversion<std::decay_t<T>>::fromValue(value);
}

// What a class's declareClass() receives.
template <class T>
class ClassDeclaration {
public:
    explicit ClassDeclaration(const ClassInfo& info) : info_(info) {}

    // A property from a const member getter and a member setter (or without setter: read-only).
    template <class R, class A>
    void property(std::string key, R (T::*getter)() const, void (T::*setter)(A))
    {
        info_.addProperty(std::move(key),
                          PropertyEntry{[getter](const Object& o) { return toValue((static_cast<const T&>(o).*getter)()); },
                                        [setter](Object& o, const Value& v) { (static_cast<T&>(o).*setter)(fromValue<A>(v)); }});
    }
    template <class R>
    void property(std::string key, R (T::*getter)() const)
    {
        info_.addProperty(std::move(key),
                          PropertyEntry{[getter](const Object& o) { return toValue((static_cast<const T&>(o).*getter)()); }, {}});
    }
    // A property over boxed values.
    void property(std::string key, std::function<Value(const T&)> getter, std::function<void(T&, const Value&)> setter = {})
    {
        PropertyEntry entry{[getter](const Object& o) { return getter(static_cast<const T&>(o)); }, {}};
        if (setter)
            entry.setter = [setter](Object& o, const Value& v) { setter(static_cast<T&>(o), v); };
        info_.addProperty(std::move(key), std::move(entry));
    }

    void method(std::string selector, std::function<Value(T&, const Arguments&)> body, std::string types = {})
    {
        info_.addMethod(std::move(selector),
                        MethodEntry{[body](Object& o, const Arguments& a) { return body(static_cast<T&>(o), a); },
                                    std::move(types)});
    }
    void classMethod(std::string selector, ClassMethod body) { info_.addClassMethod(std::move(selector), std::move(body)); }

    const ClassInfo& classInfo() const { return info_; }

private:
    const ClassInfo& info_;
};

namespace detail {
template <class T>
const ClassInfo& makeClassInfo(const char* name, const ClassInfo& superclass)
{
    static const ClassInfo* info = [&] {
        auto* made = new ClassInfo(name, &superclass);
        if constexpr (requires(ClassDeclaration<T>& d) { T::declareClass(d); }) {
            ClassDeclaration<T> declaration(*made);
            T::declareClass(declaration);
        }
        return made;
    }();
    return *info;
}
} // namespace detail

} // namespace platform

// Put at the top of every class body that derives from platform::Object (directly or not).
#define PLATFORM_OBJECT(ClassName, BaseName)                                                       \
public:                                                                                            \
    using Super = BaseName;                                                                        \
    static const ::platform::ClassInfo& staticClass()                                              \
    {                                                                                              \
        return ::platform::detail::makeClassInfo<ClassName>(#ClassName, BaseName::staticClass()); \
    }                                                                                              \
    const ::platform::ClassInfo& classInfo() const override { return staticClass(); }              \
                                                                                                   \
private:                                                                                           \
    friend struct ::platform::ObjectAccess;

namespace platform {

// Key-value coding over any value: objects by their properties, dictionaries by key, arrays by
// index key (the key's leading decimal digits; no digits reads index 0). Reading through nil or
// null gives nil; a key that a number, string or other scalar cannot answer raises
// "UndefinedKeyException".
Value valueForKey(const Value& target, std::string_view key);
Value valueForKeyPath(const Value& target, std::string_view keyPath);
// Writes into objects, dictionaries (nil removes) and arrays (nil removes the element, an index
// equal to the count appends, else replaces). Containers change in place, so nested containers
// reached through the path are changed for every holder.
void setValueForKey(const Value& target, const Value& value, std::string_view key);
void setValueForKeyPath(const Value& target, const Value& value, std::string_view keyPath);
// The index a key names for index-keyed access: its integer value (leading digits, else 0).
std::int64_t indexFromKey(std::string_view key);

} // namespace platform
