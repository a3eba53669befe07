/*
 * Implements type encodings for method signatures, protocols and invocations. encodingLength()
 * finds where one encoding ends. splitEncodings() uses it to cut a types text apart, and
 * layoutOf() uses it to walk structure members, computing sizes with natural alignment. A
 * MethodSignature keeps the result encoding and the argument encodings that follow receiver and
 * selector. An Invocation builds one Slot per argument, plus one for the result, from those
 * encodings; each holds either a Value or zeroed raw bytes. box() and unbox() translate between
 * slots and Values, and invoke() uses them around Object::perform.
 */
#include "platform/foundation/invocation.h"

#include "platform/foundation/exception.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Qualifier letters that may precede any encoding without changing its size or kind.
constexpr std::string_view kQualifiers = "rnNoORV";

// Length of the single encoding at the start of text.
std::size_t encodingLength(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && kQualifiers.find(text[i]) != std::string_view::npos)
        ++i;
    // Qualifiers with nothing after them make up the whole encoding.
    if (i >= text.size())
        return i;
    char c = text[i];
    if (c == '^')
        return i + 1 + encodingLength(text.substr(i + 1));
    if (c == '{' || c == '(' || c == '[') {
        char close = c == '{' ? '}' : (c == '(' ? ')' : ']');
        int depth = 0;
        for (std::size_t j = i; j < text.size(); ++j) {
            if (text[j] == '{' || text[j] == '(' || text[j] == '[')
                ++depth;
            else if (text[j] == '}' || text[j] == ')' || text[j] == ']') {
                if (--depth == 0) {
                    (void)close;
                    return j + 1;
                }
            }
        }
        return text.size();
    }
    // "@?" is one encoding of two characters, not an object followed by '?'.
    if (c == '@' && i + 1 < text.size() && text[i + 1] == '?')
        return i + 2; // a block
    return i + 1;
}

// Size and alignment of an encoding. Alignment is never below 1, which the rounding divisions in
// layoutOf() rely on.
struct Layout {
    std::size_t size = 0;
    std::size_t alignment = 1;
};

Layout layoutOf(std::string_view encoding)
{
    encoding = stripQualifiers(encoding);
    if (encoding.empty())
        return {};
    switch (encoding[0]) {
    case 'c':
    case 'C':
    case 'B': return {1, 1};
    case 's':
    case 'S': return {2, 2};
    case 'i':
    case 'I':
    case 'f': return {4, 4};
    case 'l':
    case 'L':
    case 'q':
    case 'Q':
    case 'd':
    case '@':
    case '#':
    case ':':
    case '*':
    // 64-bit integers, doubles, objects, classes, selectors, C strings and pointers are all 8
    // bytes; 'l' and 'L' are taken as 8 here too.
    case '^': return {8, 8};
    case 'v': return {0, 1};
    case '{':
    case '(': {
        bool isUnion = encoding[0] == '(';
        auto equals = encoding.find('=');
        if (equals == std::string_view::npos)
            return {};
        // The member list runs from after '=' up to, but not including, the closing bracket, which
        // is the last character.
        std::string_view members = encoding.substr(equals + 1, encoding.size() - equals - 2);
        Layout layout;
        std::size_t offset = 0;
        while (!members.empty()) {
            std::size_t length = encodingLength(members);
            Layout member = layoutOf(members.substr(0, length));
            members.remove_prefix(length);
            layout.alignment = std::max(layout.alignment, member.alignment);
            if (isUnion) {
                layout.size = std::max(layout.size, member.size);
            } else {
                // Each member starts at the running offset rounded up to its own alignment, and
                // the total is then rounded to the widest alignment. Example: "{x=ci}" puts the
                // char at 0 and the int at 4, giving size 8 and alignment 4.
                offset = (offset + member.alignment - 1) / member.alignment * member.alignment;
                offset += member.size;
            }
        }
        if (!isUnion)
            layout.size = offset;
        layout.size = (layout.size + layout.alignment - 1) / layout.alignment * layout.alignment;
        return layout;
    }
    case '[': {
        std::size_t count = 0;
        std::size_t i = 1;
        while (i < encoding.size() && std::isdigit(static_cast<unsigned char>(encoding[i])))
            count = count * 10 + static_cast<std::size_t>(encoding[i++] - '0');
        // "[4i]" reads a count of 4 and the element "i", giving 16 bytes aligned to 4; the element
        // text stops before the closing ']'.
        Layout element = layoutOf(encoding.substr(i, encoding.size() - i - 1));
        return {element.size * count, element.alignment};
    }
    default: return {8, 8};
    }
}

} // namespace

std::string_view stripQualifiers(std::string_view encoding)
{
    while (!encoding.empty() && kQualifiers.find(encoding[0]) != std::string_view::npos)
        encoding.remove_prefix(1);
    return encoding;
}

std::size_t encodingSize(std::string_view encoding) { return layoutOf(encoding).size; }

