/*
 * Keeps string tags in an array attached to each object and announces every change under "tags",
 * which a once-only step declares as a property of platform::Object. The leak check hands each
 * ObjectTracker, which holds the tracked object only weakly, to a scheduled callback that keeps
 * the tracker alive, runs check() and passes the tracker to the observer set with
 * setLeakCheckObserver. Type templates keep one subclass per base and parameter description in a
 * locked, process-long registry. The exchange functions forward to platform::ClassInfo.
 */
#include "HVFramework/HVFoundation/HVObjectUtilities.h"

#include "platform/foundation/clock.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace HV {

namespace {

const platform::AssociationKey kTagsKey("__tags");

// "tags" is a key of every object, so that key-value observers of it can read it.
void declareTagsKey()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Registering on the root class gives every object the key; the getter reads through
        // tags(), so reading never attaches an array.
        platform::Object::staticClass().addProperty(
            "tags", platform::PropertyEntry{[](const platform::Object& object) { return platform::Value(tags(object)); }, {}});
    });
}

// Declares the key during static initialisation; mtags calls declareTagsKey too, so tagging works
// even before this runs, and call_once makes the repeat harmless.
[[maybe_unused]] const bool tagsKeyDeclared = (declareTagsKey(), true);

} // namespace

platform::ArrayRef tags(const platform::Object& object) { return object.associatedObject(kTagsKey).array(); }

platform::ArrayRef mtags(platform::Object& object)
{
    declareTagsKey();
    // Every caller shares the one attached array; only the first tagging of an object attaches a
    // new one.
    auto existing = tags(object);
    if (existing)
        return existing;
    auto made = platform::Array::make();
    object.setAssociatedObject(kTagsKey, platform::Value(made));
    return made;
}

void addTag(platform::Object& object, const std::string& tag)
{
    auto list = mtags(object);
    // A duplicate returns before any notice, so observers hear only of real changes.
    if (list->contains(platform::Value(tag)))
        return;
    object.willChangeValueForKey("tags");
    list->add(platform::Value(tag));
    object.didChangeValueForKey("tags");
}

void addTags(platform::Object& object, const platform::Array& tagsToAdd)
{
    // A non-string entry is tagged by its description text.
    for (const auto& tag : tagsToAdd)
        addTag(object, tag.isString() ? tag.string() : tag.description());
}

void removeTag(platform::Object& object, const std::string& tag)
{
    auto list = tags(object);
    // Uses tags(), not mtags(), so removing from an untagged object attaches nothing.
    if (!list || !list->contains(platform::Value(tag)))
        return;
    object.willChangeValueForKey("tags");
    list->remove(platform::Value(tag));
    object.didChangeValueForKey("tags");
}

bool hasTag(const platform::Object& object, const std::string& tag)
{
    auto list = tags(object);
    if (!list)
        return false;
    // Only string entries can match; addTag stores nothing else.
    return std::any_of(list->begin(), list->end(), [&](const platform::Value& t) { return t.isString() && t.string() == tag; });
}

} // namespace HV

// ---- Leak check ----

std::shared_ptr<ObjectTracker> ObjectTracker::make(const platform::ObjectRef& tracked, std::string ownerDescriptor,
                                                   std::string source)
{
    return platform::makeObject<ObjectTracker>(tracked, std::move(ownerDescriptor), std::move(source));
}

ObjectTracker::ObjectTracker(const platform::ObjectRef& tracked, std::string ownerDescriptor, std::string source)
    : tracked_(tracked), ownerDescriptor_(std::move(ownerDescriptor)), source_(std::move(source))
{
}

std::optional<std::string> ObjectTracker::leakMessage() const
{
    // Locking the weak reference yields null once the object is gone, giving nullopt; a live
    // object is held only while the message is built.
    auto tracked = trackedObject();
    if (!tracked)
        return std::nullopt;
    return platform::format("OBJECT LEAKED: %@, originaly owned by: %@", {platform::Value(tracked), platform::Value(ownerDescriptor_)});
}

// Each check replaces the previous report.
void ObjectTracker::check() { report_ = leakMessage(); }

