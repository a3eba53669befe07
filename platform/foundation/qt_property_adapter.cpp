/*
 * Connects a QObject's properties to key-value coding. forObject finds or makes the single adapter
 * for an object and parents a relay object to it; the relay owns the adapter and receives every
 * property's notify signal. Reads and writes of keys go through QObject::property and setProperty,
 * converted with variantFromValue and valueFromVariant. A notify signal reaches propertyNotified
 * as a signal index, which is mapped back to property names and announced as a change. A write
 * made through the adapter records its key in writingKey_ so that the notify signal it causes is
 * not announced a second time.
 */
#include "platform/foundation/qt_property_adapter.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaProperty>
#include <QObject>
#include <QTimeZone>
#include <QVariantList>
#include <QVariantMap>

#include <fmt/format.h>

namespace platform {

// Lives as a child of the Qt object: keeps the adapter alive exactly as long as the Qt object and
// hears the properties' notify signals.
class QtPropertyRelay : public QObject {
    Q_OBJECT
public:
    // As a QObject child, the relay is deleted by Qt together with the Qt object, and that drops
    // its shared reference to the adapter.
    QtPropertyRelay(QObject* parent, std::shared_ptr<QtPropertyAdapter> adapter)
        : QObject(parent), adapter_(std::move(adapter))
    {
        // The name only labels the relay; forObject finds it by qobject_cast, not by this name.
        setObjectName(QStringLiteral("platform::QtPropertyRelay"));
    }
    std::shared_ptr<QtPropertyAdapter> adapter() const { return adapter_; }

public Q_SLOTS:
    void notified()
    {
        // senderSignalIndex is the index of the emitting signal in the sender's meta-object, the
        // same numbering that notifySignalIndex uses in propertyNotified.
        int index = senderSignalIndex();
        if (adapter_)
            adapter_->propertyNotified(index);
    }

private:
    std::shared_ptr<QtPropertyAdapter> adapter_;
};

std::shared_ptr<QtPropertyAdapter> QtPropertyAdapter::forObject(QObject* object)
{
    if (!object)
        return nullptr;
    // Only direct children are searched; finding a relay here is how a second call returns the
    // same adapter instead of making another.
    for (QObject* child : object->children()) {
        if (auto* relay = qobject_cast<QtPropertyRelay*>(child))
            return relay->adapter();
    }
    auto adapter = makeObject<QtPropertyAdapter>(object);
    auto* relay = new QtPropertyRelay(object, adapter);
    const QMetaObject* meta = object->metaObject();
    // The slot is looked up once, and every notify signal connects to it, so the signal index is
    // the only thing that tells the properties apart.
    int slot = relay->metaObject()->indexOfSlot("notified()");
    // propertyCount includes inherited properties. Dynamic properties are not in the meta-object,
    // so their changes made outside the adapter are not announced.
    for (int i = 0; i < meta->propertyCount(); ++i) {
        QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal())
            QObject::connect(object, property.notifySignal(), relay, relay->metaObject()->method(slot));
    }
    return adapter;
}

// object_ is a QPointer, so it becomes null when the Qt object is destroyed; every method checks
// it before use.
QtPropertyAdapter::QtPropertyAdapter(QObject* object) : object_(object) {}

Value QtPropertyAdapter::valueForUndefinedKey(std::string_view key) const
{
    if (!object_)
        return Value();
    // A name the object does not have gives an invalid QVariant, which converts to nil.
    return valueFromVariant(object_->property(std::string(key).c_str()));
}

void QtPropertyAdapter::setValueForUndefinedKey(const Value& value, std::string_view key)
{
    if (!object_)
        return;
    std::string name(key);
    // will comes before the write so that observers still see the old value. std::exchange saves
    // the outer writingKey_, and the line after the write restores it, so a nested write of
    // another key from inside setProperty does not clear it.
    willChangeValueForKey(key);
    auto previous = std::exchange(writingKey_, name);
    object_->setProperty(name.c_str(), variantFromValue(value));
    writingKey_ = previous;
    didChangeValueForKey(key);
}

