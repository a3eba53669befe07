/*
 * Builds analytics events and their attribute sets, gathers session metadata, and stores crash
 * metadata as JSON files. TLYAttributeDictionary filters every attribute on the way in: it caps
 * the entry count, truncates long text, accepts only string or number values, and turns prices
 * into integer micros. Custom, crash, lifecycle and predefined events each serialize to a
 * dictionary that carries their identifier. The predefined-event factories create an event and
 * fill its predefined attributes through the same add methods. TLYMetadata collects application
 * and device facts once and flattens them with a start time, and crash metadata is written to a
 * ".tmp" sibling that is then renamed over the target.
 */
#include "TallyKit/TallyKit/TLYEvents.h"

#include "TallyKit/TallyKit/TLYSupport.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/Trellis.h"

#include "platform/foundation/date_formatter.h"
#include "platform/foundation/json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

// ---- attributes

TLYAttributeDictionary::TLYAttributeDictionary(const platform::DictionaryRef& dictionary)
{
    // A null dictionary leaves the set empty.
    if (!dictionary)
        return;
    // The reservation is capped because addAttribute drops anything past maximumEntries.
    entries_.reserve(std::min(dictionary->count(), maximumEntries));
    // Each pair goes through addAttribute, so the null, type, length and NaN rules apply here too,
    // in the dictionary's iteration order; only the first maximumEntries accepted pairs are kept.
    for (const auto& [key, value] : *dictionary)
        addAttribute(value, key);
}

// entries_ never holds a name twice, so no set here overwrites an earlier one.
platform::DictionaryRef TLYAttributeDictionary::dictionaryRepresentation() const
{
    auto dictionary = platform::Dictionary::make();
    for (const auto& [key, value] : entries_)
        dictionary->set(platform::Value(key), value);
    return dictionary;
}

std::string TLYAttributeDictionary::truncateString(const std::string& text)
{
    // Walk code points, counting UTF-16 units; the cut falls before the first code point that
    // would pass the limit, so a surrogate pair is kept whole or dropped whole.
    std::size_t units = 0, cut = text.size(), totalUnits = 0;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the UTF-8 sequence length. Four-byte sequences lie outside the basic
        // plane and count as two UTF-16 units.
        std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::size_t codeUnits = width == 4 ? 2 : 1;
        // Only the first crossing is recorded. For example, with a limit of L, L-1 ASCII
        // characters followed by a four-byte character reach L+1 units, so the cut falls before
        // that character and it is dropped.
        if (cut == text.size() && units + codeUnits > maximumLength)
            cut = i;
        units += codeUnits;
        totalUnits += codeUnits;
        i += width;
    }
    // Text within the limit, including empty text, is returned unchanged.
    if (totalUnits <= maximumLength)
        return text;
    TLYPlainLog("[Tally] Maximum length for an Event attributes exceeded. Truncating to 100 characters.");
    return text.substr(0, cut);
}

