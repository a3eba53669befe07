/*
 * Builds exceptions whose what() text is "<name>: <reason>". Each of the three factories uses the
 * internal-inconsistency name, fills in only the reason, and returns the exception for the caller
 * to throw.
 */
#include "platform/foundation/exception.h"

#include <fmt/format.h>

namespace platform {

Exception::Exception(std::string name, std::string reason)
    : std::runtime_error(fmt::format("{}: {}", name, reason)), name_(std::move(name)), reason_(std::move(reason))
{
}

Exception Exception::mustOverride(std::string_view method, std::string_view className)
{
    return Exception(std::string(internalInconsistency),
                     fmt::format("You must override {} in a subclass of {}", method, className));
}

Exception Exception::mustSubclass(std::string_view className)
{
    return Exception(std::string(internalInconsistency), fmt::format("You must subclass to use {}", className));
}

Exception Exception::unimplemented(std::string_view method)
{
    return Exception(std::string(internalInconsistency), fmt::format("Unimplemented method called: {}", method));
}

} // namespace platform
