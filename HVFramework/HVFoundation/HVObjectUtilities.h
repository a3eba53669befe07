#pragma once
// Facilities every platform::Object gets: string tags (observable under the key "tags"), a leak
// check that looks, after a delay, for objects that should have gone with their owner, type
// templates (classes made per parameter dictionary that answer their parameters by name), and
// method exchange on a class's selector table.
//
// Associations themselves are members of platform::Object (setAssociatedObject,
// setWeakAssociatedObject, associatedObject).
//
// Threads: the caller's; tags and trackers take no locks, the type registry does. The leak
// check's delayed call runs through platform::scheduler() on the loop of the thread that set it
// up.

#include "platform/foundation/object.h"

#include <memory>
#include <optional>
#include <string>

namespace HV {

// ---- Tags ----

// The tag array, or nullptr when the object was never tagged.
platform::ArrayRef tags(const platform::Object& object);
// The tag array, made (empty) and attached when missing.
platform::ArrayRef mtags(platform::Object& object);
// Appends the tag unless an equal one is there, inside will/did change notices for "tags";
// nothing (and no notice) when it is there already.
void addTag(platform::Object& object, const std::string& tag);
void addTags(platform::Object& object, const platform::Array& tags);
// Removes every equal tag inside will/did change notices; nothing when none is there.
void removeTag(platform::Object& object, const std::string& tag);
bool hasTag(const platform::Object& object, const std::string& tag);

} // namespace HV

// ---- Leak check ----

// Remembers an object that should go away, its owner's description and where the check was set
// up. check() keeps a report only when the tracked object still exists when it runs.
class ObjectTracker : public platform::Object {
    PLATFORM_OBJECT(ObjectTracker, platform::Object)
public:
    static std::shared_ptr<ObjectTracker> make(const platform::ObjectRef& tracked, std::string ownerDescriptor,
                                               std::string source);
    platform::ObjectRef trackedObject() const { return tracked_.lock(); }
    const std::string& ownerDescriptor() const { return ownerDescriptor_; }
    const std::string& source() const { return source_; }

    // "OBJECT LEAKED: <tracked>, originaly owned by: <owner>" when the tracked object is still
    // alive; nullopt otherwise.
    std::optional<std::string> leakMessage() const;
    void check();
    // What the last check found (nullopt: nothing leaked, or not checked yet).
    const std::optional<std::string>& report() const { return report_; }

private:
    ObjectTracker(const platform::ObjectRef& tracked, std::string ownerDescriptor, std::string source);
    std::weak_ptr<platform::Object> tracked_;
    std::string ownerDescriptor_;
    std::string source_;
    std::optional<std::string> report_;
};

namespace HV {

// When the owner goes, checks one second later that the object has gone too. Returns the object.
platform::ObjectRef trackOwnedObject(platform::Object& owner, const platform::ObjectRef& object, std::string source);
// Checks after the timeout (seconds) that the object has gone. The tracker of either check is
// handed to the observer, when given, so that callers and tests can read its report.
void assertDealocatesWithOwner(const platform::ObjectRef& object, platform::Object& owner, double timeout,
                               std::string source);
using TrackerObserver = std::function<void(const std::shared_ptr<ObjectTracker>&)>;
// Receives every tracker after its check has run (for diagnostics); pass {} to stop.
void setLeakCheckObserver(TrackerObserver observer);

// ---- Type templates ----

// The class made for these parameters on top of the base class: named
// "<Base><key1=value1, key2=value2>" (keys ascending) and answering the class selector
// "parameterForName:". Equal dictionaries give the same class.
const platform::ClassInfo& classWithParameters(const platform::ClassInfo& base, const platform::Dictionary& parameters);
// The parameter of a class made by classWithParameters (nil for an unknown name); any other
// class raises "You must override parameterForName: in a subclass of <class>".
platform::Value parameterForName(const platform::ClassInfo& cls, const std::string& name);
std::string classPostfixForParameters(const platform::Dictionary& parameters);

// ---- Method exchange ----

// After the exchange, a runs b's former method and b runs a's, on the class and its subclasses;
// the superclass keeps its own.
void swizzleSelector(std::string_view a, std::string_view b, const platform::ClassInfo& cls);
void swizzleStaticSelector(std::string_view a, std::string_view b, const platform::ClassInfo& cls);

} // namespace HV
