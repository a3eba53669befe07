/*
 * Maps a dictionary or array onto a target by a mapping dictionary, after validating the whole
 * source against it. mapValuesFrom validates first and maps nothing if any error is found. Mapping
 * then walks source keys or indexes, recurses into nested mappings, boxes values through
 * "@Type(...)" words and sets key paths after a type check. Process-wide tables under one mutex
 * hold the boxings, dictionary methods, declared property types and the log sink. Errors are
 * logged as they are made; ignored values are logged only while that switch is on.
 */
#include "PXPropertyMapper/PXPropertyMapper.h"

#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"

#include <QUrl>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

using platform::ErrorRef;
using platform::Value;

namespace {

// One mutex guards every registry and the sink. Readers copy the entry they need and release the
// lock before calling it.
struct Tables {
    std::mutex mutex;
    std::map<std::string, PXPropertyMapper::Boxing, std::less<>> boxings;
    std::map<std::string, PXPropertyMapper::TargetBoxing, std::less<>> targetBoxings;
    std::map<std::string, PXPropertyMapper::TargetMethod, std::less<>> dictionaryMethods;
    // class name -> key -> declared type
    std::map<std::string, std::map<std::string, PXPropertyType, std::less<>>, std::less<>> propertyTypes;
    PXPropertyMapper::LogSink logSink;
};

Tables& tables()
{
    // Built on first use with the URL and Date boxings and the Selector target boxing. It is never
    // deleted, so it stays usable while other statics are destroyed.
    static Tables* shared = [] {
        auto* made = new Tables;
        made->boxings.emplace("URL", &PXPropertyMapper::boxValueAsURL);
        made->boxings.emplace("Date", &PXPropertyMapper::boxValueAsDate);
        made->targetBoxings.emplace("Selector", &PXPropertyMapper::boxValueAsSelectorOnTarget);
        return made;
    }();
    return *shared;
}

// On by default. It gates only the ignored-value lines of logIgnored, not the error lines of
// PXMakeMapperError.
std::atomic<bool> gLogIgnoredValues{true};

void writeLog(const std::string& line)
{
    // The sink is copied under the lock and called after the lock is released. std::mutex does not
    // recurse, so a sink that logs or registers through the mapper would otherwise deadlock.
    PXPropertyMapper::LogSink sink;
    {
        std::lock_guard lock(tables().mutex);
        sink = tables().logSink;
    }
    if (sink) {
        sink(line);
        return;
    }
    // With no sink set, each line goes to standard error.
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    // Empty or all-blank text gives an empty string.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Splits at any single character of the set and keeps empty pieces, so n separators always give n
// + 1 pieces. For example, "@URL(link)" split at "@()" gives "", "URL", "link", "".
std::vector<std::string> splitAt(std::string_view text, std::string_view separators)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (separators.find(text[i]) != std::string_view::npos) {
            pieces.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

bool isNestedMapping(const Value& entry)
{
    return entry.isDictionary() || entry.isArray();
}

void append(std::vector<ErrorRef>& errors, std::vector<ErrorRef> more)
{
    errors.insert(errors.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A nested mapping by name (any key that is not an index) cannot read an array: servers send "[]"
// for an empty object, or a list where one object was meant. Such a value counts as absent for
// that mapping alone, so one odd key does not reject the whole item.
bool arrayMeetsMappingByName(const Value& entry, const Value& value)
{
    // For example, entry {"name": ...} meeting value [] gives true, while an indexed entry {0:
    // ...} reads arrays and gives false.
    if (!value.isArray() || !entry.isDictionary())
        return false;
    for (const auto& key : entry.dictionary()->keys())
        if (!key.isNumber())
            return true;
    return false;
}

// The errors of one mapping entry against its value: nested mappings recurse, descriptors
// validate, strings have nothing to check.
std::vector<ErrorRef> validateEntry(const Value& entry, const Value& value)
{
    // Recursing with nil makes every key of the nested mapping count as absent, so a required key
    // inside it still refuses.
    if (isNestedMapping(entry))
        return PXPropertyMapper::validateMapping(entry, arrayMeetsMappingByName(entry, value) ? Value() : value);
    if (auto descriptor = entry.objectAs<PXPropertyDescriptor>())
        return descriptor->validateValue(value);
    return {};
}

} // namespace

ErrorRef PXMakeMapperError(const std::string& message, const platform::DictionaryRef& userInfo)
{
    // The message becomes the localized description, replacing any in userInfo.
    auto info = userInfo ? userInfo->copy() : platform::Dictionary::make();
    info->set(Value(platform::ErrorKey::localizedDescription), Value(message));
    auto error = platform::Error::make(std::string(kPXPropertyMapperErrorDomain), kPXPropertyMapperErrorCode, info);
    // Every error is logged here as it is made, whatever the ignored-value switch says.
    writeLog("PXPropertyMapper Error: " + error->description());
    return error;
}

ErrorRef PXMakePreconditionError(std::string_view condition)
{
    // Call sites that drop the returned error rely on it only for the log line.
    return PXMakeMapperError(platform::format("Invalid condition not satisfying: %s", {Value(condition)}));
}

PXPropertyType PXPropertyType::ofKind(Value::Kind kind, std::string name)
{
    // Accepts only values of exactly that kind.
    return PXPropertyType{std::move(name), [kind](const Value& value) { return value.kind() == kind; }};
}

PXPropertyType PXPropertyType::ofClass(const platform::ClassInfo& cls)
{
    // Captures the ClassInfo by reference, so it must outlive the type. It accepts objects of that
    // class or of a subclass.
    return PXPropertyType{cls.name(), [&cls](const Value& value) { return value.object() && value.object()->isKindOfClass(cls); }};
}

// ---- top level

bool PXPropertyMapper::mapValuesFrom(const Value& source, const Value& target, const Value& mapping,
                                     std::vector<ErrorRef>* errors)
{
    // The whole tree is validated before anything is set, so a refusal anywhere leaves the target
    // untouched. The errors are handed out only when a list is passed.
    std::vector<ErrorRef> validationErrors = validateMapping(mapping, source);
    if (!validationErrors.empty()) {
        if (errors)
            *errors = std::move(validationErrors);
        return false;
    }
    if (source.isDictionary())
        return mapValuesFromDictionary(source, target, mapping);
    if (source.isArray())
        return mapValuesFromArray(source, target, mapping);
    // A source that is neither dictionary nor array is logged and refused.
    PXMakePreconditionError("[arrayOrDictionary isKindOfClass:NSArray.class] || [arrayOrDictionary isKindOfClass:NSDictionary.class]");
    return false;
}

bool PXPropertyMapper::mapValuesFromDictionary(const Value& source, const Value& target, const Value& mapping)
{
    if (!source.isDictionary()) {
        PXMakePreconditionError("[sourceDictionary isKindOfClass:NSDictionary.class]");
        return false;
    }
    const auto& mappingDictionary = mapping.dictionary();
    bool result = true;
    // A copy of the entries: a boxing may reach the source through the target and change it.
    const auto entries = source.dictionary()->entries();
    for (const auto& [key, value] : entries) {
        const Value entry = mappingDictionary ? mappingDictionary->get(key) : Value();
        const std::string name = key.isString() ? key.string() : key.description();
        // The call comes before "&& result" so it runs for every key even after a failure; each
        // outcome is folded into the result.
        result = mapValueSourcePropertyName(value, target, entry, name) && result;
    }
    return result;
}

bool PXPropertyMapper::mapValuesFromArray(const Value& source, const Value& target, const Value& mapping)
{
    if (!source.isArray()) {
        PXMakePreconditionError("[sourceArray isKindOfClass:NSArray.class]");
        return false;
    }
    const auto& mappingDictionary = mapping.dictionary();
    bool result = true;
    const auto items = source.array()->items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Array mappings are keyed by integer index, and log lines name the item "Index 2" and so
        // on.
        const Value entry = mappingDictionary ? mappingDictionary->get(Value(static_cast<std::int64_t>(i))) : Value();
        const std::string name = platform::format("Index %ld", {Value(static_cast<std::int64_t>(i))});
        result = mapValueSourcePropertyName(items[i], target, entry, name) && result;
    }
    return result;
}

// ---- one value

bool PXPropertyMapper::mapValueSourcePropertyName(Value value, const Value& target, const Value& entry,
                                                  const std::string& sourceName)
{
    // Null counts as absent from here on.
    if (value.isNull())
        value = Value();
    if (!isNestedMapping(entry)) {
        if (!entry.isNil())
            return mapValueSourceKey(value, target, entry, sourceName);
        // A key the mapping does not name keeps its name as it stands: a dot in a server's key
        // is no key path into what the target already holds.
        if (sourceName.find('.') != std::string::npos && target.isDictionary()) {
            if (!validateMapping(sourceName, value, target, sourceName))
                return false;
            target.dictionary()->setOrRemove(Value(sourceName), value);
            return true;
        }
        // Otherwise the source name itself serves as the target key path.
        return setValue(value, target, sourceName, sourceName);
    }
    if (arrayMeetsMappingByName(entry, value)) {
        // Validation took it as absent; mapping skips it, and nothing lands under the source key.
        PXMakePreconditionError("[value isKindOfClass:NSDictionary.class]");
        return false;
    }
    // A container under a nested mapping maps onto the same target, not onto a child of it, and
    // mapValuesFrom validates it again.
    if (value.isDictionary() || value.isArray())
        return mapValuesFrom(value, target, entry);
    // Nil under a nested mapping is skipped and counts as success, while a scalar there fails.
    if (value.isNil()) {
        logIgnored(platform::format("PXPropertyMapper: Ignoring property %@ as it's not in mapping dictionary", {Value(sourceName)}));
        return true;
    }
    PXMakePreconditionError("value == nil");
    return false;
}

bool PXPropertyMapper::mapValueSourceKey(const Value& value, const Value& target, const Value& entry,
                                         const std::string& sourceKey)
{
    if (auto descriptor = entry.objectAs<PXPropertyDescriptor>())
        return mapValueUsingDescriptor(value, target, *descriptor, sourceKey);
    return mapValueUsingStringMapping(value, target, entry, sourceKey);
}

bool PXPropertyMapper::mapValueUsingDescriptor(const Value& value, const Value& target, const PXPropertyDescriptor& descriptor,
                                               const std::string& sourceKey)
{
    // The errors are not returned from here; each was logged when it was made.
    if (!descriptor.validateValue(value).empty())
        return false;
    // A descriptor that validated counts as mapped: its boxing's own failures are logged only.
    mapValueUsingStringMapping(value, target, Value(descriptor.stringMapping()), sourceKey);
    return true;
}

bool PXPropertyMapper::mapValueUsingStringMapping(const Value& value, const Value& target, const Value& mapping,
                                                  const std::string& sourceKey)
{
    if (!mapping.isString()) {
        PXMakePreconditionError("[mapping isKindOfClass:NSString.class]");
        return false;
    }
    const std::string& text = mapping.string();
    const bool boxed = !text.empty() && text.front() == '@';
    // "&" is checked before "@": "title & @URL(link)" is split, and each trimmed part maps on its
    // own.
    const bool combined = text.find('&') != std::string::npos;
    if (!boxed && !combined)
        return setValue(value, target, text, sourceKey);
    if (combined) {
        bool result = true;
        for (const std::string& part : splitAt(text, "&"))
            result = mapValueUsingStringMapping(value, target, Value(trimmed(part)), sourceKey) && result;
        return result;
    }

    const std::vector<std::string> components = splitAt(text, "@()");
    // An extra "@", "(" or ")", or a missing ")", changes the count and is refused. For example,
    // "@URL(link" gives 3 pieces.
    if (components.size() != 4) {
        PXMakePreconditionError("components.count == 4");
        return false;
    }
    const std::string& typeWord = components[1];
    std::vector<std::string> arguments;
    // Arguments are split at commas and trimmed: "@Selector(parse:, title)" gives "parse:" and
    // "title". The last one is always the key path that is written.
    for (const std::string& argument : splitAt(components[2], ","))
        arguments.push_back(trimmed(argument));
    const std::string keyPath = arguments.back();

    Value result;
    // More than one argument selects the target boxings, which receive the target and all
    // arguments. One argument selects the value boxings.
    if (arguments.size() > 1) {
        TargetBoxing boxing;
        {
            std::lock_guard lock(tables().mutex);
            if (auto it = tables().targetBoxings.find(typeWord); it != tables().targetBoxings.end())
                boxing = it->second;
        }
        if (!boxing) {
            PXMakePreconditionError("[self respondsToSelector:mappingSelector]");
            return false;
        }
        result = boxing(target, value, arguments);
    } else {
        Boxing boxing;
        {
            std::lock_guard lock(tables().mutex);
            if (auto it = tables().boxings.find(typeWord); it != tables().boxings.end())
                boxing = it->second;
        }
        if (!boxing) {
            PXMakePreconditionError("[self respondsToSelector:mappingSelector]");
            return false;
        }
        result = boxing(value);
    }
    // A boxing that returns nil, such as a date that does not parse, sets nothing and fails.
    if (result.isNil())
        return false;
    return setValue(result, target, keyPath, sourceKey);
}

// ---- setting

bool PXPropertyMapper::validateMapping(const std::string& keyPath, const Value& value, const Value& target,
                                       const std::string& sourceKey)
{
    // Only objects are type-checked, and only when a value is present; other targets accept
    // anything.
    if (value.isNil() || !target.isObject())
        return true;
    // The whole key path is looked up as one key, so a dotted path matches only a type registered
    // under exactly that text.
    const std::optional<PXPropertyType> type = propertyType(target.object()->classInfo(), keyPath);
    // No registered type, or a type with no test, accepts the value.
    if (!type || !type->accepts || type->accepts(value))
        return true;
    logIgnored(platform::format("PXPropertyMapper: Ignoring mapping from %@ to %@ because type %@ does NOT match %@",
                                {Value(sourceKey), Value(keyPath), Value(typeNameOfValue(value)), Value(type->name)}));
    PXMakePreconditionError("isSameTypeObject");
    return false;
}

bool PXPropertyMapper::setValue(const Value& value, const Value& target, const std::string& keyPath, const std::string& sourceKey)
{
    if (!validateMapping(keyPath, value, target, sourceKey))
        return false;
    try {
        platform::setValueForKeyPath(target, value, keyPath);
    } catch (const platform::Exception& exception) {
        // A key the object has no settable property for, or a key path through a value that is
        // no container or past the end of a list: ignored, never a crash.
        if (exception.name() != platform::Exception::undefinedKey && exception.name() != platform::Exception::range)
            throw;
        logIgnored(platform::format("PXPropertyMapper: Ignoring value of %@ because the target has no property %@",
                                    {Value(sourceKey), Value(keyPath)}));
        return false;
    }
    return true;
}

// ---- validation

std::vector<ErrorRef> PXPropertyMapper::validateMapping(const Value& mapping, const Value& values)
{
    // A mapping that is not a dictionary gives one error rather than a throw.
    if (!mapping.isDictionary())
        return {PXMakePreconditionError("[mapping isKindOfClass:NSDictionary.class]")};
    // Nil values take the dictionary path, so every mapped key is validated as absent.
    if (values.isNil() || values.isDictionary())
        return validateMappingWithValuesDictionary(mapping, values);
    if (values.isArray())
        return validateMappingWithValuesArray(mapping, values);
    // A scalar source offers nothing to check and passes.
    return {};
}

std::vector<ErrorRef> PXPropertyMapper::validateMappingWithValuesDictionary(const Value& mapping, const Value& values)
{
    std::vector<ErrorRef> errors;
    if (!mapping.isDictionary())
        return {PXMakePreconditionError("[mapping isKindOfClass:NSDictionary.class]")};
    const auto& source = values.dictionary();
    // The walk goes over mapping keys, not source keys. A mapped key the source lacks is validated
    // as nil, and unmapped source keys are not checked.
    for (const auto& [key, entry] : mapping.dictionary()->entries()) {
        Value value = source ? source->get(key) : Value();
        if (value.isNull())
            value = Value();
        append(errors, validateEntry(entry, value));
    }
    return errors;
}

std::vector<ErrorRef> PXPropertyMapper::validateMappingWithValuesArray(const Value& mapping, const Value& values)
{
    if (!values.isArray())
        return {PXMakePreconditionError("[values isKindOfClass:NSArray.class]")};
    if (!mapping.isDictionary())
        return {PXMakePreconditionError("[mapping isKindOfClass:NSDictionary.class]")};
    std::vector<ErrorRef> errors;
    const auto& items = values.array()->items();
    for (const auto& [key, entry] : mapping.dictionary()->entries()) {
        if (!key.isNumber()) {
            // A non-number key is an error, but the walk goes on.
            errors.push_back(PXMakeMapperError(platform::format("Expected key to be number, but got %@", {key})));
            continue;
        }
        const std::uint64_t index = key.unsignedLongLongValue();
        // An index past the end is logged and skipped, so its validators, required ones included,
        // do not run.
        if (index < items.size())
            append(errors, validateEntry(entry, items[index]));
        else
            logIgnored(platform::format("PXPropertyMapper: Ignoring value at index %@ as it's not mapped", {key}));
    }
    return errors;
}

// ---- logging

void PXPropertyMapper::logIgnoredValues(bool enabled)
{
    // Atomic, so it can be switched from any thread.
    gLogIgnoredValues = enabled;
}

bool PXPropertyMapper::isLoggingIgnoredValues()
{
    return gLogIgnoredValues;
}

PXPropertyMapper::LogSink PXPropertyMapper::setLogSink(LogSink sink)
{
    std::lock_guard lock(tables().mutex);
    // Returns the previous sink so the caller can restore it. An empty sink sends lines back to
    // standard error.
    return std::exchange(tables().logSink, std::move(sink));
}

void PXPropertyMapper::logIgnored(const std::string& line)
{
    if (gLogIgnoredValues)
        writeLog(line);
}

// ---- boxing

const platform::DateFormatter& PXPropertyMapper::dateFormatter()
{
    // Created once and never deleted. The POSIX locale and UTC zone keep parsing independent of
    // device settings. The quoted T and Z are literal characters, not zone fields.
    static const platform::DateFormatter* formatter = [] {
        auto* made = new platform::DateFormatter;
        made->setDateFormat("yyyy-MM-dd'T'HH:mm:ss'Z'");
        made->setLocale(platform::Locale::posix());
        made->setTimeZone(platform::TimeZone::utc());
        return made;
    }();
    return *formatter;
}

Value PXPropertyMapper::boxValueAsURL(const Value& value)
{
    if (value.isNil())
        return Value();
    if (!value.isString()) {
        PXMakePreconditionError("[value isKindOfClass:NSString.class]");
        return Value();
    }
    // A text that is no URL boxes to none, as a URL made from it would.
    const QUrl url(QString::fromStdString(value.string()), QUrl::StrictMode);
    // On success the string itself is returned unchanged. Empty text is refused outright.
    if (value.string().empty() || !url.isValid())
        return Value();
    return value;
}

Value PXPropertyMapper::boxValueAsDate(const Value& value)
{
    if (value.isNil())
        return Value();
    if (!value.isString()) {
        PXMakePreconditionError("[value isKindOfClass:NSString.class]");
        return Value();
    }
    std::optional<platform::Date> date;
    {
        // One formatter for the process: parses take turns.
        static std::mutex parseMutex;
        // This mutex is separate from the tables' lock, so a parse does not hold up registrations
        // or logging.
        std::lock_guard lock(parseMutex);
        date = dateFormatter().dateFromString(value.string());
    }
    return date ? Value(*date) : Value();
}

Value PXPropertyMapper::boxValueAsSelectorOnTarget(const Value& target, const Value& value, const std::vector<std::string>& params)
{
    // Exactly two arguments are needed: the selector and the key path.
    if (params.size() != 2) {
        PXMakePreconditionError("params.count == 2");
        return Value();
    }
    const std::string& selector = params[0];
    if (!targetRespondsToSelector(target, selector)) {
        PXMakePreconditionError("[target respondsToSelector:selector]");
        return Value();
    }
    // The number of pieces at ":" tells the selector's argument count. "parse:" splits into 2
    // pieces and gets only the value; "parse:key:" splits into 3 and also gets the key path.
    if (splitAt(selector, ":").size() < 3)
        return performSelectorOnTarget(target, selector, {value});
    return performSelectorOnTarget(target, selector, {value, Value(params[1])});
}

void PXPropertyMapper::registerBoxing(std::string typeWord, Boxing boxing)
{
    std::lock_guard lock(tables().mutex);
    // Replaces any entry under the same word, built-ins included.
    tables().boxings[std::move(typeWord)] = std::move(boxing);
}

void PXPropertyMapper::registerTargetBoxing(std::string typeWord, TargetBoxing boxing)
{
    std::lock_guard lock(tables().mutex);
    tables().targetBoxings[std::move(typeWord)] = std::move(boxing);
}

bool PXPropertyMapper::hasBoxing(const std::string& typeWord)
{
    std::lock_guard lock(tables().mutex);
    return tables().boxings.count(typeWord) != 0;
}

bool PXPropertyMapper::hasTargetBoxing(const std::string& typeWord)
{
    std::lock_guard lock(tables().mutex);
    return tables().targetBoxings.count(typeWord) != 0;
}

// ---- selectors on targets

void PXPropertyMapper::registerDictionaryMethod(std::string selector, TargetMethod method)
{
    std::lock_guard lock(tables().mutex);
    tables().dictionaryMethods[std::move(selector)] = std::move(method);
}

bool PXPropertyMapper::targetRespondsToSelector(const Value& target, const std::string& selector)
{
    // Objects answer for themselves; dictionaries answer from the registered dictionary methods;
    // any other target does not respond.
    if (target.isObject())
        return target.object()->respondsToSelector(selector);
    if (target.isDictionary()) {
        std::lock_guard lock(tables().mutex);
        return tables().dictionaryMethods.count(selector) != 0;
    }
    return false;
}

Value PXPropertyMapper::performSelectorOnTarget(const Value& target, const std::string& selector, const platform::Arguments& arguments)
{
    if (target.isObject())
        return target.object()->perform(selector, arguments);
    TargetMethod method;
    if (target.isDictionary()) {
        std::lock_guard lock(tables().mutex);
        if (auto it = tables().dictionaryMethods.find(selector); it != tables().dictionaryMethods.end())
            method = it->second;
    }
    // A dictionary without the method, or any other kind of target, throws here.
    // boxValueAsSelectorOnTarget checks first, so it never reaches this throw.
    if (!method)
        throw platform::Exception(std::string(platform::Exception::invalidArgument),
                                  "unrecognized selector sent to a dictionary: " + selector);
    return method(target, arguments);
}

// ---- property types

void PXPropertyMapper::registerPropertyType(const platform::ClassInfo& cls, std::string key, PXPropertyType type)
{
    std::lock_guard lock(tables().mutex);
    // Keyed by class name, so classes sharing a name share one table.
    tables().propertyTypes[cls.name()][std::move(key)] = std::move(type);
}

std::optional<PXPropertyType> PXPropertyMapper::propertyType(const platform::ClassInfo& cls, const std::string& key)
{
    std::lock_guard lock(tables().mutex);
    // Walks from the class up through its superclasses; the nearest class that declares the key
    // wins.
    for (const platform::ClassInfo* c = &cls; c; c = c->superclass()) {
        auto byClass = tables().propertyTypes.find(c->name());
        if (byClass == tables().propertyTypes.end())
            continue;
        if (auto it = byClass->second.find(key); it != byClass->second.end())
            return it->second;
    }
    return std::nullopt;
}

std::string PXPropertyMapper::typeNameOfValue(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Nil: return "nil";
    case Value::Kind::Null: return "Null";
    case Value::Kind::Number: return "Number";
    case Value::Kind::String: return "String";
    case Value::Kind::Data: return "Data";
    case Value::Kind::Date: return "Date";
    case Value::Kind::Array: return "Array";
    case Value::Kind::Dictionary: return "Dictionary";
    // Objects report their class name, which appears in the type-mismatch log line.
    case Value::Kind::Object: return value.object()->className();
    case Value::Kind::Error: return "Error";
    case Value::Kind::Struct: return "Struct";
    case Value::Kind::Set: return "Set";
    }
    return "Value";
}
