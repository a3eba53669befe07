// The analytics kit's values and file steps: payload tables, attribute rules, prices, sampling,
// settings, log lines, clean-up, compression failure, back-off on the manual clock, the repeating
// timer, activities, the lifecycle notifications and the event queue's order.

#include "TallyKit/TallyKit/TLYEvents.h"
#include "TallyKit/TallyKit/TLYLogFiles.h"
#include "TallyKit/TallyKit/TLYSupport.h"
#include "TallyKit/TallyKit/TLYTallyController.h"
#include "TallyKit/TallyKit/TLYUploader.h"

#include "Trellis/TRLLog.h"
#include "Trellis/TRLNetworkResponseHandler.h"

#include "platform/appkit/application_lifecycle.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <unistd.h>
#include <zlib.h>

namespace fs = std::filesystem;
using platform::Value;

namespace {

std::string json(const platform::DictionaryRef& dictionary)
{
    return platform::jsonText(Value(dictionary)).value_or("<none>");
}

// The payload without its random identifier.
std::string payload(const TLYEvent& event)
{
    // Copied so that removing eventId leaves the event's own dictionary as it was.
    auto dictionary = event.dictionaryRepresentation()->copy();
    // The identifier changes on every run, so only its length of 36 characters is checked before
    // it is removed and the rest is compared as fixed text.
    EXPECT_EQ(dictionary->get(Value("eventId")).string().size(), 36u);
    dictionary->remove(Value("eventId"));
    return json(dictionary);
}

void touch(const fs::path& path, const std::string& text = "x")
{
    // Creates or truncates the file and writes the text; an empty text gives an empty file, which
    // some cases need as distinct from a missing one.
    std::ofstream(path, std::ios::binary) << text;
}

std::string readAll(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, which the lost.log check depends on.
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(TallyEvents, PredefinedEventPayloads)
{
    // These shared custom attributes show up under custom_attributes, while nullptr gives an empty
    // object.
    auto custom = Value::makeDictionary({{"screen", "main"}}).dictionary();
    struct Row {
        std::shared_ptr<TLYEvent> event;
        std::string expected;
    };
    // The expected text lists keys in the order the event inserts them, because json keeps
    // dictionary order; prices appear as whole micro-units, e.g. 9.99 as 9990000, and booleans as
    // the strings "true" or "false".
    const Row rows[] = {
        {TLYPredefinedEvent::signUp("email", true, nullptr),
         R"({"predefined_type":"sign_up","custom_attributes":{},"predefined_attributes":{"method":"email","success":"true"}})"},
        {TLYPredefinedEvent::login("sso", false, custom),
         R"({"predefined_type":"login","custom_attributes":{"screen":"main"},"predefined_attributes":{"method":"sso","success":"false"}})"},
        {TLYPredefinedEvent::share("mail", "clip", "video", "c1", nullptr),
         R"({"predefined_type":"share","custom_attributes":{},"predefined_attributes":{"method":"mail","content_name":"clip","content_type":"video","content_id":"c1"}})"},
        {TLYPredefinedEvent::invite(Value(), nullptr), R"({"predefined_type":"invite","custom_attributes":{},"predefined_attributes":{}})"},
        {TLYPredefinedEvent::purchase(9.99, "EUR", true, "Pro", "plan", "p1", nullptr),
         R"({"predefined_type":"purchase","custom_attributes":{},"predefined_attributes":{"item_price":9990000,"currency":"EUR","success":"true","item_name":"Pro","item_type":"plan","item_id":"p1"}})"},
        {TLYPredefinedEvent::levelStart("one", nullptr),
         R"({"predefined_type":"level_start","custom_attributes":{},"predefined_attributes":{"level_name":"one"}})"},
        {TLYPredefinedEvent::levelEnd("one", 42, true, nullptr),
         R"({"predefined_type":"level_end","custom_attributes":{},"predefined_attributes":{"level_name":"one","score":42,"success":"true"}})"},
        {TLYPredefinedEvent::addToCart(1.99, "USD", "Cap", "merch", "m1", nullptr),
         R"({"predefined_type":"add_to_cart","custom_attributes":{},"predefined_attributes":{"item_price":1990000,"currency":"USD","item_name":"Cap","item_type":"merch","item_id":"m1"}})"},
        {TLYPredefinedEvent::startCheckout(20, "USD", 3, nullptr),
         R"({"predefined_type":"start_checkout","custom_attributes":{},"predefined_attributes":{"total_price":20000000,"currency":"USD","item_count":3}})"},
        {TLYPredefinedEvent::rating(5, "clip", "video", "c1", nullptr),
         R"({"predefined_type":"rating","custom_attributes":{},"predefined_attributes":{"rating":5,"content_name":"clip","content_type":"video","content_id":"c1"}})"},
        {TLYPredefinedEvent::contentView("clip", "video", "c1", nullptr),
         R"({"predefined_type":"content_view","custom_attributes":{},"predefined_attributes":{"content_name":"clip","content_type":"video","content_id":"c1"}})"},
        {TLYPredefinedEvent::search("cats", nullptr),
         R"({"predefined_type":"search","custom_attributes":{},"predefined_attributes":{"query":"cats"}})"},
        {std::make_shared<TLYCustomEvent>("broadcast_started", custom),
         R"({"custom_type":"broadcast_started","custom_attributes":{"screen":"main"}})"},
        {std::make_shared<TLYCrashEvent>(platform::Date{1000}, 0), R"({"crash_state":"unknown"})"},
        {std::make_shared<TLYCrashEvent>(platform::Date{1000}, 2), R"({"crash_state":"background"})"},
    };
    // No event in the table asks for a flush.
    for (const auto& row : rows) {
        EXPECT_EQ(payload(*row.event), row.expected);
        EXPECT_FALSE(row.event->triggersFlush());
    }
    // Index 0 is the sign-up row and 12 is the custom event row; adding or moving rows shifts
    // these indexes.
    EXPECT_EQ(rows[0].event->name(), "predefined");
    EXPECT_EQ(rows[12].event->name(), "custom");
}

TEST(TallyEvents, LifecycleNamesAndFlushes)
{
    const struct {
        const char* notification;
        const char* name;
        bool flush;
    } rows[] = {{"NSApplicationWillTerminateNotification", "app_terminated", false},
                {"NSApplicationWillResignActiveNotification", "app_became_inactive", true},
                {"NSApplicationDidBecomeActiveNotification", "app_became_active", true},
                {"NSApplicationDidResignActiveNotification", "unknown-notification", false}};
    // A name outside the mapped ones becomes "unknown-notification" without a flush, as the last
    // row shows.
    for (const auto& row : rows) {
        auto event = TLYLifecycleEvent::eventWithNotification(row.notification);
        EXPECT_EQ(event->name(), row.name);
        EXPECT_EQ(event->triggersFlush(), row.flush) << row.name;
    }
    // An install flushes, while a launch does not.
    EXPECT_TRUE(TLYLifecycleEvent::installEvent()->triggersFlush());
    EXPECT_FALSE(TLYLifecycleEvent::appLaunchedEvent()->triggersFlush());
}

TEST(TallyAttributes, PricesInMicroUnits)
{
    const struct {
        Value price;
        std::optional<std::int64_t> micros;
    } rows[] = {
        {9.99, 9990000},
        {1.99, 1990000},
        {0.1, 100000},
        {5, 5000000},
        {0.0000005, 1},           // half a micro-unit rounds away from zero
        {-0.0000005, -1},
        {0.0000004, 0},
        {1.0000015, 1000002},
        {9223372036854.0, 9223372036854000000},
        {std::int64_t(9223372036855), std::nullopt}, // above 9223372036854.775807
        {1e20, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    // Values are scaled by a million and rounded half away from zero, e.g. 1.0000015 gives
    // 1000001.5 and then 1000002; anything past the int64 range, such as 9223372036855 whole
    // units, or NaN gives nullopt.
    for (const auto& row : rows)
        EXPECT_EQ(TLYAttributeDictionary::serializePriceToMicros(row.price), row.micros) << row.price.description();
}

TEST(TallyAttributes, LimitsTruncationAndTypes)
{
    // 25 attributes keep the first 21 inserted.
    auto many = platform::Dictionary::make();
    // Keys k0 to k24 go in with their index as value.
    for (int i = 0; i < 25; ++i)
        many->set(Value("k" + std::to_string(i)), Value(i));
    TLYAttributeDictionary kept(many);
    ASSERT_EQ(kept.dictionaryRepresentation()->count(), 21u);
    EXPECT_EQ(kept.dictionaryRepresentation()->entries().back().first, Value("k20"));
    // At 21 entries even an existing key is not replaced.
    kept.addAttribute(Value(99), Value("k0"));
    EXPECT_EQ(kept.dictionaryRepresentation()->get(Value("k0")), Value(0));

    // Cuts at 100 UTF-16 units, never inside a surrogate pair.
    const std::string emoji = "\xF0\x9F\x98\x80"; // two UTF-16 units
    // Each case shows where the cut falls: 150 'a' become 100; 99 'a' plus the emoji would be 101
    // units, so the whole pair goes and 99 remain; 98 'a' plus the emoji is exactly 100, so only
    // the trailing b goes. The last case keeps the two-byte sequence, so it counts as one unit.
    const struct {
        std::string in, out;
    } cuts[] = {{std::string(100, 'a'), std::string(100, 'a')},
                {std::string(150, 'a'), std::string(100, 'a')},
                {std::string(99, 'a') + emoji, std::string(99, 'a')},
                {std::string(98, 'a') + emoji + "b", std::string(98, 'a') + emoji},
                {std::string(99, 'a') + "\xC3\xA9" + "b", std::string(99, 'a') + "\xC3\xA9"}};
    for (const auto& cut : cuts)
        EXPECT_EQ(TLYAttributeDictionary::truncateString(cut.in), cut.out);

    TLYAttributeDictionary attributes;
    // Both the key and the value are cut to 100 characters.
    attributes.addAttribute(Value(std::string(150, 'v')), Value(std::string(150, 'k')));
    EXPECT_EQ(attributes.dictionaryRepresentation()->get(Value(std::string(100, 'k'))), Value(std::string(100, 'v')));
    attributes.addAttribute(Value(1.5), Value("n"));
    attributes.addAttribute(Value(std::nan("")), Value("n")); // NaN removes the key
    EXPECT_FALSE(attributes.dictionaryRepresentation()->contains(Value("n")));
    // A date, an array, a number used as key and a nil value add nothing; with "n" gone only the
    // 100-character key remains, which gives the count of 1.
    attributes.addAttribute(Value(platform::Date{5}), Value("date"));
    attributes.addAttribute(Value::makeArray({1}), Value("array"));
    attributes.addAttribute(Value("v"), Value(7));
    attributes.addAttribute(Value(), Value("nil"));
    EXPECT_EQ(attributes.dictionaryRepresentation()->count(), 1u);

    // A key added again keeps its place with the new value; a removed one leaves the order alone.
    TLYAttributeDictionary ordered;
    // a, b and c go in first; then a is given a new value and b is removed.
    for (const char* key : {"a", "b", "c"})
        ordered.addAttribute(Value(key), Value(key));
    ordered.addAttribute(Value(7), Value("a"));
    ordered.addAttribute(Value(std::nan("")), Value("b"));
    EXPECT_EQ(json(ordered.dictionaryRepresentation()), R"({"a":7,"c":"c"})");
}

TEST(TallyMetadata, BetaTokensAndKeys)
{
    const struct {
        std::optional<std::string> token, unwrapped;
    } rows[] = {{"2:abc", "abc"}, {"2:", ""}, {"1:abc", std::nullopt}, {"abc", std::nullopt},
                {"2:a:b", std::nullopt}, {std::nullopt, std::nullopt}};
    // Only the "2:" prefix unwraps, and only when no further colon follows; "2:" alone unwraps to
    // the empty string, and a nil token stays nil.
    for (const auto& row : rows)
        EXPECT_EQ(TLYMetadata::unwrapBetaToken(row.token), row.unwrapped) << row.token.value_or("(nil)");

    TLYMetadata metadata;
    metadata.APIKey = "key";
    metadata.hostModel = "Board";
    // The start time is passed in rather than read from the clock, which makes the set of keys
    // predictable.
    auto dictionary = metadata.dictionaryRepresentationWithStartTime(1500000000);
    std::vector<std::string> keys;
    for (const auto& key : dictionary->keys())
        keys.push_back(key.string());
    // The keys must come out in exactly this order; beta_tester_token is absent because betaToken
    // is still unset.
    EXPECT_EQ(keys, (std::vector<std::string>{"generator", "api_key", "session_id", "started_at", "links_ad_support",
                                              "advertising_tracking_enabled", "install_id", "model", "machine", "locale",
                                              "os_build", "os_version", "platform", "platform_code", "cores", "jailbroken",
                                              "bundle_id", "bundle_version", "bundle_short_version", "instance_id"}));
    EXPECT_EQ(dictionary->get(Value("generator")), Value("Tally Mac SDK/1.3.5"));
    // model and machine carry the same value.
    EXPECT_EQ(dictionary->get(Value("model")), dictionary->get(Value("machine")));
    EXPECT_EQ(dictionary->get(Value("platform")), Value("Mac"));
    EXPECT_FALSE(dictionary->get(Value("jailbroken")).boolValue());
    metadata.betaToken = "tok";
    // Setting betaToken adds beta_tester_token with the token as given.
    EXPECT_EQ(metadata.dictionaryRepresentationWithStartTime(1)->get(Value("beta_tester_token")), Value("tok"));
}

TEST(TallySampling, HashAndParity)
{
    // The Java string hash: 97*31*31 + 98*31 + 99 = 96354 for "abc", and 0 for an empty string.
    EXPECT_EQ(TLYEventFilter::javaHashCodeForString("abc"), 96354);
    EXPECT_EQ(TLYEventFilter::javaHashCodeForString(""), 0);
    // Find identifiers with an even, an odd positive and an odd negative hash.
    std::optional<std::string> even, oddPositive, oddNegative;
    // The long tail makes the 32-bit hash overflow and wrap, so negative hashes turn up; the loop
    // stops once all three kinds are found or after 10000 tries.
    for (int i = 0; i < 10000 && !(even && oddPositive && oddNegative); ++i) {
        std::string id = "install-" + std::to_string(i) + "-with-a-long-tail-to-wrap";
        std::int32_t hash = TLYEventFilter::javaHashCodeForString(id);
        // In C++ an odd negative hash gives -1 here rather than 1, so it falls to the else branch,
        // while even negative hashes still count as even.
        if (hash % 2 == 0)
            even = even.value_or(id);
        else if (hash > 0)
            oddPositive = oddPositive.value_or(id);
        else
            oddNegative = oddNegative.value_or(id);
    }
    ASSERT_TRUE(even && oddPositive && oddNegative);
    TLYLifecycleEvent launched("app_launched");
    TLYCustomEvent custom("c", nullptr);
    const struct {
        const TLYEvent* event;
        std::optional<std::string> beta, id;
        std::int64_t factor;
        bool discard;
    } rows[] = {{&launched, {}, even, 2, false},      {&launched, {}, oddPositive, 2, true},
                {&launched, {}, oddNegative, 2, true}, {&custom, {}, oddNegative, 2, false},
                {&launched, "beta", oddNegative, 2, false}, {&launched, {}, oddNegative, 1, false},
                {&launched, {}, oddNegative, 0, false}, {&launched, {}, oddNegative, -3, false},
                {&launched, {}, std::nullopt, 2, false}, {nullptr, {}, even, 2, true}};
    // From the rows: with factor 2 the launch event is dropped for odd hashes of either sign and
    // kept for even ones; a custom event, a beta token, a factor of 1, 0 or -3, or a missing
    // install id keep it; a null event is dropped.
    for (const auto& row : rows)
        EXPECT_EQ(TLYEventFilter::shouldDiscardEvent(row.event, row.beta, row.id, row.factor), row.discard)
            << row.id.value_or("(nil)") << " factor " << row.factor;
}

TEST(TallySettings, DefaultsAndHostileEntries)
{
    // With no settings dictionary the settings are not valid, yet every accessor still returns its
    // default.
    TLYSettings none;
    EXPECT_FALSE(none.valid());
    EXPECT_TRUE(none.shouldCollectAnalytics());
    EXPECT_EQ(none.maximumPayloadSize(), 8000);
    EXPECT_EQ(none.maxPendingSendFiles(), 100);
    EXPECT_EQ(none.flushInterval(), 0);
    EXPECT_EQ(none.samplingRate(), 1);
    EXPECT_EQ(none.defaultUploadTimeout(), 21600);
    EXPECT_EQ(none.lowPowerUploadTimeout(), 3600);
    EXPECT_EQ(none.tallyURL(), TLYSettings::defaultTallyURL());

    // Entries of the wrong type are ignored, numbers given as strings are parsed, an unparsable or
    // null value and a size of 1e300 fall back to the default, and a rate of 2.7 becomes 2.
    const struct {
        const char* json;
        bool collect;
        std::int64_t maxBytes, sampling;
    } rows[] = {
        {R"({})", true, 8000, 1},
        {R"({"features":{"collect_analytics":false}})", false, 8000, 1},
        {R"({"features":"no","analytics":[1,2]})", true, 8000, 1},
        {R"({"analytics":{"max_byte_size_per_file":"4000","sampling_rate":"3"}})", true, 4000, 3},
        {R"({"analytics":{"max_byte_size_per_file":"lots","sampling_rate":null}})", true, 8000, 1},
        {R"({"analytics":{"max_byte_size_per_file":1e300,"sampling_rate":2.7}})", true, 8000, 2},
    };
    for (const auto& row : rows) {
        Value parsed = platform::jsonValue(row.json);
        // JSON that is not an object stops the case before TLYSettings is built.
        ASSERT_TRUE(parsed.isDictionary()) << row.json;
        TLYSettings settings(parsed.dictionary());
        EXPECT_TRUE(settings.valid());
        EXPECT_EQ(settings.shouldCollectAnalytics(), row.collect) << row.json;
        EXPECT_EQ(settings.maximumPayloadSize(), row.maxBytes) << row.json;
        EXPECT_EQ(settings.samplingRate(), row.sampling) << row.json;
    }
}

TEST(TallyLogFiles, LinesAndHeading)
{
    // The millisecond timestamp drops whatever lies below a millisecond: 1500000000.123456 gives
    // 1500000000123.
    auto line = TLYLogLine(platform::Date{1500000000.123456}, "custom",
                           Value::makeDictionary({{"v", "\xC3\xA9t\xC3\xA9"}}).dictionary());
    // The length counts the JSON's UTF-8 bytes: {"v":"été"} is 13 bytes for 11 characters.
    EXPECT_EQ(line, std::string("1500000000123\tcustom\t13\t{\"v\":\"\xC3\xA9t\xC3\xA9\"}"));
    // A nil dictionary, or one holding NaN, which cannot be written as JSON, gives no line at all.
    EXPECT_FALSE(TLYLogLine(platform::Date{1}, "x", nullptr));
    EXPECT_FALSE(TLYLogLine(platform::Date{1}, "x", Value::makeDictionary({{"n", std::nan("")}}).dictionary()));

    // The heading written again for the same metadata and second is the heading made afresh.
    {
        TLYMetadata run;
        run.executionIdentifier = "run";
        TLYCrashMetadata previous(Value::makeDictionary({{"session_id", "previous"}}).dictionary());
        TLYMetadataLineCache cache;
        // Each row asks the cache for a heading; the rows repeat a second, move to the next one,
        // and switch between the two metadata objects, and every answer must equal a line built
        // directly.
        const struct {
            const TLYMetadataSerializable* metadata;
            double at;
        } rows[] = {{&run, 1500000000.1}, {&run, 1500000000.9}, {&run, 1500000001.0}, {&previous, 1500000001.5},
                    {&run, 1500000001.7}, {&previous, 1500000001.8}};
        for (const auto& row : rows) {
            auto fresh = TLYLogLine(platform::Date{row.at}, "metadata",
                                    row.metadata->dictionaryRepresentationWithStartTime(std::uint64_t(row.at)));
            EXPECT_EQ(cache.line(*row.metadata, platform::Date{row.at}), fresh) << row.at;
        }
        TLYCrashMetadata unreadable(nullptr);
        // Metadata without a dictionary gives no heading, even from the cache.
        EXPECT_FALSE(cache.line(unreadable, platform::Date{1500000002}));
    }

    testing_support::TempDir dir;
    TLYMetadata metadata;
    TLYCustomEvent first("a", nullptr), second("b", nullptr);
    auto log = dir.path() / "x.log";
    ASSERT_TRUE(TLYWriteEvent(TLYFormatEvent(first, metadata), log));
    ASSERT_TRUE(TLYWriteEvent(TLYFormatEvent(second, metadata), log));
    std::string text = readAll(log);
    // A new log gets one heading plus one line per event, which makes three newlines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find("\tmetadata\t"), std::string::npos);
    // The heading's timestamp has 13 digits, so its "\tmetadata\t" starts at index 13; searching
    // from 20 shows that no second heading was written.
    EXPECT_EQ(text.find("\tmetadata\t", 20), std::string::npos);
    // An existing (even empty) log gets no heading; an unreadable heading writes nothing.
    auto empty = dir.path() / "empty.log";
    touch(empty, "");
    ASSERT_TRUE(TLYWriteEvent(TLYFormatEvent(first, metadata), empty));
    EXPECT_EQ(readAll(empty).find("metadata"), std::string::npos);
    TLYCrashMetadata broken(nullptr);
    auto lost = dir.path() / "lost.log";
    EXPECT_FALSE(TLYWriteEvent(TLYFormatEvent(first, broken), lost));
    EXPECT_EQ(readAll(lost), "");

    // A writer killed inside a line left it cut: the next event starts on a line of its own and
    // the cut part is gone, so the uploaded log holds whole lines only.
    const auto firstLines = TLYFormatEvent(first, metadata), secondLines = TLYFormatEvent(second, metadata);
    // Both lines exist for this metadata, as the writes above show, so they are dereferenced
    // without a check.
    const std::string heading = *firstLines.metadataLine, firstLine = *firstLines.eventLine;
    const std::string secondLine = *secondLines.eventLine;
    const struct {
        const char* what;
        std::string left;
        std::string expected;
    } cutCases[] = {
        {"an event cut", heading + "\n" + firstLine.substr(0, 10), heading + "\n" + secondLine + "\n"},
        {"an event cut after whole ones", heading + "\n" + firstLine + "\n" + firstLine.substr(0, 10),
         heading + "\n" + firstLine + "\n" + secondLine + "\n"},
        {"the heading cut: written again", heading.substr(0, 10), *secondLines.metadataLine + "\n" + secondLine + "\n"},
    };
    for (const auto& c : cutCases) {
        // The same path is reused for every case; touch overwrites it with that case's leftover
        // text.
        auto cut = dir.path() / "cut.log";
        touch(cut, c.left);
        ASSERT_TRUE(TLYWriteEvent(TLYFormatEvent(second, metadata), cut)) << c.what;
        EXPECT_EQ(readAll(cut), c.expected) << c.what;
    }
}

TEST(TallyLogFiles, CompressPackageAndFailedGzip)
{
    testing_support::TempDir dir;
    auto log = dir.path() / "a.log", gz = dir.path() / "a.gz", packaged = dir.path() / "B.multipartmime";
    touch(log, "line\n");
    ASSERT_TRUE(TLYCompressLog(log, gz));
    gzFile file = gzopen(gz.c_str(), "r");
    char buffer[32] = {};
    // The 32-byte buffer is larger than the five bytes written, so one read gets them all.
    int read = gzread(file, buffer, sizeof buffer);
    gzclose(file);
    EXPECT_EQ(std::string(buffer, read), "line\n");
    // The package uses "B" as its boundary and names its part after the .gz file.
    ASSERT_TRUE(TLYPackageLog(gz, packaged, "B"));
    std::string body = readAll(packaged);
    EXPECT_NE(body.find("name=\"a.gz\"; filename=\"a.gz\""), std::string::npos) << body.substr(0, 200);
    EXPECT_NE(body.find("application/vnd.faultline.mac.events"), std::string::npos);

    // A writer that fails leaves no .gz behind.
    auto other = dir.path() / "b.log", otherGz = dir.path() / "b.gz";
    touch(other, "line\n");
    // The hook writes a partial file and then reports failure, so TLYCompressLog has to delete
    // that file itself.
    TLYSetGzipWriterForTesting([](const fs::path& path, const platform::Bytes&) {
        touch(path, "partial");
        return false;
    });
    EXPECT_FALSE(TLYCompressLog(other, otherGz));
    // Cleared right after the one call it serves, before any assertion could end the test.
    TLYSetGzipWriterForTesting(nullptr);
    EXPECT_FALSE(fs::exists(otherGz));
    EXPECT_TRUE(fs::exists(other));
    // A missing source makes both steps fail, and the failed package step leaves no file behind.
    EXPECT_FALSE(TLYCompressLog(dir.path() / "missing.log", dir.path() / "missing.gz"));
    EXPECT_FALSE(TLYPackageLog(dir.path() / "missing.gz", dir.path() / "C.multipartmime", "C"));
    EXPECT_FALSE(fs::exists(dir.path() / "C.multipartmime"));
}

TEST(TallyLogFiles, CleanupKeepsNewestPackages)
{
    testing_support::TempDir dir;
    touch(dir.path() / "one.log");
    touch(dir.path() / "one.gz");
    touch(dir.path() / "two.gz");
    touch(dir.path() / "notes.txt");
    touch(dir.path() / "noextension");
    fs::create_directories(dir.path() / "folder.log");
    // Creation dates per package name, served through the hook instead of the file system.
    std::map<std::string, double> dates;
    for (int i = 0; i < 105; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "P%03d.multipartmime", i);
        touch(dir.path() / name);
        // 37 and 105 share no factor, so i*37 mod 105 runs through 0 to 104 once each, giving 105
        // distinct dates from 1000 to 1104; e.g. i = 17 gives 629 mod 105 = 104 and the date 1104.
        dates[name] = 1000 + (i * 37) % 105; // distinct dates in no name order
    }
    TLYSetCreationDateSourceForTesting([&](const fs::path& path) -> std::optional<double> {
        auto it = dates.find(path.filename().string());
        return it == dates.end() ? std::nullopt : std::optional<double>(it->second);
    });
    // With a limit of 100, the five oldest packages, dated 1000 to 1004, are deleted.
    auto kept = TLYCleanupFiles(dir.path(), 100);
    TLYSetCreationDateSourceForTesting(nullptr);

    EXPECT_EQ(kept.logs, std::vector<fs::path>{dir.path() / "one.log"});
    // one.gz, whose stem matches the kept one.log, is removed while two.gz stays; the other
    // extensions and the directory named folder.log are removed too.
    EXPECT_EQ(kept.compressed, std::vector<fs::path>{dir.path() / "two.gz"});
    ASSERT_EQ(kept.packaged.size(), 100u);
    for (const auto& [name, date] : dates)
        EXPECT_EQ(fs::exists(dir.path() / name), date >= 1005) << name;
    EXPECT_FALSE(fs::exists(dir.path() / "one.gz"));
    EXPECT_FALSE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "noextension"));
    EXPECT_FALSE(fs::exists(dir.path() / "folder.log"));
}

// Equal creation dates keep the first names; a date that cannot be read counts as the oldest.
TEST(TallyLogFiles, PackagesOfEqualOrUnknownDates)
{
    testing_support::TempDir dir;
    std::vector<fs::path> files;
    for (const char* name : {"d.multipartmime", "b.multipartmime", "c.multipartmime", "a.multipartmime"}) {
        files.push_back(dir.path() / name);
        touch(files.back());
    }
    // d, b and c share the date 500, and a has none.
    TLYSetCreationDateSourceForTesting([](const fs::path& path) -> std::optional<double> {
        if (path.filename() == "a.multipartmime")
            return std::nullopt;
        return 500.0;
    });
    // Keeping 2: the unknown date puts a among the oldest, and the tie between b, c and d is
    // broken by name, so b and c stay while a and d are deleted.
    auto kept = TLYURLsByRemovingOldFiles(files, 2);
    TLYSetCreationDateSourceForTesting(nullptr);
    EXPECT_EQ(kept, (std::vector<fs::path>{dir.path() / "b.multipartmime", dir.path() / "c.multipartmime"}));
    EXPECT_FALSE(fs::exists(dir.path() / "a.multipartmime"));
    EXPECT_FALSE(fs::exists(dir.path() / "d.multipartmime"));
    // The real dates: a file just made has one.
    EXPECT_TRUE(TLYFileCreatedDate(dir.path() / "b.multipartmime"));
    EXPECT_FALSE(TLYFileCreatedDate(dir.path() / "a.multipartmime"));
}

TEST(TallyLogFiles, CrashMetadataRotation)
{
    testing_support::TempDir dir;
    auto file = dir.path() / "crash_metadata";
    TLYMetadata run;
    run.executionIdentifier = "run-1";
    // With no file yet, the returned previous metadata has an empty dictionary rather than a
    // missing one.
    auto previous = TLYRotateCrashMetadata(file, run, 100);
    ASSERT_TRUE(previous->rawMetadataDictionary());
    EXPECT_TRUE(previous->rawMetadataDictionary()->isEmpty());
    run.executionIdentifier = "run-2";
    previous = TLYRotateCrashMetadata(file, run, 200);
    // The second rotation hands back what the first one stored: the run's executionIdentifier as
    // session_id and 100 as started_at.
    EXPECT_EQ(previous->rawMetadataDictionary()->get(Value("session_id")), Value("run-1"));
    EXPECT_EQ(previous->rawMetadataDictionary()->get(Value("started_at")), Value(100));
    // Broken files give no dictionary and are replaced.
    for (const char* broken : {"", "{", "[1,2]", "\xff\xfe", "\"text\""}) {
        touch(file, broken);
        EXPECT_FALSE(TLYRotateCrashMetadata(file, run, 300)->rawMetadataDictionary()) << broken;
        EXPECT_TRUE(TLYCrashMetadata::readSerializedDictionaryFromURL(file));
    }
}

namespace {
platform::URLResponse response(int status, std::optional<std::string> retryAfter = {})
{
    // Builds a response for the events URL with the given status and, when one is given, a
    // Retry-After header.
    platform::URLResponse r;
    r.url = "https://127.0.0.1/spi/v2/events";
    r.statusCode = status;
    if (retryAfter)
        r.headerFields.push_back({"Retry-After", *retryAfter});
    return r;
}
} // namespace

TEST(TallyBackoff, DelaysAndFinalFailure)
{
    platform::ManualClockScope time;
    // Without Retry-After the delay doubles from 2 s over eleven retries; a Retry-After of 1
    // leaves that doubling in place; with 30, each delay is 30 times the one before.
    const struct {
        std::optional<std::string> retryAfter;
        std::vector<double> delays;
    } rows[] = {
        {std::nullopt, {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048}},
        {"1", {2, 4, 8}},
        {"30", {30, 900, 27000, 810000}}, // the clamp: an hour
    };
    for (double jitter : {0.0, 0.5, 0.999999}) {
        TLYSetRandomSourceForTesting([jitter] { return jitter; });
        // The random source maps 0..1 to a multiplier of 0.9 to 1.1: jitter 0 gives 0.9, 0.5 gives
        // 1.0 and 0.999999 gives about 1.1.
        const double factor = 1 - 0.1 + 0.2 * jitter;
        for (const auto& row : rows) {
            TLYNetworkRetryHandler handler;
            platform::URLRequest request("https://127.0.0.1/spi/v2/events");
            std::vector<std::pair<bool, platform::ErrorRef>> outcomes;
            auto fail = [&] {
                handler.handleCompletedRequest(request, response(503, row.retryAfter), "B", nullptr,
                                               [&](bool retry, const platform::ErrorRef& error) { outcomes.push_back({retry, error}); });
            };
            for (std::size_t i = 0; i < row.delays.size(); ++i) {
                fail();
                auto timer = handler.timerForIdentifier("B");
                ASSERT_TRUE(timer);
                // The clamp applies after the jitter: on the third "30" retry with jitter 0, 27000
                // * 0.9 = 24300 becomes 3600.
                double expected = std::min(row.delays[i] * factor, 3600.0);
                EXPECT_NEAR(timer->lastDelay(), expected, expected * 1e-6) << "retry " << i + 1;
                EXPECT_TRUE(outcomes.empty());
                // The clock moves one nanosecond past the delay so the deadline has passed; the
                // outcome arrives only then and not inside handleCompletedRequest, as the empty
                // check before shows.
                time.advance(std::chrono::nanoseconds(std::int64_t(timer->lastDelay() * 1e9) + 1));
                ASSERT_EQ(outcomes.size(), 1u);
                EXPECT_TRUE(outcomes.back().first);
                outcomes.clear();
            }
        }
    }
    TLYSetRandomSourceForTesting([] { return 0.5; });
    // Eleven retries, then the twelfth failure is final with the response handler's error.
    TLYNetworkRetryHandler handler;
    platform::URLRequest request("https://127.0.0.1/spi/v2/events");
    std::optional<std::pair<bool, platform::ErrorRef>> last;
    int failures = 0;
    // Each pass fails once and then advances an hour, which is longer than any clamped delay, so
    // the retry fires before the next failure; the loop ends at a final answer or after 20 passes.
    while (!(last && !last->first) && failures < 20) {
        last.reset();
        ++failures;
        handler.handleCompletedRequest(request, response(503), "B", nullptr,
                                       [&](bool retry, const platform::ErrorRef& error) { last = {retry, error}; });
        time.advance(std::chrono::hours(1));
    }
    // Eleven retries plus the final failure make 12.
    EXPECT_EQ(failures, 12);
    ASSERT_TRUE(last && last->second);
    EXPECT_EQ(last->second->domain(), "TRLNetworkError");
    EXPECT_EQ(last->second->code(), -1);
    EXPECT_EQ(last->second->userInfo()->get(Value("type")), Value(3));
    EXPECT_EQ(last->second->userInfo()->get(Value("status_code")), Value(503));
    // No identifier: no timer, error -7 only without a handler error (a transport error has none here).
    std::optional<std::pair<bool, platform::ErrorRef>> unnamed;
    // An empty identifier gets no timer, so the very first failure is already final.
    handler.handleCompletedRequest(request, response(503), "", nullptr,
                                   [&](bool retry, const platform::ErrorRef& error) { unnamed = {retry, error}; });
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->first);
    EXPECT_EQ(unnamed->second->code(), -1);
    // Success is final without an error; a dropped name loses its timer.
    std::optional<std::pair<bool, platform::ErrorRef>> ok;
    // A 202 ends the request with no retry and no error.
    handler.handleCompletedRequest(request, response(202), "B", nullptr,
                                   [&](bool retry, const platform::ErrorRef& error) { ok = {retry, error}; });
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->first);
    EXPECT_FALSE(ok->second);
    handler.forgetIdentifier("B");
    EXPECT_FALSE(handler.timerForIdentifier("B"));
    TLYSetRandomSourceForTesting(nullptr);
    // This pair of constructor arguments is rejected with std::invalid_argument.
    EXPECT_THROW(TLYBackoffTimer(2, 1.0), std::invalid_argument);
}

