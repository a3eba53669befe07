/*
 * Exercises selector dispatch on platform objects. Classes declare named methods with
 * type-encoding strings, and instances and classes look them up along the superclass chain. An
 * unknown selector raises an invalidArgument exception. A method set on one object shadows the
 * class's for that object only, and a method exchange on a subclass affects only that subclass.
 * Subclasses can also be made at run time by name. Separate tests check the type-encoding parser
 * behind MethodSignature, and Invocation, which boxes raw argument bytes into Values by slot type,
 * writes Values back, and calls the selector table.
 */
#include "platform/foundation/exception.h"
#include "platform/foundation/invocation.h"
#include "platform/foundation/object.h"

#include <gtest/gtest.h>

#include <cstring>

using platform::Arguments;
using platform::Value;

namespace {

class Greeter : public platform::Object {
    PLATFORM_OBJECT(Greeter, platform::Object)
public:
    // Each encoding lists the return type, the receiver, the selector and then the arguments.
    // "i@:ii" declares an int result and two int arguments for add:to:.
    static void declareClass(platform::ClassDeclaration<Greeter>& d)
    {
        d.method("greet:", [](Greeter&, const Arguments& a) { return Value("hello " + a.at(0).description()); }, "@@:@");
        d.method("shout:", [](Greeter&, const Arguments& a) { return Value("HEY " + a.at(0).description()); }, "@@:@");
        d.method("add:to:", [](Greeter&, const Arguments& a) { return Value(a.at(0).integerValue() + a.at(1).integerValue()); },
                 "i@:ii");
        // The class method is given the class it was called on, so a subclass sees its own name.
        d.classMethod("kind", [](const platform::ClassInfo& cls, const Arguments&) { return Value("greeter " + cls.name()); });
    }

protected:
    Greeter() = default;
};

class PoliteGreeter : public Greeter {
    PLATFORM_OBJECT(PoliteGreeter, Greeter)
};

// Exchanging methods changes class state for the rest of the process. A subclass kept for that
// purpose keeps the change away from PoliteGreeter.
class ExchangingGreeter : public Greeter {
    PLATFORM_OBJECT(ExchangingGreeter, Greeter)
};

} // namespace

TEST(SelectorTable, DispatchAlongTheClassChainAndUnknownSelectors)
{
    auto polite = platform::makeObject<PoliteGreeter>();
    EXPECT_TRUE(polite->respondsToSelector("greet:"));
    EXPECT_FALSE(polite->respondsToSelector("wave"));
    EXPECT_EQ(polite->perform("greet:", {Value("Ann")}), Value("hello Ann"));
    // "kind" is declared on Greeter but reports PoliteGreeter, the class that received the call.
    EXPECT_EQ(PoliteGreeter::staticClass().performClassSelector("kind"), Value("greeter PoliteGreeter"));
    try {
        polite->perform("wave");
        FAIL() << "an unknown selector must raise";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), platform::Exception::invalidArgument);
        EXPECT_NE(e.reason().find("wave"), std::string::npos) << e.reason();
    }

    // A method of one object shadows the class's, for that object only.
    polite->setInstanceMethod("greet:", {[](platform::Object&, const Arguments&) { return Value("hi"); }, "@@:@"});
    EXPECT_EQ(polite->perform("greet:", {Value("Ann")}), Value("hi"));
    // A fresh instance still gets the class method: the override set above belongs to one object
    // only.
    EXPECT_EQ(platform::makeObject<PoliteGreeter>()->perform("greet:", {Value("Ann")}), Value("hello Ann"));
    polite->removeInstanceMethod("greet:");
    EXPECT_EQ(polite->perform("greet:", {Value("Ann")}), Value("hello Ann"));
}

TEST(SelectorTable, ExchangingInheritedMethodsLeavesTheSuperclassAlone)
{
    ExchangingGreeter::staticClass().exchangeMethods("greet:", "shout:");
    auto exchanged = platform::makeObject<ExchangingGreeter>();
    auto plain = platform::makeObject<PoliteGreeter>();
    EXPECT_EQ(exchanged->perform("greet:", {Value("Bo")}), Value("HEY Bo"));
    EXPECT_EQ(exchanged->perform("shout:", {Value("Bo")}), Value("hello Bo"));
    EXPECT_EQ(plain->perform("greet:", {Value("Bo")}), Value("hello Bo"));
    // Exchanging with a selector the class does not have throws.
    EXPECT_THROW(ExchangingGreeter::staticClass().exchangeMethods("greet:", "nope"), platform::Exception);
}

TEST(SelectorTable, ClassesMadeAtRunTimeCarryTheirOwnClassMethods)
{
    const auto& made = platform::ClassInfo::makeSubclass("Greeter<a=1>", Greeter::staticClass());
    // Asking again with the same name and superclass returns the same class object.
    EXPECT_EQ(&platform::ClassInfo::makeSubclass("Greeter<a=1>", Greeter::staticClass()), &made);
    made.addClassMethod("parameterForName:", [](const platform::ClassInfo&, const Arguments&) { return Value(1); });
    EXPECT_EQ(made.performClassSelector("parameterForName:", {Value("a")}), Value(1));
    EXPECT_EQ(made.performClassSelector("kind"), Value("greeter Greeter<a=1>")) << "inherited class method";
    // A class method added to the made class does not reach its superclass.
    EXPECT_FALSE(Greeter::staticClass().respondsToClassSelector("parameterForName:"));
    EXPECT_TRUE(made.isSubclassOf(platform::Object::staticClass()));
}

