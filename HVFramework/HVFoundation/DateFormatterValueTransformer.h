/*
 * A value transformer that holds one shared, read-only date formatter. It is made only through its
 * static factories, which either take a formatter as given or build a new one from date and time
 * styles and a locale.
 */
#pragma once
// Shows a date as its formatter's text; nil stays nil. Values that are not dates give nil.

#include "platform/foundation/date_formatter.h"
#include "platform/foundation/value_transformer.h"

#include <memory>

class DateFormatterValueTransformer : public platform::ValueTransformer {
    PLATFORM_OBJECT(DateFormatterValueTransformer, platform::ValueTransformer)
public:
    using Style = platform::DateFormatter::Style;

    // A null formatter is accepted; the transformer then gives nil for every value.
    static std::shared_ptr<DateFormatterValueTransformer> transformerWithDateFormatter(
        std::shared_ptr<const platform::DateFormatter> formatter);
    static std::shared_ptr<DateFormatterValueTransformer> transformerWithDateStyle(Style dateStyle, Style timeStyle,
                                                                                   const platform::Locale& locale);
    // With the user's current locale.
    static std::shared_ptr<DateFormatterValueTransformer> transformerWithDateStyle(Style dateStyle, Style timeStyle);

    platform::Value transformedValue(const platform::Value& value) const override;
    const std::shared_ptr<const platform::DateFormatter>& dateFormatter() const { return dateFormatter_; }

private:
    // Private, so instances come only from the factories, which set dateFormatter_.
    DateFormatterValueTransformer() = default;
    std::shared_ptr<const platform::DateFormatter> dateFormatter_;
};
