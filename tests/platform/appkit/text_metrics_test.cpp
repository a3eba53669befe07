/*
 * Checks that measured text sizes come out in whole points, grow with longer text and a larger
 * font, and are zero for empty text. It also checks that a width limit wraps words and that a line
 * break adds a line. The last test checks that the HV string helpers measure exactly as
 * platform::boundingSizeOfText does, using the default Font when the attributes carry none.
 */
#include "HVFramework/HVFoundation/HVStringExtensions.h"
#include "platform/appkit/text_metrics.h"

#include <gtest/gtest.h>

#include <cmath>

using platform::Font;
using platform::Size;

namespace {
bool whole(const Size& size) { return size.width == std::floor(size.width) && size.height == std::floor(size.height); }
} // namespace

TEST(TextMetrics, SizesAreWholePointsAndGrowWithTheText)
{
    const Font font {"", 13.0, false};
    const Size word = platform::boundingSizeOfText("Broadcast", font, {});
    const Size words = platform::boundingSizeOfText("Broadcast live now", font, {});
    EXPECT_TRUE(whole(word));
    EXPECT_GT(word.width, 0);
    EXPECT_GT(word.height, 0);
    EXPECT_GT(words.width, word.width);
    // Both strings fit on one line with no limit, so extra words only widen the size.
    EXPECT_EQ(words.height, word.height);
    EXPECT_EQ(platform::boundingSizeOfText("", font, {}), Size {});

    const Size big = platform::boundingSizeOfText("Broadcast", Font {"", 26.0, false}, {});
    EXPECT_GT(big.width, word.width);
    EXPECT_GT(big.height, word.height);
}

TEST(TextMetrics, TheLimitWidthWrapsWordsAndLineBreaksAddLines)
{
    const Font font;
    const Size oneLine = platform::boundingSizeOfText("one two three four five six", font, {});
    // The limit is half the one-line width, so the six words must wrap onto at least two lines.
    const Size wrapped = platform::boundingSizeOfText("one two three four five six", font, {oneLine.width / 2, 10});
    EXPECT_LE(wrapped.width, std::ceil(oneLine.width / 2));
    // Sizes are rounded to whole points, so two lines may come to one point less than twice one
    // rounded line.
    EXPECT_GE(wrapped.height, 2 * oneLine.height - 1);
    // The height limit does not cut the text: it only decides wrapping with the width.
    EXPECT_GT(wrapped.height, 10);

    const Size twoLines = platform::boundingSizeOfText("one\ntwo", font, {});
    EXPECT_GE(twoLines.height, 2 * oneLine.height - 1);
}

TEST(TextMetrics, StringCategoriesMeasureWithTheGivenOrTheDefaultFont)
{
    const Font font {"", 20.0, true};
    EXPECT_EQ(HV::boundingSizeWithFont("Record", font, {}), platform::boundingSizeOfText("Record", font, {}));
    EXPECT_EQ(HV::boundingSizeWithAttributes("Record", HV::TextAttributes {font}, {}),
              platform::boundingSizeOfText("Record", font, {}));
    // Default-constructed attributes measure like a default-constructed Font.
    EXPECT_EQ(HV::boundingSizeWithAttributes("Record", HV::TextAttributes {}, {}),
              platform::boundingSizeOfText("Record", Font {}, {}));
}