// Works on the decimal text rather than multiplying a double by a million, so 9.99 yields exactly
// 9990000 micros. Gives nullopt for a non-number, a non-finite double, or a value outside the
// int64 range.
std::optional<std::int64_t> TLYAttributeDictionary::serializePriceToMicros(const platform::Value& price)
{
    if (!price.isNumber())
        return std::nullopt;
    std::string text;
    if (price.numberType() == platform::Value::NumberType::Double) {
        if (!std::isfinite(price.doubleValue()))
            return std::nullopt;
        // A double's digits come from its JSON text. An exponent in that text, if present, is
        // handled below.
        auto json = platform::jsonText(price);
        if (!json)
            return std::nullopt;
        text = *json;
    } else if (price.numberType() == platform::Value::NumberType::Unsigned) {
        // Unsigned values are formatted on their own, so values above INT64_MAX keep their digits
        // and are then rejected by the limit check.
        text = std::to_string(price.unsignedLongLongValue());
    } else {
        text = std::to_string(price.integerValue());
    }
    // The decimal text as digits D and exponent E: value = D x 10^E.
    bool negative = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    std::string digits;
    int exponent = 0;
    bool fraction = false;
    // Each digit after the point lowers the exponent by one. For example, "9.99" gives the digits
    // "999" and an exponent of -2.
    for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'); ++i) {
        if (text[i] == '.') {
            fraction = true;
            continue;
        }
        digits.push_back(text[i]);
        if (fraction)
            --exponent;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
        exponent += std::atoi(text.c_str() + i + 1);
    // Scaling to micros adds 6 to the exponent, so "9.99" becomes 999 x 10^4.
    exponent += 6;
    auto first = digits.find_first_not_of('0');
    // No nonzero digit, as in "0" or "-0.0", gives 0.
    if (first == std::string::npos)
        return 0;
    digits.erase(0, first);
    bool roundUp = false;
    // Digits below one micro are dropped, and only the first dropped digit decides rounding, half
    // up on the magnitude. For example, 0.0000005 gives "5" with exponent -1, so drop equals 1 and
    // the result is 1. For 0.00000005, drop is 2, more than the one digit, so the result is 0 and
    // no rounding applies.
    if (exponent < 0) {
        std::size_t drop = std::size_t(-exponent);
        if (drop > digits.size()) {
            digits.clear();
        } else {
            roundUp = digits[digits.size() - drop] >= '5';
            digits.resize(digits.size() - drop);
        }
        exponent = 0;
    }
    // INT64_MAX has 19 digits, so anything longer than 20 digits is too large. Values of 20 digits
    // or fewer fit in 128 bits and are checked against the exact limit below.
    if (digits.size() + std::size_t(exponent) > 20)
        return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (char digit : digits)
        magnitude = magnitude * 10 + unsigned(digit - '0');
    for (int k = 0; k < exponent; ++k)
        magnitude *= 10;
    if (roundUp)
        magnitude += 1;
    // A negative magnitude may reach 2^63, which is INT64_MIN.
    const unsigned __int128 limit = negative ? (unsigned __int128)(INT64_MAX) + 1 : (unsigned __int128)(INT64_MAX);
    if (magnitude > limit)
        return std::nullopt;
    // The negation happens in 128 bits, so a magnitude of 2^63 narrows to INT64_MIN without
    // overflowing.
    return negative ? std::int64_t(-(__int128)magnitude) : std::int64_t(magnitude);
}

void TLYAttributeDictionary::addAttribute(const platform::Value& value, const platform::Value& key)
{
    // A null key or value is skipped without logging.
    if (value.isNilOrNull() || key.isNilOrNull())
        return;
    // The entry's text is only made for a line that is printed.
    auto entry = [&] { return key.description() + ":" + value.description(); };
    // The count limit is checked before the key lookup. Once the set is full, even a new value or
    // a NaN removal for a key that is already present is ignored.
    if (entries_.size() >= maximumEntries) {
        TLYPlainLog("[Tally] Maximum number of Event attributes exceeded. Ignoring entry " + entry());
        return;
    }
    if (!key.isString()) {
        TLYPlainLog("[Tally] Event attribute keys must be of type NSString. Ignoring entry " + entry());
        return;
    }
    if (!value.isNumber() && !value.isString()) {
        TLYPlainLog("[Tally] Event attribute values must be of type NSString or NSNumber. Ignoring entry " + entry());
        return;
    }
    // The key is truncated before the lookup, so two long keys that share their first
    // maximumLength units share one entry.
    std::string name = truncateString(key.string());
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == name; });
    // A NaN double is never stored.
    if (value.isNumber() && value.numberType() == platform::Value::NumberType::Double && std::isnan(value.doubleValue())) {
        // A value that is not a number takes the key's entry away.
        if (found != entries_.end())
            entries_.erase(found);
        return;
    }
    // Strings are truncated, while numbers are stored as given.
    platform::Value stored = value.isString() ? platform::Value(truncateString(value.string())) : value;
    // A key that is there again keeps its place.
    if (found != entries_.end())
        found->second = std::move(stored);
    else
        entries_.emplace_back(std::move(name), std::move(stored));
}

void TLYAttributeDictionary::addBooleanAttribute(const platform::Value& number, const platform::Value& key)
{
    // A null number is skipped. Any other value is stored as the string "true" or "false", and the
    // key checks still apply in addAttribute.
    if (number.isNilOrNull())
        return;
    addAttribute(platform::Value(number.boolValue() ? "true" : "false"), key);
}

void TLYAttributeDictionary::addPriceAttribute(const platform::Value& price, const platform::Value& key)
{
    if (price.isNilOrNull())
        return;
    // A non-number, a non-finite value and an out-of-range value all give nullopt and log the same
    // message.
    auto micros = serializePriceToMicros(price);
    if (!micros) {
        TLYPlainLog("[Tally] Maximum value for a price attribute exceeded. Ignoring price attribute with value: " +
                    price.description());
        return;
    }
    // The price is stored as an integer count of micros.
    addAttribute(platform::Value(*micros), key);
}

