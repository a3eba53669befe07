#pragma once
// The analytics reports a test causes: one recorder registered once with the shared hub for the
// program's life, read as "category/item/action" texts (nil parts read ""), with the variables.
//
//     auto& analytics = testing_support::analyticsRecorder();
//     analytics.clear();
//     ... // the code under test reports
//     EXPECT_EQ(analytics.take("ModeSelector"), (std::vector<std::string>{"ModeSelector/View/load"}));
//
// Threads: reports from any thread; read on the test's.

#include "HVFramework/HVAnalytics/HVAnalytics.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class AnalyticsRecorder : public HVAnalyticsService {
public:
    struct Report {
        std::string event;
        platform::DictionaryRef variables;
    };

    void reportCategory(const platform::Value& category, const platform::Value& item, const platform::Value& action,
                        const platform::DictionaryRef& variables) override
    {
        std::lock_guard guard(lock_);
        reports_.push_back({text(category) + "/" + text(item) + "/" + text(action), variables});
    }

    void clear()
    {
        std::lock_guard guard(lock_);
        reports_.clear();
    }

    // The reports of one category (all when empty), in order, taken out of the record.
    std::vector<std::string> take(const std::string& category = {})
    {
        std::vector<std::string> events;
        for (const auto& report : takeReports(category))
            events.push_back(report.event);
        return events;
    }

    std::vector<Report> takeReports(const std::string& category = {})
    {
        std::lock_guard guard(lock_);
        std::vector<Report> matching, rest;
        for (auto& report : reports_)
            (category.empty() || report.event.rfind(category + "/", 0) == 0 ? matching : rest).push_back(std::move(report));
        reports_ = std::move(rest);
        return matching;
    }

private:
    static std::string text(const platform::Value& value) { return value.isString() ? value.string() : std::string(); }

    std::mutex lock_;
    std::vector<Report> reports_;
};

inline AnalyticsRecorder& analyticsRecorder()
{
    static const std::shared_ptr<AnalyticsRecorder> recorder = [] {
        auto made = std::make_shared<AnalyticsRecorder>();
        HVAnalytics::sharedInstance()->registerService(made);
        return made;
    }();
    return *recorder;
}

} // namespace testing_support
