/*
 * Holds scene factories in one process-wide map keyed by the pair (storyboard, identifier) and
 * guarded by a mutex. Registration inserts, replaces or erases under the lock. Lookups copy the
 * factory out under the lock, and callers run that copy after the lock is released.
 */
#include "platform/appkit/scene_registry.h"

#include <QtGlobal>

#include <map>
#include <mutex>
#include <utility>

namespace platform {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, SceneFactory, std::less<>> factories;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

SceneFactory factoryOf(std::string_view storyboard, std::string_view identifier)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    const auto found = r.factories.find(std::pair(std::string(storyboard), std::string(identifier)));
    // A copy is answered, so the caller keeps a usable factory even if the entry is replaced or
    // removed afterwards; a missing key gives an empty function.
    return found == r.factories.end() ? SceneFactory() : found->second;
}

} // namespace

void registerScene(std::string storyboard, std::string identifier, SceneFactory factory)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto key = std::pair(std::move(storyboard), std::move(identifier));
    // Erasing a key that is not registered does nothing.
    if (factory)
        r.factories[std::move(key)] = std::move(factory);
    else
        r.factories.erase(key);
}

bool hasScene(std::string_view storyboard, std::string_view identifier)
{
    // Only a non-empty factory counts, and registerScene never stores an empty one.
    return static_cast<bool>(factoryOf(storyboard, identifier));
}

ObjectRef instantiateScene(std::string_view storyboard, std::string_view identifier)
{
    // Called outside the lock: a factory may itself instantiate scenes.
    const SceneFactory factory = factoryOf(storyboard, identifier);
    if (!factory) {
        qWarning("Storyboard \"%.*s\" has no scene with the identifier \"%.*s\"", int(storyboard.size()),
                 storyboard.data(), int(identifier.size()), identifier.data());
        return nullptr;
    }
    // The factory's result is passed on as it is, null included.
    return factory();
}

} // namespace platform
