#pragma once
// The foundation library's own localized texts (relative dates, viewer counts), looked up by key.
// Until a bundle layer supplies its tables, the English texts built in here answer; a key without
// a text answers itself.
//
// Threads: any; installing a lookup is for start-up, before texts are asked for.

#include <functional>
#include <optional>
#include <string>

namespace HV {

// The text for the key: the installed lookup's answer, else the built-in English text, else the
// key itself.
std::string foundationLocalizedString(const std::string& key);

// Installs the bundle layer's lookup (nullptr restores the built-in texts only). An answer of
// nullopt falls back to the built-in texts.
void setFoundationStringsLookup(std::function<std::optional<std::string>(const std::string& key)> lookup);

} // namespace HV
