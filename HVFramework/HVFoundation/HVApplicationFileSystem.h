#pragma once
// The user's folders as paths: home, temporary and documents (XDG documents folder).
//
// Threads: any.

#include <string>

namespace HV {

// The home folder, without a closing "/".
std::string homeDirectory();
// The temporary folder (TMPDIR, else /tmp), with a closing "/".
std::string temporaryDirectory();
// The documents folder, with a closing "/".
std::string documentsDirectory();

// The folder's path joined with the name by one "/" (no name: the folder's path as above).
std::string filePathInHome(const std::string& name);
std::string filePathInTemp(const std::string& name);
std::string filePathInDocuments(const std::string& name);

} // namespace HV
