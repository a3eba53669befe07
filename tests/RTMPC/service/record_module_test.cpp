// The record module: the commands it sends on the service's module channel and how it reads the
// service's record events.

#include "RTMPC/net/rtmp/modules/rtmpmodule_record.h"
#include "tests/RTMPC/service/service_harness.h"

#include <gtest/gtest.h>

using rtmpc_test::num;
using rtmpc_test::obj;
using rtmpc_test::str;
using service_test::describe;

namespace {

// Counters for the simple record events; forwarded keeps each forwarded event as text, and timer
// keeps every whole and exact seconds pair reported.
struct Events {
    int started = 0, saved = 0, warnings = 0, cancelSent = 0;
    std::vector<std::string> forwarded; // "name(args)"
    std::vector<std::pair<uint32_t, double>> timer;
};
// Plain function-pointer callbacks cannot capture the fixture, so they write through this pointer,
// which the constructor sets and the destructor clears.
Events* g_events = nullptr;

// Shared by the four events that pass the raw message on; ASSERT_NE works here because the
// function returns void, and it skips recording when the message is null.
void forward(RTMPModuleRecord*, RTMPPacket* message, const char* name, AMFChain* arguments)
{
    ASSERT_NE(message, nullptr);
    g_events->forwarded.push_back(std::string(name) + "(" + describe(arguments) + ")");
}

struct RecordFixture {
    service_test::ServiceHarness s;
    RTMPModuleRecord* m;
    Events events;
    RecordFixture()
    {
        g_events = &events;
        m = rtmpmodule_record_new(s.h.client);
        m->on_started = [](RTMPModuleRecord*) { g_events->started++; };
        m->on_saved = [](RTMPModuleRecord*) { g_events->saved++; };
        m->on_warning = [](RTMPModuleRecord*) { g_events->warnings++; };
        m->on_cancel_sent = [](RTMPModuleRecord*, RTMPPacket*) { g_events->cancelSent++; };
        m->on_timer_warning = [](RTMPModuleRecord*, uint32_t s, double d) { g_events->timer.push_back({s, d}); };
        // These four events share one callback, so their order and arguments can be compared as a
        // single list of text.
        m->on_ready = m->on_error = m->on_continued = m->on_limit_exceeded = forward;
    }
    ~RecordFixture() { g_events = nullptr; }
    // The arguments of the one command sent, as text; fails unless exactly one callModule went out
    // with transaction 0, a null command object, on message stream 0.
    std::string onlyCommand()
    {
        // The tests call this several times and expect one command each time, so sentCommands
        // gives only the commands sent since the previous call.
        auto sent = s.sentCommands();
        EXPECT_EQ(sent.size(), 1u);
        // An early return avoids indexing an empty or longer list once the size check has already
        // failed.
        if (sent.size() != 1)
            return "";
        EXPECT_EQ(sent[0].name, "callModule");
        EXPECT_EQ(sent[0].transaction, 0);
        EXPECT_TRUE(sent[0].nullCommandObject);
        EXPECT_EQ(sent[0].streamId, 0u);
        return describe(sent[0].arguments.get());
    }
};

TEST(RecordModule, CommandsGoToTheServiceRecordModule)
{
    RecordFixture f;
    rtmpmodule_record_start(f.m);
    EXPECT_EQ(f.onlyCommand(), "\"record\",\"start\"");
    rtmpmodule_record_stop(f.m);
    EXPECT_EQ(f.onlyCommand(), "\"record\",\"stop\"");
    rtmpmodule_record_cancel(f.m);
    EXPECT_EQ(f.onlyCommand(), "\"record\",\"cancel\"");
    // Sending cancel also raises on_cancel_sent exactly once.
    EXPECT_EQ(f.events.cancelSent, 1);
}

// The module's file_name already holds the new name when the command goes out, and the command
// carries that name.
TEST(RecordModule, ContinuingTakesTheNewFileNameBeforeSending)
{
    RecordFixture f;
    f.s.serverSends("recordStarted", {obj(nullptr, {str("fileName", "first.flv")})});
    ASSERT_STREQ(f.m->file_name, "first.flv");
    rtmpmodule_record_continue(f.m, "second.flv");
    EXPECT_STREQ(f.m->file_name, "second.flv");
    EXPECT_EQ(f.onlyCommand(), "\"record\",\"continueRecord\",{fileName:\"second.flv\"}");
}

TEST(RecordModule, SaveSendsTitleDescriptionAndTags)
{
    struct Case {
        std::vector<const char*> tags;
        const char* expected;
    } cases[] = {
        {{}, "\"record\",\"save\",{title:\"Evening\",desc:\"Live from the roof\",tags:[]}"},
        {{"music", "roof"}, "\"record\",\"save\",{title:\"Evening\",desc:\"Live from the roof\",tags:[\"music\",\"roof\"]}"},
    };
    for (auto& c : cases) {
        RecordFixture f;
        rtmpmodule_record_set_text(&f.m->title, "Evening");
        rtmpmodule_record_set_text(&f.m->description, "Live from the roof");
        // The tag list is copied and then ended with nullptr, the terminator set_tags reads up to;
        // an empty case still sends "tags:[]".
        std::vector<const char*> tags = c.tags;
        tags.push_back(nullptr);
        rtmpmodule_record_set_tags(f.m, tags.data());
        rtmpmodule_record_save(f.m);
        EXPECT_EQ(f.onlyCommand(), c.expected);
        // The tags stay the module's: a second save sends them again.
        rtmpmodule_record_save(f.m);
        EXPECT_EQ(f.onlyCommand(), c.expected);
    }
}

TEST(RecordModuleDeathTest, SaveWithoutTitleOrDescriptionStops)
{
    // The threadsafe style runs each death statement in a fresh run of the test binary rather than
    // in a forked copy of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        RecordFixture f;
        rtmpmodule_record_set_text(&f.m->description, "d");
        rtmpmodule_record_save(f.m);
    }, "module->title != NULL");
    EXPECT_DEATH({
        RecordFixture f;
        rtmpmodule_record_set_text(&f.m->title, "t");
        rtmpmodule_record_save(f.m);
    }, "module->description != NULL");
}

