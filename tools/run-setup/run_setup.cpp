// Prepares the broadcaster's environment for a run against local stand-ins, in the folders the
// environment names (XDG_CONFIG_HOME, XDG_DATA_HOME): the account's name and token go into the
// keychain as a finished sign-in leaves them, so the program signs in by stored token; the given
// user defaults (service hosts, CA file) go into the program's stored defaults, which the service
// configuration reads before the bundle's Info.plist.
//
//   tessarine-run-setup --bundle-identifier app.tessarine.Tessarine
//       [--user NAME --token TOKEN | --forget-account] [--default KEY=VALUE]...
//
// --forget-account removes the stored name and token, as a logout does: the next start shows the
// web login.
//
// Exit status 0 when everything was stored, 1 when a store refused, 2 on bad arguments.

#include "HVFramework/HVFoundation/HVKeychain.h"
#include "app/model/UserManager.h"
#include "platform/foundation/user_defaults.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

int usage(const char* message)
{
    std::fprintf(stderr,
                 "tessarine-run-setup: %s\n"
                 "usage: tessarine-run-setup --bundle-identifier ID [--user NAME --token TOKEN | --forget-account]\n"
                 "                           [--default KEY=VALUE]...\n",
                 message);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string bundleIdentifier, user, token;
    bool hasUser = false, hasToken = false, forget = false;
    std::vector<std::pair<std::string, std::string>> defaults;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--forget-account") {
            forget = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage("every option takes a value");
        const std::string value = argv[++i];
        if (option == "--bundle-identifier") {
            bundleIdentifier = value;
        } else if (option == "--user") {
            user = value;
            hasUser = true;
        } else if (option == "--token") {
            token = value;
            hasToken = true;
        } else if (option == "--default") {
            const auto equals = value.find('=');
            if (equals == std::string::npos || equals == 0)
                return usage("a default is KEY=VALUE");
            defaults.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            return usage("unknown option");
        }
    }
    if (bundleIdentifier.empty())
        return usage("--bundle-identifier is needed");
    if (hasUser != hasToken || (hasUser && (user.empty() || token.empty())))
        return usage("--user and --token go together and are not empty");
    if (hasUser && forget)
        return usage("--forget-account stores no account");

    int status = 0;
    if (!defaults.empty()) {
        auto stored = platform::UserDefaults::createForIdentifier(bundleIdentifier);
        for (const auto& [key, value] : defaults)
            stored->setObject(platform::Value(value), key);
        if (!stored->synchronize()) {
            std::fprintf(stderr, "tessarine-run-setup: the user defaults could not be written\n");
            status = 1;
        }
    }
    if (hasUser) {
        const auto& keychain = HVKeychain::defaultKeychain();
        if (!keychain->setObject(platform::Value(user), UserManager::kUserKey)
            || !keychain->setObject(platform::Value(token), UserManager::kTokenKey)) {
            std::fprintf(stderr, "tessarine-run-setup: the keychain refused the account\n");
            status = 1;
        }
    }
    if (forget) {
        const auto& keychain = HVKeychain::defaultKeychain();
        if (!keychain->removeObjectForKey(UserManager::kUserKey) || !keychain->removeObjectForKey(UserManager::kTokenKey)) {
            std::fprintf(stderr, "tessarine-run-setup: the keychain kept the account\n");
            status = 1;
        }
    }
    return status;
}
