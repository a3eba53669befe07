// The broadcaster's entry point: installs the program's user defaults where the frameworks read
// them, then hands control to the application loop.

#include "HVFramework/HVFoundation/HVKeychain.h"
#include "HVFramework/HVFoundation/HVUserDefaultsSource.h"
#include "Trellis/FLTUserDefaults.h"
#include "platform/foundation/user_defaults.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    auto defaults = platform::UserDefaults::standardUserDefaults();
    HVKeychain::setStandardUserDefaults(HVUserDefaultsSource::sourceForUserDefaults(defaults));
    FLTUserDefaults::setApplicationDefaultsSource(FLTApplicationDefaultsSource::sourceForUserDefaults(defaults));
    const int status = application.exec();
    defaults->synchronize();
    return status;
}