// The POST of a package, headers in the order they are sent; the size and the timestamp are read
// when the request is built, so a package missing by then says 0.
TEST(TallyUploadOperation, TheRequestOfAPackage)
{
    // One directory per process id, so runs at the same time do not share files.
    const fs::path directory = fs::temp_directory_path() / ("tally-upload-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const fs::path package = directory / "3F2504E0-4F89-11D3-9A0C-0305E82C3301.multipartmime";
    touch(package, std::string(1234, 'p'));
    struct Row {
        fs::path file;
        const char* length;
    };
    // The second row names a package that was never created, so its Content-Length is 0.
    for (const Row& row : {Row{package, "1234"}, Row{directory / "GONE.multipartmime", "0"}}) {
        TLYUploadOperation operation(nullptr, "https://127.0.0.1/spi/v2/events", "0123456789abcdef", row.file,
                                     row.file.stem().string());
        // The unique name and the multipart boundary are both the package file's stem.
        EXPECT_EQ(operation.uniqueName(), row.file.stem().string());
        // Whole seconds are taken before and after the request is built; the timestamp header must
        // equal one of them, which allows the second to tick over in between.
        const double before = std::trunc(platform::Date::now().secondsSince1970);
        const platform::URLRequest request = operation.request();
        const double after = std::trunc(platform::Date::now().secondsSince1970);
        EXPECT_EQ(request.httpMethod, "POST");
        EXPECT_EQ(request.url, "https://127.0.0.1/spi/v2/events");
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Content-Type", "multipart/form-data; boundary=" + row.file.stem().string()},
            {"Content-Length", row.length},
            {"User-Agent", "Tally Mac SDK/1.3.5"},
            {"X-FAULTLINE-DEVELOPER-TOKEN", "5a1c9e07b3d2f48e61a0c7b95d3e2f18a4c60b9d"},
            {"X-FAULTLINE-API-CLIENT-TYPE", "Tally Mac SDK"},
            {"X-FAULTLINE-API-CLIENT-VERSION", "28"},
            {"X-FAULTLINE-API-CLIENT-DISPLAY-VERSION", "1.3.5"},
            {"X-FAULTLINE-API-CLIENT-BUILD-VERSION", "28"},
            {"X-FAULTLINE-API-KEY", "0123456789abcdef"},
        };
        // Exactly one header follows the fixed list: the timestamp, in last place.
        ASSERT_EQ(request.headers.size(), expected.size() + 1) << row.file;
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(request.headers[i], expected[i]) << row.file;
        EXPECT_EQ(request.headers.back().first, "X-Faultline-Api-Client-Packaged-Timestamp");
        const double stamp = std::stod(request.headers.back().second);
        EXPECT_TRUE(stamp == before || stamp == after) << request.headers.back().second;
        EXPECT_EQ(request.headers.back().second.find('.'), std::string::npos);
    }
    fs::remove_all(directory);
}