// A fileName that is not a string and a missing argument still count as starts, but they leave
// "a.flv" in place.
TEST(RecordModule, StartedAndSavedKeepTheirValuesWhenFieldsAreMissing)
{
    RecordFixture f;
    f.s.serverSends("recordStarted", {obj(nullptr, {str("fileName", "a.flv")})});
    f.s.serverSends("recordStarted", {obj(nullptr, {num("fileName", 5)})});
    f.s.serverSends("recordStarted", {});
    EXPECT_EQ(f.events.started, 3);
    EXPECT_STREQ(f.m->file_name, "a.flv");

    // An ECMA array is read like an object for videoId; a bare string argument still counts as a
    // save but leaves "v-17" in place.
    f.s.serverSends("recordSaved", {amf_chain_ecma_array(nullptr, nullptr, str("videoId", "v-17"))});
    f.s.serverSends("recordSaved", {str(nullptr, "v-99")});
    EXPECT_EQ(f.events.saved, 2);
    EXPECT_STREQ(f.m->video_id, "v-17");
}

TEST(RecordModule, EventsReachTheOwnerWithTheirArguments)
{
    RecordFixture f;
    f.s.serverSends("recordReady", {obj(nullptr, {str("fileName", "a.flv")})});
    f.s.serverSends("recordError", {str(nullptr, "DISK_FULL"), num(nullptr, 3)});
    f.s.serverSends("recordContinued", {obj(nullptr, {str("fileName", "b.flv")})});
    // An event with no arguments is forwarded with an empty argument list, shown as "()".
    f.s.serverSends("recordLimitExceeded", {});
    EXPECT_EQ(f.events.forwarded, (std::vector<std::string>{
                                      "recordReady({fileName:\"a.flv\"})",
                                      "recordError(\"DISK_FULL\",3)",
                                      "recordContinued({fileName:\"b.flv\"})",
                                      "recordLimitExceeded()",
                                  }));
}

// Only the exact string counts: a longer string, a number, an object holding the string and a
// missing argument are all ignored.
TEST(RecordModule, OnlyTheNoActiveRecordWarningIsReported)
{
    struct Case {
        AMFChain* argument;
        int warnings;
    };
    Case cases[] = {
        {str(nullptr, "NO_ACTIVE_RECORD"), 1},
        {str(nullptr, "LOW_DISK"), 0},
        {str(nullptr, "NO_ACTIVE_RECORD_X"), 0},
        {num(nullptr, 1), 0},
        {obj(nullptr, {str("warning", "NO_ACTIVE_RECORD")}), 0},
        {nullptr, 0},
    };
    for (auto& c : cases) {
        std::string text = describe(c.argument);
        RecordFixture f;
        if (c.argument)
            f.s.serverSends("recordWarning", {c.argument});
        else
            f.s.serverSends("recordWarning", {});
        EXPECT_EQ(f.events.warnings, c.warnings) << text;
    }
}

// remain is in milliseconds: 750 gives 0 whole seconds and 0.75 exact, 119999 is cut to 119 whole,
// -2000 clamps the whole value to 0, and 1e16 becomes 1e13 seconds with the whole value clamped to
// UINT32_MAX. An ECMA array is accepted, while a string value, another key or a non-object is not
// reported.
TEST(RecordModule, TimerWarningGivesWholeAndExactSeconds)
{
    struct Case {
        AMFChain* argument;
        bool reported;
        uint32_t whole;
        double exact;
    };
    Case cases[] = {
        {obj(nullptr, {num("remain", 750)}), true, 0, 0.75},
        {obj(nullptr, {num("remain", 60000)}), true, 60, 60.0},
        {obj(nullptr, {num("remain", 119999)}), true, 119, 119.999},
        {amf_chain_ecma_array(nullptr, nullptr, num("remain", 1500)), true, 1, 1.5},
        // Values no recorder sends still convert without overflow.
        {obj(nullptr, {num("remain", -2000)}), true, 0, -2.0},
        {obj(nullptr, {num("remain", 1e16)}), true, UINT32_MAX, 1e13},
        {obj(nullptr, {str("remain", "750")}), false, 0, 0},
        {obj(nullptr, {num("left", 750)}), false, 0, 0},
        {num(nullptr, 750), false, 0, 0},
    };
    for (auto& c : cases) {
        std::string text = describe(c.argument);
        RecordFixture f;
        f.s.serverSends("recordTimerWarning", {c.argument});
        ASSERT_EQ(f.events.timer.size(), c.reported ? 1u : 0u) << text;
        if (c.reported) {
            EXPECT_EQ(f.events.timer[0].first, c.whole) << text;
            EXPECT_DOUBLE_EQ(f.events.timer[0].second, c.exact) << text;
        }
    }
}

} // namespace
