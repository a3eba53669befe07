// keychain_worker <directory> <service> <account prefix> <count>
// Adds <count> items, then rewrites each one's data, through its own store on <directory>.
// Exits 0 when every operation succeeded.

#include "platform/security/keychain_store.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: keychain_worker <directory> <service> <prefix> <count>\n");
        return 2;
    }
    platform::KeychainStore store(argv[1]);
    const std::string service = argv[2];
    const std::string prefix = argv[3];
    const int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
        const std::string account = prefix + std::to_string(i);
        if (store.add({service, account, account, platform::bytesFromString("first " + account)}) != 0)
            return 1;
        if (store.update({service, account, account}, platform::bytesFromString("second " + account)) != 0)
            return 1;
    }
    return 0;
}
