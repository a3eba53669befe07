#pragma once
// Copies values out of decoded JSON (nested dictionaries and arrays) into the properties of model
// objects or into dictionaries, following a mapping that names, per source key or index, where the
// value goes and how it is boxed on the way.
//
// A mapping is a dictionary from source key (string) or source index (number) to an entry: a
// mapping string, a PXPropertyDescriptor, or a nested mapping applied to the nested value.
// Mapping strings:
//   "name" or "owner.name"            set the value at that key path of the target
//   "@URL(link)"                      box with the "URL" boxing, set the result at "link"
//   "@Selector(fromArray:, items)"    box with the "Selector" target boxing and its parameters
//   "a & @Date(b)"                    apply every part to the same value
//
//   platform::Value target = platform::Value(platform::Dictionary::make());
//   std::vector<platform::ErrorRef> errors;
//   bool ok = PXPropertyMapper::mapValuesFrom(json, target, mapping, &errors);
//
// Validation errors stop the whole mapping before anything is written. Every other failure skips
// only its value and makes the result false. Every error the mapper makes is logged at once as
// "PXPropertyMapper Error: <description>".
//
// Threads: the mapper keeps no per-call state; the boxing, selector and property-type tables and
// the log switch are process-wide and guarded, so mappings may run on any thread. Register
// boxings and types at start-up.

#include "PXPropertyMapper/PXPropertyDescriptor.h"

#include "platform/foundation/date_formatter.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The domain and code of every error the mapper makes.
inline constexpr std::string_view kPXPropertyMapperErrorDomain = "com.tessarine.PXPropertyMapper";
inline constexpr std::int64_t kPXPropertyMapperErrorCode = 44324344; // 0x2A455F8

// Makes (and logs) an error of the mapper: the message under the localized-description key, on
// top of the given user info.
platform::ErrorRef PXMakeMapperError(const std::string& message, const platform::DictionaryRef& userInfo = nullptr);
// A failed precondition: "Invalid condition not satisfying: <condition>".
platform::ErrorRef PXMakePreconditionError(std::string_view condition);

// What a property of an object target declares as its type: the type name shown in the log and a
// test of the values it takes.
struct PXPropertyType {
    std::string name;
    std::function<bool(const platform::Value&)> accepts;

    static PXPropertyType ofKind(platform::Value::Kind kind, std::string name);
    static PXPropertyType ofClass(const platform::ClassInfo& cls);
};

class PXPropertyMapper {
public:
    using Boxing = std::function<platform::Value(const platform::Value& value)>;
    using TargetBoxing = std::function<platform::Value(const platform::Value& target, const platform::Value& value,
                                                       const std::vector<std::string>& params)>;
    // A method that non-object targets (dictionaries) answer, as a category would add it.
    using TargetMethod = std::function<platform::Value(const platform::Value& target, const platform::Arguments& arguments)>;

    // Maps a dictionary or array source into the target (an object or a dictionary). On
    // validation errors nothing is mapped, the errors go to `errors` (when given) and the result
    // is false.
    static bool mapValuesFrom(const platform::Value& source, const platform::Value& target, const platform::Value& mapping,
                              std::vector<platform::ErrorRef>* errors = nullptr);
    static bool mapValuesFromDictionary(const platform::Value& source, const platform::Value& target,
                                        const platform::Value& mapping);
    static bool mapValuesFromArray(const platform::Value& source, const platform::Value& target,
                                   const platform::Value& mapping);

    // One source value under its source name, with the mapping's entry for it (nil: not mapped).
    static bool mapValueSourcePropertyName(platform::Value value, const platform::Value& target,
                                           const platform::Value& entry, const std::string& sourceName);
    // An entry that is a descriptor or a mapping string.
    static bool mapValueSourceKey(const platform::Value& value, const platform::Value& target,
                                  const platform::Value& entry, const std::string& sourceKey);
    static bool mapValueUsingStringMapping(const platform::Value& value, const platform::Value& target,
                                           const platform::Value& mapping, const std::string& sourceKey);
    static bool mapValueUsingDescriptor(const platform::Value& value, const platform::Value& target,
                                        const PXPropertyDescriptor& descriptor, const std::string& sourceKey);

    // Sets the value at the key path after the type check; false (nothing set) on a mismatch.
    static bool setValue(const platform::Value& value, const platform::Value& target, const std::string& keyPath,
                         const std::string& sourceKey);
    // The type check alone: true unless the target's class declares the property with a type
    // that the value does not have.
    static bool validateMapping(const std::string& keyPath, const platform::Value& value, const platform::Value& target,
                                const std::string& sourceKey);

    // The errors of every descriptor of the mapping against the values (dictionary, array or nil).
    static std::vector<platform::ErrorRef> validateMapping(const platform::Value& mapping, const platform::Value& values);
    static std::vector<platform::ErrorRef> validateMappingWithValuesDictionary(const platform::Value& mapping,
                                                                               const platform::Value& values);
    static std::vector<platform::ErrorRef> validateMappingWithValuesArray(const platform::Value& mapping,
                                                                          const platform::Value& values);

    // Process-wide switch (initially on) of the "PXPropertyMapper: Ignoring ..." log lines.
    static void logIgnoredValues(bool enabled);
    static bool isLoggingIgnoredValues();
    // Where log lines go (stderr by default); returns the previous sink. For tests and the app's
    // own log.
    using LogSink = std::function<void(const std::string& line)>;
    static LogSink setLogSink(LogSink sink);

    // "yyyy-MM-dd'T'HH:mm:ss'Z'", en_US_POSIX, UTC; made once.
    static const platform::DateFormatter& dateFormatter();

    // Built-in boxings, selected by the type words "URL", "Date" and "Selector".
    static platform::Value boxValueAsURL(const platform::Value& value);
    static platform::Value boxValueAsDate(const platform::Value& value);
    static platform::Value boxValueAsSelectorOnTarget(const platform::Value& target, const platform::Value& value,
                                                      const std::vector<std::string>& params);

    // Further type words: "@Word(path)" selects the boxing, "@Word(p1, ..., path)" the target
    // boxing. Registering a word again replaces it.
    static void registerBoxing(std::string typeWord, Boxing boxing);
    static void registerTargetBoxing(std::string typeWord, TargetBoxing boxing);
    static bool hasBoxing(const std::string& typeWord);
    static bool hasTargetBoxing(const std::string& typeWord);

    // Methods that dictionary targets answer to the "Selector" boxing (objects answer their own
    // selector table).
    static void registerDictionaryMethod(std::string selector, TargetMethod method);
    static bool targetRespondsToSelector(const platform::Value& target, const std::string& selector);
    static platform::Value performSelectorOnTarget(const platform::Value& target, const std::string& selector,
                                                   const platform::Arguments& arguments);

    // Declared property types of object targets, looked up along the class's superclass chain.
    static void registerPropertyType(const platform::ClassInfo& cls, std::string key, PXPropertyType type);
    static std::optional<PXPropertyType> propertyType(const platform::ClassInfo& cls, const std::string& key);

    // The type name of a value as the log shows it ("String", "Number", an object's class name).
    static std::string typeNameOfValue(const platform::Value& value);

private:
    static void logIgnored(const std::string& line);
};
