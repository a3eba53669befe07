/*
 * Tests the reachability manager, first as pure mappings from flags to a status and from a status
 * to display text. It then checks managers for an address and for a host name on the live machine,
 * and which creators return a manager at all. Last, a child process in a network namespace of its
 * own changes links step by step and prints what four managers report and what a direct probe
 * says; the parent compares those lines with the step table. Only after startMonitoring does
 * status leave Unknown, through a change block, a notification and key-value observation of
 * "reachable".
 */
#include "Vexel/VXNetworkReachabilityManager.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/child_roles.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

using platform::ReachabilityFlag::ConnectionOnDemand;
using platform::ReachabilityFlag::ConnectionOnTraffic;
using platform::ReachabilityFlag::ConnectionRequired;
using platform::ReachabilityFlag::InterventionRequired;
using platform::ReachabilityFlag::Reachable;
using testing_support::pumpEvents;
using testing_support::pumpUntil;

// Without Reachable the status is NotReachable. Reachable together with ConnectionRequired is
// NotReachable unless the connection can be made on demand or on traffic, and InterventionRequired
// turns even that back to NotReachable. Reachable alone maps to ReachableViaWiFi.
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

// Statuses -1 to 2 have their own text, and a value outside that range, such as 7, gives "Unknown"
// as -1 does.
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
    // The notification's status item holds the status as an integer, which is 2 for
    // ReachableViaWiFi, as the check below shows.
    auto observer = center.addObserver(VXReachabilityDidChangeNotification, nullptr, [&](const platform::NotificationRef& n) {
        notified.push_back(n->userInfo()->get(VXReachabilityNotificationStatusItem).integerValue());
    });
    std::vector<bool> reachableSeen;
    // With the New option the change carries the new value, read here as a bool.
    auto observation = manager->addObserver("reachable", platform::KeyValueObservingOptions::New,
                                            [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                                reachableSeen.push_back(change.newValue.boolValue());
                                            });

    manager->startMonitoring();
    // Waits for the notification; the checks below need the block and the observer to have run as
    // well by then.
    ASSERT_TRUE(pumpUntil([&] { return !notified.empty(); }));
    EXPECT_EQ(manager->networkReachabilityStatus(), VXNetworkReachabilityStatus::ReachableViaWiFi);
    EXPECT_TRUE(manager->isReachable());
    EXPECT_TRUE(manager->isReachableViaWiFi());
    EXPECT_FALSE(manager->isReachableViaWWAN());
    // Status 2 is "reachable over the local network"; the text names it as it is.
    EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Reachable on this computer");
    EXPECT_EQ(blockStatuses, (std::vector{VXNetworkReachabilityStatus::ReachableViaWiFi}));
    EXPECT_EQ(notified, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(reachableSeen, (std::vector<bool>{true}));
    // The default center outlives this test while the observer's block refers to locals, so the
    // observer is removed before they go.
    center.removeObserver(observer);
}

// A manager for a host name stays Unknown until the watcher's first callback. Starting it twice
// leaves it scheduled once and gives a single report.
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
    // The reachability is already scheduled right after start, before any report has come.
    EXPECT_TRUE(manager->networkReachability()->isScheduled());
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    EXPECT_EQ(manager->networkReachabilityStatus(), VXNetworkReachabilityStatus::ReachableViaWiFi);
    // The first start's resolution was dropped by the second start: one report only.
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(calls, 1);

    manager->stopMonitoring();
    // stopMonitoring unschedules the reachability.
    EXPECT_FALSE(manager->networkReachability()->isScheduled());
}

// A null reachability, an empty domain and a non-IP address family (AF_UNIX) each give no manager.
// sharedManager returns one instance, associated by address; the child lists it first and reports
// it as "any network".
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

namespace {

// A network of the test's own, changed step by step as a user's machine changes: what each
// manager reports (through rtnetlink's events) and what a probe says at once, for the wildcard
// (any network), loopback, a host across a veth pair and a host name.
struct NetworkStep {
    const char* name;
    const char* commands; // run by sh in the namespace
    // Expected texts for the four managers, in the order the child creates them.
    const char* anyNetwork;
    const char* loopback;
    const char* acrossTheVeth;
    const char* localhost;
};

// The texts a manager gives: loopback alone gives kThisComputer, and a veth link with both ends up
// gives kWired.
constexpr const char* kNotReachable = "Not Reachable";
constexpr const char* kThisComputer = "Reachable on this computer";
constexpr const char* kWired = "Reachable via wired network";

const NetworkStep kNetworkSteps[] = {
    {"nothing up", "", kNotReachable, kNotReachable, kNotReachable, kNotReachable},
    {"loopback only", "ip link set lo up", kNotReachable, kThisComputer, kNotReachable, kThisComputer},
    {"a veth pair whose far end is down (no link)",
     "ip link add t0 type veth peer name t1 && ip addr add 10.43.0.1/24 dev t0 && ip link set t0 up", kNotReachable,
     kThisComputer, kNotReachable, kThisComputer},
    {"the far end up", "ip link set t1 up", kWired, kThisComputer, kWired, kThisComputer},
    {"the interface down again", "ip link set t0 down", kNotReachable, kThisComputer, kNotReachable, kThisComputer},
    // Loopback's routes stay in the table when it goes down; nothing gets through.
    {"loopback down again", "ip link set lo down", kNotReachable, kNotReachable, kNotReachable, kNotReachable},
};

// Exit status the child uses when unshare fails, so the parent can tell it apart from a failed
// step (2) and skip the test.
constexpr int kNoNamespace = 77;

// The parent builds its expected lines with this same function, so only the status texts can
// differ.
std::string stepLine(const NetworkStep& step, const char* anyNetwork, const char* loopback, const char* acrossTheVeth,
                     const char* localhost)
{
    std::ostringstream line;
    line << step.name << ": any network: " << anyNetwork << "; 127.0.0.1: " << loopback << "; 10.43.0.2: " << acrossTheVeth
         << "; localhost: " << localhost;
    return line.str();
}

// Reads the current flags directly and turns them into text the same way a manager does, for
// comparison with what the manager reported.
std::string probedText(const std::shared_ptr<VXNetworkReachabilityManager>& manager)
{
    const std::uint32_t flags = manager->networkReachability()->currentFlags();
    return VXReachabilityStatusDisplayString(std::int64_t(VXReachabilityStatusForFlags(flags)), flags);
}

// Builds a sockaddr_in from dotted IPv4 text with port zero and makes an address manager for it.
std::shared_ptr<VXNetworkReachabilityManager> managerForIPv4(const char* text)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, text, &address.sin_addr);
    return VXNetworkReachabilityManager::managerForAddress(reinterpret_cast<sockaddr*>(&address), sizeof address);
}

} // namespace

