#pragma once
// An object that implements a protocol with blocks: each trampoline gets a class of its own
// ("TrampolineClass001", ...), made at run time under Trampoline, and each block becomes that
// class's method for a selector, typed from the protocol's description.
//
//     auto delegate = Trampoline::trampolineWithProtocol(kStreamDelegateProtocol);
//     delegate->setBlock([](platform::Object& self, const platform::Arguments& a) { ...; return Value(); },
//                        "stream:handleEvent:");
//     delegate->perform("stream:handleEvent:", {stream, 2});
//
// The class made for a trampoline stays registered for the process (classes made at run time are
// never unregistered); its blocks are released when the trampoline goes.
//
// Threads: trampolines are made and given blocks on one thread (the class counter has no lock).

#include "platform/foundation/invocation.h"
#include "platform/foundation/object.h"

#include <memory>
#include <string>
#include <vector>

class Trampoline : public platform::Object {
    PLATFORM_OBJECT(Trampoline, platform::Object)
public:
    // A new trampoline of a new class, implementing nothing yet. The protocol must outlive it.
    static std::shared_ptr<Trampoline> trampolineWithProtocol(const platform::Protocol& protocol);
    // Makes and registers the next class "TrampolineClass%03d" under Trampoline.
    static const platform::ClassInfo& createTrampolineClass();

    // Installs the block as the method for the selector on this trampoline's class, replacing an
    // earlier one; the selector is recorded. The method's types come from the protocol (none when
    // the protocol does not declare the selector).
    void setBlock(platform::Method block, const std::string& selector);
    // The type encoding the protocol gives the selector: optional methods first, then required;
    // empty when it declares none.
    std::string signatureForSelector(const std::string& selector) const;
    // Its own protocol and every protocol that one inherits.
    bool conformsToProtocol(const platform::Protocol& protocol) const;

    const platform::Protocol* protocol() const { return protocol_; }
    const std::vector<std::string>& implementedSelectors() const { return implementedSelectors_; }

protected:
    explicit Trampoline(bool madeForAClass);
    void willDealloc() override;

private:
    // Made directly it has no class of its own: "You must subclass to use Trampoline".
    Trampoline();

    const platform::Protocol* protocol_ = nullptr;
    std::vector<std::string> implementedSelectors_;
};
