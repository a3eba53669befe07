#include "Vexel/VXJSON.h"

#include "Vexel/VXConstants.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

using platform::Value;

const std::string VXJSONErrorDomain = VXName(".error.json");

namespace {

Value fromQt(const QJsonValue& json)
{
    switch (json.type()) {
    case QJsonValue::Null:
        return Value::null();
    case QJsonValue::Bool:
        return Value(json.toBool());
    case QJsonValue::Double: {
        // Qt keeps integers that were written without fraction or exponent as 64-bit integers.
        const QVariant variant = json.toVariant();
        if (variant.typeId() == QMetaType::LongLong)
            return Value(static_cast<std::int64_t>(variant.toLongLong()));
        return Value(json.toDouble());
    }
    case QJsonValue::String:
        return Value(json.toString().toStdString());
    case QJsonValue::Array: {
        std::vector<Value> items;
        for (const QJsonValue& item : json.toArray())
            items.push_back(fromQt(item));
        return Value::makeArray(std::move(items));
    }
    case QJsonValue::Object: {
        auto dictionary = platform::Dictionary::make();
        const QJsonObject object = json.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            dictionary->set(Value(it.key().toStdString()), fromQt(it.value()));
        return Value(dictionary);
    }
    case QJsonValue::Undefined:
        break;
    }
    return Value();
}

std::optional<QJsonValue> toQt(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        return QJsonValue(QJsonValue::Null);
    case Value::Kind::Number:
        switch (value.numberType()) {
        case Value::NumberType::Bool:
            return QJsonValue(value.boolValue());
        case Value::NumberType::Signed:
            return QJsonValue(static_cast<qint64>(value.integerValue()));
        case Value::NumberType::Unsigned:
            return QJsonValue(static_cast<qint64>(value.unsignedLongLongValue()));
        case Value::NumberType::Double:
            if (!std::isfinite(value.doubleValue()))
                return std::nullopt;
            return QJsonValue(value.doubleValue());
        }
        return std::nullopt;
    case Value::Kind::String:
        return QJsonValue(QString::fromStdString(value.string()));
    case Value::Kind::Array: {
        QJsonArray array;
        for (const Value& item : *value.array()) {
            auto converted = toQt(item);
            if (!converted)
                return std::nullopt;
            array.append(*converted);
        }
        return QJsonValue(array);
    }
    case Value::Kind::Dictionary: {
        QJsonObject object;
        for (const auto& [key, item] : *value.dictionary()) {
            if (!key.isString())
                return std::nullopt;
            auto converted = toQt(item);
            if (!converted)
                return std::nullopt;
            object.insert(QString::fromStdString(key.string()), *converted);
        }
        return QJsonValue(object);
    }
    default:
        return std::nullopt;
    }
}

platform::ErrorRef jsonError(const std::string& description)
{
    return platform::Error::make(VXJSONErrorDomain, kVXJSONErrorCode, description);
}

} // namespace

Value VXJSONObjectWithData(const platform::Bytes& data, bool allowFragments, platform::ErrorRef* error)
{
    QByteArray text(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error == QJsonParseError::NoError) {
        if (document.isArray())
            return fromQt(document.array());
        return fromQt(document.object());
    }
    if (allowFragments) {
        // Qt reads only arrays and objects at the top: read a fragment as the element of an array.
        QJsonParseError wrappedError;
        QJsonDocument wrapped = QJsonDocument::fromJson("[" + text + "]", &wrappedError);
        if (wrappedError.error == QJsonParseError::NoError && wrapped.array().size() == 1)
            return fromQt(wrapped.array().at(0));
    }
    if (error)
        *error = jsonError("The data couldn't be read because it isn't in the correct format. (" +
                           parseError.errorString().toStdString() + " at offset " +
                           std::to_string(parseError.offset) + ")");
    return Value();
}

bool VXJSONIsValidObject(const Value& object)
{
    return (object.isArray() || object.isDictionary()) && toQt(object).has_value();
}

std::optional<platform::Bytes> VXJSONDataWithObject(const Value& object, bool prettyPrinted, platform::ErrorRef* error)
{
    auto converted = (object.isArray() || object.isDictionary()) ? toQt(object) : std::nullopt;
    if (!converted) {
        if (error)
            *error = jsonError("Invalid type in JSON write (" + object.description() + ")");
        return std::nullopt;
    }
    const QJsonDocument document = converted->isArray() ? QJsonDocument(converted->toArray())
                                                        : QJsonDocument(converted->toObject());
    const QByteArray text = document.toJson(prettyPrinted ? QJsonDocument::Indented : QJsonDocument::Compact);
    return platform::Bytes(text.begin(), text.end());
}
