// The service configuration: user defaults over Info.plist over the built-in hosts, and values
// that would turn a request into another URL refused.

#include "HVFramework/HVFoundation/HVServiceConfiguration.h"

#include "platform/foundation/user_defaults.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

TEST(HVServiceConfiguration, UserDefaultsOverInfoPlistOverTheBuiltInHosts)
{
    // The defaults file lives in a temporary folder, away from real user defaults.
    testing_support::TempDir home;
    auto info = platform::Dictionary::make();
    info->set(Value("ServiceAPIHost"), Value("api.info.test"));
    info->set(Value("ServiceContentHost"), Value("127.0.0.1:8443"));
    info->set(Value("ServiceCAFile"), Value("/etc/info-ca.pem"));
    // The launch argument pair sets ServiceAPIHost and outranks both a stored value and
    // Info.plist.
    auto defaults = platform::UserDefaults::create(home.path() / "d.plist", {"-ServiceAPIHost", "127.0.0.2:9443"});
    defaults->setString("[::1]:8443", "ServiceWebHost");

    // Each host comes from the first source that has an accepted value: defaults, then Info.plist,
    // then the built-in host.
    const auto configuration = HVServiceConfiguration::fromSources(defaults, info);
    EXPECT_EQ(configuration.apiHost, "127.0.0.2:9443") << "the argument wins";
    EXPECT_EQ(configuration.webHost, "[::1]:8443") << "a stored default";
    EXPECT_EQ(configuration.contentHost, "127.0.0.1:8443") << "from Info.plist";
    EXPECT_EQ(configuration.caFile, "/etc/info-ca.pem");
    EXPECT_EQ(configuration.eventLogHost, "eventlog.halvane.tv") << "built in";
    EXPECT_EQ(configuration.supportHost, "support.halvane.tv");
    EXPECT_EQ(configuration.redirectHost, "broadcaster.halvane.tv");
    EXPECT_EQ(configuration.apiBaseURL(), "https://127.0.0.2:9443");
    EXPECT_EQ(configuration.contentBaseURL(), "https://127.0.0.1:8443");
    EXPECT_EQ(configuration.redirectURI(), "http://broadcaster.halvane.tv");

    // With neither source, every host is the built-in one and no CA file is set.
    const auto none = HVServiceConfiguration::fromSources(nullptr, nullptr);
    EXPECT_EQ(none.apiHost, "api.halvane.tv");
    EXPECT_EQ(none.webBaseURL(), "https://www.halvane.tv");
    EXPECT_TRUE(none.caFile.empty());
}

TEST(HVServiceConfiguration, AValueThatIsNotAHostFallsThrough)
{
    struct Case {
        Value value;
        bool accepted;
    };
    // Each value is stored as the ServiceAPIHost default. An accepted value wins; a refused one
    // falls through to Info.plist's value. Accepted values are names, IPv4 addresses or bracketed
    // IPv6 addresses, each with an optional port from 1 to 65535. Schemes, paths, user parts, bad
    // ports, spaces, a leading dot, broken brackets, an embedded NUL and non-strings are refused.
    const std::vector<Case> cases{
        {Value("api.example.test"), true},
        {Value("127.0.0.1"), true},
        {Value("127.0.0.1:65535"), true},
        {Value("[::1]"), true},
        {Value("[::1]:443"), true},
        {Value("host_name.test"), true},
        {Value("https://api.example.test"), false},
        {Value("api.example.test/path"), false},
        {Value("evil.test@api.example.test"), false},
        {Value("api.example.test:"), false},
        {Value("api.example.test:0"), false},
        {Value("api.example.test:65536"), false},
        {Value("api.example.test:80a"), false},
        {Value("a b"), false},
        {Value(""), false},
        {Value(".leading"), false},
        {Value("[::1"), false},
        {Value("[::1]x"), false},
        {Value("[zz]"), false},
        {Value(std::string("a\0b", 3)), false},
        {Value(42), false},
        {Value::makeArray({Value("api.example.test")}), false},
    };
    testing_support::TempDir home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.description());
        // Each case gets a new dictionary and defaults object, so only its own value is under
        // test.
        auto info = platform::Dictionary::make();
        info->set(Value("ServiceAPIHost"), Value("info.example.test"));
        auto defaults = platform::UserDefaults::create(home.path() / "d.plist");
        defaults->setObject(c.value, "ServiceAPIHost");
        EXPECT_EQ(HVServiceConfiguration::fromSources(defaults, info).apiHost,
                  c.accepted ? c.value.string() : std::string("info.example.test"));
    }

    // The CA file must be an absolute path; a relative one would depend on the working folder.
    auto info = platform::Dictionary::make();
    info->set(Value("ServiceCAFile"), Value("relative/ca.pem"));
    // A relative CA path is refused outright, leaving the CA file empty rather than resolving it.
    EXPECT_TRUE(HVServiceConfiguration::fromSources(nullptr, info).caFile.empty());
}

} // namespace
