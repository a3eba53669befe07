// The session manager's commands against the fake service's RTMP side, whose recorder and poll
// answer every step: the answers come back as listener events on the main thread.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"
#include "platform/foundation/bundle.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using testing_support::pumpUntil;
using namespace std::chrono_literals;

namespace {

// The folder that holds the broadcaster library's resource bundle, as the program's resources do.
const std::filesystem::path kResources = testing_support::sourceDir() / "HVFramework/HVBroadcaster/Resources";

// The English texts of the shipped bundle.
std::map<std::string, std::string> shippedTexts()
{
    std::ifstream in(kResources / "HVBroadcaster.bundle/en.lproj/Localizable.strings");
    std::stringstream text;
    text << in.rdbuf();
    return platform::parseStringsTable(text.str()).value_or(std::map<std::string, std::string>());
}

class Events : public platform::Object, public IRtmpManagerListener {
    PLATFORM_OBJECT(Events, platform::Object)
public:
    static std::shared_ptr<Events> create() { return platform::makeObject<Events>(); }
    std::vector<std::string> seen;
    std::vector<unsigned long> votes;
    void rtmpManagerRecordStarted(RtmpManager&, const std::string& name) override { seen.push_back("started " + name); }
    void rtmpManagerRecordContinued(RtmpManager&) override { seen.push_back("continued"); }
    void rtmpManagerRecordReady(RtmpManager&) override { seen.push_back("ready"); }
    void rtmpManagerRecordSaved(RtmpManager&, const std::string& id) override { seen.push_back("saved " + id); }
    void rtmpManagerPollResult(RtmpManager&, const std::vector<unsigned long>& v) override { votes = v; }

private:
    Events() = default;
};

TEST(RtmpManagerCommands, RecordLifecycleAndPollAgainstTheFakeService)
{
    // The program's resources hold the library's bundle; it is located on the first poll.
    platform::Bundle::setMainBundlePath(kResources.string());
    rtmpc_test::InstanceScope instance;
    testing_support::FakeServiceOptions options;
    options.rtmpAddress = "127.0.0.173";
    options.rtmpPort = 1935;
    options.script = R"({"rtmp": {"record": {"auto": true, "file_name": "rec-9.flv", "video_id": "vid-9"},
                                  "poll": {"auto": true, "votes": [3, 5]}}})";
    testing_support::FakeService fake(options);
    ASSERT_TRUE(fake.start());
    auto manager = RtmpManager::createWithRtmpUrl("rtmp://127.0.0.173/live", "key-9");
    auto events = Events::create();
    manager->addListener(events);
    manager->start();
    ASSERT_TRUE(pumpUntil([&] { return manager->state() == 2; }, 10s)) << fake.logText();
    auto connect = fake.commands("connect");
    ASSERT_FALSE(connect.empty());

    manager->startBroadcast();
    ASSERT_TRUE(fake.waitForCommand("startPublish")) << fake.logText();
    manager->startRecord();
    ASSERT_TRUE(pumpUntil([&] { return events->seen.size() == 1; })) << fake.logText();
    manager->continueRecord("rec-9.flv");
    manager->stopRecord();
    ASSERT_TRUE(pumpUntil([&] { return events->seen.size() == 3; })) << fake.logText();
    // A save without title or description sends empty texts.
    manager->saveRecordWithTitle(std::nullopt, std::nullopt, {});
    ASSERT_TRUE(pumpUntil([&] { return events->seen.size() == 4; })) << fake.logText();
    EXPECT_EQ(events->seen, (std::vector<std::string>{"started rec-9.flv", "continued", "ready", "saved vid-9"}));

    manager->startPollWithQuestion("Q?", {"A", "B"});
    ASSERT_TRUE(pumpUntil([&] { return events->votes.size() == 2; })) << fake.logText();
    EXPECT_EQ(events->votes, (std::vector<unsigned long>{3, 5}));
    auto polls = fake.events("module_call");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back()["data"].dump(), R"({"question":"Q?","answers":["A","B"]})");

    // The yes/no poll: the same call with the bundle's English texts.
    events->votes.clear();
    manager->startPoll();
    ASSERT_TRUE(pumpUntil([&] { return events->votes.size() == 2; })) << fake.logText();
    const auto texts = shippedTexts();
    ASSERT_EQ(texts.size(), 3u);
    const auto yesNo = fake.events("module_call").back();
    EXPECT_EQ(yesNo["module"].asString(), "poll");
    EXPECT_EQ(yesNo["action"].asString(), "start");
    EXPECT_EQ(yesNo["data"]["question"].asString(), texts.at("poll.question"));
    ASSERT_EQ(yesNo["data"]["answers"].size(), 2u);
    EXPECT_EQ(yesNo["data"]["answers"][0].asString(), texts.at("poll.yes"));
    EXPECT_EQ(yesNo["data"]["answers"][1].asString(), texts.at("poll.no"));
    EXPECT_TRUE(fake.faults().empty()) << fake.logText();
    manager->stop();
    platform::Bundle::setMainBundlePath({});
}

} // namespace