namespace HV {

namespace {

std::mutex observerMutex;
// Guarded by observerMutex; the callback copies it out so the observer runs with the lock released
// and may itself call setLeakCheckObserver.
TrackerObserver leakObserver;

void scheduleCheck(std::shared_ptr<ObjectTracker> tracker, double seconds)
{
    // Fractional seconds convert exactly where possible, e.g. 1.5 becomes 1500000000 ns;
    // duration_cast truncates anything below a nanosecond.
    auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    // The callback owns the tracker: it lives until its check has run.
    platform::scheduler().schedule(delay, [tracker] {
        tracker->check();
        TrackerObserver observer;
        {
            std::lock_guard lock(observerMutex);
            observer = leakObserver;
        }
        if (observer)
            observer(tracker);
    });
}

} // namespace

void setLeakCheckObserver(TrackerObserver observer)
{
    std::lock_guard lock(observerMutex);
    leakObserver = std::move(observer);
}

platform::ObjectRef trackOwnedObject(platform::Object& owner, const platform::ObjectRef& object, std::string source)
{
    // The owner's description is taken now, because the check runs only after the owner is gone.
    auto tracker = ObjectTracker::make(object, owner.description(), std::move(source));
    // The dealloc handler holds the tracker until the owner is destroyed, and only then starts the
    // one-second wait.
    owner.addDeallocHandler([tracker](platform::Object&) { scheduleCheck(tracker, 1.0); });
    return object;
}

void assertDealocatesWithOwner(const platform::ObjectRef& object, platform::Object& owner, double timeout,
                               std::string source)
{
    // The timeout counts from this call, not from the owner's destruction; the owner is used only
    // for its description.
    scheduleCheck(ObjectTracker::make(object, owner.description(), std::move(source)), timeout);
}

// ---- Type templates ----

namespace {

bool keyLess(const platform::Value& a, const platform::Value& b)
{
    // Two numbers compare by value, e.g. 2 before 10; any other pair, a number against a string
    // included, compares by the UTF-16 code units of their text.
    if (a.isNumber() && b.isNumber())
        return a.doubleValue() < b.doubleValue();
    std::string left = a.isString() ? a.string() : a.description();
    std::string right = b.isString() ? b.string() : b.description();
    return platform::utf16FromUTF8(left) < platform::utf16FromUTF8(right);
}

} // namespace

std::string classPostfixForParameters(const platform::Dictionary& parameters)
{
    auto keys = parameters.keys();
    // Keys that compare equivalent stay in the order keys() returned.
    std::stable_sort(keys.begin(), keys.end(), keyLess);
    std::string joined;
    for (const auto& key : keys) {
        if (!joined.empty())
            joined += ", ";
        // Keys b and a mapped to 2 and 1 give "<a=1, b=2>".
        joined += platform::format("%@=%@", {key, parameters.get(key)});
    }
    return platform::format("<%@>", {platform::Value(joined)});
}

const platform::ClassInfo& classWithParameters(const platform::ClassInfo& base, const platform::Dictionary& parameters)
{
    static std::mutex mutex;
    // Never destroyed, so lookups during process exit still find it.
    static auto* registry = new std::map<std::string, const platform::ClassInfo*>;
    // The key is built before the lock is taken, from the dictionary's description rather than the
    // sorted postfix.
    std::string key = base.name() + platform::Value(parameters.copy()).description();
    std::lock_guard lock(mutex);
    auto found = registry->find(key);
    if (found != registry->end())
        return *found->second;
    const auto& made = platform::ClassInfo::makeSubclass(base.name() + classPostfixForParameters(parameters), base);
    auto values = parameters.copy();
    made.addClassMethod("parameterForName:", [values](const platform::ClassInfo&, const platform::Arguments& arguments) {
        // A call with no arguments answers nil instead of indexing an empty list.
        return arguments.empty() ? platform::Value() : values->get(arguments[0]);
    });
    registry->emplace(key, &made);
    return made;
}

platform::Value parameterForName(const platform::ClassInfo& cls, const std::string& name)
{
    if (!cls.respondsToClassSelector("parameterForName:"))
        throw platform::Exception::mustOverride("parameterForName:", cls.name());
    return cls.performClassSelector("parameterForName:", {platform::Value(name)});
}

// ---- Method exchange ----

void swizzleSelector(std::string_view a, std::string_view b, const platform::ClassInfo& cls) { cls.exchangeMethods(a, b); }

void swizzleStaticSelector(std::string_view a, std::string_view b, const platform::ClassInfo& cls)
{
    // Like swizzleSelector, but exchanges entries of the class-method table.
    cls.exchangeClassMethods(a, b);
}

} // namespace HV
