#pragma once
// The two OAuth token records. A BearerToken is what the sign-in uses: made from the web login's
// redirect items, or from a stored token string (which has no "expires_in", so it has expired
// from the next instant on; nothing in the sign-in consults the expiry). A MacToken holds the
// fields of an OAuth MAC-token answer; the broadcaster makes none.
//
// Values from outside are read leniently: a text that is not a string gives no token; "expires_in"
// and "created_at" are read as numbers or as the leading digits of a text, 0 otherwise.
//
// Threads: immutable once made; any thread.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <chrono>
#include <memory>

class BearerToken : public platform::Object {
    PLATFORM_OBJECT(BearerToken, platform::Object)
public:
    using Time = std::chrono::system_clock::time_point;

    // initWithDictionary: — "access_token" and "expires_in"; created now (the process clock).
    static std::shared_ptr<BearerToken> create(const platform::DictionaryRef& dictionary);
    // A token made from a stored token string alone.
    static std::shared_ptr<BearerToken> createWithToken(const platform::Value& token);

    const platform::Value& token() const { return token_; }
    Time createdAt() const { return createdAt_; }
    Time expiresAt() const { return expiresAt_; }
    bool hasExpired() const;

private:
    BearerToken() = default;
    platform::Value token_;
    Time createdAt_;
    Time expiresAt_;
};

class MacToken : public platform::Object {
    PLATFORM_OBJECT(MacToken, platform::Object)
public:
    using Time = std::chrono::system_clock::time_point;

    // initWithDictionary: — "access_token", "mac_key", "mac_algorithm", "created_at" (seconds
    // since 1970) and "expires_in".
    static std::shared_ptr<MacToken> create(const platform::DictionaryRef& dictionary);

    const platform::Value& token() const { return token_; }
    const platform::Value& key() const { return key_; }
    const platform::Value& algorithm() const { return algorithm_; }
    Time createdAt() const { return createdAt_; }
    Time expiresAt() const { return expiresAt_; }
    bool hasExpired() const;

private:
    MacToken() = default;
    platform::Value token_;
    platform::Value key_;
    platform::Value algorithm_;
    Time createdAt_;
    Time expiresAt_;
};

using BearerTokenRef = std::shared_ptr<BearerToken>;
using MacTokenRef = std::shared_ptr<MacToken>;

// A value from outside as a string: the string itself, nil for anything else.
platform::Value stringOrNil(const platform::Value& value);
// A value from outside as a whole number: numbers as they are, a text by its leading digits (an
// optional sign first), 0 for anything else.
std::int64_t integerOf(const platform::Value& value);
