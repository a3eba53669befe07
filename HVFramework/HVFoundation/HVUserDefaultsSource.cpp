/*
 * Adapts platform::UserDefaults to HVUserDefaultsSource by forwarding each of the three calls to
 * the wrapped object, which the adapter co-owns through a shared pointer.
 */
#include "HVFramework/HVFoundation/HVUserDefaultsSource.h"

#include "platform/foundation/user_defaults.h"

namespace {

class UserDefaultsSource final : public HVUserDefaultsSource {
public:
    explicit UserDefaultsSource(std::shared_ptr<platform::UserDefaults> defaults) : defaults_(std::move(defaults)) {}
    platform::Value objectForKey(const std::string& key) override { return defaults_->objectForKey(key); }
    void removeObjectForKey(const std::string& key) override { defaults_->removeObjectForKey(key); }
    bool synchronize() override { return defaults_->synchronize(); }

private:
    std::shared_ptr<platform::UserDefaults> defaults_;
};

} // namespace

std::shared_ptr<HVUserDefaultsSource> HVUserDefaultsSource::sourceForUserDefaults(std::shared_ptr<platform::UserDefaults> defaults)
{
    // A null defaults object gives no source at all, rather than an adapter with nothing to
    // forward to.
    if (!defaults)
        return nullptr;
    return std::make_shared<UserDefaultsSource>(std::move(defaults));
}