// ---- events

namespace {
// A version 4 UUID in upper-case text, as the kit's other identifiers. Events are made on the
// caller's thread: a generator per thread, seeded once from the system, spares each event the
// system call.
std::string eventIdentifier()
{
    // Each thread seeds its generator once from eight random_device draws, on first use.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    // Two 64-bit draws give 128 bits, laid out most significant byte first.
    std::uint64_t high = generator(), low = generator();
    std::uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = std::uint8_t(high >> (56 - 8 * i));
        bytes[8 + i] = std::uint8_t(low >> (56 - 8 * i));
    }
    bytes[6] = (bytes[6] & 0x0f) | 0x40; // version 4
    bytes[8] = (bytes[8] & 0x3f) | 0x80; // RFC 4122 variant
    static const char digits[] = "0123456789ABCDEF";
    // The string is pre-filled with '-'. Skipping one position before bytes 4, 6, 8 and 10 leaves
    // hyphens at offsets 8, 13, 18 and 23, which gives the 8-4-4-4-12 form.
    std::string text(36, '-');
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            ++at;
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 0xf];
    }
    return text;
}
} // namespace

// The time and identifier are fixed when the event is constructed.
TLYEvent::TLYEvent() : timestamp_(platform::Date::now()), identifier_(eventIdentifier()) {}

TLYCustomEvent::TLYCustomEvent(std::string customEventName, const platform::DictionaryRef& customAttributes)
    : customEventName_(std::move(customEventName)), attributes_(customAttributes)
{
}

platform::DictionaryRef TLYCustomEvent::dictionaryRepresentation() const
{
    return platform::Value::makeDictionary({{"eventId", identifier_},
                                            {"custom_type", customEventName_},
                                            {"custom_attributes", attributes_.dictionaryRepresentation()}})
        .dictionary();
}

std::string TLYCustomEvent::description() const
{
    return "<TLYCustomEvent: " + customEventName_ + "\n" + attributes_.description() + ">";
}

TLYCrashEvent::TLYCrashEvent(platform::Date crashTimestamp, std::uint64_t crashState) : crashState_(crashState)
{
    // The base constructor has already stamped the current time, so the crash time replaces it.
    timestamp_ = crashTimestamp;
}

platform::DictionaryRef TLYCrashEvent::dictionaryRepresentation() const
{
    // A state of 1 maps to foreground and 2 to background. Any other value maps to unknown.
    const char* state = crashState_ == 1 ? "foreground" : crashState_ == 2 ? "background" : "unknown";
    return platform::Value::makeDictionary({{"eventId", identifier_}, {"crash_state", state}}).dictionary();
}

std::string TLYLifecycleEvent::nameFromNotification(const std::string& notificationName)
{
    // Only these three notification names are recognized. Any other name gives
    // "unknown-notification".
    if (notificationName == "NSApplicationWillTerminateNotification")
        return "app_terminated";
    if (notificationName == "NSApplicationWillResignActiveNotification")
        return "app_became_inactive";
    if (notificationName == "NSApplicationDidBecomeActiveNotification")
        return "app_became_active";
    return "unknown-notification";
}

platform::DictionaryRef TLYLifecycleEvent::dictionaryRepresentation() const
{
    // Only the identifier is serialized; the lifecycle name is not.
    return platform::Value::makeDictionary({{"eventId", identifier_}}).dictionary();
}

bool TLYLifecycleEvent::triggersFlush() const
{
    // Termination does not trigger a flush. The inactive, active and installed names do.
    return name_ == "app_became_inactive" || name_ == "app_became_active" || name_ == "app_installed";
}

// ---- predefined events

namespace {
using Event = std::shared_ptr<TLYPredefinedEvent>;
// Custom attributes reach the event through its constructor. Each factory below then fills
// predefinedAttributes_.
Event make(const char* type, const platform::DictionaryRef& custom)
{
    return std::make_shared<TLYPredefinedEvent>(type, custom);
}
} // namespace

// Success goes through addBooleanAttribute, so it is stored as a "true" or "false" string.
Event TLYPredefinedEvent::signUp(Value method, Value success, platform::DictionaryRef custom)
{
    auto event = make("sign_up", custom);
    event->predefinedAttributes_.addAttribute(method, "method");
    event->predefinedAttributes_.addBooleanAttribute(success, "success");
    return event;
}

