#pragma once
// Names shared by the whole HTTP library: every notification name, user-info key, queue label,
// lock name and error domain starts with one reverse-DNS prefix.

#include <string>

inline const std::string kVXLibraryPrefix = "com.tessarine.vexel";

inline std::string VXName(const char* suffix) { return kVXLibraryPrefix + suffix; }

// The library's messages are looked up in its strings table; without a translation the key itself
// is the text. No table ships yet, so the key is the text.
std::string VXLocalizedString(const std::string& key);
