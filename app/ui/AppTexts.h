#pragma once
// The application's user-visible texts, for both programs: looked up by key in the main bundle's
// default strings table with an empty default, so a key without a text (or a program without a
// bundle) shows the key itself. The one lookup of the application's texts; localizedQString is
// the same text for a widget.
//
// Threads: any.

#include <QString>

#include <string>

std::string localizedText(const std::string& key);
QString localizedQString(const std::string& key);
