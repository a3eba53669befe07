#include "HVFramework/Lumeq/LQTextField.h"

#include "platform/foundation/qt_property_adapter.h"

#include <QLineEdit>

namespace {

const platform::AssociationKey kTextSignalKey("LQTextSignal");
const platform::AssociationKey kEndEditingSignalKey("LQEndEditingSignal");
const platform::AssociationKey kOnEnterSignalKey("LQOnEnterSignal");

// Events, not states: the same field ends editing or takes Return many times.
class LQControlEventSignal : public LQSignal {
    PLATFORM_OBJECT(LQControlEventSignal, LQSignal)
public:
    bool repetitive() const override { return true; }

private:
    LQControlEventSignal() = default;
};

platform::Value text(const QLineEdit* field) { return platform::Value(field->text().toStdString()); }

LQSignalRef kept(const std::shared_ptr<platform::QtPropertyAdapter>& control, const platform::AssociationKey& key)
{
    return control->associatedObject(key).objectAs<LQSignal>();
}

// Keeps the signal on the control until the field is destroyed. Event signals hold the control's
// adapter as their last value, and the adapter holds the signal: the field's end breaks that
// cycle, so signal and adapter go with the field.
void keep(QLineEdit* field, const std::shared_ptr<platform::QtPropertyAdapter>& control,
          const platform::AssociationKey& key, const LQSignalRef& signal)
{
    control->setAssociatedObject(key, platform::Value(signal));
    std::weak_ptr<platform::QtPropertyAdapter> weakControl = control;
    QObject::connect(field, &QObject::destroyed, [weakControl, &key] {
        if (auto c = weakControl.lock())
            c->setAssociatedObject(key, platform::Value());
    });
}

} // namespace

namespace LQ {

LQSignalRef textSignal(QLineEdit* field)
{
    if (!field)
        return nullptr;
    auto control = platform::QtPropertyAdapter::forObject(field);
    if (auto signal = kept(control, kTextSignalKey))
        return signal;
    auto signal = LQSignal::signal();
    signal->setValue(text(field));
    // textChanged covers typing and setText alike. The field owns the signal; the connection
    // only reaches it while it lives.
    std::weak_ptr<LQSignal> weakSignal = signal;
    QObject::connect(field, &QLineEdit::textChanged, field, [weakSignal](const QString& newText) {
        if (auto s = weakSignal.lock())
            s->setValue(platform::Value(newText.toStdString()));
    });
    keep(field, control, kTextSignalKey, signal);
    return signal;
}

LQSignalRef endSignal(QLineEdit* field)
{
    if (!field)
        return nullptr;
    auto control = platform::QtPropertyAdapter::forObject(field);
    if (auto signal = kept(control, kEndEditingSignalKey))
        return signal;
    LQSignalRef signal = platform::makeObject<LQControlEventSignal>();
    std::weak_ptr<LQSignal> weakSignal = signal;
    std::weak_ptr<platform::QtPropertyAdapter> weakControl = control;
    QObject::connect(field, &QLineEdit::editingFinished, field, [weakSignal, weakControl] {
        auto s = weakSignal.lock();
        auto c = weakControl.lock();
        if (s && c)
            s->setValue(platform::Value(c));
    });
    keep(field, control, kEndEditingSignalKey, signal);
    return signal;
}

LQSignalRef returnSignal(QLineEdit* field)
{
    if (!field)
        return nullptr;
    auto control = platform::QtPropertyAdapter::forObject(field);
    if (auto signal = kept(control, kOnEnterSignalKey))
        return signal;
    LQSignalRef signal = platform::makeObject<LQControlEventSignal>();
    keep(field, control, kOnEnterSignalKey, signal);
    QObject::connect(field, &QLineEdit::returnPressed, field, [field] { onEnter(field); });
    return signal;
}

void onEnter(QLineEdit* field)
{
    if (!field)
        return;
    auto control = platform::QtPropertyAdapter::forObject(field);
    if (auto signal = kept(control, kOnEnterSignalKey))
        signal->setValue(platform::Value(control));
}

} // namespace LQ
