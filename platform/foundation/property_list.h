#pragma once
// XML property lists over platform::Value: bundle descriptions (Info.plist), user defaults and
// other small stored documents.
//
// Kinds: dictionaries (string keys, insertion order kept), arrays, strings, integers (signed and
// unsigned 64-bit), reals, booleans, dates (ISO 8601, UTC, whole seconds as the format keeps
// them) and data (Base64). Writing anything else (nil, null, objects, errors, sets, structures,
// non-string keys) fails with a message and writes nothing.
//
// Threads: stateless; any thread.

#include "platform/foundation/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// The document's top value, or nullopt with a message (line and reason) on malformed input.
std::optional<Value> propertyListFromXML(std::string_view xml, std::string* errorMessage = nullptr);
std::optional<Value> readPropertyListFile(const std::string& path, std::string* errorMessage = nullptr);

// The XML document (with its declaration and DOCTYPE, tab-indented), or nullopt with a message
// when the value holds a kind a property list cannot carry.
std::optional<std::string> propertyListXML(const Value& value, std::string* errorMessage = nullptr);
// Written atomically (a temporary file renamed over the path, mode 0644); false with a message
// otherwise, the old file left as it was.
bool writePropertyListFile(const Value& value, const std::string& path, std::string* errorMessage = nullptr);

// A property list that a program keeps its state in (user defaults, the kit's defaults): read
// and written as a store (loadStoredFile, saveStoredFile in file_utilities.h), so a writer killed
// in the middle of a write leaves nothing beside the file. Reading: nullopt with an empty message
// when there is no file, with a message when it cannot be read or parsed.
std::optional<Value> readPropertyListStore(const std::string& path, std::string* errorMessage = nullptr);
bool writePropertyListStore(const Value& value, const std::string& path, mode_t mode = 0644,
                            std::string* errorMessage = nullptr);

} // namespace platform
