#pragma once
// A 128-bit universally unique identifier: random (version 4), read from its 36-character text, or
// derived from a name (version 5, SHA-1), so that a stable text always gives the same identifier.
//
// Threads: a plain value; random() may be called from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class HVUUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    HVUUID() = default; // all zero
    explicit HVUUID(const Bytes& bytes) : bytes_(bytes) {}

    static HVUUID random();
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", either case; nothing for any other text.
    static std::optional<HVUUID> fromString(std::string_view text);
    // The same name in the same namespace gives the same identifier (RFC 4122 version 5).
    static HVUUID nameBased(const HVUUID& nameSpace, std::string_view name);

    // Upper-case, 36 characters.
    std::string UUIDString() const;
    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const HVUUID&, const HVUUID&) = default;

private:
    Bytes bytes_{};
};
