/*
 * Builds the transformer either from a formatter passed in or from a new formatter set up with a
 * locale and styles, and formats date values through that formatter.
 */
#include "HVFramework/HVFoundation/DateFormatterValueTransformer.h"

std::shared_ptr<DateFormatterValueTransformer> DateFormatterValueTransformer::transformerWithDateFormatter(
    std::shared_ptr<const platform::DateFormatter> formatter)
{
    auto transformer = platform::makeObject<DateFormatterValueTransformer>();
    transformer->dateFormatter_ = std::move(formatter);
    return transformer;
}

std::shared_ptr<DateFormatterValueTransformer> DateFormatterValueTransformer::transformerWithDateStyle(
    Style dateStyle, Style timeStyle, const platform::Locale& locale)
{
    auto formatter = std::make_shared<platform::DateFormatter>();
    // Each call makes its own formatter, so transformers made by this factory never share one.
    formatter->setLocale(locale);
    formatter->setDateStyle(dateStyle);
    formatter->setTimeStyle(timeStyle);
    return transformerWithDateFormatter(std::move(formatter));
}

std::shared_ptr<DateFormatterValueTransformer> DateFormatterValueTransformer::transformerWithDateStyle(Style dateStyle,
                                                                                                      Style timeStyle)
{
    // The locale is read when this factory is called, not each time a value is transformed.
    return transformerWithDateStyle(dateStyle, timeStyle, platform::Locale::current());
}

platform::Value DateFormatterValueTransformer::transformedValue(const platform::Value& value) const
{
    if (!value.isDate() || !dateFormatter_)
        return {};
    return platform::Value(dateFormatter_->stringFromDate(value.date()));
}
