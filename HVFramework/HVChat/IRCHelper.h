#pragma once
// The process-wide registry that lets the IRC client's callbacks find a live chat client from the
// raw pointer they carry. Clients are held weakly from creation to dealloc; an event for a client
// that has gone (or for an earlier client that lived at the same address) reaches nobody.
//
// Threads: main thread (each method records a main-thread assertion elsewhere and carries on).

#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HVChatClient;

class IRCHelper : public platform::Object {
    PLATFORM_OBJECT(IRCHelper, platform::Object)
public:
    static const std::shared_ptr<IRCHelper>& sharedInstance();

    // Gives the registration number that events for this client carry.
    std::uint64_t registerChatClient(const std::shared_ptr<HVChatClient>& client);
    void deregisterChatClient(const HVChatClient* client);
    std::shared_ptr<HVChatClient> chatClientFromPointer(const void* pointer) const;
    std::vector<std::shared_ptr<HVChatClient>> chatClients() const;

    // Forward to the client when it is still the registered one.
    void chatClientOnMessage(const void* pointer, std::uint64_t registration, const std::string& text,
                             const std::string& user);
    void chatClientOnMessageSent(const void* pointer, std::uint64_t registration, const std::string& text,
                                 const std::string& user);
    void chatClientOnError(const void* pointer, std::uint64_t registration, std::int32_t code);

private:
    IRCHelper() = default;
    std::shared_ptr<HVChatClient> find(const void* pointer, std::uint64_t registration) const;

    struct Entry {
        const void* pointer;
        std::uint64_t registration;
        std::weak_ptr<HVChatClient> client;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t nextRegistration_ = 1;
};
