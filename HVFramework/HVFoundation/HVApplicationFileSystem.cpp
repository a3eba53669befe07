#include "HVFramework/HVFoundation/HVApplicationFileSystem.h"

#include <QDir>
#include <QStandardPaths>

namespace HV {
namespace {

std::string withSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// A name is appended after exactly one "/": a bare append would name a sibling of the folder
// ("/home/ann" + "x" is "/home/annx", outside the home folder).
std::string joined(const std::string& folder, const std::string& name)
{
    if (name.empty())
        return folder;
    std::string out = withSlash(folder);
    std::size_t start = 0;
    while (start < name.size() && name[start] == '/')
        ++start;
    return out + name.substr(start);
}

} // namespace

std::string homeDirectory()
{
    std::string home = QDir::homePath().toStdString();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

std::string temporaryDirectory()
{
    return withSlash(QDir::tempPath().toStdString());
}

std::string documentsDirectory()
{
    // The last of the documents folders, as Qt lists them (the user's own comes first).
    auto folders = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
    QString folder = folders.isEmpty() ? QDir::homePath() + "/Documents" : folders.last();
    return withSlash(folder.toStdString());
}

std::string filePathInHome(const std::string& name) { return joined(homeDirectory(), name); }
std::string filePathInTemp(const std::string& name) { return joined(temporaryDirectory(), name); }
std::string filePathInDocuments(const std::string& name) { return joined(documentsDirectory(), name); }

} // namespace HV
