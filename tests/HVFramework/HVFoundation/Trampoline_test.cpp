// Trampolines: a class of their own each, blocks typed from the protocol, conformance through
// inherited protocols, and the blocks released with the trampoline.

#include "HVFramework/HVFoundation/Trampoline.h"

#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

const platform::Protocol& baseProtocol()
{
    // Built once by the lambda and shared by every caller, so the protocol and its methods are
    // registered a single time.
    static platform::Protocol protocol = [] {
        platform::Protocol p("IStreamEvents");
        p.addMethod("streamDidOpen:", "v@:@", false);
        return p;
    }();
    return protocol;
}

const platform::Protocol& delegateProtocol()
{
    static platform::Protocol protocol = [] {
        // Lists baseProtocol as inherited, which is why a trampoline for the delegate protocol
        // also conforms to the base.
        platform::Protocol p("IStreamDelegate", {&baseProtocol()});
        p.addMethod("stream:bytes:", "i@:@i", true);
        p.addMethod("streamDidClose:", "v@:@", false);
        return p;
    }();
    return protocol;
}

} // namespace

TEST(Trampoline, ClassesAndBlocks)
{
    auto first = Trampoline::trampolineWithProtocol(delegateProtocol());
    auto second = Trampoline::trampolineWithProtocol(delegateProtocol());
    // Two trampolines for one protocol get separate classes. Each class name is "TrampolineClass"
    // followed by three more characters, and each is still a kind of Trampoline.
    EXPECT_NE(&first->classInfo(), &second->classInfo());
    EXPECT_EQ(first->className().rfind("TrampolineClass", 0), 0u);
    EXPECT_EQ(first->className().size(), std::string("TrampolineClass001").size());
    EXPECT_TRUE(first->isKindOfClass(Trampoline::staticClass()));

    // The block receives the call's arguments. a.at(1) is the second argument, 21, which doubles
    // to 42.
    first->setBlock([](platform::Object&, const platform::Arguments& a) { return Value(a.at(1).integerValue() * 2); },
                    "stream:bytes:");
    EXPECT_EQ(first->perform("stream:bytes:", {Value("s"), Value(21)}).integerValue(), 42);
    // second has its own class, so a block set on first leaves second unable to respond.
    EXPECT_FALSE(second->respondsToSelector("stream:bytes:")) << "a block set on one does not answer on the other";
    // The method types come from the protocol's declaration of that selector.
    EXPECT_EQ(first->methodTypes("stream:bytes:"), "i@:@i");

    // Replacing, an inherited protocol's method, and a selector the protocol does not declare.
    first->setBlock([](platform::Object&, const platform::Arguments&) { return Value(7); }, "stream:bytes:");
    EXPECT_EQ(first->perform("stream:bytes:", {Value("s"), Value(1)}).integerValue(), 7);
    first->setBlock([](platform::Object&, const platform::Arguments&) { return Value(); }, "streamDidOpen:");
    EXPECT_EQ(first->methodTypes("streamDidOpen:"), "v@:@");
    // A selector the protocol does not declare can still be set and performed; its method types
    // are empty.
    first->setBlock([](platform::Object&, const platform::Arguments&) { return Value("x"); }, "extra");
    EXPECT_EQ(first->methodTypes("extra"), "");
    EXPECT_EQ(first->perform("extra").string(), "x");
    EXPECT_EQ(first->implementedSelectors(),
              (std::vector<std::string>{"stream:bytes:", "stream:bytes:", "streamDidOpen:", "extra"}));

    EXPECT_TRUE(first->conformsToProtocol(delegateProtocol()));
    EXPECT_TRUE(first->conformsToProtocol(baseProtocol())) << "inherited";
    EXPECT_FALSE(first->conformsToProtocol(platform::Protocol("IOther")));
}

TEST(Trampoline, BlocksGoWithTheTrampolineAndTheBaseCannotBeMade)
{
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> weakCaptured = captured;
    auto trampoline = Trampoline::trampolineWithProtocol(delegateProtocol());
    trampoline->setBlock([captured](platform::Object&, const platform::Arguments&) { return Value(*captured); },
                         "streamDidClose:");
    // The trampoline holds the block and the block holds the int, so dropping the local reference
    // alone does not free it.
    captured.reset();
    EXPECT_FALSE(weakCaptured.expired());
    trampoline.reset();
    EXPECT_TRUE(weakCaptured.expired()) << "the class stays, the blocks do not";

    try {
        // Trampoline itself must be subclassed, so making one directly raises.
        platform::makeObject<Trampoline>();
        ADD_FAILURE() << "made";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "InternalInconsistencyException");
        EXPECT_EQ(e.reason(), "You must subclass to use Trampoline");
    }
}
