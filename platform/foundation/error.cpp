/*
 * Builds the immutable error value. Its user info is always a dictionary, and readers take the
 * description and underlying error back out of it by their ErrorKey names. Equality, hash and
 * description are all derived from domain, code and that dictionary.
 */
#include "platform/foundation/error.h"

#include <fmt/format.h>

namespace platform {

// A null user info becomes an empty dictionary, so readers can use userInfo_ without checking it.
Error::Error(std::string domain, std::int64_t code, DictionaryRef userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(userInfo ? std::move(userInfo) : Dictionary::make())
{
}

ErrorRef Error::make(std::string domain, std::int64_t code, DictionaryRef userInfo)
{
    return std::make_shared<const Error>(std::move(domain), code, std::move(userInfo));
}

ErrorRef Error::make(std::string domain, std::int64_t code, std::string localizedDescription, ErrorRef underlying)
{
    auto userInfo = Dictionary::make();
    userInfo->set(Value(ErrorKey::localizedDescription), Value(std::move(localizedDescription)));
    if (underlying)
        userInfo->set(Value(ErrorKey::underlyingError), Value(std::move(underlying)));
    return make(std::move(domain), code, std::move(userInfo));
}

std::string Error::localizedDescription() const
{
    Value text = userInfo_->get(Value(ErrorKey::localizedDescription));
    if (text.isString())
        return text.string();
    // A description that is not a string is still shown through its own description. Only a
    // missing or null entry falls back to the generic sentence.
    if (!text.isNilOrNull())
        return text.description();
    return fmt::format("The operation couldn't be completed. ({} error {}.)", domain_, code_);
}

ErrorRef Error::underlyingError() const { return userInfo_->get(Value(ErrorKey::underlyingError)).error(); }

bool Error::isEqual(const Error& other) const
{
    return this == &other ||
           (domain_ == other.domain_ && code_ == other.code_ && Value(userInfo_).isEqual(Value(other.userInfo_)));
}

// Only domain and code are hashed, so errors that differ only in user info share a hash; isEqual
// still tells them apart.
std::size_t Error::hash() const { return std::hash<std::string>()(domain_) ^ static_cast<std::size_t>(code_); }

std::string Error::description() const
{
    std::string out = fmt::format("Error Domain={} Code={} \"{}\"", domain_, code_, localizedDescription());
    bool onlyDescription = userInfo_->count() == 0 ||
                           (userInfo_->count() == 1 && userInfo_->contains(Value(ErrorKey::localizedDescription)));
    if (!onlyDescription) {
        out += " UserInfo={";
        bool first = true;
        for (const auto& [key, value] : *userInfo_) {
            out += fmt::format("{}{}={}", first ? "" : ", ", key.description(), value.description());
            first = false;
        }
        out += "}";
    }
    return out;
}

} // namespace platform