TEST(TallyTimer, FiresEachIntervalOnTheQueue)
{
    platform::ManualClockScope time;
    auto queue = std::make_shared<platform::OperationQueue>("tally.test");
    queue->setMaxConcurrentOperationCount(1);
    std::atomic<int> ticks{0};
    {
        TLYTimer timer(60, queue, "flush", [&] { ++ticks; });
        // A 60 s timer has a tolerance of 6 s.
        EXPECT_EQ(timer.tolerance(), 6);
        // Time comes from the manual clock, so nothing fires until it is advanced; the wait lets
        // any queued tick run before counting.
        time.advance(std::chrono::seconds(59));
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(ticks, 0);
        time.advance(std::chrono::seconds(1));
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(ticks, 1);
        // Another 120 s holds two intervals, so two more ticks arrive.
        time.advance(std::chrono::seconds(120));
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(ticks, 3);
    }
    // The timer was destroyed at the end of the block, so 600 s later no tick arrives.
    time.advance(std::chrono::seconds(600));
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ticks, 3);
}

TEST(TallyActivity, EndsOnce)
{
    auto activity = TLYActivity::beginActivity("com.tessarine.tally.RecordEvent", TLYActivityOptionsRecordEvent);
    EXPECT_TRUE(activity->isActive());
    // Only the first end reports true, and the activity is inactive afterwards.
    EXPECT_TRUE(activity->end());
    EXPECT_FALSE(activity->end());
    EXPECT_FALSE(activity->isActive());
}

