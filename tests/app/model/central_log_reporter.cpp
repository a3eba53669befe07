// A broadcaster that reports events and then waits to be killed: the central-log test kills it
// with SIGKILL and checks that a new client sends what it had queued.
//   central_log_reporter <keychain folder> <number of events> [<event log URL> <CA file>]
// With an event log it flushes the events there, then reports one more ("after the flush"), so
// that a pack is out when the kill comes. The test watches the keychain until it holds every
// record.

#include "app/model/HVXCentralLogClient.h"
#include "app/model/PanoptraCentralLogFormatter.h"

#include <QCoreApplication>

#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3 && argc != 5)
        return 2;
    HVXCentralLogClient::Options options;
    options.keychain = HVKeychain::createWithServiceIdentifier("tv.halvane.test", platform::KeychainStore(argv[1]));
    options.batchPeriod = 0; // nothing leaves by the timer: only the flush asked for here
    // Without an event log, port 9 on loopback: nobody listens, and nothing is ever sent there.
    const std::string url = argc == 5 ? argv[3] : "https://127.0.0.1:9/eventtracking.mac.xbq/";
    if (argc == 5)
        options.configuration.trust.caFile = argv[4];
    auto client = HVXCentralLogClient::create(url, PanoptraCentralLogFormatter::create(), options);
    const int count = std::stoi(argv[2]);
    for (int i = 0; i < count; ++i)
        client->reportCategory(platform::Value("Background operation"), platform::Value(std::to_string(i)),
                               platform::Value("load"), nullptr);
    if (argc == 5) {
        client->flush();
        client->reportCategory(platform::Value("Background operation"), platform::Value("after the flush"),
                               platform::Value("load"), nullptr);
    }
    for (;;)
        ::pause();
}
