/*
 * Implements the run time behind platform::Object: a process-wide class registry whose per-class
 * property and method tables are searched up the superclass chain, per-object associations and
 * dealloc handlers, selector dispatch, key-value coding over objects and plain Values, and
 * key-value observing. Objects keep all mutable per-object data in one State guarded by one mutex;
 * table entries are copied out under the lock so getters, method bodies and handlers run unlocked.
 * The makeObject deleter calls runDeallocSequence, which runs the dealloc handlers, then
 * willDealloc, then releaseAttachments. releaseAttachments nulls every observer link's object
 * pointer, which stops each observation from touching the object again. Observing runs setter
 * notices through observersForKey into KeyValueObservation::Impl, which re-resolves its chain of
 * links and calls the user handler.
 */
#include "platform/foundation/object.h"

#include "platform/foundation/exception.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <shared_mutex>

namespace platform {

// ---- ClassInfo ----

struct ClassInfo::Tables {
    // Lookups take this in shared mode one class at a time while walking the chain; add and
    // exchange calls take it exclusively.
    mutable std::shared_mutex mutex;
    std::map<std::string, PropertyEntry, std::less<>> properties;
    std::map<std::string, MethodEntry, std::less<>> methods;
    std::map<std::string, ClassMethod, std::less<>> classMethods;
};

namespace {

// byName points at every ClassInfo ever constructed, without owning it; madeAtRunTime owns only
// those made by makeSubclass.
struct ClassRegistry {
    std::mutex mutex;
    std::map<std::string, const ClassInfo*, std::less<>> byName;
    std::map<std::string, std::unique_ptr<ClassInfo>, std::less<>> madeAtRunTime;
};

ClassRegistry& classRegistry()
{
    // Allocated with new and never deleted, so the registry outlives static destruction and later
    // registrations or lookups still find it.
    static auto* registry = new ClassRegistry;
    return *registry;
}

} // namespace

ClassInfo::ClassInfo(std::string name, const ClassInfo* superclass)
    : name_(std::move(name)), superclass_(superclass), tables_(std::make_unique<Tables>())
{
    auto& registry = classRegistry();
    std::lock_guard lock(registry.mutex);
    // emplace leaves an existing entry alone, so if two ClassInfo objects share a name, named()
    // keeps answering the first one.
    registry.byName.emplace(name_, this);
}

bool ClassInfo::isSubclassOf(const ClassInfo& other) const
{
    // Starts at this class itself, so isSubclassOf(self) is true; the root's null superclass ends
    // the walk.
    for (const ClassInfo* cls = this; cls; cls = cls->superclass_)
        if (cls == &other)
            return true;
    return false;
}

const ClassInfo* ClassInfo::named(std::string_view name)
{
    auto& registry = classRegistry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.byName.find(name);
    return found == registry.byName.end() ? nullptr : found->second;
}

const ClassInfo& ClassInfo::makeSubclass(std::string name, const ClassInfo& superclass)
{
    auto& registry = classRegistry();
    {
        std::lock_guard lock(registry.mutex);
        // A repeated name answers the class made the first time, and the superclass argument is
        // then ignored.
        auto found = registry.madeAtRunTime.find(name);
        if (found != registry.madeAtRunTime.end())
            return *found->second;
        if (registry.byName.count(name))
            throw Exception(std::string(Exception::invalidArgument), fmt::format("class {} exists already", name));
    }
    // Built outside the lock because the ClassInfo constructor locks registry.mutex itself to
    // register in byName, and std::mutex cannot be locked twice by one thread.
    auto made = std::make_unique<ClassInfo>(name, &superclass);
    std::lock_guard lock(registry.mutex);
    auto& slot = registry.madeAtRunTime[name];
    slot = std::move(made);
    return *slot;
}

std::optional<PropertyEntry> ClassInfo::property(std::string_view key) const
{
    // The nearest class wins, so a subclass entry shadows an inherited one; the entry is copied
    // out, so the getter runs with no table lock held.
    for (const ClassInfo* cls = this; cls; cls = cls->superclass_) {
        std::shared_lock lock(cls->tables_->mutex);
        auto found = cls->tables_->properties.find(key);
        if (found != cls->tables_->properties.end())
            return found->second;
    }
    return std::nullopt;
}

std::optional<MethodEntry> ClassInfo::method(std::string_view selector) const
{
    // Same chain walk as property(): each class's table is locked only while it is searched, and a
    // copy is returned.
    for (const ClassInfo* cls = this; cls; cls = cls->superclass_) {
        std::shared_lock lock(cls->tables_->mutex);
        auto found = cls->tables_->methods.find(selector);
        if (found != cls->tables_->methods.end())
            return found->second;
    }
    return std::nullopt;
}

std::optional<ClassMethod> ClassInfo::classMethod(std::string_view selector) const
{
    // Same chain walk for class methods.
    for (const ClassInfo* cls = this; cls; cls = cls->superclass_) {
        std::shared_lock lock(cls->tables_->mutex);
        auto found = cls->tables_->classMethods.find(selector);
        if (found != cls->tables_->classMethods.end())
            return found->second;
    }
    return std::nullopt;
}

namespace {
[[noreturn]] void raiseUnrecognized(std::string_view selector, std::string_view receiver)
{
    throw Exception(std::string(Exception::invalidArgument),
                    fmt::format("unrecognized selector {} sent to {}", selector, receiver));
}
} // namespace

Value ClassInfo::performClassSelector(std::string_view selector, const Arguments& arguments) const
{
    auto method = classMethod(selector);
    if (!method)
        raiseUnrecognized(selector, fmt::format("class {}", name_));
    // The method receives *this, the class the selector was sent to, even when the body was found
    // on a superclass.
    return (*method)(*this, arguments);
}

void ClassInfo::addProperty(std::string key, PropertyEntry entry) const
{
    std::unique_lock lock(tables_->mutex);
    // Replaces any entry of the same key in this class's own table only; superclasses are not
    // touched.
    tables_->properties[std::move(key)] = std::move(entry);
}

void ClassInfo::addMethod(std::string selector, MethodEntry entry) const
{
    std::unique_lock lock(tables_->mutex);
    tables_->methods[std::move(selector)] = std::move(entry);
}

void ClassInfo::addClassMethod(std::string selector, ClassMethod method) const
{
    std::unique_lock lock(tables_->mutex);
    tables_->classMethods[std::move(selector)] = std::move(method);
}

void ClassInfo::exchangeMethods(std::string_view first, std::string_view second) const
{
    // Both lookups walk the chain and finish before the exclusive lock is taken, since they take
    // shared locks on this same table and shared_mutex is not recursive. Example: if B inherits
    // "a" from A and defines "b", B afterwards owns a→(b's body) and b→(A's a body), while A keeps
    // its own "a".
    auto a = method(first);
    auto b = method(second);
    if (!a || !b)
        raiseUnrecognized(!a ? first : second, fmt::format("class {}", name_));
    std::unique_lock lock(tables_->mutex);
    tables_->methods[std::string(first)] = std::move(*b);
    tables_->methods[std::string(second)] = std::move(*a);
}

void ClassInfo::exchangeClassMethods(std::string_view first, std::string_view second) const
{
    // Same exchange for class methods: lookups walk the chain first, and both results land in this
    // class's own table.
    auto a = classMethod(first);
    auto b = classMethod(second);
    if (!a || !b)
        raiseUnrecognized(!a ? first : second, fmt::format("class {}", name_));
    std::unique_lock lock(tables_->mutex);
    tables_->classMethods[std::string(first)] = std::move(*b);
    tables_->classMethods[std::string(second)] = std::move(*a);
}

// ---- AssociationKey ----

const AssociationKey& AssociationKey::interned(std::string_view name)
{
    static std::mutex mutex;
    // Never deleted, so interned keys stay valid for the whole process.
    static auto* keys = new std::map<std::string, std::unique_ptr<AssociationKey>, std::less<>>;
    std::lock_guard lock(mutex);
    auto found = keys->find(name);
    if (found != keys->end())
        return *found->second;
    auto text = std::string(name);
    // The entry is inserted first so the key can point at the map's own copy of the text; std::map
    // nodes never move, so that c_str stays valid.
    auto [it, inserted] = keys->emplace(text, nullptr);
    it->second = std::make_unique<AssociationKey>(it->first.c_str());
    return *it->second;
}

// ---- Object state ----

struct Object::ObserverEntry {
    // The key this link observes on its object.
    std::string key;
    // Weak, so an object's observer table never keeps an observation alive; a link whose
    // observation has gone is skipped.
    std::weak_ptr<KeyValueObservation::Impl> owner;
    // Index of this link's key in the observation's keys, used to pair will- and did-change
    // notices.
    std::size_t depth = 0;
    // Cleared when the observed object goes; afterwards the observation never touches it.
    std::atomic<Object*> object{nullptr};
};

namespace {
struct Association {
    // Compared by address: an entry belongs to exactly one AssociationKey object.
    const AssociationKey* key;
    Value strong;
    std::weak_ptr<Object> weak;
    // Chooses which of strong or weak holds the value; a weak entry keeps strong nil.
    bool isWeak = false;
};
} // namespace

struct Object::State {
    // One lock for every field below.
    mutable std::mutex mutex;
    std::vector<Association> associations;
    std::vector<std::pair<DeallocHandlerId, std::function<void(Object&)>>> deallocHandlers;
    DeallocHandlerId nextDeallocHandlerId = 1;
    std::vector<std::shared_ptr<ObserverEntry>> observers;
    std::map<std::string, MethodEntry, std::less<>> instanceMethods;
};

Object::Object() : state_(std::make_unique<State>()) {}

Object::~Object()
{
    if (!deallocating_) {
        // Made without makeObject (make_shared, or on the stack): the dealloc sequence could
        // not run while the object was whole. Detach what still points here at least.
        std::fprintf(stderr, "platform::Object %p (%s) was not made by platform::makeObject\n",
                     static_cast<const void*>(this), className().c_str());
        // Only associations and observer links are released here; dealloc handlers and willDealloc
        // do not run on this path.
        releaseAttachments();
    }
}

const ClassInfo& Object::staticClass()
{
    static const ClassInfo* info = new ClassInfo("Object", nullptr);
    return *info;
}

std::string Object::description() const { return plainDescription(); }

std::string Object::plainDescription() const
{
    return fmt::format("<{}: {}>", className(), static_cast<const void*>(this));
}

// ---- Associations ----

void Object::setAssociatedObject(const AssociationKey& key, Value value)
{
    // Declared before the lock guard, so it is destroyed after the guard has unlocked.
    Value released; // dropped outside the lock: its destruction may come back to this object
    std::lock_guard lock(state_->mutex);
    auto& list = state_->associations;
    auto found = std::find_if(list.begin(), list.end(), [&](const Association& a) { return a.key == &key; });
    // A nil value removes the entry; it is a no-op when none exists.
    if (value.isNil()) {
        if (found != list.end()) {
            released = std::move(found->strong);
            list.erase(found);
        }
        return;
    }
    // An existing entry is overwritten in place, weak or strong, and turned into a strong one.
    if (found != list.end()) {
        released = std::move(found->strong);
        found->strong = std::move(value);
        found->weak.reset();
        found->isWeak = false;
    } else {
        list.push_back(Association{&key, std::move(value), {}, false});
    }
}

void Object::setWeakAssociatedObject(const AssociationKey& key, const ObjectRef& object)
{
    if (!object) {
        // A null object removes the entry, the same as setting nil.
        setAssociatedObject(key, Value());
        return;
    }
    Value released;
    std::lock_guard lock(state_->mutex);
    auto& list = state_->associations;
    auto found = std::find_if(list.begin(), list.end(), [&](const Association& a) { return a.key == &key; });
    if (found == list.end()) {
        list.push_back(Association{&key, Value(), object, true});
        return;
    }
    // A previous strong value is handed to released and so dropped after the unlock.
    released = std::move(found->strong);
    found->strong = Value();
    found->weak = object;
    found->isWeak = true;
}

Value Object::associatedObject(const AssociationKey& key) const
{
    std::lock_guard lock(state_->mutex);
    for (const auto& association : state_->associations) {
        if (association.key == &key)
            return association.isWeak ? Value(association.weak.lock()) : association.strong;
    }
    return Value();
}

// ---- Dealloc ----

Object::DeallocHandlerId Object::addDeallocHandler(std::function<void(Object&)> handler)
{
    std::lock_guard lock(state_->mutex);
    // Ids start at 1 and only grow, so an id is never handed out twice by one object.
    auto id = state_->nextDeallocHandlerId++;
    state_->deallocHandlers.emplace_back(id, std::move(handler));
    return id;
}

void Object::removeDeallocHandler(DeallocHandlerId id)
{
    // The removed handler's captures are destroyed after the lock is released, since released is
    // declared first.
    std::function<void(Object&)> released;
    std::lock_guard lock(state_->mutex);
    auto& list = state_->deallocHandlers;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == id; });
    if (found != list.end()) {
        released = std::move(found->second);
        list.erase(found);
    }
}