Event TLYPredefinedEvent::login(Value method, Value success, platform::DictionaryRef custom)
{
    auto event = make("login", custom);
    event->predefinedAttributes_.addAttribute(method, "method");
    event->predefinedAttributes_.addBooleanAttribute(success, "success");
    return event;
}

Event TLYPredefinedEvent::share(Value method, Value contentName, Value contentType, Value contentId, platform::DictionaryRef custom)
{
    auto event = make("share", custom);
    auto& a = event->predefinedAttributes_;
    a.addAttribute(method, "method");
    a.addAttribute(contentName, "content_name");
    a.addAttribute(contentType, "content_type");
    a.addAttribute(contentId, "content_id");
    return event;
}

Event TLYPredefinedEvent::invite(Value method, platform::DictionaryRef custom)
{
    auto event = make("invite", custom);
    event->predefinedAttributes_.addAttribute(method, "method");
    return event;
}

// The price is stored as micros under "item_price". If it cannot be converted, only that attribute
// is missing and the event is still returned.
Event TLYPredefinedEvent::purchase(Value price, Value currency, Value success, Value itemName, Value itemType, Value itemId,
                                   platform::DictionaryRef custom)
{
    auto event = make("purchase", custom);
    auto& a = event->predefinedAttributes_;
    a.addPriceAttribute(price, "item_price");
    a.addAttribute(currency, "currency");
    a.addBooleanAttribute(success, "success");
    a.addAttribute(itemName, "item_name");
    a.addAttribute(itemType, "item_type");
    a.addAttribute(itemId, "item_id");
    return event;
}

Event TLYPredefinedEvent::levelStart(Value levelName, platform::DictionaryRef custom)
{
    auto event = make("level_start", custom);
    event->predefinedAttributes_.addAttribute(levelName, "level_name");
    return event;
}

Event TLYPredefinedEvent::levelEnd(Value levelName, Value score, Value success, platform::DictionaryRef custom)
{
    auto event = make("level_end", custom);
    auto& a = event->predefinedAttributes_;
    a.addAttribute(levelName, "level_name");
    // A score is kept only if it is a number or a string, like any other attribute.
    a.addAttribute(score, "score");
    a.addBooleanAttribute(success, "success");
    return event;
}

Event TLYPredefinedEvent::addToCart(Value price, Value currency, Value itemName, Value itemType, Value itemId,
                                    platform::DictionaryRef custom)
{
    auto event = make("add_to_cart", custom);
    auto& a = event->predefinedAttributes_;
    a.addPriceAttribute(price, "item_price");
    a.addAttribute(currency, "currency");
    a.addAttribute(itemName, "item_name");
    a.addAttribute(itemType, "item_type");
    a.addAttribute(itemId, "item_id");
    return event;
}

// The price is stored as micros under "total_price", and the item count is stored as given.
Event TLYPredefinedEvent::startCheckout(Value price, Value currency, Value itemCount, platform::DictionaryRef custom)
{
    auto event = make("start_checkout", custom);
    auto& a = event->predefinedAttributes_;
    a.addPriceAttribute(price, "total_price");
    a.addAttribute(currency, "currency");
    a.addAttribute(itemCount, "item_count");
    return event;
}

Event TLYPredefinedEvent::rating(Value rating, Value contentName, Value contentType, Value contentId, platform::DictionaryRef custom)
{
    auto event = make("rating", custom);
    auto& a = event->predefinedAttributes_;
    a.addAttribute(rating, "rating");
    a.addAttribute(contentName, "content_name");
    a.addAttribute(contentType, "content_type");
    a.addAttribute(contentId, "content_id");
    return event;
}

Event TLYPredefinedEvent::contentView(Value contentName, Value contentType, Value contentId, platform::DictionaryRef custom)
{
    auto event = make("content_view", custom);
    auto& a = event->predefinedAttributes_;
    a.addAttribute(contentName, "content_name");
    a.addAttribute(contentType, "content_type");
    a.addAttribute(contentId, "content_id");
    return event;
}

Event TLYPredefinedEvent::search(Value query, platform::DictionaryRef custom)
{
    auto event = make("search", custom);
    event->predefinedAttributes_.addAttribute(query, "query");
    return event;
}

