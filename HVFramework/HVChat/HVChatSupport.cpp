/*
 * Keeps the main-thread hop and the string lookup behind one mutex. When they are unset, it falls
 * back to a Dispatcher on the main queue and to the bundle texts and the built-in texts.
 */
#include "HVFramework/HVChat/HVChatSupport.h"

#include "HVFramework/HVFoundation/Diagnostics.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVBundleExtensions.h"
#include "platform/dispatch/dispatch_queue.h"

#include <map>
#include <mutex>

namespace hvchat {
namespace {

// Function-local statics are built once even when first called from several threads at the same
// time; this one mutex guards both seams.
std::mutex& seamMutex()
{
    static std::mutex mutex;
    return mutex;
}
MainHop& hop()
{
    static MainHop h;
    return h;
}
StringLookup& lookup()
{
    static StringLookup l;
    return l;
}

// The component's own texts, for keys that neither the set lookup nor the bundles know.
const std::map<std::string, std::string>& builtInTexts()
{
    static const std::map<std::string, std::string> texts = {
        {"chatClient.error.connection", "Could not connect to the chat."},
        {"chatClient.error.authenticationError", "The chat did not accept your sign-in."},
        {"chatClient.error.nickAlreadyTaken", "That chat name is already taken."},
        {"chatClient.error.roomJoin", "Could not join the chat room."},
        {"chatClient.error.loginNeeded", "Sign in to chat in this room."},
    };
    return texts;
}

} // namespace

void setMainHop(MainHop h)
{
    std::lock_guard<std::mutex> lock(seamMutex());
    hop() = std::move(h);
}

void toMain(std::function<void()> block)
{
    MainHop h;
    {
        std::lock_guard<std::mutex> lock(seamMutex());
        // The hop is copied under the lock and called outside it, so a slow hop, or one that calls
        // setMainHop, neither blocks other callers nor deadlocks.
        h = hop();
    }
    if (h)
        h(std::move(block));
    else
        Dispatcher::create(platform::DispatchQueue::main(), false)->setBlock(std::move(block));
}

void assertMainThread()
{
    if (!platform::isMainThread())
        Diagnostics::recordMainThreadAssert();
}

void setStringLookup(StringLookup l)
{
    std::lock_guard<std::mutex> lock(seamMutex());
    lookup() = std::move(l);
}

std::string localizedString(const std::string& key)
{
    StringLookup l;
    {
        std::lock_guard<std::mutex> lock(seamMutex());
        l = lookup();
    }
    if (l) {
        // A set lookup replaces the bundles entirely; only its empty answer falls through to the
        // built-in table.
        std::string text = l(key);
        if (!text.empty())
            return text;
    } else {
        // The main bundle's text, else the chat component's bundle; both answer the key itself
        // when they have no text for it.
        std::string text = HV::localizedStringForKey(key, HV::RTMPObjCBundle());
        if (!text.empty() && text != key)
            return text;
    }
    auto it = builtInTexts().find(key);
    // A key found nowhere is returned as it is: localizedString("x") gives "x".
    return it != builtInTexts().end() ? it->second : key;
}

} // namespace hvchat
