#include "Vexel/VXNetworkReachabilityManager.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

using platform::ReachabilityFlag::ConnectionOnDemand;
using platform::ReachabilityFlag::ConnectionOnTraffic;
using platform::ReachabilityFlag::ConnectionRequired;
using platform::ReachabilityFlag::InterventionRequired;
using platform::ReachabilityFlag::Reachable;
using testing_support::pumpEvents;
using testing_support::pumpUntil;

TEST(VXReachability, StatusFromFlags)
{
    struct Case {
        std::uint32_t flags;
        VXNetworkReachabilityStatus status;
    };
    const Case cases[] = {
        {0, VXNetworkReachabilityStatus::NotReachable},
        {ConnectionRequired, VXNetworkReachabilityStatus::NotReachable},
        {Reachable, VXNetworkReachabilityStatus::ReachableViaWiFi},
        {Reachable | ConnectionRequired, VXNetworkReachabilityStatus::NotReachable},
        {Reachable | ConnectionRequired | ConnectionOnDemand, VXNetworkReachabilityStatus::ReachableViaWiFi},
        {Reachable | ConnectionRequired | ConnectionOnTraffic, VXNetworkReachabilityStatus::ReachableViaWiFi},
        {Reachable | ConnectionRequired | ConnectionOnDemand | InterventionRequired,
         VXNetworkReachabilityStatus::NotReachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(VXReachabilityStatusForFlags(c.flags), c.status);
    }
}

TEST(VXReachability, DisplayStrings)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {-1, "Unknown"}, {0, "Not Reachable"}, {1, "Reachable via WWAN"}, {2, "Reachable via WiFi"}, {7, "Unknown"}};
    for (const auto& [status, text] : cases)
        EXPECT_EQ(VXReachabilityStatusDisplayString(status), text);
}

TEST(VXReachability, AddressManagerReportsRightAfterStarting)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    auto manager = VXNetworkReachabilityManager::managerForAddress(reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->networkReachabilityStatus(), VXNetworkReachabilityStatus::Unknown);

    std::vector<VXNetworkReachabilityStatus> blockStatuses;
    manager->setReachabilityStatusChangeBlock([&](VXNetworkReachabilityStatus s) { blockStatuses.push_back(s); });
    std::vector<std::int64_t> notified;
    auto& center = platform::NotificationCenter::defaultCenter();
    auto observer = center.addObserver(VXReachabilityDidChangeNotification, nullptr, [&](const platform::NotificationRef& n) {
        notified.push_back(n->userInfo()->get(VXReachabilityNotificationStatusItem).integerValue());
    });
    std::vector<bool> reachableSeen;
    auto observation = manager->addObserver("reachable", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                                reachableSeen.push_back(change.newValue.boolValue());
                                            });

    manager->startMonitoring();
    ASSERT_TRUE(pumpUntil([&] { return !notified.empty(); }));
    EXPECT_EQ(manager->networkReachabilityStatus(), VXNetworkReachabilityStatus::ReachableViaWiFi);
    EXPECT_TRUE(manager->isReachable());
    EXPECT_TRUE(manager->isReachableViaWiFi());
    EXPECT_FALSE(manager->isReachableViaWWAN());
    EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable via WiFi");
    EXPECT_EQ(blockStatuses, (std::vector{VXNetworkReachabilityStatus::ReachableViaWiFi}));
    EXPECT_EQ(notified, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(reachableSeen, (std::vector<bool>{true}));
    center.removeObserver(observer);
}

TEST(VXReachability, HostNameManagerWaitsForTheFirstCallbackAndSchedulesOnce)
{
    auto manager = VXNetworkReachabilityManager::managerForDomain("localhost");
    ASSERT_TRUE(manager);
    int calls = 0;
    manager->setReachabilityStatusChangeBlock([&](VXNetworkReachabilityStatus) { ++calls; });
    manager->startMonitoring();
    manager->startMonitoring();
    // Nothing is known before the first report of the watcher.
    EXPECT_EQ(manager->networkReachabilityStatus(), VXNetworkReachabilityStatus::Unknown);
    EXPECT_TRUE(manager->networkReachability()->isScheduled());
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    EXPECT_EQ(manager->networkReachabilityStatus(), VXNetworkReachabilityStatus::ReachableViaWiFi);
    // The first start's resolution was dropped by the second start: one report only.
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(calls, 1);

    manager->stopMonitoring();
    EXPECT_FALSE(manager->networkReachability()->isScheduled());
}

TEST(VXReachability, OnlyTheThreeCreatorsMakeManagers)
{
    EXPECT_FALSE(VXNetworkReachabilityManager::initWithReachability(nullptr, VXNetworkReachabilityAssociation::ForName));
    EXPECT_FALSE(VXNetworkReachabilityManager::managerForDomain(""));
    sockaddr bogus{};
    bogus.sa_family = AF_UNIX;
    EXPECT_FALSE(VXNetworkReachabilityManager::managerForAddress(&bogus, sizeof bogus));
    EXPECT_EQ(VXNetworkReachabilityManager::sharedManager(), VXNetworkReachabilityManager::sharedManager());
    EXPECT_EQ(VXNetworkReachabilityManager::sharedManager()->networkReachabilityAssociation(),
              VXNetworkReachabilityAssociation::ForAddress);
}
