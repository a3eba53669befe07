#pragma once
// platform::Exception: what framework code raises for programming errors (an abstract operation
// called, an undefined key, an index out of range). It is a C++ exception; nothing in the
// framework catches it except where a caller explicitly tolerates a failure.

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class Exception : public std::runtime_error {
public:
    Exception(std::string name, std::string reason);

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

    // Exception names.
    static constexpr std::string_view internalInconsistency = "InternalInconsistencyException";
    static constexpr std::string_view invalidArgument = "InvalidArgumentException";
    static constexpr std::string_view range = "RangeException";
    static constexpr std::string_view undefinedKey = "UndefinedKeyException";
    static constexpr std::string_view generic = "GenericException";

    // An abstract operation reached: "You must override <method> in a subclass of <class>".
    static Exception mustOverride(std::string_view method, std::string_view className);
    // An abstract class made directly: "You must subclass to use <class>".
    static Exception mustSubclass(std::string_view className);
    // A declared operation without a body: "Unimplemented method called: <method>".
    static Exception unimplemented(std::string_view method);

private:
    std::string name_;
    std::string reason_;
};

} // namespace platform
