#include "tests/support/test_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string_view>

namespace testing_support {

namespace {

bool matchesPattern(std::string_view pattern, std::string_view name)
{
    // '*' any run of characters, '?' one character; iterative, with one back-track point.
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool matchesAny(std::string_view patterns, std::string_view name)
{
    while (true) {
        const size_t colon = patterns.find(':');
        if (matchesPattern(patterns.substr(0, colon), name))
            return true;
        if (colon == std::string_view::npos)
            return false;
        patterns.remove_prefix(colon + 1);
    }
}

std::string canonical(const std::string& path)
{
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

// Whether a case's file (its __FILE__) is one of the named sources. The compiler usually sees
// absolute paths; a compiler cache that shares objects between checkouts (ccache's base_dir)
// hands it paths relative to the build folder instead, which a test run from another folder
// cannot resolve: those match a source by their path below the leading "../" and "./" parts.
bool isOneOf(const std::set<std::string>& sources, const std::string& file)
{
    if (std::filesystem::path(file).is_absolute())
        return sources.count(canonical(file)) != 0;
    std::string_view below = file;
    while (below.starts_with("../") || below.starts_with("./"))
        below.remove_prefix(below.starts_with("./") ? 2 : 3);
    const std::string suffix = "/" + std::string(below);
    for (const auto& source : sources)
        if (source.ends_with(suffix))
            return true;
    return false;
}

} // namespace

bool matchesTestFilter(const std::string& filter, const std::string& name)
{
    const std::string_view text = filter;
    const size_t dash = text.find('-');
    std::string_view positive = text.substr(0, dash);
    const std::string_view negative = dash == std::string_view::npos ? std::string_view() : text.substr(dash + 1);
    if (positive.empty())
        positive = "*";
    return matchesAny(positive, name) && !(dash != std::string_view::npos && matchesAny(negative, name));
}

bool runsCasesOf(const char* fileName)
{
    const char* sources = std::getenv("TESSARINE_TEST_SOURCES");
    if (sources && !std::strstr(sources, fileName))
        return false;
    // Before main the flags are not parsed yet: read them from the command line itself.
    std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
    return arguments.find("--gtest_list_tests") == std::string::npos;
}

void restrictToTestSources()
{
    const char* variable = std::getenv("TESSARINE_TEST_SOURCES");
    if (!variable || !*variable)
        return;
    std::set<std::string> sources;
    for (std::string_view rest = variable; !rest.empty();) {
        const size_t colon = rest.find(':');
        if (const auto part = rest.substr(0, colon); !part.empty())
            sources.insert(canonical(std::string(part)));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    const std::string filter = GTEST_FLAG_GET(filter);
    std::string narrowed;
    const auto* unit = ::testing::UnitTest::GetInstance();
    std::map<std::string, bool> known;
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
        const auto* suite = unit->GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const auto* info = suite->GetTestInfo(t);
            auto [place, fresh] = known.try_emplace(info->file(), false);
            if (fresh)
                place->second = isOneOf(sources, info->file());
            const std::string name = std::string(suite->name()) + "." + info->name();
            if (place->second && matchesTestFilter(filter, name))
                narrowed += (narrowed.empty() ? "" : ":") + name;
        }
    }
    // No case of these files matches: a filter that matches nothing at all.
    GTEST_FLAG_SET(filter, narrowed.empty() ? std::string("-*") : narrowed);
}

} // namespace testing_support
