// Test doubles shared by the keychain and device tests: a log handler that keeps what it is given,
// user defaults held in a map, and a file-size limit that makes writes fail as on a full disk.
#pragma once

#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/HVFoundation/HVUserDefaultsSource.h"

#include <sys/resource.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace keychain_test_support {

class CollectingHandler : public HVLogHandler {
    PLATFORM_OBJECT(CollectingHandler, HVLogHandler)
public:
    static std::shared_ptr<CollectingHandler> make()
    {
        auto handler = platform::makeObject<CollectingHandler>();
        handler->setLevel(6);
        return handler;
    }
    void handleLogRecord(const HVLogRecordRef& record) override { taken.push_back(record); }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> texts;
        for (const auto& record : taken)
            texts.push_back(record->message());
        return texts;
    }
    std::vector<HVLogRecordRef> taken;

private:
    CollectingHandler() = default;
};

class MapDefaults : public HVUserDefaultsSource {
public:
    platform::Value objectForKey(const std::string& key) override
    {
        auto it = values.find(key);
        return it == values.end() ? platform::Value() : it->second;
    }
    void removeObjectForKey(const std::string& key) override { values.erase(key); }
    bool synchronize() override
    {
        ++synchronized;
        return true;
    }
    std::map<std::string, platform::Value> values;
    int synchronized = 0;
};

// Makes every write of a new file fail as on a full disk, while it lives: the file-size limit
// drops to a few bytes (and the signal that would end the process is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(bool active = true) : active_(active)
    {
        if (!active_)
            return;
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved_;
        tight.rlim_cur = 8;
        ::setrlimit(RLIMIT_FSIZE, &tight);
    }
    ~FileSizeLimit()
    {
        if (!active_)
            return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    bool active_;
    rlimit saved_{};
    void (*savedHandler_)(int) = SIG_DFL;
};

} // namespace keychain_test_support