platform::DictionaryRef TLYPredefinedEvent::dictionaryRepresentation() const
{
    // Both attribute sets are serialized separately, so a key may appear in each of them.
    return platform::Value::makeDictionary({{"eventId", identifier_},
                                            {"predefined_type", predefinedEventName_},
                                            {"custom_attributes", customAttributes_.dictionaryRepresentation()},
                                            {"predefined_attributes", predefinedAttributes_.dictionaryRepresentation()}})
        .dictionary();
}

std::string TLYPredefinedEvent::description() const
{
    return "<TLYPredefinedEvent: " + predefinedEventName_ + "\n" + predefinedAttributes_.description() + "\n" +
           customAttributes_.description() + ">";
}

// ---- metadata

std::optional<std::string> TLYMetadata::unwrapBetaToken(const std::optional<std::string>& token)
{
    // The token must have exactly one colon, with "2" before it. "2:abc" gives "abc", and "2:"
    // gives "". Tokens such as "1:abc", "2:a:b" or "abc" give nullopt.
    if (!token)
        return std::nullopt;
    auto colon = token->find(':');
    if (colon == std::string::npos || token->find(':', colon + 1) != std::string::npos)
        return std::nullopt;
    if (token->substr(0, colon) != "2")
        return std::nullopt;
    return token->substr(colon + 1);
}

std::shared_ptr<TLYMetadata> TLYMetadata::withTrellis(Trellis& trellis, const std::optional<std::string>& betaToken)
{
    auto metadata = std::make_shared<TLYMetadata>();
    metadata->APIKey = trellis.APIKey();
    metadata->betaToken = unwrapBetaToken(betaToken);
    metadata->buildVersion = TRLBundleVersion();
    metadata->bundleIdentifier = TRLSanitizedBundleIdentifier();
    metadata->displayVersion = TRLBundleShortVersionString();
    metadata->executionIdentifier = trellis.executionIdentifier();
    metadata->hostModel = TRLHardwareModel();
    metadata->installationId = trellis.installID();
    metadata->instanceIdentifier = trellis.instanceIdentifier();
    metadata->locale = platform::Locale::current().identifier();
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it fails, so the core count falls back to 1.
    metadata->numberOfCores = cores > 0 ? std::uint32_t(cores) : 1;
    metadata->OSBuildVersion = TRLOSBuildVersion();
    metadata->OSDisplayVersion = TRLOSDisplayVersion();
    return metadata;
}

platform::DictionaryRef TLYMetadata::dictionaryRepresentationWithStartTime(std::uint64_t startTime) const
{
    auto d = platform::Dictionary::make();
    auto put = [&](const char* key, platform::Value value) { d->set(platform::Value(key), std::move(value)); };
    // Both advertising fields are always false and platform_code is always 0. "model" and
    // "machine" both carry hostModel.
    put("generator", TLYGenerator);
    put("api_key", APIKey);
    put("session_id", executionIdentifier);
    put("started_at", startTime);
    // The beta token key is only present when a token was unwrapped.
    if (betaToken)
        put("beta_tester_token", *betaToken);
    put("links_ad_support", false);
    put("advertising_tracking_enabled", false);
    put("install_id", installationId);
    put("model", hostModel);
    put("machine", hostModel);
    put("locale", locale);
    put("os_build", OSBuildVersion);
    put("os_version", OSDisplayVersion);
    put("platform", platform);
    put("platform_code", std::uint32_t(0));
    put("cores", numberOfCores);
    put("jailbroken", isJailbroken);
    put("bundle_id", bundleIdentifier);
    put("bundle_version", buildVersion);
    put("bundle_short_version", displayVersion);
    put("instance_id", instanceIdentifier);
    return d;
}

platform::DictionaryRef TLYCrashMetadata::readSerializedDictionaryFromURL(const std::filesystem::path& path)
{
    // A missing or unreadable file, text that does not parse, or JSON that is not an object all
    // give nullptr.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return nullptr;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    platform::Value value = platform::jsonValue(text);
    return value.isDictionary() ? value.dictionary() : nullptr;
}

// The JSON text is written to path plus ".tmp" and then renamed onto path, so the target only ever
// holds either the old file or the complete new one. The function returns false if the dictionary
// is null, cannot be encoded, fails to write, or fails to rename.
bool TLYCrashMetadata::writeSerializedDictionary(const platform::DictionaryRef& dictionary, const std::filesystem::path& path)
{
    if (!dictionary)
        return false;
    auto text = platform::jsonText(platform::Value(dictionary));
    if (!text)
        return false;
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        // The block scope closes the stream before the rename.
        if (!(file << *text) || !file.flush())
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}
