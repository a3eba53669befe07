#pragma once
// The beta build check: asks the kit service whether a newer test build exists whenever fresh
// settings are announced, pauses further checks for the server-given time after each answer, and
// keeps the newest announced build as the active update. It needs a beta token, which nothing in
// this system provides: the default token provider answers none, start() answers false and no
// check is ever sent. Tests inject a provider.
//
// Threads: checks and completions run on the controller's serial queue; the pause timer runs on
// platform::scheduler(). The delegate is asked on that queue.
//
// Ownership: the controller holds its network client; the delegate is held weakly.

#include "Faultline/Settings/FLTSettings.h"
#include "Trellis/TRLNetworkClient.h"
#include "Trellis/TRLNetworkOperation.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class FLTBetaUpdate {
public:
    // nullptr (and NSURLErrorDomain -1017 in `error`) without a usable "url".
    static std::shared_ptr<FLTBetaUpdate> betaUpdateWithDictionary(const platform::Value& object, platform::ErrorRef* error);
    const std::string& url() const { return url_; }
    const std::optional<std::string>& version() const { return version_; }
    static std::string promptTitle();
    static std::string promptMessage();
    static std::string cancelLabel();
    static std::string installLabel();

private:
    std::string url_;
    std::optional<std::string> version_;
};

class FLTBetaControllerDelegate {
public:
    virtual ~FLTBetaControllerDelegate() = default;
    virtual std::string APIKeyForBetaController() = 0;
    virtual FLTSettings settingsForBetaController() = 0;
};

class FLTBetaController : public std::enable_shared_from_this<FLTBetaController> {
public:
    using TokenProvider = std::function<std::optional<std::string>()>;
    // A test build that is no application extension, signed for distribution (source 3).
    static bool isBetaSupported();

    static std::shared_ptr<FLTBetaController> create(std::weak_ptr<FLTBetaControllerDelegate> delegate,
                                                     TokenProvider tokenProvider = nullptr,
                                                     std::optional<std::vector<platform::Bytes>> pins = std::nullopt);
    ~FLTBetaController();

    // False without a beta token (nothing registered); otherwise checks on each settings notice.
    bool start();
    void checkForUpdate();
    std::optional<std::string> betaUpdateURL();

    // Tests: the support test, whatever the installation says.
    void setBetaSupportedForTesting(bool supported) { supportedOverride_ = supported; }
    std::shared_ptr<FLTBetaUpdate> activeUpdate() const;
    bool checksSuspended() const;
    bool retrying() const;

private:
    FLTBetaController() = default;
    std::optional<std::string> betaToken();
    void handleCompleted(const platform::Bytes& data, const platform::ErrorRef& error);
    void temporarilySuspendChecks();
    void allowChecks();

    std::weak_ptr<FLTBetaControllerDelegate> delegate_;
    TokenProvider tokenProvider_;
    std::optional<std::optional<std::string>> betaToken_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<TRLNetworkClient> networkClient_;
    std::optional<bool> supportedOverride_;
    mutable std::mutex mutex_;
    std::shared_ptr<FLTBetaUpdate> activeUpdate_;
    bool checksSuspended_ = false;
    bool retrying_ = false;
    platform::Scheduler::TimerId suspensionTimer_ = 0;
    std::optional<platform::NotificationCenter::ObserverId> observer_;
};
