#pragma once
// Builds request URLs as text: a base, components appended as given or escaped, and query
// parameters ("?" before the first present one, "&" before the others).
//
// Escaping keeps letters, digits, "-_.!~*'()" and the reserved ";/?:@&=+$,#"; every other byte,
// "%" included, becomes %XX.

#include "platform/foundation/value.h"

#include <optional>
#include <string>

class TRLURLBuilder {
public:
    static TRLURLBuilder URLWithBase(std::string base);
    static std::string escapeString(const std::string& text);

    void appendComponent(const std::string& component);
    void escapeAndAppendComponent(const std::string& component);
    // Nothing for nil; a string as it is, any other value by its description.
    void appendValue(const platform::Value& value, const std::string& queryParam);

    const std::string& URLString() const { return URLString_; }
    unsigned queryParams() const { return queryParams_; }
    // nullopt when the text is not an absolute http(s) URL.
    std::optional<std::string> URL() const;

private:
    std::string URLString_;
    unsigned queryParams_ = 0;
};
