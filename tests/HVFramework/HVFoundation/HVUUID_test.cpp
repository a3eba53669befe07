/*
 * Checks the UUID value type. Parsing accepts only the hyphenated 8-4-4-4-12 hex layout, in either
 * letter case, and always prints uppercase. Name-based identifiers must match the version 5
 * reference value, and random ones must carry the version 4 and variant digits. Each test builds
 * its own values, so the tests share no state.
 */
#include "HVFramework/HVFoundation/HVUUID.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(HVUUID, ReadsOnlyWellFormedText)
{
    struct Case {
        const char* text;
        const char* read; // nullptr: refused
    };
    // Refused inputs are a misplaced hyphen, one digit short, one digit long, a non-hex digit, a
    // wrong separator and empty text.
    const Case cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"E621E1F8C36C-495A-93FC-0C247A3E6E5F0", nullptr},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", nullptr},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F0", nullptr},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5G", nullptr},
        {"E621E1F8+C36C-495A-93FC-0C247A3E6E5F", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uuid = HVUUID::fromString(c.text);
        if (!c.read) {
            EXPECT_FALSE(uuid.has_value());
            continue;
        }
        ASSERT_TRUE(uuid.has_value());
        EXPECT_EQ(uuid->UUIDString(), c.read);
    }
}

TEST(HVUUID, NameBasedFollowsVersionFive)
{
    // The published example: the DNS namespace and "www.example.com".
    auto dns = *HVUUID::fromString("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_EQ(HVUUID::nameBased(dns, "www.example.com").UUIDString(), "2ED6657D-E927-568B-95E1-2665A8AEA6A2");
    EXPECT_NE(HVUUID::nameBased(dns, "www.example.org"), HVUUID::nameBased(dns, "www.example.com"));
}

TEST(HVUUID, RandomIdentifiersAreVersionFourAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string text = HVUUID::random().UUIDString();
        // Index 14 is the version digit; index 19 holds the variant, whose top bits allow only 8,
        // 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    // 64 distinct strings out of 64 draws means no two random identifiers collided.
    EXPECT_EQ(seen.size(), 64u);
}

} // namespace
