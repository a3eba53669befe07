/*
 * Exercises an adapter that exposes a QObject's properties through key-value coding and observing.
 * forObject returns one shared adapter per Qt object. Writes go to declared or dynamic properties.
 * Observers hear both the adapter's own writes and changes made directly on the Qt object. Once
 * the Qt object is destroyed, the adapter reads nil and is released. It also checks that the Value
 * to QVariant conversions round-trip.
 */
#include "platform/foundation/qt_property_adapter.h"

#include <gtest/gtest.h>

#include <QObject>

#include <memory>

using platform::KeyValueObservingOptions;
using platform::Value;

TEST(QtPropertyAdapter, WritesAndReadsQtPropertiesThroughKeyValueCoding)
{
    auto widget = std::make_unique<QObject>();
    auto adapter = platform::QtPropertyAdapter::forObject(widget.get());
    // A second lookup for the same Qt object returns the same adapter pointer.
    EXPECT_EQ(platform::QtPropertyAdapter::forObject(widget.get()), adapter) << "one adapter per Qt object";

    adapter->setValueForKey(Value("Go live"), "objectName");
    EXPECT_EQ(widget->objectName(), QStringLiteral("Go live"));
    adapter->setValueForKey(Value(true), "enabledFlag"); // a dynamic property
    EXPECT_EQ(widget->property("enabledFlag"), QVariant(true));
    EXPECT_EQ(adapter->valueForKey("enabledFlag"), Value(true));
    // A property that does not exist reads as nil.
    EXPECT_TRUE(adapter->valueForKey("missing").isNil());
}

TEST(QtPropertyAdapter, ObserversHearOwnWritesOnceAndQtSideChanges)
{
    auto widget = std::make_unique<QObject>();
    auto adapter = platform::QtPropertyAdapter::forObject(widget.get());
    std::vector<std::string> seen;
    auto observation = adapter->addObserver(
        "objectName", KeyValueObservingOptions::New,
        [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
            seen.push_back(change.newValue.description());
        });
    adapter->setValueForKey(Value("a"), "objectName");
    widget->setObjectName(QStringLiteral("b")); // changed by Qt code: heard through the notify signal
    // "a" appears only once, although a write through the adapter also changes the Qt property.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(QtPropertyAdapter, OutlivingTheQtObjectIsHarmless)
{
    auto widget = std::make_unique<QObject>();
    auto adapter = platform::QtPropertyAdapter::forObject(widget.get());
    std::weak_ptr<platform::QtPropertyAdapter> weak = adapter;
    widget.reset();
    // Once the widget is destroyed, the adapter no longer refers to it. Reads give nil, and the
    // write after this one must not fail.
    EXPECT_EQ(adapter->qobject(), nullptr);
    EXPECT_TRUE(adapter->valueForKey("objectName").isNil());
    adapter->setValueForKey(Value("x"), "objectName");
    adapter.reset();
    EXPECT_TRUE(weak.expired()) << "the Qt object released its adapter when it went";
}

TEST(QtPropertyAdapter, VariantConversionsRoundTrip)
{
    // Covers each kind the conversion handles, including a null inside an array and a fractional
    // date.
    const Value values[] = {
        Value(true),
        Value(-3),
        Value(7u),
        Value(2.5),
        Value("text"),
        Value(platform::Bytes{1, 2, 3}),
        Value(platform::Date{1435777200.5}),
        Value::makeArray({1, "a", Value::null()}),
        Value::makeDictionary({{"k", Value::makeArray({2})}}),
    };
    for (const auto& value : values)
        EXPECT_EQ(platform::valueFromVariant(platform::variantFromValue(value)), value) << value.description();
    // nil converts to a variant and comes back as nil.
    EXPECT_TRUE(platform::valueFromVariant(platform::variantFromValue(Value())).isNil());
}
