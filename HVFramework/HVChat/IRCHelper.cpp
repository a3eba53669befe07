/*
 * Keeps a mutex-guarded list of weakly held chat clients, each stored with its raw address and a
 * registration number from an increasing counter. Callbacks posted from the IRC thread name a
 * client by address and number. find matches both, so a new client at a reused address is not
 * reached by an old client's events. Entries for dead clients are pruned on each register and
 * deregister.
 */
#include "HVFramework/HVChat/IRCHelper.h"

#include "HVFramework/HVChat/HVChatClient.h"
#include "HVFramework/HVChat/HVChatSupport.h"

#include <algorithm>

const std::shared_ptr<IRCHelper>& IRCHelper::sharedInstance()
{
    // Made once, on the first call, and kept until static destruction at exit.
    static const std::shared_ptr<IRCHelper> instance = platform::makeObject<IRCHelper>();
    return instance;
}

std::uint64_t IRCHelper::registerChatClient(const std::shared_ptr<HVChatClient>& client)
{
    hvchat::assertMainThread();
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries of clients that are gone are dropped on the way.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.client.expired(); }),
                   entries_.end());
    // Numbers start at 1 and only grow, so two registrations never share one unless the counter
    // wraps.
    std::uint64_t registration = nextRegistration_++;
    entries_.push_back(Entry{client.get(), registration, client});
    return registration;
}

void IRCHelper::deregisterChatClient(const HVChatClient* client)
{
    hvchat::assertMainThread();
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes every entry with this address, so a stale entry left by an earlier client at the
    // same address goes as well.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [client](const Entry& e) { return e.pointer == client || e.client.expired(); }),
                   entries_.end());
}

std::shared_ptr<HVChatClient> IRCHelper::chatClientFromPointer(const void* pointer) const
{
    hvchat::assertMainThread();
    std::lock_guard<std::mutex> lock(mutex_);
    // Matches by address alone and ignores the registration; the first entry whose client is still
    // alive wins.
    for (const Entry& e : entries_)
        if (e.pointer == pointer)
            if (auto client = e.client.lock())
                return client;
    return nullptr;
}

std::vector<std::shared_ptr<HVChatClient>> IRCHelper::chatClients() const
{
    hvchat::assertMainThread();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<HVChatClient>> out;
    for (const Entry& e : entries_)
        if (auto client = e.client.lock())
            out.push_back(std::move(client));
    return out;
}

std::shared_ptr<HVChatClient> IRCHelper::find(const void* pointer, std::uint64_t registration) const
{
    // Unlike the public methods, find records no main-thread assertion; its callers already do.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_)
        if (e.pointer == pointer && e.registration == registration)
            return e.client.lock();
    return nullptr;
}

void IRCHelper::chatClientOnMessage(const void* pointer, std::uint64_t registration, const std::string& text,
                                    const std::string& user)
{
    hvchat::assertMainThread();
    // find has released the lock before the client is called, so the client's handlers may use the
    // registry again without deadlocking on the non-recursive mutex.
    if (auto client = find(pointer, registration))
        client->onMessage(text, user);
}

void IRCHelper::chatClientOnMessageSent(const void* pointer, std::uint64_t registration, const std::string& text,
                                        const std::string& user)
{
    hvchat::assertMainThread();
    if (auto client = find(pointer, registration))
        client->onMessageSent(text, user);
}

void IRCHelper::chatClientOnError(const void* pointer, std::uint64_t registration, std::int32_t code)
{
    hvchat::assertMainThread();
    if (auto client = find(pointer, registration))
        client->onError(code);
}
