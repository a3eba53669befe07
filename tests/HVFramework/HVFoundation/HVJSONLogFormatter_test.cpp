/*
 * Tests the formatter that turns an HVLogRecord into one line of compact JSON. The line holds
 * address, message, date and level, then module and source only when the record has them. Text
 * goes through stringLiteral, which escapes quotes, backslashes, slashes and control bytes and
 * gives no value for bytes that are not UTF-8. Any such field makes formatLog return the fixed
 * kFailureLine instead. Every line is parsed back with Qt to show it is valid JSON.
 */
#include "HVFramework/HVFoundation/HVJSONLogFormatter.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/clock.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// Parses a line with Qt's JSON reader and fails the current test on a parse error. It returns the
// top-level object, which is empty when the line holds no object.
QJsonObject parse(const std::string& line)
{
    QJsonParseError error;
    auto document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    return document.object();
}

TEST(HVJSONLogFormatter, WritesOneCompactObjectWithOptionalModuleAndSource)
{
    // A manual clock fixes the wall time, so the "date" field is the same string on every run.
    platform::ManualClockScope time;
    auto formatter = HVJSONLogFormatter::create();

    // Empty module and no source leave those two keys out, while address 0 and level 6 are still
    // written.
    auto bare = HVLogRecord::create("", {}, 0, "plain", 6);
    std::string line = formatter->formatLog(*bare);
    EXPECT_EQ(line, R"({"address":0,"message":"plain","date":"2023-11-14 22:13:20 +0000","level":6})");
    // QJsonObject keeps its keys sorted, so this checks which keys exist. The string comparison
    // above fixes the written order.
    EXPECT_EQ(parse(line).keys(), (QStringList{"address", "date", "level", "message"}));

    // A class given as source is written by its name. The negative address stays a signed number.
    auto full = HVLogRecord::create("HVFramework/HVAnalytics/CentralLog", HVLogger::staticClass(), -42, "sent", 2);
    line = formatter->formatLog(*full);
    EXPECT_EQ(line, R"({"address":-42,"message":"sent","date":"2023-11-14 22:13:20 +0000","level":2,)"
                    R"("module":"HVFramework\/HVAnalytics\/CentralLog","source":"HVLogger"})");
    auto object = parse(line);
    EXPECT_EQ(object["module"].toString(), "HVFramework/HVAnalytics/CentralLog");
    EXPECT_EQ(object["source"].toString(), "HVLogger");
    EXPECT_EQ(object["address"].toInteger(), -42);
}

TEST(HVJSONLogFormatter, EscapesTextSoEveryLineParsesBack)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
        {"two\nlines\tand\rreturn", R"("two\nlines\tand\rreturn")"},
        {"a/b", R"("a\/b")"},
        {std::string("nul \0 bell \x07 esc \x1b", 18), R"("nul \u0000 bell \u0007 esc \u001b")"},
        {"é ✓ 😀", "\"é ✓ 😀\""},
        {"", R"("")"},
    };
    for (const auto& [text, literal] : cases) {
        EXPECT_EQ(HVJSONLogFormatter::stringLiteral(text), literal);
        auto line = HVJSONLogFormatter::create()->formatLog(*HVLogRecord::create("", {}, 0, text, 5));
        // Parsing the line back must give the original text, so escaping loses nothing.
        EXPECT_EQ(parse(line)["message"].toString().toStdString(), text);
    }
}

TEST(HVJSONLogFormatter, TextThatIsNotUTF8GivesTheFailureLineWhichIsStillJSON)
{
    // Each string breaks UTF-8 in a different way, named by its trailing comment.
    const std::vector<std::string> broken = {
        "cut \xC3",            // truncated sequence
        "stray \x80 byte",     // continuation byte alone
        "overlong \xC0\xAF",   // "/" spelled in two bytes
        "surrogate \xED\xA0\x80",
        "beyond \xF4\x90\x80\x80",
    };
    for (const auto& text : broken) {
        EXPECT_FALSE(HVJSONLogFormatter::stringLiteral(text).has_value());
        auto line = HVJSONLogFormatter::create()->formatLog(*HVLogRecord::create("", {}, 0, text, 5));
        EXPECT_EQ(line, HVJSONLogFormatter::kFailureLine);
        EXPECT_EQ(parse(line)["error"].toString(), "FAILED TO JSON SERIALIZE");
    }
    // Bad bytes in the module, not the message, also give the failure line, so more than the
    // message is checked.
    auto badModule = HVLogRecord::create("mod\xFF", {}, 0, "fine", 5);
    EXPECT_EQ(HVJSONLogFormatter::create()->formatLog(*badModule), HVJSONLogFormatter::kFailureLine);
}

} // namespace
