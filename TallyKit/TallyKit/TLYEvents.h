#pragma once
// The values that travel through the analytics pipeline: events and their JSON payloads, the
// session metadata that heads every log file, the previous run's stored metadata, and the
// attribute dictionary that checks and normalises the attributes of custom and predefined events.
//
// Threads: events are made on the caller's thread and are not changed afterwards.

#include "platform/foundation/value.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Trellis;

// Attribute values are strings or numbers; keys and string values are cut to 100 UTF-16 units
// (never inside a surrogate pair); at most 21 entries, the first ones added.
//
// The entries are kept in a small list of their own, in the order added: the caller's thread only
// checks and stores them; the dictionary the payload needs is made from them when asked for (on
// the event queue).
class TLYAttributeDictionary {
public:
    TLYAttributeDictionary() = default;
    // Every entry in the dictionary's order; nullptr gives an empty one.
    explicit TLYAttributeDictionary(const platform::DictionaryRef& dictionary);

    void addAttribute(const platform::Value& value, const platform::Value& key);
    // "true" / "false"; nil adds nothing.
    void addBooleanAttribute(const platform::Value& number, const platform::Value& key);
    // Micro-units of the price (a number); nothing when it is too large.
    void addPriceAttribute(const platform::Value& price, const platform::Value& key);

    // A new dictionary of the entries, in their order.
    platform::DictionaryRef dictionaryRepresentation() const;
    std::size_t count() const { return entries_.size(); }
    std::string description() const { return platform::Value(dictionaryRepresentation()).description(); }

    static constexpr std::size_t maximumEntries = 21;
    static constexpr std::size_t maximumLength = 100;
    static std::string truncateString(const std::string& text);
    // Micro-units through the number's shortest decimal text; nullopt above the limit (or NaN).
    static std::optional<std::int64_t> serializePriceToMicros(const platform::Value& price);

private:
    std::vector<std::pair<std::string, platform::Value>> entries_;
};

class TLYEvent {
public:
    TLYEvent();
    virtual ~TLYEvent() = default;
    platform::Date timestamp() const { return timestamp_; }
    const std::string& identifier() const { return identifier_; }
    virtual std::string name() const { return "unknown"; }
    virtual platform::DictionaryRef dictionaryRepresentation() const { return platform::Dictionary::make(); }
    virtual bool triggersFlush() const { return false; }
    virtual std::string description() const { return "<" + name() + ">"; }

protected:
    platform::Date timestamp_;
    std::string identifier_;
};

class TLYCustomEvent : public TLYEvent {
public:
    TLYCustomEvent(std::string customEventName, const platform::DictionaryRef& customAttributes);
    const std::string& customEventName() const { return customEventName_; }
    const TLYAttributeDictionary& customAttributes() const { return attributes_; }
    std::string name() const override { return "custom"; }
    platform::DictionaryRef dictionaryRepresentation() const override;
    std::string description() const override;

private:
    std::string customEventName_;
    TLYAttributeDictionary attributes_;
};

class TLYCrashEvent : public TLYEvent {
public:
    // The event carries the time of the crash.
    TLYCrashEvent(platform::Date crashTimestamp, std::uint64_t crashState);
    std::uint64_t crashState() const { return crashState_; }
    std::string name() const override { return "app_crashed"; }
    platform::DictionaryRef dictionaryRepresentation() const override;

private:
    std::uint64_t crashState_;
};

class TLYLifecycleEvent : public TLYEvent {
public:
    explicit TLYLifecycleEvent(std::string name) : name_(std::move(name)) {}
    static std::shared_ptr<TLYLifecycleEvent> installEvent() { return std::make_shared<TLYLifecycleEvent>("app_installed"); }
    static std::shared_ptr<TLYLifecycleEvent> appLaunchedEvent() { return std::make_shared<TLYLifecycleEvent>("app_launched"); }
    static std::string nameFromNotification(const std::string& notificationName);
    static std::shared_ptr<TLYLifecycleEvent> eventWithNotification(const std::string& notificationName)
    {
        return std::make_shared<TLYLifecycleEvent>(nameFromNotification(notificationName));
    }
    std::string name() const override { return name_; }
    platform::DictionaryRef dictionaryRepresentation() const override;
    bool triggersFlush() const override;

private:
    std::string name_;
};