void Object::runDeallocSequence()
{
    // Set before any handler runs, so isDeallocating() is already true inside the handlers and
    // willDealloc.
    deallocating_ = true;
    // One handler at a time, taken from the table as it runs: a handler removed by an earlier
    // one (its owner went with this object) does not run, and one added meanwhile still does.
    for (;;) {
        std::function<void(Object&)> handler;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->deallocHandlers.empty())
                break;
            handler = std::move(state_->deallocHandlers.front().second);
            state_->deallocHandlers.erase(state_->deallocHandlers.begin());
        }
        // Called with the lock released, so a handler may itself add or remove handlers or
        // associations on this object.
        handler(*this);
    }
    // Runs only after the handler table is empty, which includes handlers added by earlier
    // handlers.
    willDealloc();
    releaseAttachments();
}

void Object::releaseAttachments()
{
    // Associated values may hold the last references to other objects whose own dealloc runs
    // now; they may still read this object (it is whole), but not add to it.
    for (;;) {
        std::vector<Association> associations;
        {
            std::lock_guard lock(state_->mutex);
            // Entries are swapped out under the lock and destroyed outside it; the loop repeats
            // until a swap comes back empty, so entries set while earlier ones were being
            // destroyed are released too.
            associations.swap(state_->associations);
        }
        if (associations.empty())
            break;
        associations.clear();
    }
    std::vector<std::shared_ptr<ObserverEntry>> observers;
    {
        std::lock_guard lock(state_->mutex);
        observers.swap(state_->observers);
    }
    for (auto& entry : observers)
        entry->object = nullptr;
}

