/*
 * Tests the logging classes. A record carries module, source, address, message, level and date. A
 * logger hands each record to every registered handler in registration order. Each handler accepts
 * a record by level and then by its optional filter, and formats it with a level tag. Filters
 * combine with AND and OR, match message text without regard to case, or compare sources with
 * isEqual. A handler takes records whose level is at most its own, so 1 ("[C]") passes the most
 * handlers and 6 ("[d]") the fewest.
 */
#include "HVFramework/HVFoundation/HVLogFilter.h"
#include "HVFramework/HVFoundation/HVLogFormatter.h"
#include "HVFramework/HVFoundation/HVLogHandler.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Keeps the records its level and filter let through.
class CollectingHandler : public HVLogHandler {
    PLATFORM_OBJECT(CollectingHandler, HVLogHandler)
public:
    // Sets level and filter after construction. A nullptr filter means none.
    static std::shared_ptr<CollectingHandler> make(std::int64_t level, HVLogFilterRef filter = nullptr)
    {
        auto handler = platform::makeObject<CollectingHandler>();
        handler->setLevel(level);
        handler->setFilter(std::move(filter));
        return handler;
    }
    // Counts in seen every record the logger hands over, and keeps in taken only those
    // acceptsLogRecord passes. The mutex is needed because one test logs from several threads.
    void handleLogRecord(const HVLogRecordRef& record) override
    {
        std::lock_guard lock(mutex);
        ++seen;
        if (acceptsLogRecord(*record))
            taken.push_back(record);
    }
    // Counts calls, so the logger's flush and close can be checked.
    void flush() override { ++flushes; }
    std::mutex mutex;
    int seen = 0;
    int flushes = 0;
    std::vector<HVLogRecordRef> taken;

private:
    CollectingHandler() = default;
};

// A plain object whose equality is its name, to check that sources compare with isEqual.
class NamedSource : public platform::Object {
    PLATFORM_OBJECT(NamedSource, platform::Object)
public:
    static std::shared_ptr<NamedSource> make(std::string name)
    {
        auto source = platform::makeObject<NamedSource>();
        source->name = std::move(name);
        return source;
    }
    // Any NamedSource with the same name is equal, so a distinct object can still match
    // HVLogFilterBySource.
    bool isEqual(const platform::Object& other) const override
    {
        auto* named = dynamic_cast<const NamedSource*>(&other);
        return named && named->name == name;
    }
    std::string description() const override { return "source " + name; }
    std::string name;

private:
    NamedSource() = default;
};

// Module "HVFramework/HVFoundation", address 0, and no source unless one is given.
HVLogRecordRef loggerRecord(std::int64_t level, std::string message = "message", HVLogSource source = {})
{
    return HVLogRecord::create("HVFramework/HVFoundation", std::move(source), 0, std::move(message), level);
}

// A block filter that always gives the same answer. When given a counter, it records each time a
// combined filter asks it.
HVLogFilterRef always(bool answer, int* asked = nullptr)
{
    return HVLogFilterByBlock::filterWithBlock([answer, asked](const HVLogRecord&) {
        if (asked)
            ++*asked;
        return answer;
    });
}

TEST(HVLogFormatter, TagsEachLevelAndMarksEverythingElseUnknown)
{
    // Levels 1 to 6 have tags. 0, 7, negatives and both extremes give "[?]".
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {1, "[C]"}, {2, "[E]"}, {3, "[!]"}, {4, "[S]"}, {5, "[i]"}, {6, "[d]"},
        {0, "[?]"}, {7, "[?]"}, {-1, "[?]"}, {INT64_MIN, "[?]"}, {INT64_MAX, "[?]"},
    };
    for (const auto& [level, tag] : cases)
        EXPECT_EQ(HVLogFormatter::logRecordTypeFromLevel(level), tag) << "level " << level;
}

