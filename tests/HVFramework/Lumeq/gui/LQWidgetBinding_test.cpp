/*
 * Tests binding Qt widget properties to Lumeq signals through QtPropertyAdapter: a derived boolean
 * driving a button's enabled, a signal driving a label's text until the label is destroyed, and a
 * key-path signal reading the text of a line edit.
 */
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQSignal.h"
#include "HVFramework/Lumeq/LQSignalBinder.h"
#include "platform/foundation/qt_property_adapter.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

using platform::Value;

// enabled follows connected AND NOT busy: false and true gives false; true and true gives true;
// true and false gives false.
TEST(LQWidgetBinding, EnabledOfAButtonFollowsDerivedState)
{
    auto button = std::make_unique<QPushButton>("Start");
    auto connected = LQSignal::signal();
    connected->setValue(Value(false));
    auto busy = LQSignal::signal();
    busy->setValue(Value(false));
    auto adapter = platform::QtPropertyAdapter::forObject(button.get());
    // Assigning a signal to the binder entry for target and key installs the binding, which sets
    // enabled from the current value at once.
    LQSignalBinder::sharedInstance()[LQKeypathBindingInfo::infoWithTarget(adapter, "enabled")] =
        connected->and_(busy->not_())->toBool();
    EXPECT_FALSE(button->isEnabled());
    connected->setValue(Value(true));
    EXPECT_TRUE(button->isEnabled());
    busy->setValue(Value(true));
    EXPECT_FALSE(button->isEnabled());
}

// The label shows each value as text, and destroying the label must release the binding.
TEST(LQWidgetBinding, TextOfALabelAndTheWidgetGoingFirst)
{
    auto viewers = LQSignal::signal();
    viewers->setValue(Value(12));
    auto label = std::make_unique<QLabel>();
    LQ::bind(*platform::QtPropertyAdapter::forObject(label.get()), "text", viewers->toStr());
    EXPECT_EQ(label->text(), QStringLiteral("12"));
    viewers->setValue(Value(13));
    EXPECT_EQ(label->text(), QStringLiteral("13"));

    label.reset();
    EXPECT_EQ(viewers->subscriberCount(), 0u) << "the widget's end released its bindings";
    // Setting a value after the label is destroyed must not reach the widget.
    viewers->setValue(Value(14));
}

// The key-path signal on the adapter delivers the field's current empty text at once, then the
// text set on the field.
TEST(LQWidgetBinding, AFieldEditedByTheUserDrivesAModelSignal)
{
    auto field = std::make_unique<QLineEdit>();
    auto adapter = platform::QtPropertyAdapter::forObject(field.get());
    auto text = LQ::signalForKeypath(*adapter, "text");
    std::vector<std::string> seen;
    auto subscription = text->addValueHandler([&](const Value& v) { seen.push_back(v.description()); });
    field->setText(QStringLiteral("hello"));
    EXPECT_EQ(seen, (std::vector<std::string>{"", "hello"}));
    text->close();
}