// Runs in a network namespace it makes for itself (before any thread of its own exists, so every
// thread and the watcher's rtnetlink socket live there), and prints per step what the managers
// reported and what a probe says, one line each.
TESSARINE_CHILD_ROLE(reachabilityInANetworkOfItsOwn)
{
    // On failure the child prints the reason from errno and exits with kNoNamespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::printf("no network namespace: %s\n", std::strerror(errno));
        return kNoNamespace;
    }
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string("/usr/sbin:/sbin:") + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // This order matches the fields of NetworkStep: any network, loopback, across the veth,
    // localhost.
    const std::shared_ptr<VXNetworkReachabilityManager> managers[] = {
        VXNetworkReachabilityManager::sharedManager(), managerForIPv4("127.0.0.1"), managerForIPv4("10.43.0.2"),
        VXNetworkReachabilityManager::managerForDomain("localhost")};
    for (const auto& manager : managers)
        manager->startMonitoring();
    for (const NetworkStep& step : kNetworkSteps) {
        // The first step has empty commands and skips the shell; a command that fails ends the
        // child with status 2.
        if (*step.commands && std::system(step.commands) != 0) {
            std::printf("%s: the commands failed\n", step.name);
            return 2;
        }
        const char* expected[] = {step.anyNetwork, step.loopback, step.acrossTheVeth, step.localhost};
        auto reportedAsExpected = [&] {
            for (std::size_t i = 0; i < std::size(managers); ++i)
                if (managers[i]->localizedNetworkReachabilityStatusString() != expected[i])
                    return false;
            return true;
        };
        // A change comes as a report of the watcher; a state that stays as it was shows in the
        // probe, which the step's own events cannot have overtaken.
        testing_support::pumpUntil(reportedAsExpected, std::chrono::seconds(20));
        std::string reported[4], probed[4];
        for (std::size_t i = 0; i < std::size(managers); ++i) {
            reported[i] = managers[i]->localizedNetworkReachabilityStatusString();
            probed[i] = probedText(managers[i]);
        }
        std::printf("reported %s\n", stepLine(step, reported[0].c_str(), reported[1].c_str(), reported[2].c_str(), reported[3].c_str()).c_str());
        std::printf("probed %s\n", stepLine(step, probed[0].c_str(), probed[1].c_str(), probed[2].c_str(), probed[3].c_str()).c_str());
        // Flushed per step so the lines already printed reach the log even if a later step stalls
        // until the parent's timeout.
        std::fflush(stdout);
    }
    return 0;
}

// Runs the child role with its output in a log, waits up to 120 seconds, skips when the namespace
// cannot be made, and otherwise compares the child's step lines with lines built from the table.
TEST(VXReachability, FollowsTheMachinesNetworkInANamespaceOfItsOwn)
{
    testing_support::TempDir dir;
    testing_support::ChildProcess child;
    const bool started = child.start(testing_support::childRoleCommand("reachabilityInANetworkOfItsOwn"), dir.path() / "child.log");
    testing_support::clearChildRole();
    ASSERT_TRUE(started);
    const int status = child.wait(std::chrono::seconds(120));
    std::ostringstream output;
    output << std::ifstream(dir.path() / "child.log").rdbuf();
    if (status == kNoNamespace)
        GTEST_SKIP() << "making a network namespace needs CAP_SYS_ADMIN (root): " << output.str();
    ASSERT_EQ(status, 0) << output.str();
    // The steps' lines, without what else the child wrote (its log).
    std::istringstream lines(output.str());
    std::string steps;
    // Only lines starting with "reported " or "probed " are kept.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("reported ") || line.starts_with("probed "))
            steps += line + "\n";
    std::ostringstream expected;
    // For each step the child prints a reported line and then a probed line, so the expected text
    // follows the same order.
    for (const NetworkStep& step : kNetworkSteps)
        for (const char* what : {"reported ", "probed "})
            expected << what << stepLine(step, step.anyNetwork, step.loopback, step.acrossTheVeth, step.localhost) << "\n";
    EXPECT_EQ(steps, expected.str()) << output.str();
}