// Example: "v24@0:8i16" gives "v", "@", ":", "i".
std::vector<std::string> splitEncodings(std::string_view types)
{
    std::vector<std::string> out;
    while (!types.empty()) {
        // Frame offsets that some type texts carry between encodings.
        while (!types.empty() && std::isdigit(static_cast<unsigned char>(types[0])))
            types.remove_prefix(1);
        if (types.empty())
            break;
        std::size_t length = encodingLength(types);
        out.emplace_back(types.substr(0, length));
        types.remove_prefix(length);
    }
    return out;
}

MethodSignature::MethodSignature(std::string_view types) : types_(types)
{
    auto encodings = splitEncodings(types);
    // The first three encodings are result, receiver and selector, so only those from the fourth
    // on become arguments. Example: "v@:@i" has return "v" and arguments "@" and "i".
    if (encodings.size() < 3)
        throw Exception(std::string(Exception::invalidArgument),
                        fmt::format("method types \"{}\" lack the result, receiver or selector", types));
    returnType_ = encodings[0];
    argumentTypes_.assign(encodings.begin() + 3, encodings.end());
}

const std::string& MethodSignature::argumentType(std::size_t index) const
{
    if (index >= argumentTypes_.size())
        throw Exception(std::string(Exception::range),
                        fmt::format("argument index {} is out of bounds [0, {})", index, argumentTypes_.size()));
    return argumentTypes_[index];
}

// ---- Protocol ----

Protocol::Protocol(std::string name, std::vector<const Protocol*> inherited)
    : name_(std::move(name)), inherited_(std::move(inherited))
{
}

void Protocol::addMethod(std::string selector, std::string types, bool required)
{
    (required ? required_ : optional_)[std::move(selector)] = MethodDescription{std::move(types), required};
}

std::optional<Protocol::MethodDescription> Protocol::method(std::string_view selector) const
{
    if (auto found = optional_.find(selector); found != optional_.end())
        return found->second;
    if (auto found = required_.find(selector); found != required_.end())
        return found->second;
    // Inherited protocols are searched depth-first in the order given, so the first parent that
    // declares the selector wins.
    for (const Protocol* parent : inherited_)
        if (auto description = parent->method(selector))
            return description;
    return std::nullopt;
}

bool Protocol::conformsTo(const Protocol& other) const
{
    // Conformance compares protocol objects by address, not by name.
    if (this == &other)
        return true;
    return std::any_of(inherited_.begin(), inherited_.end(), [&](const Protocol* p) { return p->conformsTo(other); });
}

// ---- Invocation ----

Invocation::Slot Invocation::makeSlot(const std::string& encoding)
{
    Slot slot;
    slot.encoding = encoding;
    auto bare = stripQualifiers(encoding);
    // Object, class and block encodings hold a Value. Every other encoding gets zeroed bytes of
    // its computed size, so a "v" slot holds no bytes.
    slot.isObject = bare == "@" || bare == "#" || bare == "@?";
    if (!slot.isObject)
        slot.bytes.assign(encodingSize(encoding), 0);
    return slot;
}

Invocation::Invocation(MethodSignature signature, std::string selector)
    : signature_(std::move(signature)), selector_(std::move(selector))
{
    // Slots are kept parallel to the signature's argument types, so an index means the same in
    // both.
    for (std::size_t i = 0; i < signature_.numberOfArguments(); ++i)
        arguments_.push_back(makeSlot(signature_.argumentType(i)));
    result_ = makeSlot(signature_.returnType());
}

const Invocation::Slot& Invocation::argumentSlot(std::size_t index) const
{
    // The call is made only for its range check: argumentType() raises RangeException for an index
    // past the real arguments before arguments_ is indexed.
    signature_.argumentType(index); // raises past the end
    return arguments_[index];
}

void Invocation::getArgument(void* out, std::size_t index) const
{
    const Slot& slot = argumentSlot(index);
    // For object slots, out must point to a Value. Otherwise exactly the slot's byte count is
    // copied, so the caller's buffer must be at least that large.
    if (slot.isObject)
        *static_cast<Value*>(out) = slot.object;
    else
        std::memcpy(out, slot.bytes.data(), slot.bytes.size());
}

void Invocation::setArgument(const void* in, std::size_t index)
{
    // argumentSlot() returns a const reference into this non-const object; the cast only lets the
    // setter reuse its range check.
    Slot& slot = const_cast<Slot&>(argumentSlot(index));
    if (slot.isObject)
        slot.object = *static_cast<const Value*>(in);
    else
        std::memcpy(slot.bytes.data(), in, slot.bytes.size());
}

void Invocation::getReturnValue(void* out) const
{
    if (result_.isObject)
        *static_cast<Value*>(out) = result_.object;
    else
        std::memcpy(out, result_.bytes.data(), result_.bytes.size());
}

void Invocation::setReturnValue(const void* in)
{
    if (result_.isObject)
        result_.object = *static_cast<const Value*>(in);
    else
        std::memcpy(result_.bytes.data(), in, result_.bytes.size());
}

