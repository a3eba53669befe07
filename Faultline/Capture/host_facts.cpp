/*
 * Reads host facts from uname, /proc/cpuinfo and the system locale; each reader returns "(failed)"
 * when its source cannot be read.
 */
#include "Faultline/Capture/host_facts.h"

#include <QLocale>

#include <algorithm>
#include <fstream>
#include <sys/utsname.h>

namespace faultline {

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
            // The value starts two characters past the colon, after ": "; std::min keeps the start
            // in range, so a line ending at its colon gives an empty string.
            if (colon != std::string::npos)
                return line.substr(std::min(line.size(), colon + 2));
        }
    }
    return "(failed)";
}

std::string localeIdentifier()
{
    return QLocale::system().name().toStdString();
}

} // namespace faultline