void QtPropertyAdapter::propertyNotified(int signalIndex)
{
    if (!object_)
        return;
    const QMetaObject* meta = object_->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        QMetaProperty property = meta->property(i);
        // Several properties may share one notify signal; each match is announced, so the loop
        // does not stop at the first.
        if (property.notifySignalIndex() != signalIndex)
            continue;
        std::string key = property.name();
        // A write from setValueForUndefinedKey is already bracketed by its own will/did, so its
        // notify signal is skipped here.
        if (key == writingKey_)
            continue;
        // The value has already changed when Qt notifies, so observers asking for the old value
        // get the new one.
        willChangeValueForKey(key);
        didChangeValueForKey(key);
    }
}

std::string QtPropertyAdapter::description() const
{
    if (!object_)
        return fmt::format("<QtPropertyAdapter: {} (gone)>", static_cast<const void*>(this));
    return fmt::format("<QtPropertyAdapter: {} for {}>", static_cast<const void*>(this),
                       object_->metaObject()->className());
}

// Kinds without a case below fall to the default and give an invalid QVariant.
QVariant variantFromValue(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Number:
        switch (value.numberType()) {
        case Value::NumberType::Bool: return QVariant(value.boolValue());
        case Value::NumberType::Signed: return QVariant(static_cast<qlonglong>(value.integerValue()));
        case Value::NumberType::Unsigned: return QVariant(static_cast<qulonglong>(value.unsignedLongLongValue()));
        case Value::NumberType::Double: return QVariant(value.doubleValue());
        }
        // Reached only if numberType answers outside its four enumerators.
        return {};
    case Value::Kind::String: return QVariant(QString::fromStdString(value.string()));
    case Value::Kind::Data:
        return QVariant(QByteArray(reinterpret_cast<const char*>(value.data().data()),
                                   static_cast<qsizetype>(value.data().size())));
    case Value::Kind::Date:
        // Seconds become whole milliseconds by truncation: 1.2345 s becomes 1234 ms.
        return QVariant(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(value.date().secondsSince1970 * 1000.0),
                                                       QTimeZone::utc()));
    case Value::Kind::Array: {
        QVariantList list;
        for (const auto& item : *value.array())
            list.append(variantFromValue(item));
        return list;
    }
    case Value::Kind::Dictionary: {
        QVariantMap map;
        for (const auto& [key, item] : *value.dictionary())
            map.insert(QString::fromStdString(key.isString() ? key.string() : key.description()), variantFromValue(item));
        return map;
    }
    default: return {};
    }
}

Value valueFromVariant(const QVariant& variant)
{
    // A null QString reads as an empty string, so an unset string property still reads as a
    // string; every other null or invalid variant gives nil.
    if (!variant.isValid() || variant.isNull())
        return variant.isValid() && variant.typeId() == QMetaType::QString ? Value(std::string()) : Value();
    switch (variant.typeId()) {
    case QMetaType::Bool: return Value(variant.toBool());
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    // Every signed width, Char included, widens to int64; the unsigned cases below widen to
    // uint64.
    case QMetaType::SChar: return Value(static_cast<std::int64_t>(variant.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: return Value(static_cast<std::uint64_t>(variant.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float: return Value(variant.toDouble());
    case QMetaType::QString: return Value(variant.toString().toStdString());
    case QMetaType::QByteArray: {
        QByteArray bytes = variant.toByteArray();
        return Value(Bytes(bytes.begin(), bytes.end()));
    }
    // Milliseconds go back to seconds: 1234 ms becomes 1.234.
    case QMetaType::QDateTime: return Value(Date{static_cast<double>(variant.toDateTime().toMSecsSinceEpoch()) / 1000.0});
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        auto array = Array::make();
        for (const auto& item : variant.toList()) {
            Value converted = valueFromVariant(item);
            // An item that converts to nil is stored as null.
            array->add(converted.isNil() ? Value::null() : converted);
        }
        return Value(array);
    }
    case QMetaType::QVariantMap: {
        auto dictionary = Dictionary::make();
        const auto map = variant.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            Value converted = valueFromVariant(it.value());
            dictionary->set(Value(it.key().toStdString()), converted.isNil() ? Value::null() : converted);
        }
        return Value(dictionary);
    }
    default:
        // Any other type that Qt can render as text becomes a string; the rest become nil.
        if (variant.canConvert<QString>())
            return Value(variant.toString().toStdString());
        return Value();
    }
}

} // namespace platform

#include "qt_property_adapter.moc"
