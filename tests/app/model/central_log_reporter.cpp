// A broadcaster that reports events and then waits to be killed: the central-log test kills it
// with SIGKILL and checks that a new client sends what it had queued.
//   central_log_reporter <keychain folder> <number of events>
// The test watches the keychain until it holds every record.

#include "app/model/HVXCentralLogClient.h"
#include "app/model/PanoptraCentralLogFormatter.h"

#include <QCoreApplication>

#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3)
        return 2;
    HVXCentralLogClient::Options options;
    options.keychain = HVKeychain::createWithServiceIdentifier("tv.halvane.test", platform::KeychainStore(argv[1]));
    options.batchPeriod = 0; // nothing leaves: the records stay queued until the kill
    // Port 9 on loopback: nobody listens, and nothing is ever sent there anyway.
    auto client = HVXCentralLogClient::create("https://127.0.0.1:9/eventtracking.mac.xbq/",
                                              PanoptraCentralLogFormatter::create(), options);
    const int count = std::stoi(argv[2]);
    for (int i = 0; i < count; ++i)
        client->reportCategory(platform::Value("Background operation"), platform::Value(std::to_string(i)),
                               platform::Value("load"), nullptr);
    for (;;)
        ::pause();
}
