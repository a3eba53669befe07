// device_identity_worker
// Prints the device identifier and the rpin of the current device, one per line, as the program
// would read them at launch (the default keychain under $XDG_DATA_HOME). Exits 0.

#include "HVFramework/HVFoundation/UIDevice.h"

#include <cstdio>

int main()
{
    auto device = UIDevice::currentDevice();
    const std::string identifier = device->hvDeviceIdentifier();
    const std::string rpin = device->hvRpin();
    std::printf("%s\n%s\n", identifier.c_str(), rpin.c_str());
    return 0;
}