TEST(TallyPlatform, LifecycleNotificationsInPairs)
{
    std::vector<std::string> seen;
    std::mutex mutex;
    auto& center = platform::NotificationCenter::defaultCenter();
    std::vector<platform::NotificationCenter::ObserverId> ids;
    for (auto name : {platform::ApplicationWillBecomeActiveNotification, platform::ApplicationDidBecomeActiveNotification,
                      platform::ApplicationWillResignActiveNotification, platform::ApplicationDidResignActiveNotification,
                      platform::ApplicationWillTerminateNotification})
        ids.push_back(center.addObserver(std::string(name), nullptr, [&](const platform::NotificationRef& n) {
            std::lock_guard lock(mutex);
            seen.push_back(n->name());
        }));
    platform::applicationActiveStateChanged(true);
    // The second call with true adds nothing: only a change of state posts the will/did pair, as
    // the five expected names show.
    platform::applicationActiveStateChanged(true);
    platform::applicationActiveStateChanged(false);
    platform::applicationWillTerminate();
    for (auto id : ids)
        center.removeObserver(id);
    EXPECT_EQ(seen, (std::vector<std::string>{"NSApplicationWillBecomeActiveNotification", "NSApplicationDidBecomeActiveNotification",
                                              "NSApplicationWillResignActiveNotification", "NSApplicationDidResignActiveNotification",
                                              "NSApplicationWillTerminateNotification"}));
}

