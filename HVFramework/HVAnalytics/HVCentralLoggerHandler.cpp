#include "HVFramework/HVAnalytics/HVCentralLoggerHandler.h"

#include "HVFramework/HVAnalytics/HVCentralLogClient.h"
#include "HVFramework/HVFoundation/HVCrypto.h"
#include "platform/foundation/format.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <mutex>

namespace {

std::mutex providerMutex;
std::function<std::string()> deviceIdentifierProvider;

std::string machineIdentifier()
{
    // A missing or unreadable file gives an empty identifier, because getline on a failed stream
    // leaves the string empty.
    std::ifstream in("/etc/machine-id");
    std::string identifier;
    std::getline(in, identifier);
    return identifier;
}

} // namespace

void HVCentralLoggerHandler::setDeviceIdentifierProvider(std::function<std::string()> provider)
{
    std::lock_guard lock(providerMutex);
    deviceIdentifierProvider = std::move(provider);
}

std::string HVCentralLoggerHandler::genUUID()
{
    // The provider is copied under the lock and called outside it, so a slow provider does not
    // hold providerMutex and a concurrent set cannot swap it mid-call.
    std::function<std::string()> provider;
    {
        std::lock_guard lock(providerMutex);
        provider = deviceIdentifierProvider;
    }
    std::string device = provider ? provider() : machineIdentifier();
    auto text = platform::format("%@ %@", {device, platform::Value(platform::Date::now())});
    // An MD5 failure gives an empty id rather than an exception.
    return HVCrypto::MD5ForString(text).value_or("");
}

std::shared_ptr<HVCentralLoggerHandler> HVCentralLoggerHandler::create(std::string tag, std::string host)
{
    auto handler = platform::makeObject<HVCentralLoggerHandler>();
    handler->uuid_ = genUUID();
    handler->tag_ = std::move(tag);
    handler->batcher_ = HVCentralLogBatcher::create(platform::format("https://%@/%@/", {host, handler->tag_}),
                                                    kBatchPeriod);
    // The observer closure holds only a weak pointer, so it does not keep the handler alive; a
    // handler already being released is skipped.
    std::weak_ptr<HVCentralLoggerHandler> weak =
        std::static_pointer_cast<HVCentralLoggerHandler>(handler->shared_from_this());
    handler->resignObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kApplicationWillResignActiveNotification, nullptr, [weak](const platform::NotificationRef&) {
            if (auto self = weak.lock())
                self->appDeactivates();
        });
    return handler;
}

void HVCentralLoggerHandler::willDealloc()
{
    platform::NotificationCenter::defaultCenter().removeObserver(resignObserver_);
    HVLogHandler::willDealloc();
}

void HVCentralLoggerHandler::handleLogRecord(const HVLogRecordRef& record)
{
    if (!record || !acceptsLogRecord(*record))
        return;
    // The record is captured as it is, and its dictionary is built only when the batcher calls the
    // closure; a handler gone by then yields nil.
    std::weak_ptr<HVCentralLoggerHandler> weak =
        std::static_pointer_cast<HVCentralLoggerHandler>(shared_from_this());
    batcher_->add([weak, record]() -> platform::Value {
        auto self = weak.lock();
        return self ? platform::Value(self->dictionaryFromLogRecord(*record)) : platform::Value();
    });
}

void HVCentralLoggerHandler::flush()
{
    batcher_->flush();
}

platform::DictionaryRef HVCentralLoggerHandler::dictionaryFromLogRecord(const HVLogRecord& record) const
{
    auto orDash = [](const std::string& text) { return platform::Value(text.empty() ? std::string("-") : text); };
    // Whole seconds, truncated toward zero; the milliseconds keep that whole-second resolution.
    auto seconds = static_cast<std::int64_t>(std::trunc(record.date().secondsSince1970));
    auto dictionary = platform::Dictionary::make();
    dictionary->set(platform::Value("u_msg"), orDash(record.message()));
    dictionary->set(platform::Value("u_ts"), platform::Value(seconds));
    dictionary->set(platform::Value("u_corr_id"), platform::Value(uuid_));
    // Example: a date of 12.7 s gives u_ts 12 and ts_msec 12000.
    dictionary->set(platform::Value("ts_msec"), platform::Value(static_cast<std::uint64_t>(seconds) * 1000u));
    dictionary->set(platform::Value("level"), platform::Value(record.level()));
    dictionary->set(platform::Value("module"), orDash(record.module()));
    // A nil source becomes "-"; any other source is written as its description text.
    dictionary->set(platform::Value("source"),
                    platform::Value(record.source().isNil() ? std::string("-") : record.source().description()));
    // The address is written as lower-case hex with a 0x prefix: 255 gives "0xff".
    dictionary->set(platform::Value("addr"),
                    platform::Value(fmt::format("0x{:x}", static_cast<unsigned long long>(record.address()))));
    return dictionary;
}
