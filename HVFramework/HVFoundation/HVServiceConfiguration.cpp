/*
 * Resolves the service's hosts and CA file. Each field is looked up on its own, first in the user
 * defaults, then in the Info.plist dictionary. The first string that passes that field's check
 * replaces the built-in value; isValidHost checks hosts and an absolute-path test checks the CA
 * file. A value that is present but is not a string, or that fails its check, is logged and passed
 * over.
 */
#include "HVFramework/HVFoundation/HVServiceConfiguration.h"

#include "HVFramework/HVFoundation/HVLogger.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"

namespace {

void logRejected(std::string_view key, const platform::Value& value)
{
    HVLog("HVFramework/HVFoundation", HVLogSource(platform::Value("HVServiceConfiguration")), 3,
          "Ignoring service configuration " + std::string(key) + " = " + value.description());
}

// The first acceptable value of the key in the user defaults, then Info.plist.
void resolve(std::string& field, std::string_view key, const std::shared_ptr<platform::UserDefaults>& defaults,
             const platform::DictionaryRef& info, bool (*isValid)(std::string_view))
{
    // Slot 0 holds the defaults' value and slot 1 the dictionary's, so the loop tries them in that
    // order; a null source leaves its slot nil.
    platform::Value candidates[2];
    if (defaults)
        candidates[0] = defaults->objectForKey(key);
    if (info)
        candidates[1] = info->get(platform::Value(std::string(key)));
    for (const auto& candidate : candidates) {
        // An absent key is not an error and is not logged.
        if (candidate.isNil())
            continue;
        if (candidate.isString() && isValid(candidate.string())) {
            field = candidate.string();
            return;
        }
        // Reached for a non-string or invalid value; the loop goes on to the next source, and if
        // none is accepted the field keeps its built-in value.
        logRejected(key, candidate);
    }
}

bool isHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// Needs more than a lone slash, a leading slash, and no NUL byte inside.
bool isAbsolutePath(std::string_view path) { return path.size() > 1 && path[0] == '/' && path.find('\0') == std::string_view::npos; }

} // namespace

bool HVServiceConfiguration::isValidHost(std::string_view host)
{
    // A port has one to five digits and must be 1 to 65535; five digits cannot overflow an
    // unsigned, so "99999" is read in full and then rejected.
    auto isValidPort = [](std::string_view port) {
        if (port.empty() || port.size() > 5)
            return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + unsigned(c - '0');
        }
        return value > 0 && value <= 65535;
    };
    if (host.empty())
        return false;
    if (host.front() == '[') {
        // An IPv6 address in brackets, optionally with a port.
        const auto close = host.find(']');
        // close < 2 rejects "[]", whose brackets hold nothing; the bracketed part may contain only
        // hex digits, colons and dots.
        if (close == std::string_view::npos || close < 2)
            return false;
        for (char c : host.substr(1, close - 1)) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return false;
        }
        const auto rest = host.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && isValidPort(rest.substr(1)));
    }
    std::string_view name = host;
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        if (!isValidPort(host.substr(colon + 1)))
            return false;
        name = host.substr(0, colon);
    }
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-')
        return false;
    for (char c : name) {
        if (!isHostChar(c))
            return false;
    }
    return true;
}

HVServiceConfiguration HVServiceConfiguration::fromSources(const std::shared_ptr<platform::UserDefaults>& defaults,
                                                           const platform::DictionaryRef& infoDictionary)
{
    HVServiceConfiguration configuration;
    // A captureless lambda, so it converts to resolve's function-pointer parameter.
    auto host = [](std::string_view value) { return isValidHost(value); };
    resolve(configuration.apiHost, kAPIHostKey, defaults, infoDictionary, host);
    resolve(configuration.webHost, kWebHostKey, defaults, infoDictionary, host);
    resolve(configuration.eventLogHost, kEventLogHostKey, defaults, infoDictionary, host);
    resolve(configuration.contentHost, kContentHostKey, defaults, infoDictionary, host);
    resolve(configuration.supportHost, kSupportHostKey, defaults, infoDictionary, host);
    resolve(configuration.redirectHost, kRedirectHostKey, defaults, infoDictionary, host);
    resolve(configuration.caFile, kCAFileKey, defaults, infoDictionary,
            [](std::string_view value) { return isAbsolutePath(value); });
    return configuration;
}

HVServiceConfiguration HVServiceConfiguration::current()
{
    return fromSources(platform::UserDefaults::standardUserDefaults(), platform::Bundle::mainBundle()->infoDictionary());
}