// The terminate notification's drain: 2 s at most, and no longer than the quit's deadline leaves
// (a number in the notification's user info); anything else there leaves the 2 s.
TEST(TallyPlatform, TheTerminationDrainKeepsToTheQuitsDeadline)
{
    const struct {
        const char* name;
        platform::Value left; // nil: no user info
        double seconds;
    } rows[] = {
        {"no deadline", platform::Value(), 2.0},
        {"a second left", platform::Value(1.0), 1.0},
        {"more than the drain", platform::Value(14.5), 2.0},
        {"passed", platform::Value(0.0), 0.0},
        {"below zero", platform::Value(-3.0), 0.0},
        {"not a number", platform::Value("soon"), 2.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::DictionaryRef info;
        // A nil row means no user info dictionary at all, rather than one holding a nil entry.
        if (!row.left.isNil()) {
            info = platform::Dictionary::make();
            info->set(platform::Value(std::string(platform::ApplicationTerminationSecondsLeftKey)), row.left);
        }
        // The drain is the time left clamped to between 0 and 2 s, e.g. 14.5 gives 2 and -3 gives
        // 0; a value that is not a number gives 2.
        EXPECT_DOUBLE_EQ(TLYTallyController::terminationDrainSeconds(info), row.seconds);
    }
}

// The analytics rotation relies on a queue of width 1 starting ready operations in the order added:
// an event's write goes before the rotation that follows it, and a step whose dependency finished
// before it was added is ready at once.
TEST(TallyPlatform, SerialOperationQueueKeepsOrder)
{
    platform::OperationQueue queue("tally.order");
    queue.setMaxConcurrentOperationCount(1);
    std::vector<int> order;
    std::mutex mutex;
    auto record = [&](int i) {
        return platform::BlockOperation::create([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    };
    std::vector<int> expected;
    for (int round = 0; round < 50; ++round) {
        // Each round adds four operations numbered base to base+3, so 50 rounds expect 0 to 199 in
        // order.
        int base = round * 4;
        auto first = record(base), second = record(base + 1), third = record(base + 2), fourth = record(base + 3);
        // A dependency that has already run does not hold its dependent back.
        auto done = platform::BlockOperation::create([] {});
        // Run at once so that done has finished before third is added with it as a dependency.
        done->start();
        third->addDependency(done);
        queue.addOperation(first);
        queue.addOperation(second);
        queue.addOperation(third);
        queue.addOperation(fourth);
        for (int i = 0; i < 4; ++i)
            expected.push_back(base + i);
    }
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(order, expected);
}

TEST(TallyPlatform, HostApplicationExtensionEntries)
{
    const struct {
        const char* info;
        std::optional<std::string> extensionPoint;
        const char* complaint;
    } rows[] = {
        {R"({})", std::nullopt, nullptr},
        {R"({"NSExtension":{"NSExtensionPointIdentifier":"com.apple.share-services"}})", "com.apple.share-services", nullptr},
        {R"({"NSExtension":"share"})", std::nullopt, "Error: NSExtension Info.plist entry is mal-formed share"},
        {R"({"NSExtension":{}})", std::nullopt, "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed"},
        {R"({"NSExtension":{"NSExtensionPointIdentifier":7}})", std::nullopt,
         "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> lines;
        // The sink collects log lines only while the host is built and queried; it is cleared
        // before the assertions.
        TRLSetLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });
        TLYApplication host(platform::jsonValue(row.info).dictionary());
        EXPECT_EQ(host.extensionPointIdentifier(), row.extensionPoint) << row.info;
        EXPECT_EQ(host.isExtension(), row.extensionPoint.has_value()) << row.info;
        TRLSetLogSinkForTesting(nullptr);
        if (row.complaint) {
            ASSERT_FALSE(lines.empty()) << row.info;
            // Only the first logged line is compared with the expected complaint.
            EXPECT_EQ(lines.front(), row.complaint);
        } else {
            EXPECT_TRUE(lines.empty()) << row.info;
        }
    }
    // Without an info dictionary the host is not an extension.
    EXPECT_FALSE(TLYApplication(nullptr).isExtension());
}
