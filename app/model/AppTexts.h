#pragma once
// The application's user-visible texts: looked up by key in the main bundle's default strings
// table with an empty default, so a key without a text shows as the key itself.
//
// Threads: any.

#include <string>

std::string localizedText(const std::string& key);
