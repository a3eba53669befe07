/*
 * Makes objects whose methods are blocks. trampolineWithProtocol makes a fresh subclass of
 * Trampoline for each object and a GeneratedTrampoline that reports that subclass as its class.
 * setBlock then installs each block on that class, typed from the protocol, and records the
 * selector. When the object goes, willDealloc writes an empty entry over every recorded selector.
 */
#include "HVFramework/HVFoundation/Trampoline.h"

#include "platform/foundation/exception.h"

#include <fmt/format.h>

#include <cstdint>

namespace {

// Read and incremented without a lock, so classes must be made on one thread.
std::int64_t trampolineClassCounter = 0;

// The instance side of a class made at run time: it answers that class as its own.
class GeneratedTrampoline final : public Trampoline {
public:
    using Super = Trampoline;
    const platform::ClassInfo& classInfo() const override { return *class_; }

private:
    friend struct ::platform::ObjectAccess;
    // Passes true to reach the protected constructor. The default constructor throws, so only an
    // object that carries its own class can exist.
    explicit GeneratedTrampoline(const platform::ClassInfo& cls) : Trampoline(true), class_(&cls) {}
    const platform::ClassInfo* class_;
};

} // namespace

Trampoline::Trampoline()
{
    throw platform::Exception::mustSubclass("Trampoline");
}

Trampoline::Trampoline(bool) {}

const platform::ClassInfo& Trampoline::createTrampolineClass()
{
    ++trampolineClassCounter;
    // The counter is incremented before formatting, so the first class is "TrampolineClass001".
    // The {:03} format is a minimum width, so the thousandth class is "TrampolineClass1000" and
    // nothing is cut off.
    return platform::ClassInfo::makeSubclass(fmt::format("TrampolineClass{:03}", trampolineClassCounter),
                                             Trampoline::staticClass());
}

std::shared_ptr<Trampoline> Trampoline::trampolineWithProtocol(const platform::Protocol& protocol)
{
    std::shared_ptr<Trampoline> trampoline = platform::makeObject<GeneratedTrampoline>(createTrampolineClass());
    trampoline->protocol_ = &protocol;
    return trampoline;
}

void Trampoline::setBlock(platform::Method block, const std::string& selector)
{
    implementedSelectors_.push_back(selector);
    classInfo().addMethod(selector, platform::MethodEntry{std::move(block), signatureForSelector(selector)});
}

std::string Trampoline::signatureForSelector(const std::string& selector) const
{
    if (!protocol_)
        return {};
    auto description = protocol_->method(selector);
    // A selector the protocol does not describe gives an empty type string, but the method is
    // still installed.
    return description ? description->types : std::string();
}

bool Trampoline::conformsToProtocol(const platform::Protocol& protocol) const
{
    return protocol_ && protocol_->conformsTo(protocol);
}

void Trampoline::willDealloc()
{
    // The class outlives the object: release what the blocks captured now.
    if (&classInfo() != &Trampoline::staticClass())
        for (const auto& selector : implementedSelectors_)
            classInfo().addMethod(selector, platform::MethodEntry{});
    platform::Object::willDealloc();
}