// ---- Selector table ----

namespace {
// The object's own table is searched under its lock and shadows the class chain; either way a copy
// is returned, so the body runs unlocked.
std::optional<MethodEntry> findMethod(const Object& object, std::mutex& mutex,
                                      const std::map<std::string, MethodEntry, std::less<>>& own, std::string_view selector)
{
    {
        std::lock_guard lock(mutex);
        auto found = own.find(selector);
        if (found != own.end())
            return found->second;
    }
    return object.classInfo().method(selector);
}
} // namespace

void Object::setInstanceMethod(std::string selector, MethodEntry entry)
{
    std::lock_guard lock(state_->mutex);
    state_->instanceMethods[std::move(selector)] = std::move(entry);
}

void Object::removeInstanceMethod(std::string_view selector)
{
    std::lock_guard lock(state_->mutex);
    auto found = state_->instanceMethods.find(selector);
    // Absent selectors are ignored.
    if (found != state_->instanceMethods.end())
        state_->instanceMethods.erase(found);
}

bool Object::respondsToSelector(std::string_view selector) const
{
    return findMethod(*this, state_->mutex, state_->instanceMethods, selector).has_value();
}

Value Object::perform(std::string_view selector, const Arguments& arguments)
{
    if (auto method = findMethod(*this, state_->mutex, state_->instanceMethods, selector))
        return method->body(*this, arguments);
    // Virtual, so a class can answer selectors that no table holds.
    return forwardSelector(selector, arguments);
}

