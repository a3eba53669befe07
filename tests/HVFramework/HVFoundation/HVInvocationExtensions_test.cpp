/*
 * Tests helpers that read and write a platform::Invocation's arguments and return value as boxed
 * Values, chosen by the type of each slot in the method signature. A signature string gives the
 * return type first, then the receiver and selector "@:". The helpers skip those two, so argument
 * index 0 is the first type after them. Writing converts a Value to the slot's type where it can;
 * reading boxes the raw slot back, and a struct slot keeps both its encoding and its bytes.
 */
#include "HVFramework/HVFoundation/HVInvocationExtensions.h"

#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using platform::Invocation;
using platform::MethodSignature;
using platform::Value;

TEST(HVInvocationExtensions, VoidMethodWithoutArguments)
{
    Invocation call(MethodSignature("v@:"), "reload");
    EXPECT_EQ(HV::numberOfArguments(call), 0u);
    EXPECT_TRUE(HV::arguments(call)->isEmpty());
    EXPECT_TRUE(HV::returnValue(call).isNil());
}

TEST(HVInvocationExtensions, ArgumentsBoxedBySlotType)
{
    // After "c@:" come char, const object ("r@"), a two-field range struct, object and double:
    // five arguments, indexes 0 to 4.
    Invocation call(MethodSignature("c@:cr@{_Range=QQ}@d"), "tableView:didSelect:range:extra:ratio:");
    HV::setObjectAsArgumentAtIndex(call, Value(true), 0);
    HV::setObjectAsArgumentAtIndex(call, Value("const object"), 1);
    HV::setObjectAsArgumentAtIndex(call, Value::rangeValue({3, 4}), 2);
    HV::setObjectAsArgumentAtIndex(call, Value::null(), 3); // nil object argument
    HV::setObjectAsArgumentAtIndex(call, Value(0.5), 4);

    // The BOOL is stored as a byte in the char slot, so it reads back as the plain number 1 rather
    // than true.
    EXPECT_EQ(HV::argumentObjectAtIndex(call, 0), Value(1)) << "a BOOL reads back as the number 1";
    EXPECT_EQ(HV::argumentObjectAtIndex(call, 1), Value("const object"));
    Value range = HV::argumentObjectAtIndex(call, 2);
    EXPECT_EQ(range.structEncoding(), "{_Range=QQ}");
    EXPECT_EQ(range.range(), (platform::Range{3, 4}));
    EXPECT_TRUE(HV::argumentObjectAtIndex(call, 3).isNil());
    EXPECT_EQ(Value(HV::arguments(call)),
              Value::makeArray({1, "const object", Value::rangeValue({3, 4}), Value::null(), 0.5}))
        << "a nil argument keeps its place as the null placeholder";
    // Index 5 is one past the last argument, so reading it throws instead of returning nil.
    EXPECT_THROW(HV::argumentObjectAtIndex(call, 5), platform::Exception);

    // A value of another kind leaves a raw slot as it was; a number is converted.
    HV::setObjectAsArgumentAtIndex(call, Value("not a range"), 2);
    EXPECT_EQ(HV::argumentObjectAtIndex(call, 2).range(), (platform::Range{3, 4}));
    // 263 does not fit a char slot, and 263 mod 256 leaves 7.
    HV::setObjectAsArgumentAtIndex(call, Value(256 + 7), 0);
    EXPECT_EQ(HV::argumentObjectAtIndex(call, 0), Value(7)) << "only the low byte of a char slot";
}

TEST(HVInvocationExtensions, SetArgumentsLeavesTheRestAlone)
{
    // Three int slots. setArguments writes from index 0 for as many elements as the array holds.
    Invocation call(MethodSignature("v@:iii"), "a:b:c:");
    HV::setArguments(call, *platform::Array::make({9, 9, 9}));
    // Only two elements, so slots 0 and 1 are overwritten and slot 2 keeps the 9 from the first
    // call.
    HV::setArguments(call, *platform::Array::make({1, 2.9}));
    EXPECT_EQ(Value(HV::arguments(call)), Value::makeArray({1, 2, 9})) << "2.9 truncates into an int slot";
}

TEST(HVInvocationExtensions, ReturnValuesBoxedByType)
{
    // Each case writes a return value and reads it back boxed by the return type, the first
    // character of the signature. -1 in an unsigned short reads as 65535. 0.1 through a float
    // reads as 0.1f widened to double. A void return reads as nil whatever was written.
    const struct {
        const char* types;
        Value written;
        Value read;
    } cases[] = {
        {"q@:", Value(INT64_MIN), Value(INT64_MIN)},
        {"S@:", Value(-1), Value(65535u)},
        {"f@:", Value(0.1), Value(static_cast<double>(0.1f))},
        {"@@:", Value("object"), Value("object")},
        {"v@:", Value(5), Value()},
    };
    for (const auto& c : cases) {
        Invocation call(MethodSignature(c.types), "m");
        call.setReturnValueFromValue(c.written);
        EXPECT_EQ(HV::returnValue(call), c.read) << c.types;
    }
    // No return value is ever written. The boxed struct still carries the "{Size=dd}" encoding and
    // two doubles' worth of bytes, 16.
    Invocation structure(MethodSignature("{Size=dd}@:"), "size");
    Value boxed = HV::returnValue(structure);
    EXPECT_EQ(boxed.structEncoding(), "{Size=dd}");
    EXPECT_EQ(boxed.structBytes().size(), 16u);
}
