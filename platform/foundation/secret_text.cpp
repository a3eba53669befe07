#include "platform/foundation/secret_text.h"

#include "platform/foundation/log_text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform {

namespace {

constexpr std::string_view kMask = "***";

// A name whose value is a secret. `anywhere`: also as a bare "name: value" or "name = value" in
// free text; the others ("code", "token" are common words) only as a URL's or form's parameter
// ("?code=...") or as a quoted key with a quoted value ("\"code\": \"...\"").
struct SecretName {
    std::string_view name;
    bool anywhere;
};
constexpr std::array kSecretNames{
    SecretName{"access_token", true}, SecretName{"refresh_token", true}, SecretName{"id_token", true},
    SecretName{"client_secret", true}, SecretName{"password", true},     SecretName{"streaming_key", true},
    SecretName{"streamingkey", true}, SecretName{"stream_key", true},    SecretName{"token", false},
    SecretName{"code", false},
};

bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool isQuote(char c) { return c == '"' || c == '\''; }

bool matchesAt(std::string_view text, std::size_t at, std::string_view word)
{
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    return true;
}

// Where a bare value ends: the usual delimiters of queries, lists and prose.
bool endsBareValue(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == '#' || c == ';' || c == ',' || c == ')' ||
           c == ']' || c == '}' || c == '>' || isQuote(c);
}

bool endsURL(char c) { return std::isspace(static_cast<unsigned char>(c)) || isQuote(c) || c == '<' || c == '>'; }

bool alreadyMasked(std::string_view value) { return value.ends_with(kMask); }

// Replaces text[begin, end) by its masked form; answers where the masked value ends.
std::size_t maskRange(std::string& text, std::size_t begin, std::size_t end)
{
    const std::string_view value = std::string_view(text).substr(begin, end - begin);
    if (value.empty() || alreadyMasked(value))
        return end;
    std::string masked = maskedSecret(value);
    text.replace(begin, end - begin, masked);
    return begin + masked.size();
}

std::size_t skipSpaces(std::string_view text, std::size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return at;
}

// The value of a named secret starting at `at` (the name's first character); answers where to
// go on scanning.
std::size_t maskNamedValue(std::string& text, std::size_t at)
{
    const std::string_view view(text);
    const char before = at > 0 ? view[at - 1] : '\0';
    for (const SecretName& secret : kSecretNames) {
        if (!matchesAt(view, at, secret.name))
            continue;
        std::size_t cursor = at + secret.name.size();
        if (cursor < view.size() && isWordCharacter(view[cursor]))
            continue;
        const bool parameter = before == '?' || before == '&' || before == '#' || before == ';';
        const bool quotedName = isQuote(before) && cursor < view.size() && view[cursor] == before;
        if (quotedName)
            ++cursor;
        if (parameter) {
            if (cursor >= view.size() || view[cursor] != '=')
                return cursor;
        } else {
            cursor = skipSpaces(view, cursor);
            if (cursor >= view.size() || (view[cursor] != ':' && view[cursor] != '='))
                return cursor;
        }
        cursor = skipSpaces(view, cursor + 1);
        if (cursor < view.size() && isQuote(view[cursor])) {
            const char quote = view[cursor];
            std::size_t end = cursor + 1;
            while (end < view.size() && view[end] != quote)
                end += view[end] == '\\' ? 2 : 1;
            end = std::min(end, view.size());
            if (!parameter && !quotedName && !secret.anywhere)
                return end;
            return maskRange(text, cursor + 1, end);
        }
        if (!parameter && !secret.anywhere)
            return cursor;
        std::size_t end = cursor;
        while (end < view.size() && !endsBareValue(view[end]))
            ++end;
        return maskRange(text, cursor, end);
    }
    return at + 1;
}

// "Bearer <token>" (an Authorization header's value).
std::size_t maskBearer(std::string& text, std::size_t at)
{
    const std::string_view view(text);
    std::size_t cursor = at + 6;
    if (cursor >= view.size() || view[cursor] != ' ')
        return cursor;
    cursor = skipSpaces(view, cursor);
    std::size_t end = cursor;
    while (end < view.size() && !endsBareValue(view[end]))
        ++end;
    return maskRange(text, cursor, end);
}

std::size_t maskRTMPURL(std::string& text, std::size_t at)
{
    std::size_t end = at;
    while (end < text.size() && !endsURL(text[end]))
        ++end;
    // Punctuation that closes the sentence is not the URL's.
    while (end > at && (text[end - 1] == ',' || text[end - 1] == ')' || text[end - 1] == ']' || text[end - 1] == '.'))
        --end;
    // The key first: masked query values end in the mask, which would pass the key as masked.
    std::string url = urlWithQueryMasked(maskedPublishURL(std::string_view(text).substr(at, end - at)));
    text.replace(at, end - at, url);
    return at + url.size();
}

} // namespace

std::string maskedSecret(std::string_view secret)
{
    if (secret.empty())
        return {};
    std::size_t shown = std::min<std::size_t>(4, secret.size() / 3);
    // Never half a character.
    while (shown > 0 && (static_cast<unsigned char>(secret[shown]) & 0xC0) == 0x80)
        --shown;
    return std::string(secret.substr(0, shown)) + std::string(kMask);
}

std::string maskedPublishURL(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || !(matchesAt(url, 0, "rtmp") || matchesAt(url, 0, "rtmps")))
        return std::string(url);
    const std::size_t host = url.find('/', scheme + 3);
    const std::size_t application = host == std::string_view::npos ? host : url.find('/', host + 1);
    if (application == std::string_view::npos || application + 1 >= url.size())
        return std::string(url);
    const std::string_view key = url.substr(application + 1);
    if (alreadyMasked(key))
        return std::string(url);
    return std::string(url.substr(0, application + 1)) + maskedSecret(key);
}

std::string maskSecretsInText(std::string text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (!std::isalpha(static_cast<unsigned char>(c)) || (at > 0 && isWordCharacter(text[at - 1]))) {
            ++at;
            continue;
        }
        if (matchesAt(text, at, "rtmp://") || matchesAt(text, at, "rtmps://"))
            at = maskRTMPURL(text, at);
        else if (text.compare(at, 6, "Bearer") == 0)
            at = maskBearer(text, at);
        else
            at = maskNamedValue(text, at);
    }
    return text;
}

} // namespace platform
