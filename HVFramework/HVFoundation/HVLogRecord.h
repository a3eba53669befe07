#pragma once
// One framework log line: message, date, level, module, source and address. Built by the caller
// and handed to HVLogger::defaultLogger()->logRecord().
//
// Threads: a record is made on the logging thread and read by handlers on that thread; it is not
// changed after it was made.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <memory>
#include <string>

// Who logs: nothing, a class (as every framework caller passes), or an object or value.
class HVLogSource {
public:
    HVLogSource() = default;
    HVLogSource(const platform::ClassInfo& cls) : class_(&cls) {}
    HVLogSource(platform::Value value) : value_(std::move(value)) {}
    template <class T, std::enable_if_t<std::is_base_of_v<platform::Object, T>, int> = 0>
    HVLogSource(std::shared_ptr<T> object) : value_(platform::Value(std::move(object)))
    {
    }

    bool isNil() const { return !class_ && value_.isNil(); }
    // True when the source is itself a class.
    bool isClass() const { return class_ != nullptr; }
    // The class itself, or the class of an object; nullptr for no source and for plain values.
    const platform::ClassInfo* classInfo() const;
    const platform::Value& value() const { return value_; }
    // A class prints its name, an object or value its own description.
    std::string description() const;
    // The same class, or values that answer isEqual.
    bool isEqual(const HVLogSource& other) const;

private:
    const platform::ClassInfo* class_ = nullptr;
    platform::Value value_;
};

class HVLogRecord : public platform::Object {
    PLATFORM_OBJECT(HVLogRecord, platform::Object)
public:
    // Stores the fields and stamps the record with the current date (platform::clock()).
    static std::shared_ptr<HVLogRecord> create(std::string module, HVLogSource source, std::int64_t address,
                                               std::string message, std::int64_t level);

    const std::string& message() const { return message_; }
    platform::Date date() const { return date_; }
    std::int64_t level() const { return level_; }
    // Empty when the caller gave none.
    const std::string& module() const { return module_; }
    const HVLogSource& source() const { return source_; }
    std::int64_t address() const { return address_; }

    void setMessage(std::string message) { message_ = std::move(message); }
    void setDate(platform::Date date) { date_ = date; }
    void setLevel(std::int64_t level) { level_ = level; }
    void setModule(std::string module) { module_ = std::move(module); }
    void setSource(HVLogSource source) { source_ = std::move(source); }
    void setAddress(std::int64_t address) { address_ = address; }

    // "[<source> : <date>] <message>", or "[<date>] <message>" without a source.
    std::string description() const override;

private:
    HVLogRecord() = default;

    std::string message_;
    platform::Date date_;
    std::int64_t level_ = 0;
    std::string module_;
    HVLogSource source_;
    std::int64_t address_ = 0;
};

using HVLogRecordRef = std::shared_ptr<HVLogRecord>;
