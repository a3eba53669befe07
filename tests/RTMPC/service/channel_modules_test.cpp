// The poll and channel-info modules: their commands, and how the service's "moduleInit" /
// "moduleInfo" data is read by both from the same message.

#include "RTMPC/net/rtmp/modules/rtmpmodule_channelinfo.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_poll.h"
#include "tests/RTMPC/service/service_harness.h"

#include <gtest/gtest.h>

using rtmpc_test::arr;
using rtmpc_test::num;
using rtmpc_test::obj;
using rtmpc_test::str;
using service_test::describe;

namespace {

// Builds a keyed AMF boolean that starts a new chain, in the same shape as the num/str/obj helpers
// used below.
AMFChain* boolean(const char* key, bool value) { return amf_chain_boolean(nullptr, key, value); }

// What the module callbacks leave behind: log gets one text line per channel-info callback in
// arrival order, votes holds the last poll result and results counts poll results.
struct Calls {
    std::vector<std::string> log;
    std::vector<uint64_t> votes;
    int results = 0;
};
// The callbacks are captureless lambdas stored as plain function pointers, so they reach the
// fixture's Calls only through this pointer; only one Fixture may be alive at a time.
Calls* g_calls = nullptr;

void note(const std::string& line) { g_calls->log.push_back(line); }

// Both modules are created on the same client of one harness, so a single server message is seen
// by each of them.
struct Fixture {
    service_test::ServiceHarness s;
    RTMPModulePoll* poll;
    RTMPModuleChannelInfo* info;
    Calls calls;
    Fixture()
    {
        // Set before the modules exist so that any callback they raise writes into this fixture's
        // Calls.
        g_calls = &calls;
        poll = rtmpmodule_poll_new(s.h.client);
        info = rtmpmodule_channelinfo_new(s.h.client);
        // Each result replaces the stored votes with the n values given, so tests see only the
        // latest list.
        poll->on_result = [](RTMPModulePoll*, int32_t n, const uint64_t* votes) {
            g_calls->results++;
            g_calls->votes.assign(votes, votes + n);
        };
        info->on_changed = [](RTMPModuleChannelInfo*) { note("changed"); };
        info->on_viewers = [](RTMPModuleChannelInfo*, int32_t known, uint64_t n) {
            note("viewers " + std::to_string(known) + " " + std::to_string(n));
        };
        info->on_all_viewers = [](RTMPModuleChannelInfo*, int32_t known, uint64_t n) {
            note("allViewers " + std::to_string(known) + " " + std::to_string(n));
        };
        info->on_age_lock = [](RTMPModuleChannelInfo*, uint32_t age, const char* date) {
            note("ageLock " + std::to_string(age) + " " + (date ? date : "null"));
        };
        info->on_tagline = [](RTMPModuleChannelInfo*, const char* t) { note(std::string("tagline ") + t); };
        info->on_title = [](RTMPModuleChannelInfo*, const char* t) { note(std::string("title ") + t); };
        info->on_meta = [](RTMPModuleChannelInfo*, const RTMPModuleChannelInfoMeta* meta) {
            std::string words;
            // Keywords are joined with commas, giving for example "a,b" for two keywords.
            for (uint32_t i = 0; i < meta->keywordCount; ++i)
                words += std::string(i ? "," : "") + meta->keywords[i];
            note("meta adFree=" + std::to_string(meta->adFree) + " main=" +
                 (meta->mainCategoryName ? meta->mainCategoryName : "null") +
                 " sub=" + (meta->subCategoryName ? meta->subCategoryName : "null") +
                 " featured=" + std::to_string(meta->featured) + " online=" + std::to_string(meta->wentOnlineWhole) +
                 " keywords=" + words + " date=" + (meta->date ? meta->date : "null"));
        };
        info->on_online = [](RTMPModuleChannelInfo*, int32_t online) { note("online " + std::to_string(online)); };
        info->on_stream_address = [](RTMPModuleChannelInfo*, const char* a) {
            note(std::string("address ") + (a ? a : "null"));
        };
        info->on_highlight = [](RTMPModuleChannelInfo*, double a, double b) {
            // The highlight values are cut to whole numbers before printing, so 3.0 and 9.0 appear
            // as "3 9".
            note("highlight " + std::to_string(int(a)) + " " + std::to_string(int(b)));
        };
        info->on_logos = [](RTMPModuleChannelInfo*, const RTMPModuleChannelInfoLogoInfo* logos, uint32_t n) {
            std::string text = "logos " + std::to_string(n);
            for (uint32_t i = 0; i < n; ++i)
                text += " [" + std::to_string(logos[i].align) + "," + std::to_string(logos[i].margin) + "," +
                        std::to_string(logos[i].mobile) + "," + (logos[i].url ? logos[i].url : "null") + "," +
                        (logos[i].clickUrl ? logos[i].clickUrl : "null") + "]";
            note(text);
        };
        info->on_stream_id = [](RTMPModuleChannelInfo*, int64_t id) { note("streamId " + std::to_string(id)); };
    }
    ~Fixture() { g_calls = nullptr; }
    // Returns the log and clears it, so each step compares only the callbacks its own message
    // caused.
    std::vector<std::string> take()
    {
        auto out = calls.log;
        calls.log.clear();
        return out;
    }
};

using Lines = std::vector<std::string>;

// Every command is expected as a callModule with transaction 0 and a null command object, with the
// module name and the action as its first arguments; "playing" is the exception and goes out as a
// command of its own.
TEST(PollModule, CommandsAndRunningState)
{
    Fixture f;
    const char* answers[] = {"red", "green", "blue", nullptr};
    rtmpmodule_poll_start(f.poll, "Colour?", answers);
    // start sets both running and shown; stop clears only running; remove then clears shown.
    EXPECT_EQ(f.poll->running, 1);
    EXPECT_EQ(f.poll->shown, 1);
    rtmpmodule_poll_stop(f.poll);
    EXPECT_EQ(f.poll->running, 0);
    EXPECT_EQ(f.poll->shown, 1);
    rtmpmodule_poll_remove(f.poll);
    EXPECT_EQ(f.poll->shown, 0);
    // The location is sent to the "gps" module, and the first value given, 120.5, is expected as
    // the altitude.
    rtmpmodule_channelinfo_set_location(f.info, 120.5, 47.25, 19.0);
    rtmpmodule_channelinfo_playing(f.info, 1);

    Lines sent;
    for (auto& c : f.s.sentCommands()) {
        EXPECT_EQ(c.transaction, 0);
        EXPECT_TRUE(c.nullCommandObject);
        sent.push_back(c.name + " " + describe(c.arguments.get()));
    }
    EXPECT_EQ(sent, (Lines{
                        "callModule \"poll\",\"start\",{question:\"Colour?\",answers:[\"red\",\"green\",\"blue\"]}",
                        "callModule \"poll\",\"stop\"",
                        "callModule \"poll\",\"remove\"",
                        "callModule \"gps\",\"setLocation\",{altitude:120.5,latitude:47.25,longitude:19}",
                        "playing true",
                    }));
}

// The poll has three answers, so of the five votes sent only the first three count, and 5.9 is cut
// to 5, giving 4, 5 and 6.
TEST(PollModule, VotesAreTakenForTheAnswersThereAre)
{
    Fixture f;
    const char* answers[] = {"a", "b", "c", nullptr};
    rtmpmodule_poll_start(f.poll, "Q", answers);
    f.s.serverSends("moduleInfo", {obj(nullptr, {obj("poll", {arr("votes", {num(nullptr, 4), num(nullptr, 5.9),
                                                                              num(nullptr, 6), num(nullptr, 7),
                                                                              num(nullptr, 8)})})})});
    EXPECT_EQ(f.calls.votes, (std::vector<uint64_t>{4, 5, 6}));
    // A value that is no number keeps the old count; a shorter list leaves the rest.
    f.s.serverSends("moduleInit", {obj(nullptr, {obj("poll", {arr("votes", {amf_chain_null(nullptr, nullptr),
                                                                              num(nullptr, 9)})})})});
    // The second message uses "moduleInit" rather than "moduleInfo", and both are read: the null
    // keeps 5 from before, 9 replaces the second count and 6 is kept because the list is shorter.
    EXPECT_EQ(f.calls.votes, (std::vector<uint64_t>{4, 9, 6}));
    EXPECT_EQ(f.calls.results, 2);
    // A new poll starts from zero.
    const char* two[] = {"yes", "no", nullptr};
    // A new poll with two answers resets the counts, so an empty votes list still reports two
    // zeros.
    rtmpmodule_poll_start(f.poll, "Q2", two);
    f.s.serverSends("moduleInfo", {obj(nullptr, {obj("poll", {arr("votes", {})})})});
    EXPECT_EQ(f.calls.votes, (std::vector<uint64_t>{0, 0}));
}

// Each case gets a fresh Fixture, because the global pointer follows the newest fixture and is
// cleared when it is destroyed.
TEST(PollModule, DataWithoutVotesIsNoResult)
{
    struct Case {
        const char* what;
        AMFChain* data;
    };
    Case cases[] = {
        {"no poll", obj(nullptr, {num("viewers", 3)})},
        {"poll not an object", obj(nullptr, {str("poll", "x")})},
        {"votes not a list", obj(nullptr, {obj("poll", {obj("votes", {})})})},
        {"argument not an object", str(nullptr, "poll")},
    };
    for (auto& c : cases) {
        Fixture f;
        const char* answers[] = {"a", nullptr};
        rtmpmodule_poll_start(f.poll, "Q", answers);
        f.s.serverSends("moduleInfo", {c.data});
        EXPECT_EQ(f.calls.results, 0) << c.what;
    }
}

// The counts read as known flag then value: 12 first gives "viewers 1 12"; the same count again
// reports but raises no "changed"; false clears the known flag and keeps 12; -1 reports the old
// state and changes nothing; a fractional age is dropped; an age object with a birth date reports
// UINT32_MAX as the age; margin 8.7 is cut to 8 and an empty logo object gives zeros and nulls; a
// meta object holding only a date keeps the earlier fields but resets the online time to 0.
TEST(ChannelInfoModule, ReadsEachKindOfInformation)
{
    struct Step {
        const char* what;
        std::vector<AMFChain*> (*data)();
        Lines expected;
    };
    // Steps run in order on one module: later ones see the state the earlier ones left.
    Step steps[] = {
        {"viewer counts", [] { return std::vector<AMFChain*>{num("viewers", 12), num("allViewers", 40)}; },
         {"viewers 1 12", "allViewers 1 40", "changed"}},
        {"same counts again", [] { return std::vector<AMFChain*>{num("viewers", 12)}; }, {"viewers 1 12"}},
        {"unknown viewers keeps the count", [] { return std::vector<AMFChain*>{boolean("viewers", false)}; },
         {"viewers 0 12", "changed"}},
        {"negative count changes nothing", [] { return std::vector<AMFChain*>{num("viewers", -1)}; },
         {"viewers 0 12"}},
        {"first stream state", [] { return std::vector<AMFChain*>{str("stream", "offline")}; },
         {"online 0", "changed"}},
        {"same stream state", [] { return std::vector<AMFChain*>{str("stream", "offline")}; }, {}},
        {"live", [] { return std::vector<AMFChain*>{str("stream", "live")}; }, {"online 1", "changed"}},
        {"age as a number", [] { return std::vector<AMFChain*>{num("ageLock", 18)}; }, {"ageLock 18 null"}},
        {"age with a birth date",
         [] { return std::vector<AMFChain*>{obj("ageLock", {num("minimumAge", 16), str("maximumBirthDate", "2008-01-01")})}; },
         {"ageLock 4294967295 2008-01-01"}},
        {"age as minimum", [] { return std::vector<AMFChain*>{obj("ageLock", {num("minimumAge", 16)})}; },
         {"ageLock 16 null"}},
        {"fractional age", [] { return std::vector<AMFChain*>{num("ageLock", 16.5)}; }, {}},
        {"logos",
         [] {
             return std::vector<AMFChain*>{arr("logo", {obj(nullptr, {num("align", 2), num("margin", 8.7),
                                                                       boolean("mobile", true), str("url", "u1"),
                                                                       str("clickUrl", "c1")}),
                                                         obj(nullptr, {})})};
         },
         {"logos 2 [2,8,1,u1,c1] [0,0,0,null,null]", "changed"}},
        {"logos off", [] { return std::vector<AMFChain*>{boolean("logo", false)}; }, {"logos 0", "changed"}},
        {"metadata",
         [] {
             return std::vector<AMFChain*>{obj("meta", {str("tagline", "Hello"), str("title", "Show"),
                                                         arr("category", {str(nullptr, "Music"), str(nullptr, "Jazz")}),
                                                         boolean("adFree", true), obj("broadcaster", {boolean("featured", true)}),
                                                         arr("keywords", {str(nullptr, "a"), str(nullptr, "b")}),
                                                         num("wentOnlineInUnixTs", 1700000000),
                                                         arr("highlight", {num(nullptr, 3), num(nullptr, 9)}),
                                                         num("streamId", 77)})};
         },
         {"highlight 3 9", "tagline Hello", "title Show",
          "meta adFree=1 main=Music sub=Jazz featured=1 online=1700000000 keywords=a,b date=null", "streamId 77",
          "changed"}},
        {"only a date", [] { return std::vector<AMFChain*>{obj("meta", {str("date", "2026-12-12")})}; },
         {"meta adFree=1 main=Music sub=Jazz featured=1 online=0 keywords=a,b date=2026-12-12"}},
        {"same tagline", [] { return std::vector<AMFChain*>{obj("meta", {str("tagline", "Hello")})}; },
         {"tagline Hello"}},
    };
    Fixture f;
    for (auto& step : steps) {
        // Each step builds a fresh chain, so the steps never share AMF values with one another.
        auto values = step.data();
        AMFChain* body = nullptr;
        AMFChain* last = nullptr;
        // The values are linked through next in list order, and the head becomes the body of one
        // unnamed object.
        for (AMFChain* v : values) {
            if (!body)
                body = v;
            else
                last->next = v;
            last = v;
        }
        f.s.serverSends("moduleInfo", {amf_chain_object(nullptr, nullptr, body)});
        EXPECT_EQ(f.take(), step.expected) << step.what;
    }
    // After all the steps, the count is still 12 because -1 was ignored, and viewers_known is
    // still 0 from the false value.
    EXPECT_STREQ(f.info->tagline, "Hello");
    EXPECT_EQ(f.info->viewers, 12u);
    EXPECT_EQ(f.info->viewers_known, 0);
}

// Each stream list marks the channel online. The first entry named "uhls" gives its url. A
// "halvane" entry gives the streamName of the sub-stream whose mimetype is video/mp4. With no
// match the address is null, and an entry that is not an object does not break the scan.
TEST(ChannelInfoModule, StreamListGivesTheAddressAndOnline)
{
    struct Case {
        const char* what;
        AMFChain* (*list)();
        Lines expected;
    };
    Case cases[] = {
        {"uhls", [] { return arr("stream", {obj(nullptr, {str("name", "rtmp")}), obj(nullptr, {str("name", "uhls"), str("url", "https://h/x.m3u8")})}); },
         {"online 1", "address https://h/x.m3u8", "changed"}},
        {"halvane mp4",
         [] {
             return arr("stream", {obj(nullptr, {str("name", "halvane"),
                                                 arr("streams", {obj(nullptr, {str("mimetype", "video/webm"), str("streamName", "w")}),
                                                                 obj(nullptr, {str("mimetype", "video/mp4"), str("streamName", "m")})})})});
         },
         {"online 1", "address m", "changed"}},
        {"no match", [] { return arr("stream", {obj(nullptr, {str("name", "other")}), str(nullptr, "x")}); },
         {"online 1", "address null", "changed"}},
    };
    for (auto& c : cases) {
        Fixture f;
        f.s.serverSends("moduleInit", {amf_chain_object(nullptr, nullptr, c.list())});
        EXPECT_EQ(f.take(), c.expected) << c.what;
    }
}

// One message carrying both poll votes and a viewer count must drive both modules at once.
TEST(ChannelInfoModule, PollDataReachesBothModules)
{
    Fixture f;
    const char* answers[] = {"a", "b", nullptr};
    rtmpmodule_poll_start(f.poll, "Q", answers);
    f.s.serverSends("moduleInfo", {obj(nullptr, {obj("poll", {arr("votes", {num(nullptr, 1), num(nullptr, 2)})}),
                                                 num("viewers", 5)})});
    EXPECT_EQ(f.calls.results, 1);
    EXPECT_EQ(f.take(), (Lines{"viewers 1 5", "changed"}));
    // Data that is not an object is left alone by both.
    f.s.serverSends("moduleInfo", {num(nullptr, 5)});
    EXPECT_EQ(f.calls.results, 1);
    EXPECT_TRUE(f.take().empty());
}

} // namespace
