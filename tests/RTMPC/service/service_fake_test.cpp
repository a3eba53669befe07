// The service modules against the fake streaming service: a server-side recording through its life
// cycle (also across a dropped connection), the service's record events, polls, viewer counts and
// the location and playing commands.

#include "tests/RTMPC/service/service_owner.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using service_test::ServiceOwner;
using testing_support::FakeEvent;
using testing_support::FakeService;
using testing_support::FakeServiceOptions;
using testing_support::pumpUntil;

namespace {

using Lines = std::vector<std::string>;

// Returns null when the fake cannot start, so each test's ASSERT_TRUE(fake) stops it early.
std::unique_ptr<FakeService> startFake(const std::string& script)
{
    FakeServiceOptions options;
    options.script = script;
    auto fake = std::make_unique<FakeService>(options);
    if (!fake->start())
        return nullptr;
    return fake;
}

// The control port reads one JSON object per line.
bool act(const FakeService& fake, std::string request)
{
    // The requests below are raw strings spread over several lines; turning each newline into a
    // space keeps a request on the single line the port reads.
    std::replace(request.begin(), request.end(), '\n', ' ');
    auto answer = fake.control(request);
    // Success needs both an answer and a true "ok" field in it.
    return answer && (*answer)["ok"].asBool();
}

bool waitForLine(const ServiceOwner& owner, const std::string& line)
{
    return pumpUntil([&] { return owner.saw(line); });
}

// "action data" of every record/poll/gps module call the fake received, in order.
Lines moduleCalls(const FakeService& fake)
{
    // Each entry is "module.action", followed by the JSON data only when the call carried any, for
    // example "record.start" or "record.continueRecord {...}".
    Lines out;
    for (const FakeEvent& e : fake.events("module_call"))
        out.push_back(e["module"].asString() + "." + e["action"].asString() +
                      (e["data"].isNull() ? "" : " " + e["data"].dump()));
    return out;
}

TEST(ServiceModulesWithFake, RecordingSurvivesADroppedConnectionAndIsSaved)
{
    rtmpc_test::InstanceScope instance;
    // The script makes the fake answer record commands by itself, with the file and video names
    // checked further down.
    auto fake = startFake(R"({"rtmp": {"record": {"auto": true, "file_name": "rec-7.flv", "video_id": "vid-7"}}})");
    ASSERT_TRUE(fake);
    ServiceOwner owner;
    ASSERT_TRUE(owner.connect(fake->rtmpUrl("live")));
    ASSERT_TRUE(pumpUntil([&] { return owner.connected == 1; })) << fake->logText();

    rtmpmodule_record_start(owner.record);
    ASSERT_TRUE(waitForLine(owner, "started rec-7.flv"));
    EXPECT_STREQ(owner.record->file_name, "rec-7.flv");

    // The connection drops mid-recording; the owner connects again and continues the same file.
    std::string fileName = owner.record->file_name;
    ASSERT_TRUE(act(*fake, R"({"side": "rtmp", "actions": [{"action": "close"}]})"));
    ASSERT_TRUE(waitForLine(owner, "connection error 0"));
    // The old connection is taken down before connecting again, which the fake counts as a second
    // connection.
    owner.disconnect();
    ASSERT_TRUE(owner.connect(fake->rtmpUrl("live")));
    ASSERT_TRUE(pumpUntil([&] { return owner.connected == 1; }));
    rtmpmodule_record_continue(owner.record, fileName.c_str());
    ASSERT_TRUE(waitForLine(owner, "continued {fileName:\"rec-7.flv\"}"));

    rtmpmodule_record_stop(owner.record);
    ASSERT_TRUE(waitForLine(owner, "ready {fileName:\"rec-7.flv\"}"));
    rtmpmodule_record_set_text(&owner.record->title, "Roof concert");
    rtmpmodule_record_set_text(&owner.record->description, "Live from the roof");
    const char* tags[] = {"music", "live", nullptr};
    rtmpmodule_record_set_tags(owner.record, tags);
    rtmpmodule_record_save(owner.record);
    ASSERT_TRUE(waitForLine(owner, "saved vid-7"));
    EXPECT_STREQ(owner.record->video_id, "vid-7");

    EXPECT_EQ(moduleCalls(*fake), (Lines{
                                      "record.start",
                                      R"(record.continueRecord {"fileName":"rec-7.flv"})",
                                      "record.stop",
                                      R"(record.save {"title":"Roof concert","desc":"Live from the roof","tags":["music","live"]})",
                                  }));
    auto calls = fake->events("module_call");
    ASSERT_EQ(calls.size(), 4u);
    // start went out on the first connection and continueRecord on the second one.
    EXPECT_EQ(calls[0]["conn"].asInt(), 1);
    EXPECT_EQ(calls[1]["conn"].asInt(), 2);
    EXPECT_TRUE(fake->faults().empty()) << fake->logText();
}

TEST(ServiceModulesWithFake, RecordEventsOfTheServiceReachTheOwner)
{
    rtmpc_test::InstanceScope instance;
    // The recording was too short for the service to keep: continuing it finds none.
    auto fake = startFake(R"({"rtmp": {"on": [{"after": "record.continueRecord",
                                               "do": [{"action": "record_warning", "warning": "NO_ACTIVE_RECORD"}]}]}})");
    ASSERT_TRUE(fake);
    ServiceOwner owner;
    ASSERT_TRUE(owner.connect(fake->rtmpUrl("live")));
    ASSERT_TRUE(pumpUntil([&] { return owner.connected == 1; })) << fake->logText();
    rtmpmodule_record_continue(owner.record, "short.flv");
    ASSERT_TRUE(waitForLine(owner, "warning"));

    ASSERT_TRUE(act(*fake, R"({"side": "rtmp", "actions": [
        {"action": "record_warning", "warning": "RECORD_SPLIT"},
        {"action": "record_timer_warning", "remain_ms": 29500},
        {"action": "record_error", "args": ["DISK_FULL"]},
        {"action": "record_limit_exceeded", "args": [{"limit": 7200}]},
        {"action": "record_started", "file_name": "new.flv"}]})"));
    ASSERT_TRUE(waitForLine(owner, "started new.flv"));
    // RECORD_SPLIT adds no line, so the single "warning" comes from the earlier continue, and
    // 29500 ms shows as 29 whole seconds.
    EXPECT_EQ(owner.lines(), (Lines{"warning", "timer warning 29", "error \"DISK_FULL\"",
                                    "limit exceeded {limit:7200}", "started new.flv"}));

    rtmpmodule_record_cancel(owner.record);
    ASSERT_TRUE(fake->waitForEvent("module_call", [](const FakeEvent& e) { return e["action"].asString() == "cancel"; }));
    EXPECT_TRUE(fake->faults().empty()) << fake->logText();
}

