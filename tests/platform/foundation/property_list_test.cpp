// XML property lists: the exact text we write, round trips of every kind, malformed documents and
// values a property list cannot carry, and plistutil (libplist) as an independent reader and writer.

#include "platform/foundation/property_list.h"

#include "platform/foundation/error.h"

#include "tests/support/interrupted_writes.h"
#include "tests/support/peers.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

using platform::Value;

namespace {

// Builds one dictionary with every kind the writer handles. It includes text with XML special
// characters, negative numbers and the largest unsigned 64-bit integer, fractional and whole
// reals, booleans, a date, raw bytes, nested and empty containers, and non-ASCII text. The
// round-trip test and the plistutil test both compare against it with isEqual.
Value sample()
{
    auto nested = Value::makeDictionary({{"empty array", Value::makeArray()}, {"empty dict", Value::makeDictionary()}});
    return Value::makeDictionary({
        {"name", "Tessarine & <co>"},
        {"count", 42},
        {"negative", -7},
        {"big", static_cast<std::uint64_t>(18446744073709551615ULL)},
        {"ratio", 0.1},
        {"whole real", 3.0},
        {"on", true},
        {"off", false},
        {"when", platform::Date{1435777200}},
        {"bytes", platform::bytesFromString(std::string("\x00\x01\xfe\xff", 4))},
        {"list", Value::makeArray({"a", 1, Value::makeArray({"deep"})})},
        {"nested", nested},
        {"unicode", "caf\xc3\xa9 \xf0\x9f\x8e\xa5"},
    });
}

// Reads a whole file as raw bytes, used only to show a file's text when an assertion fails.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(PropertyList, WritesTheDocumentFormat)
{
    // The expected text shows the writer's choices: keys in insertion order, one tab per nesting
    // level, booleans as empty elements, and an empty array written as a self-closing element.
    auto xml = platform::propertyListXML(Value::makeDictionary({
        {"CFBundleIdentifier", "tv.halvane.Tessarine"},
        {"n", 1},
        {"r", 2.5},
        {"ok", true},
        {"items", Value::makeArray({"x"})},
        {"none", Value::makeArray()},
    }));
    // The result is checked before it is dereferenced below, because a refused value yields
    // nothing.
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<plist version=\"1.0\">\n"
                    "<dict>\n"
                    "\t<key>CFBundleIdentifier</key>\n"
                    "\t<string>tv.halvane.Tessarine</string>\n"
                    "\t<key>n</key>\n"
                    "\t<integer>1</integer>\n"
                    "\t<key>r</key>\n"
                    "\t<real>2.5</real>\n"
                    "\t<key>ok</key>\n"
                    "\t<true/>\n"
                    "\t<key>items</key>\n"
                    "\t<array>\n"
                    "\t\t<string>x</string>\n"
                    "\t</array>\n"
                    "\t<key>none</key>\n"
                    "\t<array/>\n"
                    "</dict>\n"
                    "</plist>\n");
}

TEST(PropertyList, RoundTripsEveryKind)
{
    const Value original = sample();
    auto xml = platform::propertyListXML(original);
    ASSERT_TRUE(xml);
    auto back = platform::propertyListFromXML(*xml);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(original)) << back->description();
    // Kinds survive, not just values: YES stays a boolean, reals stay reals, order stays.
    const auto& dict = *back->dictionary();
    EXPECT_EQ(dict.get(Value("on")).numberType(), Value::NumberType::Bool);
    // 3.0 has no fractional part, yet it must come back as a Double rather than an integer.
    EXPECT_EQ(dict.get(Value("whole real")).numberType(), Value::NumberType::Double);
    EXPECT_EQ(dict.get(Value("big")).unsignedLongLongValue(), 18446744073709551615ULL);
    // The first key is still "name", the first one inserted, so keys are not re-sorted on the way
    // through.
    EXPECT_EQ(dict.keys().front().string(), "name");
    EXPECT_EQ(dict.get(Value("name")).string(), "Tessarine & <co>");

    // Special reals and a top-level value that is not a dictionary.
    auto reals = platform::propertyListFromXML(*platform::propertyListXML(Value::makeArray({HUGE_VAL, -HUGE_VAL})));
    ASSERT_TRUE(reals);
    EXPECT_TRUE(std::isinf(reals->array()->at(0).doubleValue()));
    EXPECT_LT(reals->array()->at(1).doubleValue(), 0);
}

