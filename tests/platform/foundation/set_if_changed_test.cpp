/*
 * Checks that setIfChanged stores a new value and tells key-value observers only when the value
 * differs from the current one. A prior notice arrives while the old value is still stored, and a
 * new-value notice follows the store. Gauge exposes one observed int property whose setter goes
 * through the helper, and the test drives that property both through the setter and through
 * key-value coding.
 */
#include "platform/foundation/object.h"
#include "platform/foundation/set_if_changed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Gauge : public platform::Object {
    PLATFORM_OBJECT(Gauge, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<Gauge>& d) { d.property("level", &Gauge::level, &Gauge::setLevel); }
    int level() const { return level_; }
    // Passes the object, the field, the incoming value and the key, so one call can compare,
    // notify and store.
    void setLevel(int level) { platform::setIfChanged(*this, level_, level, "level"); }

private:
    Gauge() = default;
    int level_ = 0;
};

} // namespace

// An equal value is no change and sends no notice; a different one sends both, around the store.
TEST(SetIfChanged, NotifiesOnlyWhenTheValueDiffers)
{
    auto gauge = platform::makeObject<Gauge>();
    std::vector<platform::Value> seen;
    std::vector<int> storedAtPrior;
    auto observation = gauge->addObserver(
        "level", platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Prior,
        [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
            // Each real change adds two entries: a "prior" marker, then the new value. Reading
            // level() at the prior call records whether the store has already happened.
            if (change.isPrior)
                storedAtPrior.push_back(gauge->level());
            seen.push_back(change.isPrior ? platform::Value("prior") : change.newValue);
        });
    gauge->setLevel(0);
    EXPECT_TRUE(seen.empty());
    gauge->setLevel(3);
    gauge->setLevel(3);
    // Key-value coding reaches the same setter, so a second 3 sends nothing here either.
    gauge->setValueForKey(platform::Value(3), "level");
    gauge->setLevel(7);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].string(), "prior");
    EXPECT_EQ(seen[1].integerValue(), 3);
    EXPECT_EQ(seen[2].string(), "prior");
    EXPECT_EQ(seen[3].integerValue(), 7);
    // The prior notices saw 0 and then 3, the old values, so the prior notice comes before the
    // store.
    EXPECT_EQ(storedAtPrior, (std::vector<int>{0, 3}));
    EXPECT_EQ(gauge->level(), 7);
}