TEST(HVLogRecord, DescribesItselfWithAndWithoutSource)
{
    platform::ManualClockScope time; // wall clock at 1700000000
    auto withClass = loggerRecord(5, "hello", HVLogger::staticClass());
    auto withObject = loggerRecord(5, "hello", NamedSource::make("a"));
    auto withoutSource = loggerRecord(5, "hello");

    // The source's description, then the date, inside brackets. With no source, only the date.
    EXPECT_EQ(withClass->description(), "[HVLogger : 2023-11-14 22:13:20 +0000] hello");
    EXPECT_EQ(withObject->description(), "[source a : 2023-11-14 22:13:20 +0000] hello");
    EXPECT_EQ(withoutSource->description(), "[2023-11-14 22:13:20 +0000] hello");
    EXPECT_EQ(HVLogFormatter::create()->formatLog(*withClass), "[i] [HVLogger : 2023-11-14 22:13:20 +0000] hello");
    EXPECT_EQ(HVLogFormatter::create()->formatLog(*loggerRecord(9, "x")), "[?] [2023-11-14 22:13:20 +0000] x");

    // The argument order of create is module, source, address, message, level.
    auto made = HVLogRecord::create("NonameModule", {}, 7, "m", 3);
    EXPECT_EQ(made->module(), "NonameModule");
    EXPECT_EQ(made->address(), 7);
    EXPECT_EQ(made->level(), 3);
    EXPECT_EQ(made->date(), platform::Date{1700000000});
}

TEST(HVLogHandler, AcceptsByLevelThenFilter)
{
    struct Case {
        std::int64_t handlerLevel;
        std::int64_t recordLevel;
        int filter; // -1 none, 0 refusing, 1 accepting
        bool accepted;
    };
    // Accepted when the record's level is at most the handler's and the filter, if any, agrees.
    // Handler 5 takes level 1 but not 6. An accepting filter does not rescue a level-7 record.
    const std::vector<Case> cases = {
        {5, 5, -1, true},  {5, 6, -1, false}, {5, 1, -1, true},  {6, 6, -1, true},
        {0, 1, -1, false}, {0, 0, -1, true},  {0, -3, -1, true}, {5, 7, 1, false},
        {5, 4, 0, false},  {5, 4, 1, true},   {INT64_MAX, 6, -1, true},
        // A negative handler level takes only more negative records (signed comparison).
        {-1, 1, -1, false}, {-1, -2, -1, true},
    };
    for (const auto& c : cases) {
        auto handler = HVLogHandler::create(c.filter < 0 ? nullptr : always(c.filter == 1), c.handlerLevel);
        EXPECT_EQ(handler->acceptsLogRecord(*loggerRecord(c.recordLevel)), c.accepted)
            << "handler " << c.handlerLevel << " record " << c.recordLevel << " filter " << c.filter;
    }
    // The defaults are level 0 and no filter, so levels 1 to 6 are all refused until the level is
    // raised.
    auto plain = HVLogHandler::create();
    EXPECT_EQ(plain->level(), 0);
    EXPECT_FALSE(plain->filter());
    ASSERT_TRUE(plain->formatter());
    for (int level = 1; level <= 6; ++level)
        EXPECT_FALSE(plain->acceptsLogRecord(*loggerRecord(level)));
    plain->setLevel(6);
    EXPECT_TRUE(plain->acceptsLogRecord(*loggerRecord(6)));
}