std::optional<std::string> Object::methodTypes(std::string_view selector) const
{
    if (auto method = findMethod(*this, state_->mutex, state_->instanceMethods, selector))
        return method->types;
    return std::nullopt;
}

Value Object::forwardSelector(std::string_view selector, const Arguments&)
{
    // Uses plainDescription, so an overridden description() cannot throw here or change the
    // message.
    raiseUnrecognized(selector, fmt::format("instance {}", plainDescription()));
}

// ---- Key-value coding ----

namespace {
[[noreturn]] void raiseUndefinedKey(std::string_view receiver, std::string_view key)
{
    throw Exception(std::string(Exception::undefinedKey),
                    fmt::format("[{}] is not key value coding-compliant for the key {}.", receiver, key));
}

// "a.b.c" gives {"a", "b.c"}; a path without a dot gives {path, ""}.
std::pair<std::string_view, std::string_view> splitFirst(std::string_view keyPath)
{
    auto dot = keyPath.find('.');
    if (dot == std::string_view::npos)
        return {keyPath, {}};
    return {keyPath.substr(0, dot), keyPath.substr(dot + 1)};
}

// "a.b.c" gives {"a.b", "c"}; a path without a dot gives {"", path}.
std::pair<std::string_view, std::string_view> splitLast(std::string_view keyPath)
{
    auto dot = keyPath.rfind('.');
    if (dot == std::string_view::npos)
        return {{}, keyPath};
    return {keyPath.substr(0, dot), keyPath.substr(dot + 1)};
}
} // namespace

