/*
 * Builds the two token records from loosely typed dictionaries, coercing each field with
 * stringOrNil and integerOf and turning "expires_in" into an absolute expiry time. A BearerToken
 * is stamped with the current clock, while a MacToken takes its creation time from "created_at"
 * counted from the clock's epoch.
 */
#include "app/model/Tokens.h"

#include "platform/foundation/clock.h"

#include <cctype>

using platform::Value;

Value stringOrNil(const Value& value) { return value.isString() ? value : Value(); }

std::int64_t integerOf(const Value& value)
{
    if (value.isNumber())
        return value.integerValue();
    if (!value.isString())
        return 0;
    const std::string& text = value.string();
    std::size_t at = 0;
    // Leading whitespace is skipped, then one optional sign, then digits up to the first
    // non-digit: " -42abc" gives -42, "abc" gives 0.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    std::int64_t result = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // Checked before multiplying so that result * 10 + 9 can never overflow. For
        // "-9223372036854775808" the check trips after 18 digits (922337203685477580 >
        // 922337203685477579) and INT64_MIN is returned.
        if (result > (INT64_MAX - 9) / 10)
            return negative ? INT64_MIN : INT64_MAX; // saturates: an overlong number reads as the largest
        result = result * 10 + (text[at] - '0');
    }
    return negative ? -result : result;
}

namespace {

Value get(const platform::DictionaryRef& dictionary, const char* key)
{
    return dictionary ? dictionary->get(Value(key)) : Value();
}

BearerToken::Time plusSeconds(BearerToken::Time time, std::int64_t seconds)
{
    // A year's worth of seconds times a thousand is far beyond any token; clamp so no answer can
    // overflow the clock's range.
    constexpr std::int64_t limit = 31'536'000'000;
    if (seconds > limit)
        seconds = limit;
    if (seconds < -limit)
        seconds = -limit;
    return time + std::chrono::seconds(seconds);
}

} // namespace

std::shared_ptr<BearerToken> BearerToken::create(const platform::DictionaryRef& dictionary)
{
    auto token = platform::makeObject<BearerToken>();
    token->token_ = stringOrNil(get(dictionary, "access_token"));
    // Expiry is now plus "expires_in"; a missing or non-numeric value reads as 0, so expiresAt
    // equals createdAt and hasExpired turns true as soon as the clock moves on.
    token->createdAt_ = platform::clock().now();
    token->expiresAt_ = plusSeconds(token->createdAt_, integerOf(get(dictionary, "expires_in")));
    return token;
}

std::shared_ptr<BearerToken> BearerToken::createWithToken(const Value& token)
{
    auto dictionary = platform::Dictionary::make();
    // Whatever the stored value is, create filters it through stringOrNil, so a non-string token
    // gives a token with a nil string.
    dictionary->setOrRemove(Value("access_token"), token);
    return create(dictionary);
}

bool BearerToken::hasExpired() const { return platform::clock().now() > expiresAt_; }

std::shared_ptr<MacToken> MacToken::create(const platform::DictionaryRef& dictionary)
{
    auto token = platform::makeObject<MacToken>();
    token->token_ = stringOrNil(get(dictionary, "access_token"));
    token->key_ = stringOrNil(get(dictionary, "mac_key"));
    token->algorithm_ = stringOrNil(get(dictionary, "mac_algorithm"));
    // Time() is the system clock's epoch, so "created_at" of 1000 and "expires_in" of 3600 give an
    // expiry 4600 seconds after it.
    token->createdAt_ = plusSeconds(Time(), integerOf(get(dictionary, "created_at")));
    token->expiresAt_ = plusSeconds(token->createdAt_, integerOf(get(dictionary, "expires_in")));
    return token;
}

// Strictly later: at exactly expiresAt the token still counts as unexpired.
bool MacToken::hasExpired() const { return platform::clock().now() > expiresAt_; }