TEST(PropertyList, RefusesWhatItCannotRead)
{
    const struct {
        const char* name;
        const char* xml;
        // The expected text only has to occur somewhere in the message. An empty string matches
        // any message, because find("") returns 0.
        const char* message; // part of the message
    } cases[] = {
        {"not xml", "hello", ""},
        {"other document", "<html><body/></html>", "not a property list"},
        {"empty plist", "<plist></plist>", "empty"},
        {"unknown element", "<plist><float>1</float></plist>", "unknown element <float>"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>", "\"a\" has no value"},
        {"value without key", "<plist><dict><string>a</string></dict></plist>", "without a key"},
        {"bad integer", "<plist><integer>12x</integer></plist>", "not an integer"},
        {"bad real", "<plist><real>fast</real></plist>", "not a real"},
        {"bad date", "<plist><date>yesterday</date></plist>", "not a date"},
        {"bad data", "<plist><data>!!!</data></plist>", "Base64"},
        {"two values", "<plist><true/><false/></plist>", "more than one"},
        {"unclosed", "<plist><array><string>a</string></plist>", ""},
        {"nested element in a string", "<plist><string>a<b/></string></plist>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_FALSE(platform::propertyListFromXML(c.xml, &message));
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // Every parse failure names a position, so each message must contain "line ".
        EXPECT_NE(message.find("line "), std::string::npos) << message;
    }

    const struct {
        const char* name;
        Value value;
    } unwritable[] = {
        {"nil", Value()},
        {"null inside an array", Value::makeArray({Value::null()})},
        {"number key", Value::makeDictionary({{1, "one"}})},
        {"error", Value(platform::Error::make("D", 1))},
    };
    for (const auto& c : unwritable) {
        std::string message;
        EXPECT_FALSE(platform::propertyListXML(c.value, &message)) << c.name;
        EXPECT_FALSE(message.empty()) << c.name;
    }
    testing_support::TempDir dir;
    std::string message;
    EXPECT_FALSE(platform::writePropertyListFile(Value(), (dir.path() / "x.plist").string(), &message));
    // A value that is refused must not leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.plist")) << "nothing written for a refused value";
    EXPECT_FALSE(platform::readPropertyListFile((dir.path() / "missing.plist").string(), &message));
}

TEST(PropertyList, NestingIsBoundedWhateverTheContainers)
{
    // Builds a document of levels opening tags followed by the same number of closing tags.
    auto nested = [](int levels, const std::string& open, const std::string& close) {
        std::string xml = "<plist>";
        for (int i = 0; i < levels; ++i)
            xml += open;
        for (int i = 0; i < levels; ++i)
            xml += close;
        return xml + "</plist>";
    };
    const std::string inArray = "<array>", outArray = "</array>";
    // Each dict step adds two container levels, a dict and an array. So 256 steps make 512 levels
    // and 257 make 514, one step past the limit.
    const std::string inDict = "<dict><key>k</key><array>", outDict = "</array></dict>";
    // 512 levels read; one more, or thirty thousand, is refused with a message rather than
    // taking the stack down.
    auto deepest = platform::propertyListFromXML(nested(512, inArray, outArray));
    ASSERT_TRUE(deepest);
    int depth = 0;
    // Walks down through first elements and counts arrays. The innermost array is empty, so the
    // walk stops on nil after exactly 512 levels.
    for (Value v = *deepest; v.isArray(); v = v.array()->isEmpty() ? Value() : v.array()->at(0))
        ++depth;
    EXPECT_EQ(depth, 512);
    EXPECT_TRUE(platform::propertyListFromXML(nested(256, inDict, outDict)));
    for (const auto& xml : {nested(513, inArray, outArray), nested(257, inDict, outDict), nested(30000, inArray, outArray),
                            nested(30000, inDict, outDict)}) {
        std::string message;
        EXPECT_FALSE(platform::propertyListFromXML(xml, &message));
        EXPECT_NE(message.find("nested deeper than 512"), std::string::npos) << message;
    }
}

TEST(PropertyList, AFullDiskFailsTheWriteAndKeepsTheOldFile)
{
    // A document small enough to sit in a write buffer until the end, and one that is not.
    const struct {
        std::size_t size;
        rlim_t limit;
    } cases[] = {{2048, 1024}, {64 * 1024, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        testing_support::TempDir dir;
        const auto path = dir.path() / "settings.plist";
        // A valid old file is written first, so the test can check that the failed write leaves it
        // in place.
        ASSERT_TRUE(platform::writePropertyListFile(Value("old"), path.string()));
        const int status = testing_support::exitStatusOfWriteOnFullDisk(
            [&] {
                std::string message;
                const bool written = platform::writePropertyListFile(Value(std::string(c.size, 'n')), path.string(), &message);
                // Returns false only when the write failed and a message was filled in. The
                // expected status of 0 stands for that outcome.
                return written || message.empty(); // false and a message: reported
            },
            c.limit);
        EXPECT_EQ(status, 0) << "the failed write is reported, with a message";
        auto read = platform::readPropertyListFile(path.string());
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, Value("old"));
        // After the failed write, no temporary files remain next to the target.
        EXPECT_TRUE(testing_support::temporaryFilesOf(path).empty());
    }
}

TEST(PropertyList, PlistutilReadsWhatWeWriteAndWeReadWhatItWrites)
{
    // Skipped rather than failed when the external tool is not installed.
    if (!testing_support::programExists("plistutil"))
        GTEST_SKIP() << "plistutil (libplist-utils) is not installed";
    testing_support::TempDir dir;
    const auto ours = dir.path() / "ours.plist";
    const auto binary = dir.path() / "theirs.bplist";
    const auto theirs = dir.path() / "theirs.plist";
    ASSERT_TRUE(platform::writePropertyListFile(sample(), ours.string()));
    // Through libplist's binary form and back to its XML: every value has been parsed by it.
    ASSERT_EQ(QProcess::execute("plistutil", {"-i", QString::fromStdString(ours.string()), "-o",
                                              QString::fromStdString(binary.string()), "-f", "bin"}),
              0);
    // After converting to binary and back to XML with plistutil, the file read below was written
    // by libplist, not by this code.
    ASSERT_EQ(QProcess::execute("plistutil", {"-i", QString::fromStdString(binary.string()), "-o",
                                              QString::fromStdString(theirs.string()), "-f", "xml"}),
              0);
    std::string message;
    auto back = platform::readPropertyListFile(theirs.string(), &message);
    ASSERT_TRUE(back) << message << "\n" << readFile(theirs);
    EXPECT_TRUE(back->isEqual(sample())) << readFile(theirs);

    // The committed bundle description reads the same way.
    auto info = platform::readPropertyListFile(
        (testing_support::sourceDir() / "tests/platform/foundation/fixtures/Tessarine.app/Contents/Info.plist").string());
    ASSERT_TRUE(info);
    // A committed fixture file must also read as a dictionary with the expected executable name.
    EXPECT_EQ(info->dictionary()->get(Value("CFBundleExecutable")).string(), "Tessarine");
}