Value Object::valueForKey(std::string_view key) const
{
    // Only declared properties are read here; any other key goes to the virtual
    // valueForUndefinedKey.
    if (auto property = classInfo().property(key))
        return property->getter(*this);
    return valueForUndefinedKey(key);
}

void Object::setValueForKey(const Value& value, std::string_view key)
{
    auto property = classInfo().property(key);
    if (property && property->setter) {
        property->setter(*this, value);
        return;
    }
    // A declared property without a setter is read-only and raises rather than falling back to
    // setValueForUndefinedKey.
    if (property)
        throw Exception(std::string(Exception::undefinedKey),
                        fmt::format("[{}] property {} is read-only.", plainDescription(), key));
    setValueForUndefinedKey(value, key);
}

Value Object::valueForKeyPath(std::string_view keyPath) const
{
    auto [first, rest] = splitFirst(keyPath);
    // The first key goes through this object's KVC; the rest goes through the free function, so it
    // can continue into dictionaries and arrays. Example: "owner.tags.0" reads owner here, then
    // passes "tags.0" on.
    Value value = valueForKey(first);
    if (keyPath.find('.') == std::string_view::npos)
        return value;
    return platform::valueForKeyPath(value, rest);
}

void Object::setValueForKeyPath(const Value& value, std::string_view keyPath)
{
    auto [path, last] = splitLast(keyPath);
    if (path.empty()) {
        setValueForKey(value, last);
        return;
    }
    // "a.b.c" reads "a.b" and then sets "c" on whatever that is; a nil result makes the free
    // setValueForKey do nothing.
    platform::setValueForKey(valueForKeyPath(path), value, last);
}

Value Object::valueForUndefinedKey(std::string_view key) const { raiseUndefinedKey(plainDescription(), key); }

void Object::setValueForUndefinedKey(const Value&, std::string_view key) { raiseUndefinedKey(plainDescription(), key); }

// Goes through Value's string-to-integer conversion, so "3x" gives 3 and "x" gives 0.
std::int64_t indexFromKey(std::string_view key) { return Value(std::string(key)).integerValue(); }

Value valueForKey(const Value& target, std::string_view key)
{
    switch (target.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::Null: return Value();
    case Value::Kind::Object: return target.object()->valueForKey(key);
    // Keys are looked up as string Values, so dictionaries keyed by other kinds do not match.
    case Value::Kind::Dictionary: return target.dictionary()->get(Value(std::string(key)));
    case Value::Kind::Array: {
        auto index = indexFromKey(key);
        const auto& array = *target.array();
        // A negative index reads nil instead of reaching the array.
        if (index < 0)
            return Value();
        return array.at(static_cast<std::size_t>(index));
    }
    default: raiseUndefinedKey(target.description(), key);
    }
}

Value valueForKeyPath(const Value& target, std::string_view keyPath)
{
    Value current = target;
    std::string_view rest = keyPath;
    while (true) {
        auto [first, remainder] = splitFirst(rest);
        // Once the walk reaches an object, the remaining path goes to that object, so its property
        // table and undefined-key overrides apply. Example: dictionary D with "a.b" reads D["a"];
        // if that is an object, the next pass calls its valueForKeyPath("b").
        if (current.isObject())
            return current.object()->valueForKeyPath(rest);
        current = valueForKey(current, first);
        if (rest.find('.') == std::string_view::npos)
            return current;
        rest = remainder;
    }
}

