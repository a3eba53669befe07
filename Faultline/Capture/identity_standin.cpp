/*
 * Gathers host and application facts for run metadata from the DMI product name in sysfs, uname,
 * /proc/cpuinfo, QSysInfo, the QCoreApplication settings and the system locale, each returned as a
 * std::string.
 */
#include "Faultline/Capture/identity_standin.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSysInfo>

#include <algorithm>
#include <fstream>
#include <sys/utsname.h>

namespace faultline {

std::string hostModel()
{
    std::ifstream file("/sys/devices/virtual/dmi/id/product_name");
    std::string model;
    std::getline(file, model);
    // An absent or empty DMI product name falls back to the uname machine string, such as
    // "x86_64".
    return model.empty() ? hostMachine() : model;
}

std::string hostMachine()
{
    utsname name{};
    return uname(&name) == 0 ? name.machine : "(failed)";
}

std::string hostCPU()
{
    std::ifstream file("/proc/cpuinfo");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                return line.substr(std::min(line.size(), colon + 2));
        }
    }
    return "(failed)";
}

std::string osBuildVersion()
{
    return QSysInfo::kernelVersion().toStdString();
}

std::string osDisplayVersion()
{
    return QSysInfo::productVersion().toStdString();
}

std::string sanitizedBundleIdentifier()
{
    std::string identifier = QCoreApplication::organizationDomain().toStdString();
    const std::string name = QCoreApplication::applicationName().toStdString();
    // Joins domain and name with a dot, e.g. "example.org" and "App" give "example.org.App"; with
    // no domain only the name is used.
    identifier = identifier.empty() ? name : identifier + "." + name;
    // Slashes become underscores, so the identifier holds no path separator.
    std::replace(identifier.begin(), identifier.end(), '/', '_');
    return identifier;
}

std::string bundleVersion()
{
    return QCoreApplication::applicationVersion().toStdString();
}

// Returns the same application version string as bundleVersion.
std::string bundleShortVersion()
{
    return QCoreApplication::applicationVersion().toStdString();
}

std::string localeIdentifier()
{
    return QLocale::system().name().toStdString();
}

} // namespace faultline
