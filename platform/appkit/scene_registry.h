#pragma once
// Screens and windows by storyboard and identifier: no interface files are loaded by name;
// each screen is made in code by a factory registered under the storyboard's name ("Main") and
// the scene's identifier ("OverlayController"). Whoever owns a screen registers its factory at
// start-up; code that presents a screen by identifier asks the registry.
//
// Threads: registration and instantiation on the main thread (factories make widgets).

#include "platform/foundation/object.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

using SceneFactory = std::function<ObjectRef()>;

// Registers (or replaces) the factory of a scene. A null factory removes it.
void registerScene(std::string storyboard, std::string identifier, SceneFactory factory);
bool hasScene(std::string_view storyboard, std::string_view identifier);
// A new object of the scene, or null (with a warning in the log) when the storyboard has no scene
// of that identifier.
ObjectRef instantiateScene(std::string_view storyboard, std::string_view identifier);

} // namespace platform