void setValueForKey(const Value& target, const Value& value, std::string_view key)
{
    switch (target.kind()) {
    case Value::Kind::Nil:
    // Writes through nil or null are silently dropped.
    case Value::Kind::Null: return;
    case Value::Kind::Object: target.object()->setValueForKey(value, key); return;
    // setOrRemove: a nil value removes the key.
    case Value::Kind::Dictionary: target.dictionary()->setOrRemove(Value(std::string(key)), value); return;
    case Value::Kind::Array: {
        auto& array = *target.array();
        // A negative index reads as a very large one, so it can only append.
        auto index = static_cast<std::uint64_t>(indexFromKey(key));
        if (value.isNil()) {
            // A nil value removes the element at the index instead of storing nil.
            array.removeAt(static_cast<std::size_t>(index));
        } else if (index == array.count()) {
            array.add(value);
        } else {
            array.replace(static_cast<std::size_t>(index), value);
        }
        return;
    }
    default: raiseUndefinedKey(target.description(), key);
    }
}

void setValueForKeyPath(const Value& target, const Value& value, std::string_view keyPath)
{
    auto [path, last] = splitLast(keyPath);
    // Without a dot the target itself receives the key; otherwise the path up to the last dot is
    // read first.
    setValueForKey(path.empty() ? target : valueForKeyPath(target, path), value, last);
}

// ---- Key-value observing ----

// One observation of a key path from a root object: a chain of links, link i observing key i on
// the object that the path reaches after i keys. A change at link i re-resolves the links after
// it, so an intermediate object that is replaced is observed in place of the old one.
struct KeyValueObservation::Impl : std::enable_shared_from_this<KeyValueObservation::Impl> {
    std::string keyPath;
    // The key path split at every dot; links never outnumber keys.
    std::vector<std::string> keys;
    KeyValueObservingOptions options;
    KeyValueObserver handler;
    // One link per attached depth, in depth order; links[0] is on the root object.
    std::vector<std::shared_ptr<Object::ObserverEntry>> links;
    // Turned false only by invalidate() and never back; checked before every delivery.
    std::atomic<bool> valid{true};
    // Values captured by will-change notices, popped by the matching did-change.
    struct Pending {
        std::size_t depth;
        Value oldValue;
        Value oldElements;
    };
    std::vector<Pending> pending;
    // Guards links and pending. Recursive: reading a value while re-observing may send notices
    // back to this observation on the same thread. Handlers run without it.
    std::recursive_mutex mutex;

    // Null when nothing is attached or the root's releaseAttachments has cleared its link.
    Object* root() const { return links.empty() ? nullptr : links[0]->object.load(); }

    Value currentValue() const
    {
        Object* object = root();
        // Re-reads the whole path from the root, so it reflects any intermediate replacement.
        return object ? object->valueForKeyPath(keyPath) : Value();
    }

    void attachFrom(std::size_t depth, Object* object)
    {
        // Example: for "a.b.c" from R, links go on R for "a" and, if R.a is an object X, on X for
        // "b"; if X.b is not an object the chain stops at two links.
        for (std::size_t i = depth; i < keys.size() && object; ++i) {
            auto entry = std::make_shared<Object::ObserverEntry>();
            entry->key = keys[i];
            entry->owner = weak_from_this();
            entry->depth = i;
            entry->object = object;
            object->addObserverEntry(entry);
            links.push_back(entry);
            // No value is read for the last key: nothing beyond it is observed.
            if (i + 1 == keys.size())
                break;
            Value next = object->valueForKey(keys[i]);
            object = next.isObject() ? next.object().get() : nullptr;
        }
    }

    void detachFrom(std::size_t depth)
    {
        while (links.size() > depth) {
            auto entry = links.back();
            links.pop_back();
            // exchange makes detaching idempotent: a link already cleared by the object's
            // releaseAttachments is not removed from that object again.
            if (Object* object = entry->object.exchange(nullptr))
                object->removeObserverEntry(entry);
        }
    }

