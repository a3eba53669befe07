#pragma once
// Bridges a Qt object (a widget, an action) into key-value coding: reading a key reads the Qt
// property of that name, writing it calls QObject::setProperty, and observers of a key hear the
// property's notify signal. This is how bindings and key-path observation reach widgets without
// making model objects QObjects.
//
// Threads: the thread of the Qt object only.

#include "platform/foundation/object.h"

#include <QPointer>
#include <QVariant>

class QObject;

namespace platform {

class QtPropertyAdapter : public Object {
    PLATFORM_OBJECT(QtPropertyAdapter, Object)
public:
    // The one adapter of a Qt object, made on first use. The Qt object keeps it (through a child
    // object) until the Qt object is destroyed; callers may keep it longer, after which reads give
    // nil and writes do nothing.
    static std::shared_ptr<QtPropertyAdapter> forObject(QObject* object);

    QObject* qobject() const { return object_.data(); }

    // Every key is a property name: declared or dynamic.
    Value valueForUndefinedKey(std::string_view key) const override;
    void setValueForUndefinedKey(const Value& value, std::string_view key) override;
    std::string description() const override;

private:
    explicit QtPropertyAdapter(QObject* object);
    friend class QtPropertyRelay;
    void propertyNotified(int signalIndex);

    QPointer<QObject> object_;
    std::string writingKey_; // our own write: its notify signal is already announced
};

// Conversions between values and Qt variants. Arrays become QVariantList, dictionaries with
// string keys QVariantMap, data QByteArray, dates QDateTime (UTC), nil and null an invalid
// QVariant. Objects and errors have no variant form and convert to an invalid QVariant.
QVariant variantFromValue(const Value& value);
Value valueFromVariant(const QVariant& variant);

} // namespace platform
