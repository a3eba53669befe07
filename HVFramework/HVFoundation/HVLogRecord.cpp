/*
 * Implements how a log source finds its class, prints itself and compares, and builds the record
 * and the one-line description that HVLogFormatter puts after the level tag.
 */
#include "HVFramework/HVFoundation/HVLogRecord.h"

#include "platform/foundation/format.h"

const platform::ClassInfo* HVLogSource::classInfo() const
{
    if (class_)
        return class_;
    if (auto object = value_.object())
        return &object->classInfo();
    return nullptr;
}

std::string HVLogSource::description() const
{
    if (class_)
        return class_->name();
    return value_.description();
}

bool HVLogSource::isEqual(const HVLogSource& other) const
{
    // When either side is a class, only the identical class pointer matches, so a class source
    // never equals an object or value source.
    if (class_ || other.class_)
        return class_ == other.class_;
    // Two empty sources are not equal, and neither is an empty one equal to a value.
    if (value_.isNil() || other.value_.isNil())
        return false;
    return value_.isEqual(other.value_);
}

std::shared_ptr<HVLogRecord> HVLogRecord::create(std::string module, HVLogSource source, std::int64_t address,
                                                 std::string message, std::int64_t level)
{
    auto record = platform::makeObject<HVLogRecord>();
    record->module_ = std::move(module);
    record->source_ = std::move(source);
    record->address_ = address;
    record->message_ = std::move(message);
    record->level_ = level;
    // The date is taken at creation, so it is the time the caller logged, whenever a handler later
    // writes it.
    record->date_ = platform::Date::now();
    return record;
}

std::string HVLogRecord::description() const
{
    if (!source_.isNil())
        return platform::format("[%@ : %@] %@", {source_.description(), platform::Value(date_), message_});
    return platform::format("[%@] %@", {platform::Value(date_), message_});
}