    void invalidate()
    {
        std::lock_guard lock(mutex);
        // Set under the lock, so a willChange or didChange that holds the lock either finishes
        // first or sees it false afterwards.
        valid = false;
        detachFrom(0);
    }

    static Value elementsAt(const Value& collection, const std::vector<std::size_t>& indexes)
    {
        auto elements = Array::make();
        if (collection.isArray()) {
            // Indexes past the end are skipped; a non-array collection yields an empty array.
            for (auto index : indexes)
                if (index < collection.array()->count())
                    elements->add(collection.array()->at(index));
        }
        return Value(elements);
    }

    void willChange(std::size_t depth, KeyValueChangeKind kind, const std::vector<std::size_t>& indexes)
    {
        std::unique_lock lock(mutex);
        if (!valid || !root())
            return;
        Pending entry{depth, {}, {}};
        bool wantsOld = options & KeyValueObservingOptions::Old || options & KeyValueObservingOptions::Prior;
        if (wantsOld) {
            // Changes at intermediate links and plain sets capture the whole path value; index
            // changes at the last key capture only the affected elements, and insertions have none
            // to capture.
            if (kind == KeyValueChangeKind::Setting || depth + 1 < keys.size()) {
                entry.oldValue = currentValue();
            } else if (kind != KeyValueChangeKind::Insertion) {
                // Elements are taken now: the collection may be changed in place.
                entry.oldElements = elementsAt(currentValue(), indexes);
            }
        }
        // Pushed even without Old or Prior, so each didChange finds its partner by depth.
        pending.push_back(entry);
        if (options & KeyValueObservingOptions::Prior) {
            KeyValueChange change;
            // A change at an intermediate link replaces the path value, so it is reported as a
            // setting.
            change.kind = depth + 1 < keys.size() ? KeyValueChangeKind::Setting : kind;
            change.isPrior = true;
            if (options & KeyValueObservingOptions::Old)
                change.oldValue = change.kind == KeyValueChangeKind::Setting ? entry.oldValue : entry.oldElements;
            if (change.kind != KeyValueChangeKind::Setting)
                change.indexes = indexes;
            Object* object = root();
            // Unlocked before the handler runs, so the handler may read or change observed values.
            lock.unlock();
            deliver(object, change);
        }
    }

    void didChange(std::size_t depth, KeyValueChangeKind kind, const std::vector<std::size_t>& indexes)
    {
        std::unique_lock lock(mutex);
        if (!valid || !root())
            return;
        Pending before{depth, {}, {}};
        // Searched from the newest, so nested will/did pairs at the same depth match last-in
        // first-out; with no partner, before stays empty and the old value is nil.
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            if (it->depth == depth) {
                before = *it;
                pending.erase(std::next(it).base());
                break;
            }
        }
        // Everything after this depth is rebuilt from the object now found at the changed key.
        if (depth + 1 < keys.size()) {
            // The object at depth + 1 may have been replaced: observe whatever is there now.
            detachFrom(depth + 1);
            // The chain may be shorter than depth + 1 if an earlier value on the path was not an
            // object.
            if (depth < links.size()) {
                if (Object* object = links[depth]->object.load()) {
                    Value next = object->valueForKey(keys[depth]);
                    if (next.isObject())
                        attachFrom(depth + 1, next.object().get());
                }
            }
        }
        KeyValueChange change;
        // Only a last-key index change keeps its kind and indexes; every other change is a setting
        // of the whole path value.
        bool indexed = depth + 1 == keys.size() && kind != KeyValueChangeKind::Setting;
        change.kind = indexed ? kind : KeyValueChangeKind::Setting;
        if (indexed)
            change.indexes = indexes;
        if (options & KeyValueObservingOptions::Old)
            change.oldValue = indexed ? before.oldElements : before.oldValue;
        if (options & KeyValueObservingOptions::New) {
            if (!indexed)
                change.newValue = currentValue();
            else if (kind != KeyValueChangeKind::Removal)
                change.newValue = elementsAt(currentValue(), indexes);
        }
        Object* object = root();
        lock.unlock();
        deliver(object, change);
    }

    void deliver(Object* object, const KeyValueChange& change)
    {
        // Also stops delivery when invalidate() ran after the lock was dropped.
        if (!valid || !object || !handler)
            return;
        auto keepHandler = handler; // the handler may invalidate this observation
        keepHandler(keyPath, *object, change);
    }
};

