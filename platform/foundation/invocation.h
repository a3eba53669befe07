#pragma once
// Dynamic calls for the few places that need them (proxy delegates, invocation values,
// trampolines): protocols that list methods with their type encodings, method signatures, and
// invocations that hold a call's arguments and result in typed slots.
//
// Type encodings are one character per scalar ("c" char/bool, "i" int, "s" short, "q" 64-bit,
// "C" "I" "S" "Q" their unsigned forms, "f" float, "d" double, "B" bool, "v" void, "@" object,
// "#" class, ":" selector, "*" C string, "^" pointer, "{Name=...}" structure), optionally after
// qualifiers ("r" const and the like). A signature's types read: result, receiver "@",
// selector ":", then the real arguments, e.g. "v@:@i".
//
// Object slots ("@", "#") hold a Value; every other slot holds the raw bytes of its type.

#include "platform/foundation/object.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Size in bytes of one type encoding (structures with natural alignment); 0 for "v".
std::size_t encodingSize(std::string_view encoding);
// The encoding without leading qualifiers ("r@" -> "@").
std::string_view stripQualifiers(std::string_view encoding);
// Splits a types text into single encodings ("v@:{_Range=QQ}c" -> "v", "@", ":", "{_Range=QQ}", "c").
std::vector<std::string> splitEncodings(std::string_view types);

class MethodSignature {
public:
    MethodSignature() = default;
    // Raises "InvalidArgumentException" when there are fewer than three encodings (result,
    // receiver, selector).
    explicit MethodSignature(std::string_view types);

    const std::string& types() const { return types_; }
    const std::string& returnType() const { return returnType_; }
    // Real arguments only: slot i of the call is argument i here.
    std::size_t numberOfArguments() const { return argumentTypes_.size(); }
    const std::string& argumentType(std::size_t index) const; // raises "RangeException"
    std::size_t returnLength() const { return encodingSize(returnType_); }
    std::size_t frameLength(std::size_t index) const { return encodingSize(argumentType(index)); }

private:
    std::string types_;
    std::string returnType_;
    std::vector<std::string> argumentTypes_;
};

// A named list of methods with their type encodings, required or optional.
class Protocol {
public:
    struct MethodDescription {
        std::string types;
        bool required = false;
    };
    explicit Protocol(std::string name, std::vector<const Protocol*> inherited = {});

    const std::string& name() const { return name_; }
    void addMethod(std::string selector, std::string types, bool required);
    // Optional methods are searched first, then required ones, then inherited protocols.
    std::optional<MethodDescription> method(std::string_view selector) const;
    bool conformsTo(const Protocol& other) const; // itself or inherited
    const std::vector<const Protocol*>& inherited() const { return inherited_; }

private:
    std::string name_;
    std::vector<const Protocol*> inherited_;
    std::map<std::string, MethodDescription, std::less<>> optional_;
    std::map<std::string, MethodDescription, std::less<>> required_;
};

// One call: selector, signature and the slots of its arguments and result.
class Invocation {
public:
    explicit Invocation(MethodSignature signature, std::string selector = {});

    const MethodSignature& signature() const { return signature_; }
    const std::string& selector() const { return selector_; }
    void setSelector(std::string selector) { selector_ = std::move(selector); }

    // Raw access, as a C caller would: copies frameLength(index) bytes. Index past the real
    // arguments raises "RangeException". For object slots the pointer is a Value*.
    void getArgument(void* out, std::size_t index) const;
    void setArgument(const void* in, std::size_t index);
    void getReturnValue(void* out) const;
    void setReturnValue(const void* in);

    // Boxed access by the type encoding of the slot: scalars as numbers (only the type's width
    // is read, sign- or zero-extended), objects as themselves, anything else as a struct value
    // holding the slot's bytes (padded to a multiple of 16) with the slot's encoding. Writing a
    // number converts it to the slot's type; writing a struct value copies its bytes in; any
    // other value leaves a non-object slot unchanged.
    Value argument(std::size_t index) const;
    void setArgumentValue(const Value& value, std::size_t index);
    Value returnValue() const; // nil for "v"
    void setReturnValueFromValue(const Value& value);

    // Calls the target's selector (Object::perform) with the boxed arguments and stores the
    // boxed result.
    void invoke(Object& target);

private:
    struct Slot {
        std::string encoding;
        bool isObject = false;
        Value object;
        Bytes bytes;
    };
    static Slot makeSlot(const std::string& encoding);
    static Value box(const Slot& slot);
    static void unbox(Slot& slot, const Value& value);
    const Slot& argumentSlot(std::size_t index) const;

    MethodSignature signature_;
    std::string selector_;
    std::vector<Slot> arguments_;
    Slot result_;
};

} // namespace platform