namespace {

template <class T>
T readScalar(const Bytes& bytes)
{
    // Copies at most the slot's size; any bytes of T not copied stay zero.
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
    return value;
}

template <class T>
void writeScalar(Bytes& bytes, T value)
{
    // Writes no more than the slot holds, so a wider T is cut to the slot's size.
    std::memcpy(bytes.data(), &value, std::min(sizeof(T), bytes.size()));
}

} // namespace

Value Invocation::box(const Slot& slot)
{
    if (slot.isObject)
        return slot.object;
    auto bare = stripQualifiers(slot.encoding);
    // Only single-character scalar encodings become numbers. 'B', ':', '*', '^', 'l' and the like
    // fall through, together with structures and arrays, to a struct value.
    if (bare.size() == 1) {
        switch (bare[0]) {
        case 'c': return Value(readScalar<signed char>(slot.bytes));
        case 'i': return Value(readScalar<std::int32_t>(slot.bytes));
        case 's': return Value(readScalar<std::int16_t>(slot.bytes));
        case 'q': return Value(readScalar<std::int64_t>(slot.bytes));
        case 'C': return Value(readScalar<unsigned char>(slot.bytes));
        case 'I': return Value(readScalar<std::uint32_t>(slot.bytes));
        case 'S': return Value(readScalar<std::uint16_t>(slot.bytes));
        case 'Q': return Value(readScalar<std::uint64_t>(slot.bytes));
        case 'f': return Value(readScalar<float>(slot.bytes));
        case 'd': return Value(readScalar<double>(slot.bytes));
        case 'v': return Value();
        default: break;
        }
    }
    Bytes padded = slot.bytes;
    // Zeros pad the bytes to a multiple of 16, so an 8-byte "{x=ci}" slot boxes 16 bytes; unbox()
    // copies back only as many as the slot holds.
    padded.resize((padded.size() + 15) / 16 * 16, 0);
    return Value::structValue(slot.encoding, std::move(padded));
}

void Invocation::unbox(Slot& slot, const Value& value)
{
    if (slot.isObject) {
        slot.object = value;
        return;
    }
    // A non-number value, or a slot that is not a single-character scalar, goes on to the struct
    // copy below. That copy takes the smaller of the two sizes, so a shorter struct fills only the
    // front of the slot.
    auto bare = stripQualifiers(slot.encoding);
    // Signed types convert through integerValue() and unsigned ones through
    // unsignedLongLongValue(); each cast then narrows the result to the slot's width.
    if (bare.size() == 1 && value.isNumber()) {
        switch (bare[0]) {
        case 'c': writeScalar(slot.bytes, static_cast<signed char>(value.integerValue())); return;
        case 'i': writeScalar(slot.bytes, static_cast<std::int32_t>(value.integerValue())); return;
        case 's': writeScalar(slot.bytes, static_cast<std::int16_t>(value.integerValue())); return;
        case 'q': writeScalar(slot.bytes, static_cast<std::int64_t>(value.integerValue())); return;
        case 'C': writeScalar(slot.bytes, static_cast<unsigned char>(value.unsignedLongLongValue())); return;
        case 'I': writeScalar(slot.bytes, static_cast<std::uint32_t>(value.unsignedLongLongValue())); return;
        case 'S': writeScalar(slot.bytes, static_cast<std::uint16_t>(value.unsignedLongLongValue())); return;
        case 'Q': writeScalar(slot.bytes, static_cast<std::uint64_t>(value.unsignedLongLongValue())); return;
        case 'f': writeScalar(slot.bytes, value.floatValue()); return;
        case 'd': writeScalar(slot.bytes, value.doubleValue()); return;
        default: break;
        }
    }
    // Other slots take only boxed raw values; anything else leaves the slot as it was.
    if (value.isStruct())
        std::memcpy(slot.bytes.data(), value.structBytes().data(), std::min(slot.bytes.size(), value.structBytes().size()));
}

Value Invocation::argument(std::size_t index) const { return box(argumentSlot(index)); }

void Invocation::setArgumentValue(const Value& value, std::size_t index)
{
    unbox(const_cast<Slot&>(argumentSlot(index)), value);
}

Value Invocation::returnValue() const { return box(result_); }

void Invocation::setReturnValueFromValue(const Value& value) { unbox(result_, value); }

void Invocation::invoke(Object& target)
{
    Arguments arguments;
    arguments.reserve(arguments_.size());
    // Arguments are boxed by their encodings, so scalars reach perform() as numbers and other raw
    // slots as struct values.
    for (const auto& slot : arguments_)
        arguments.push_back(box(slot));
    Value result = target.perform(selector_, arguments);
    // For a void return the result slot is left untouched, whatever perform() returned. Otherwise
    // the result is unboxed by the return encoding, so a value of the wrong kind leaves a
    // non-object slot as it was.
    if (stripQualifiers(signature_.returnType()) != "v")
        unbox(result_, result);
}

} // namespace platform