// Dropping the handle ends the observation even while links still exist on objects.
KeyValueObservation::~KeyValueObservation() { invalidate(); }

const std::string& KeyValueObservation::keyPath() const { return impl_->keyPath; }

bool KeyValueObservation::isValid() const
{
    std::lock_guard lock(impl_->mutex);
    // False after invalidate() or once the root object is gone.
    return impl_->valid && impl_->root();
}

void KeyValueObservation::invalidate()
{
    if (impl_)
        impl_->invalidate();
}

std::shared_ptr<KeyValueObservation> Object::addObserver(std::string keyPath, KeyValueObservingOptions options,
                                                         KeyValueObserver handler)
{
    auto impl = std::make_shared<KeyValueObservation::Impl>();
    impl->keyPath = keyPath;
    std::string_view rest = impl->keyPath;
    while (true) {
        auto [first, remainder] = splitFirst(rest);
        // "a.b" gives keys {"a", "b"}; a path without dots gives one key.
        impl->keys.emplace_back(first);
        if (rest.find('.') == std::string_view::npos)
            break;
        rest = remainder;
    }
    impl->options = options;
    impl->handler = std::move(handler);
    // Only this handle owns impl strongly; the links on objects hold it weakly, so dropping the
    // handle ends the observation.
    auto observation = std::make_shared<KeyValueObservation>(impl);
    {
        std::lock_guard lock(impl->mutex);
        // Attaching reads values along the path under the recursive mutex, since those reads may
        // send notices back here.
        impl->attachFrom(0, this);
    }
    if (options & KeyValueObservingOptions::Initial) {
        // The initial notice is a setting with no old value; newValue is filled only with New.
        KeyValueChange change;
        if (options & KeyValueObservingOptions::New)
            change.newValue = valueForKeyPath(impl->keyPath);
        impl->deliver(this, change);
    }
    return observation;
}

void Object::addObserverEntry(const std::shared_ptr<ObserverEntry>& entry)
{
    std::lock_guard lock(state_->mutex);
    state_->observers.push_back(entry);
}

void Object::removeObserverEntry(const std::shared_ptr<ObserverEntry>& entry)
{
    std::lock_guard lock(state_->mutex);
    // Removes by pointer identity, so only this exact link goes.
    std::erase(state_->observers, entry);
}

std::vector<std::shared_ptr<Object::ObserverEntry>> Object::observersForKey(std::string_view key) const
{
    // Matching links are copied out so owners are called without this object's lock.
    std::vector<std::shared_ptr<ObserverEntry>> matching;
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->observers)
        if (entry->key == key)
            matching.push_back(entry);
    return matching;
}

bool Object::hasObservers() const
{
    std::lock_guard lock(state_->mutex);
    return !state_->observers.empty();
}

void Object::willChangeValueForKey(std::string_view key) { willChange(KeyValueChangeKind::Setting, {}, key); }

void Object::didChangeValueForKey(std::string_view key) { didChange(KeyValueChangeKind::Setting, {}, key); }

void Object::willChange(KeyValueChangeKind kind, std::vector<std::size_t> indexes, std::string_view key)
{
    // Sorted so every observer receives ascending indexes, whatever order the caller gave.
    std::sort(indexes.begin(), indexes.end());
    for (const auto& entry : observersForKey(key)) {
        // Skips links cleared by releaseAttachments or detached by their observation since the
        // copy was taken.
        if (entry->object.load() != this)
            continue;
        if (auto owner = entry->owner.lock())
            owner->willChange(entry->depth, kind, indexes);
    }
}

void Object::didChange(KeyValueChangeKind kind, std::vector<std::size_t> indexes, std::string_view key)
{
    // Same sorting as willChange, so old and new element lists line up by index.
    std::sort(indexes.begin(), indexes.end());
    for (const auto& entry : observersForKey(key)) {
        if (entry->object.load() != this)
            continue;
        if (auto owner = entry->owner.lock())
            owner->didChange(entry->depth, kind, indexes);
    }
}

} // namespace platform
