// keychain_worker <service> <account prefix> <count>
// Adds <count> items, then rewrites each one's data, through the default store (so under
// $XDG_DATA_HOME, as the program would). Exits 0 when every operation succeeded.

#include "platform/security/keychain_store.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: keychain_worker <service> <prefix> <count>\n");
        return 2;
    }
    platform::KeychainStore& store = platform::KeychainStore::defaultStore();
    const std::string service = argv[1];
    const std::string prefix = argv[2];
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        const std::string account = prefix + std::to_string(i);
        if (store.add({service, account, account, platform::bytesFromString("first " + account)}) != 0)
            return 1;
        if (store.update({service, account, account}, platform::bytesFromString("second " + account)) != 0)
            return 1;
    }
    return 0;
}
