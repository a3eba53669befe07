#pragma once
// A description of the machine, gathered once when the object is made, for the start-up log and
// its analytics event.
//
// Sources, all read from files under a root folder ("/" unless a test gives a fixture tree):
//   sysName            proc/sys/kernel/hostname (uname's node name)
//   sysOSName          proc/sys/kernel/version (uname's version)
//   sysOSVersion       getOSVersionInfo(): "<PRETTY_NAME> (<kernel release>)" from etc/os-release
//                      (else usr/lib/os-release) and proc/sys/kernel/osrelease
//   sysPhysicalMemory  proc/meminfo MemTotal in bytes (what sysconf's physical pages count)
//   sysSerialNumber    sys/class/dmi/id/product_serial (only root may read it: nil otherwise)
//   sysUUID            sys/class/dmi/id/product_uuid (likewise)
//   sysModelID         sys/class/dmi/id/product_name (the model the crash kit reports)
//   sysProcessorName   parseBrandName of proc/cpuinfo's first "model name"
//   sysProcessorSpeed  sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq (kHz) in Hz, else
//                      proc/cpuinfo's "cpu MHz" x 10^6, as a decimal string
//   sysProcessorCount  distinct (physical id, core id) pairs of proc/cpuinfo (physical cores),
//                      else the number of its "processor" entries
// and the user's login and full name from the password database. Each value is nil (a nil
// platform::Value) when its source is missing or unreadable; sysModelName is never filled.
//
// Threads: made and read on any one thread.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <filesystem>
#include <memory>
#include <string>

class SystemInfo : public platform::Object {
    PLATFORM_OBJECT(SystemInfo, platform::Object)
public:
    static std::shared_ptr<SystemInfo> create();
    static std::shared_ptr<SystemInfo> createWithRoot(std::filesystem::path root);

    const platform::Value& sysName() const { return sysName_; }
    const platform::Value& sysUserName() const { return sysUserName_; }
    const platform::Value& sysFullUserName() const { return sysFullUserName_; }
    const platform::Value& sysOSName() const { return sysOSName_; }
    const platform::Value& sysOSVersion() const { return sysOSVersion_; }
    const platform::Value& sysPhysicalMemory() const { return sysPhysicalMemory_; }
    const platform::Value& sysSerialNumber() const { return sysSerialNumber_; }
    const platform::Value& sysUUID() const { return sysUUID_; }
    const platform::Value& sysModelID() const { return sysModelID_; }
    const platform::Value& sysModelName() const { return sysModelName_; }
    const platform::Value& sysProcessorName() const { return sysProcessorName_; }
    const platform::Value& sysProcessorSpeed() const { return sysProcessorSpeed_; }
    const platform::Value& sysProcessorCount() const { return sysProcessorCount_; }

    platform::Value getOSVersionInfo() const;

    // The brand string's words up to "CPU", without empty parts, "(R)"/"(TM)" marks and parts
    // that start with a digit: "Intel(R) Core(TM) i7-4870HQ CPU @ 2.50GHz" gives "Intel Core i7".
    // nil gives nil.
    static platform::Value parseBrandName(const platform::Value& brand);

private:
    explicit SystemInfo(std::filesystem::path root) : root_(std::move(root)) {}
    void setupSystemInformation();
    // The file's first line without its line end and trailing blanks; nil when it cannot be read
    // or is empty.
    platform::Value firstLine(const std::filesystem::path& relative) const;

    std::filesystem::path root_;
    platform::Value sysName_;
    platform::Value sysUserName_;
    platform::Value sysFullUserName_;
    platform::Value sysOSName_;
    platform::Value sysOSVersion_;
    platform::Value sysPhysicalMemory_;
    platform::Value sysSerialNumber_;
    platform::Value sysUUID_;
    platform::Value sysModelID_;
    platform::Value sysModelName_;
    platform::Value sysProcessorName_;
    platform::Value sysProcessorSpeed_;
    platform::Value sysProcessorCount_;
};