TEST(ServiceModulesWithFake, RecordStartedLogsItsNameWhileTheOwnerContinuesAnother)
{
    // The owner's thread keeps replacing (and freeing) the file name while the run loop takes the
    // service's one and logs it: every logged name must be whole and the service's.
    rtmpc_test::InstanceScope instance;
    rtmpc_test::LogCapture log;
    auto fake = startFake("{}");
    ASSERT_TRUE(fake);
    ServiceOwner owner;
    ASSERT_TRUE(owner.connect(fake->rtmpUrl("live")));
    ASSERT_TRUE(pumpUntil([&] { return owner.connected == 1; })) << fake->logText();
    owner.record->on_started = nullptr; // the owner's own reading of the name is not under test
    // Each round is one record_started that the run loop must log while the other thread keeps
    // replacing the name.
    const int rounds = 300;
    std::atomic<bool> done{false};
    std::thread continuer([&] {
        for (int i = 0; !done; ++i) {
            // Using i % 1000 keeps changing the name, so each call replaces the stored string with
            // a new one.
            rtmpmodule_record_continue(owner.record, ("owner-" + std::to_string(i % 1000) + ".flv").c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::string actions;
    for (int i = 0; i < rounds; ++i)
        actions += std::string(i ? ", " : "") + R"({"action": "record_started", "file_name": "server.flv"})";
    EXPECT_TRUE(act(*fake, R"({"side": "rtmp", "actions": [)" + actions + "]}"));
    // Counting the bare prefix shows that every round was logged; counting with the full name then
    // shows that none of them carried an owner's name or a partial one.
    bool all = pumpUntil([&] { return log.count("[-] record started: ") == rounds; }, std::chrono::seconds(60));
    done = true;
    // The thread is joined before any ASSERT, since returning early with a joinable std::thread
    // would call std::terminate.
    continuer.join();
    ASSERT_TRUE(all) << log.count("[-] record started: ");
    EXPECT_EQ(log.count("[-] record started: server.flv"), rounds);
    EXPECT_TRUE(fake->faults().empty());
}

TEST(ServiceModulesWithFake, PollVotesViewerCountsAndChannelCommands)
{
    rtmpc_test::InstanceScope instance;
    // The fake sends four votes, but the poll has three answers, so the fourth is dropped and the
    // line is "votes 3 1 0".
    auto fake = startFake(R"({"rtmp": {"poll": {"auto": true, "votes": [3, 1, 0, 9]}}})");
    ASSERT_TRUE(fake);
    ServiceOwner owner;
    ASSERT_TRUE(owner.connect(fake->rtmpUrl("live")));
    ASSERT_TRUE(pumpUntil([&] { return owner.connected == 1; })) << fake->logText();

    const char* answers[] = {"Rock", "Jazz", "Folk", nullptr};
    rtmpmodule_poll_start(owner.poll, "Which next?", answers);
    ASSERT_TRUE(waitForLine(owner, "votes 3 1 0"));

    ASSERT_TRUE(act(*fake, R"({"side": "rtmp", "actions": [
        {"action": "viewers", "count": 12},
        {"action": "all_viewers", "count": 40},
        {"action": "tagline", "text": "Tonight: jazz"},
        {"action": "stream_state", "state": "offline"},
        {"action": "stream_state", "state": "offline"},
        {"action": "poll_votes", "votes": [5, 6, 7]},
        {"action": "viewers", "count": false}]})"));
    ASSERT_TRUE(waitForLine(owner, "viewers unknown"));
    // The repeated offline state adds no second "online 0", and a viewer count of false is logged
    // as "viewers unknown".
    EXPECT_EQ(owner.lines(), (Lines{"votes 3 1 0", "viewers 12", "all viewers 40", "tagline Tonight: jazz",
                                    "online 0", "votes 5 6 7", "viewers unknown"}));

    rtmpmodule_poll_stop(owner.poll);
    rtmpmodule_poll_remove(owner.poll);
    rtmpmodule_channelinfo_set_location(owner.info, 110, 47.5, 19.25);
    rtmpmodule_channelinfo_playing(owner.info, 1);
    // playing is a plain command with [true] as its arguments, so it never shows up among the
    // module calls listed below.
    auto playing = fake->waitForCommand("playing");
    ASSERT_TRUE(playing);
    EXPECT_EQ((*playing)["args"].dump(), "[true]");
    EXPECT_EQ(moduleCalls(*fake), (Lines{
                                      R"(poll.start {"question":"Which next?","answers":["Rock","Jazz","Folk"]})",
                                      "poll.stop",
                                      "poll.remove",
                                      R"(gps.setLocation {"altitude":110,"latitude":47.5,"longitude":19.25})",
                                  }));
    EXPECT_TRUE(fake->faults().empty()) << fake->logText();
}

} // namespace