TEST(Invocation, EncodingSizesAndSignatures)
{
    // Sizes include alignment padding. "{Mixed=ci}" is a 1-byte char padded to 4 plus a 4-byte
    // int, giving 8. "{Nested={Inner=cc}d}" pads the 2-byte inner struct to 8 before the double,
    // giving 16. "[4i]" is 4 × 4, and the "r" qualifier does not change the size of "@".
    const std::pair<const char*, std::size_t> sizes[] = {
        {"c", 1}, {"s", 2}, {"i", 4}, {"q", 8}, {"Q", 8}, {"f", 4}, {"d", 8}, {"@", 8}, {"r@", 8}, {"v", 0},
        {"{_Range=QQ}", 16}, {"{Point=dd}", 16}, {"{Mixed=ci}", 8}, {"{Nested={Inner=cc}d}", 16}, {"[4i]", 16},
        {"^{Opaque=i}", 8},
    };
    for (const auto& [encoding, size] : sizes)
        EXPECT_EQ(platform::encodingSize(encoding), size) << encoding;

    platform::MethodSignature signature("v@:{Point=dd}r@c");
    // The first three entries are the return type, the receiver and the selector, so
    // "v@:{Point=dd}r@c" has three arguments, numbered 0 to 2.
    EXPECT_EQ(signature.numberOfArguments(), 3u);
    EXPECT_EQ(signature.argumentType(0), "{Point=dd}");
    EXPECT_EQ(signature.argumentType(1), "r@");
    EXPECT_THROW(signature.argumentType(3), platform::Exception);
    EXPECT_EQ(platform::MethodSignature("v@:").numberOfArguments(), 0u);
    // "v@" lacks the selector entry, so it is not a valid signature.
    EXPECT_THROW(platform::MethodSignature("v@"), platform::Exception);
}

TEST(Invocation, BoxingBySlotType)
{
    // The signature has seven argument slots, numbered 0 to 6: c, i, I, Q, the Point struct, r@
    // and f. Slot 7 is out of range.
    platform::Invocation call(platform::MethodSignature("d@:ciIQ{Point=dd}r@f"), "m");
    signed char yes = 1;
    std::int32_t negative = -5;
    std::uint32_t large = 4000000000u;
    std::uint64_t huge = UINT64_MAX;
    struct Point {
        double x, y;
    } point{1.5, -2};
    call.setArgument(&yes, 0);
    call.setArgument(&negative, 1);
    call.setArgument(&large, 2);
    call.setArgument(&huge, 3);
    call.setArgument(&point, 4);
    Value object("const object");
    // An object slot takes the address of a Value, not of a raw pointer.
    call.setArgument(&object, 5);

    EXPECT_EQ(call.argument(0), Value(1));
    EXPECT_EQ(call.argument(1), Value(-5));
    EXPECT_EQ(call.argument(2), Value(4000000000u)) << "unsigned slots read zero-extended";
    EXPECT_EQ(call.argument(3).unsignedLongLongValue(), UINT64_MAX);
    Value boxedPoint = call.argument(4);
    ASSERT_TRUE(boxedPoint.isStruct());
    EXPECT_EQ(boxedPoint.structEncoding(), "{Point=dd}");
    EXPECT_EQ(boxedPoint.structBytes().size(), 16u);
    EXPECT_EQ(call.argument(5), Value("const object"));

    // Writing back: a struct value restores the bytes; a number converts to the slot's type; a
    // value of another kind leaves a raw slot unchanged.
    Point zero{0, 0};
    call.setArgument(&zero, 4);
    // The boxed struct writes its 16 bytes back over the zeroed slot, so the original coordinates
    // come back out.
    call.setArgumentValue(boxedPoint, 4);
    Point restored{};
    call.getArgument(&restored, 4);
    EXPECT_EQ(restored.x, 1.5);
    EXPECT_EQ(restored.y, -2);
    call.setArgumentValue(Value(7.9), 1);
    // 7.9 converted to the int slot reads back as 7.
    EXPECT_EQ(call.argument(1), Value(7));
    call.setArgumentValue(Value("not a number"), 1);
    EXPECT_EQ(call.argument(1), Value(7));
    call.setArgumentValue(Value(), 5);
    EXPECT_TRUE(call.argument(5).isNil());
    EXPECT_THROW(call.argument(7), platform::Exception);
    // A void return reads as nil.
    EXPECT_TRUE(platform::Invocation(platform::MethodSignature("v@:"), "m").returnValue().isNil());
}

TEST(Invocation, InvokeCallsTheSelectorTable)
{
    auto greeter = platform::makeObject<PoliteGreeter>();
    // Builds the signature from the encoding declared for add:to:, so the two int slots and the
    // int return match the declaration.
    platform::Invocation call(platform::MethodSignature(*greeter->methodTypes("add:to:")), "add:to:");
    call.setArgumentValue(Value(2), 0);
    call.setArgumentValue(Value(40), 1);
    call.invoke(*greeter);
    std::int32_t result = 0;
    // The return type is i, so getReturnValue copies out a 32-bit integer.
    call.getReturnValue(&result);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(call.returnValue(), Value(42));
}