class TLYPredefinedEvent : public TLYEvent {
public:
    using Value = platform::Value;
    TLYPredefinedEvent(std::string type, const platform::DictionaryRef& customAttributes)
        : predefinedEventName_(std::move(type)), customAttributes_(customAttributes)
    {
    }
    static std::shared_ptr<TLYPredefinedEvent> signUp(Value method, Value success, platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> login(Value method, Value success, platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> share(Value method, Value contentName, Value contentType, Value contentId,
                                                     platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> invite(Value method, platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> purchase(Value price, Value currency, Value success, Value itemName,
                                                        Value itemType, Value itemId, platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> levelStart(Value levelName, platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> levelEnd(Value levelName, Value score, Value success, platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> addToCart(Value price, Value currency, Value itemName, Value itemType,
                                                         Value itemId, platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> startCheckout(Value price, Value currency, Value itemCount,
                                                             platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> rating(Value rating, Value contentName, Value contentType, Value contentId,
                                                      platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> contentView(Value contentName, Value contentType, Value contentId,
                                                           platform::DictionaryRef custom);
    static std::shared_ptr<TLYPredefinedEvent> search(Value query, platform::DictionaryRef custom);

    const std::string& predefinedEventName() const { return predefinedEventName_; }
    TLYAttributeDictionary& predefinedAttributes() { return predefinedAttributes_; }
    std::string name() const override { return "predefined"; }
    platform::DictionaryRef dictionaryRepresentation() const override;
    std::string description() const override;

private:
    std::string predefinedEventName_;
    TLYAttributeDictionary predefinedAttributes_;
    TLYAttributeDictionary customAttributes_;
};

// What heads a log file.
class TLYMetadataSerializable {
public:
    virtual ~TLYMetadataSerializable() = default;
    virtual std::string eventName() const { return "metadata"; }
    // nullptr when there is nothing to write.
    virtual platform::DictionaryRef dictionaryRepresentationWithStartTime(std::uint64_t startTime) const = 0;
};

class TLYMetadata : public TLYMetadataSerializable {
public:
    TLYMetadata() = default;
    static std::shared_ptr<TLYMetadata> withTrellis(Trellis& trellis, const std::optional<std::string>& betaToken);
    // "2:<token>" gives the token; anything else none.
    static std::optional<std::string> unwrapBetaToken(const std::optional<std::string>& token);

    std::string APIKey, buildVersion, bundleIdentifier, displayVersion, executionIdentifier, hostModel,
        installationId, instanceIdentifier, locale, OSBuildVersion, OSDisplayVersion, platform = "Mac";
    std::optional<std::string> betaToken;
    std::uint32_t numberOfCores = 1;
    bool isJailbroken = false;

    platform::DictionaryRef dictionaryRepresentationWithStartTime(std::uint64_t startTime) const override;
};

class TLYCrashMetadata : public TLYMetadataSerializable {
public:
    explicit TLYCrashMetadata(platform::DictionaryRef raw) : raw_(std::move(raw)) {}
    const platform::DictionaryRef& rawMetadataDictionary() const { return raw_; }
    platform::DictionaryRef dictionaryRepresentationWithStartTime(std::uint64_t) const override { return raw_; }

    // nullptr when the file cannot be read or holds no JSON object.
    static platform::DictionaryRef readSerializedDictionaryFromURL(const std::filesystem::path& path);
    static bool writeSerializedDictionary(const platform::DictionaryRef& dictionary, const std::filesystem::path& path);

private:
    platform::DictionaryRef raw_;
};