TEST(HVLogFilter, CombinesAndMatches)
{
    auto yes = always(true);
    auto no = always(false);
    auto message = loggerRecord(5, "Connection FAILED after 3 tries", NamedSource::make("chat"));
    struct Case {
        const char* name;
        HVLogFilterRef filter;
        bool matches;
    };
    // The base filter passes everything. AND with a missing operand is false. OR with only its
    // second filter answers as that filter. An empty message pattern matches nothing. A class
    // source never matches an object of that class.
    const std::vector<Case> cases = {
        {"base", HVLogFilter::create(), true},
        {"and yes yes", HVLogFilterAND::create(yes, yes), true},
        {"and yes no", HVLogFilterAND::create(yes, no), false},
        {"and no yes", HVLogFilterAND::create(no, yes), false},
        {"and only filter1", HVLogFilterAND::create(nullptr, yes), false},
        {"and only filter0", HVLogFilterAND::create(yes, nullptr), false},
        {"and none", HVLogFilterAND::create(), false},
        {"or no yes", HVLogFilterOR::create(no, yes), true},
        {"or no no", HVLogFilterOR::create(no, no), false},
        {"or only filter1 yes", HVLogFilterOR::create(nullptr, yes), true},
        {"or only filter1 no", HVLogFilterOR::create(nullptr, no), false},
        {"or none", HVLogFilterOR::create(), false},
        {"message lower case", HVLogFilterByMessage::create("failed"), true},
        {"message mixed case", HVLogFilterByMessage::create("connection Failed"), true},
        {"message absent", HVLogFilterByMessage::create("timeout"), false},
        {"message empty", HVLogFilterByMessage::create(""), false},
        {"source equal object", HVLogFilterBySource::create(NamedSource::make("chat")), true},
        {"source other object", HVLogFilterBySource::create(NamedSource::make("irc")), false},
        {"source class vs object", HVLogFilterBySource::create(NamedSource::staticClass()), false},
        {"nested", HVLogFilterOR::create(HVLogFilterAND::create(yes, no), HVLogFilterByMessage::create("TRIES")), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.filter->filterLog(*message), c.matches) << c.name;

    auto fromClass = loggerRecord(5, "x", HVLogger::staticClass());
    EXPECT_TRUE(HVLogFilterBySource::create(HVLogger::staticClass())->filterLog(*fromClass));
    EXPECT_FALSE(HVLogFilterBySource::create(HVLogHandler::staticClass())->filterLog(*fromClass));
    // A record without a source matches no source filter.
    EXPECT_FALSE(HVLogFilterBySource::create(HVLogger::staticClass())->filterLog(*loggerRecord(5)));
    // Case folding reaches past ASCII: "échec" matches "ÉCHEC".
    EXPECT_TRUE(HVLogFilterByMessage::create("échec")->filterLog(*loggerRecord(5, "ÉCHEC de connexion")));
}

TEST(HVLogFilter, AndAsksTheSecondOnlyAfterTheFirstAgreesAndOrOnlyAfterItRefuses)
{
    // The counters show short-circuiting. AND skips its second filter after a no, and OR skips it
    // after a yes.
    int askedAfterNo = 0, askedAfterYes = 0, orAfterYes = 0, orAfterNo = 0;
    auto message = loggerRecord(5);
    HVLogFilterAND::create(always(false), always(true, &askedAfterNo))->filterLog(*message);
    HVLogFilterAND::create(always(true), always(true, &askedAfterYes))->filterLog(*message);
    HVLogFilterOR::create(always(true), always(true, &orAfterYes))->filterLog(*message);
    HVLogFilterOR::create(always(false), always(true, &orAfterNo))->filterLog(*message);
    EXPECT_EQ(askedAfterNo, 0);
    EXPECT_EQ(askedAfterYes, 1);
    EXPECT_EQ(orAfterYes, 0);
    EXPECT_EQ(orAfterNo, 1);
}

TEST(HVLogger, RegistersOnceAndDispatchesInRegistrationOrder)
{
    auto logger = HVLogger::create();
    // With no handler, the record is dropped without error.
    logger->logRecord(loggerRecord(1)); // nobody to hand it to

    auto verbose = CollectingHandler::make(6);
    auto quiet = CollectingHandler::make(2);
    logger->registerHandler(verbose);
    logger->registerHandler(quiet);
    // Registering the same handler again is ignored, so the list holds two.
    logger->registerHandler(verbose);
    ASSERT_EQ(logger->handlers().size(), 2u);
    EXPECT_EQ(logger->handlers()[0], verbose);
    EXPECT_EQ(logger->handlers()[1], quiet);

    std::vector<std::string> order;
    auto first = CollectingHandler::make(6, HVLogFilterByBlock::filterWithBlock([&](const HVLogRecord&) {
        order.push_back("first");
        return true;
    }));
    auto second = CollectingHandler::make(6, HVLogFilterByBlock::filterWithBlock([&](const HVLogRecord&) {
        order.push_back("second");
        return true;
    }));
    // second is registered before first, so its filter runs first for each record.
    logger->registerHandler(second);
    logger->registerHandler(first);

    auto debug = loggerRecord(6);
    auto error = loggerRecord(2);
    logger->logRecord(debug);
    logger->logRecord(error);
    EXPECT_EQ(verbose->seen, 2);
    ASSERT_EQ(verbose->taken.size(), 2u);
    EXPECT_EQ(verbose->taken[0], debug); // the same record object reaches every handler
    EXPECT_EQ(quiet->seen, 2);           // the logger hands over everything; the handler decides
    ASSERT_EQ(quiet->taken.size(), 1u);
    EXPECT_EQ(quiet->taken[0], error);
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first", "second", "first"}));

    logger->flush();
    logger->close(); // the base close flushes; handlers stay registered
    // One flush from flush and one from close.
    EXPECT_EQ(verbose->flushes, 2);
    // verbose, quiet, second and first.
    EXPECT_EQ(logger->handlers().size(), 4u);

    logger->deregistreHandler(verbose);
    logger->deregistreHandler(CollectingHandler::make(6)); // unknown: ignored
    EXPECT_EQ(logger->handlers().size(), 3u);
    logger->logRecord(loggerRecord(1));
    // verbose stopped receiving once deregistered, while quiet still gets the new record.
    EXPECT_EQ(verbose->seen, 2);
    EXPECT_EQ(quiet->seen, 3);
}

TEST(HVLogger, DefaultLoggerIsOneInstanceAndTakesTheLoggingIdiom)
{
    auto& logger = HVLogger::defaultLogger();
    // defaultLogger returns one shared instance. The test removes its handler before checking,
    // leaving that logger as it was.
    EXPECT_EQ(logger, HVLogger::defaultLogger());
    auto handler = CollectingHandler::make(5);
    logger->registerHandler(handler);
    // HVLog builds a record with address 0 for the default logger. The handler at level 5 takes
    // "started" but not the level-6 "detail".
    HVLog("HVFramework/Ordano", HVLogger::staticClass(), 5, "started");
    HVLog("HVFramework/Ordano", HVLogger::staticClass(), 6, "detail");
    logger->deregistreHandler(handler);
    ASSERT_EQ(handler->taken.size(), 1u);
    EXPECT_EQ(handler->taken[0]->module(), "HVFramework/Ordano");
    EXPECT_EQ(handler->taken[0]->address(), 0);
    EXPECT_EQ(handler->taken[0]->source().description(), "HVLogger");
}

TEST(HVLogger, NoHandlerSeesASecretThatALineCarriesUnmasked)
{
    // The logger masks before handing records on. Each secret is cut to its first few characters
    // followed by "***". A line without a secret passes unchanged.
    auto logger = HVLogger::create();
    auto handler = CollectingHandler::make(6);
    logger->registerHandler(handler);
    struct Case {
        const char* message;
        const char* handed;
    };
    for (const Case c : {Case{"connecting to rtmp://127.0.20.2:1935/live/run-live-key", "connecting to rtmp://127.0.20.2:1935/live/run-***"},
                         Case{"GET /oauth2/cb?code=0123456789 Authorization: Bearer abcdefghijkl",
                              "GET /oauth2/cb?code=012*** Authorization: Bearer abcd***"},
                         Case{"Channel lists are updated", "Channel lists are updated"}}) {
        SCOPED_TRACE(c.message);
        logger->logRecord(HVLogRecord::create("Tessarine", HVLogSource(), 0, c.message, 5));
        ASSERT_FALSE(handler->taken.empty());
        EXPECT_EQ(handler->taken.back()->message(), c.handed);
    }
}

TEST(HVLogger, HandlersMayBeRegisteredWhileOtherThreadsLog)
{
    auto logger = HVLogger::create();
    auto handler = CollectingHandler::make(6);
    logger->registerHandler(handler);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Three threads log 2000 records each, 6000 in all.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                logger->logRecord(loggerRecord(5));
        });
    // Adds and removes a handler in a loop while the logging threads run, so the handler list
    // changes during dispatch.
    std::thread registering([&] {
        while (!done) {
            auto extra = CollectingHandler::make(6);
            logger->registerHandler(extra);
            logger->deregistreHandler(extra);
        }
    });
    for (auto& thread : threads)
        thread.join();
    // Set only after every logging thread has joined, so registration churn covers the whole run.
    done = true;
    registering.join();
    // Every extra handler was deregistered again, leaving only the first.
    EXPECT_EQ(logger->handlers().size(), 1u);
    EXPECT_EQ(handler->seen, 6000); // the registered handler misses nothing while the list changes
}

} // namespace
