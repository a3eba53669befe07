// The archive file read by an independent property-list implementation (plistutil).

#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "HVFramework/Ordano/ODURLHitTask.h"
#include "tests/HVFramework/Ordano/OrdanoTestSupport.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

TEST(ODKeyedArchive, PlistutilReadsWhatWeWriteAndWeReadWhatItWrites)
{
    // The round trip needs plistutil; without it the test is skipped, not failed.
    if (!testing_support::programExists("plistutil"))
        GTEST_SKIP() << "plistutil (libplist-utils) is not installed";
    testing_support::TempDir dir;
    const auto file = dir.path() / "shared.tm";

    ODCoder task;
    // The identifier, title and URL carry non-ASCII characters and the XML specials <, > and &, so
    // escaping is exercised on both sides.
    ODURLHitTask::taskWithIdentifier(Value("hit é"), Value("Say <hello> & bye"), "http://127.0.0.1/x?a=1&b=2")->encodeWithCoder(task);
    ODCoder root;
    root.encodeObject(Value::makeArray({task.value()}), "tasks");
    root.encodeDouble(-2.5, "double");
    // The value is -(2^53 + 1), which a double cannot hold exactly, so it survives only if both
    // sides keep it as an integer.
    root.encodeInteger(-9007199254740993LL, "large");
    root.encodeBool(true, "yes");
    root.encodeObject(Value(platform::Dictionary::make()), "empty");
    ASSERT_TRUE(ODKeyedArchive::writeAtomically(file, ODKeyedArchive::archivedData(root)));

    // Ours -> plistutil's binary -> plistutil's XML -> ours.
    const auto binary = dir.path() / "shared.bin";
    const auto xml = dir.path() / "shared.xml";
    testing_support::ChildProcess toBinary;
    // Converting to binary and then back to XML means the XML file read at the end is written by
    // plistutil, not by us.
    ASSERT_TRUE(toBinary.start({"plistutil", "-i", file.string(), "-o", binary.string(), "-f", "bin"}));
    ASSERT_EQ(toBinary.wait(std::chrono::seconds(30)), 0);
    testing_support::ChildProcess toXml;
    ASSERT_TRUE(toXml.start({"plistutil", "-i", binary.string(), "-o", xml.string(), "-f", "xml"}));
    ASSERT_EQ(toXml.wait(std::chrono::seconds(30)), 0);

    auto ours = ODKeyedArchive::unarchive(*ODKeyedArchive::readFile(file));
    auto theirs = ODKeyedArchive::unarchive(*ODKeyedArchive::readFile(xml));
    ASSERT_TRUE(ours);
    ASSERT_TRUE(theirs);
    // The whole storage of both unarchived roots must compare equal, not just the keys checked
    // below.
    EXPECT_TRUE(Value(ours->storage()).isEqual(Value(theirs->storage())));
    EXPECT_EQ(theirs->decodeInteger("large"), -9007199254740993LL);
    EXPECT_EQ(theirs->decodeDouble("double"), -2.5);
    // The task is rebuilt from its coded dictionary, and the cast checks that the restored object
    // is a URL-hit task again.
    auto restored = std::dynamic_pointer_cast<ODURLHitTask>(
        ODOperationTask::taskWithCoder(ODCoder(theirs->decodeObject("tasks").array()->at(0).dictionary())));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->identifier(), Value("hit é"));
    EXPECT_EQ(restored->title(), Value("Say <hello> & bye"));
    EXPECT_EQ(restored->url(), "http://127.0.0.1/x?a=1&b=2");
}

} // namespace
