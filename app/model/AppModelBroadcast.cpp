// The application model's broadcasts and recordings: the wiring of the broadcast model, the
// facades over its tasks with their one retry and their reports, the transitions that keep the
// analytics globals and the overlay, the record's short link, connection loss, broadcaster events
// and quit and logout by state.

#include "app/model/AppModel.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVFoundation/HVValueExtensions.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "TallyKit/TallyKit/Tally.h"
#include "app/model/AppErrors.h"
#include "app/model/AppLog.h"
#include "app/model/TaskOutcome.h"
#include "app/ui/AppTexts.h"
#include "app/ui/NSScreenName.h"
#include "app/ui/OverlayManager.h"
#include "platform/appkit/window_sharing.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"
#include "platform/network/url_error.h"

#include <limits>

using platform::Value;

namespace {

HVAnalytics& sharedAnalytics() { return *HVAnalytics::sharedInstance(); }

constexpr std::int64_t kFrameQueueHaltReportPeriodNs = 300'000'000'000;

platform::ErrorRef todoError() { return platform::Error::make("TODO", -1); }

// A start that found no streaming key: its own domain, so that no start error's code is read
// into it (the record start's 3 is the service's refusal of the recording).
platform::ErrorRef streamingKeyError(const Channel& channel)
{
    const bool unreachable = channel.streamingKeyState() == Channel::StreamingKeyState::Unreachable;
    return platform::Error::make(AppModel::kStreamingKeyErrorDomain, unreachable ? 1 : 2,
                                 unreachable ? "The service could not be reached for the streaming key"
                                             : "The service refused the streaming key");
}

void showOverlay(const std::string& key)
{
    OverlayManager::sharedInstance()->showOverlayWithTitle(localizedQString(key), 3.0);
}

} // namespace

// ---- wiring ----------------------------------------------------------------------------------------

void AppModel::setBroadcastModel(BroadcastModelRef model)
{
    // Observers hear the new value before any of the wiring below, so one that reads
    // broadcastModel at once finds a model whose channel, user and view models are not set yet. A
    // null model is announced and then returns here with nothing wired.
    setAndNotify(broadcastModel_, std::move(model), "broadcastModel");
    if (!broadcastModel_) {
        return;
    }
    // The model's tasks run on the shared default queue, the same queue makeStartFacade puts the
    // start facades on.
    broadcastModel_->setOperationQueue(ODOperationTaskManager::sharedManager()->defaultQueue());
    // Every observation below holds the application model only weakly through whileAlive, so none
    // of them keeps it alive through the broadcast model, the user manager or the broadcaster.
    const auto weakSelf = weakFromThis<AppModel>();
    // The model's channel follows ours, its user the signed-in one.
    broadcastModel_->setChannel(currentChannel_);
    // Without a user manager the broadcast model gets a null user.
    broadcastModel_->setUser(userManager() ? userManager()->currentUser() : nullptr);
    broadcastObservations_.push_back(addObserver(
        "currentChannel", platform::KeyValueObservingOptions::New,
        platform::whileAlive(
            weakSelf, [](AppModel& self, const std::string&, platform::Object&, const platform::KeyValueChange&) {
                // The broadcast model is checked again because the block can run after
                // broadcastModel_ was set to null.
                if (self.broadcastModel_) {
                    self.broadcastModel_->setChannel(self.currentChannel_);
                }
            })));
    if (auto users = userManager()) {
        // The user is read from the notifying object, which is the user manager observed here, so
        // the cast to UserManager holds.
        broadcastObservations_.push_back(users->addObserver(
            "currentUser", platform::KeyValueObservingOptions::New,
            platform::whileAlive(weakSelf, [](AppModel& self, const std::string&, platform::Object& object,
                                              const platform::KeyValueChange&) {
                if (self.broadcastModel_) {
                    self.broadcastModel_->setUser(static_cast<UserManager&>(object).currentUser());
                }
            })));
    }
    // From here the broadcasterModel and broadcaster overrides in this file receive the broadcast
    // model's events. sharedFromThis requires the model to be owned by a shared pointer already,
    // which create provides.
    broadcastModel_->addListener(sharedFromThis<AppModel>());
    // This observation exists only when the broadcaster exists at wiring time. Each change of
    // "silenceStandsIn" re-evaluates microphoneMissing, and the end of the silence is what clears
    // it.
    if (const auto& broadcaster = broadcastModel_->broadcaster())
        broadcastObservations_.push_back(broadcaster->addObserver(
            "silenceStandsIn", platform::KeyValueObservingOptions::New,
            platform::whileAlive(weakSelf, [](AppModel& self, const std::string&, platform::Object&,
                                              const platform::KeyValueChange&) { self.updateMicrophoneMissing(); })));
    // This covers a main window set through setAppWindow before the broadcast model existed.
    giveScreenSourceTheAppWindow();
    broadcastModel_->populateInputSources();
    // Set right after the input sources are populated, so the first camera change after wiring
    // counts as the first.
    firstCameraChange_ = true;
    broadcastObservations_.push_back(broadcastModel_->addObserver(
        "streamHealthValue", platform::KeyValueObservingOptions::New,
        [](const std::string&, platform::Object& object, const platform::KeyValueChange&) {
            // 0 removes the "network_state" global, 1 sets "ok" and 2 sets "poor". Any other value
            // leaves the last global in place; for example, health going from 2 to 5 keeps "poor".
            switch (static_cast<BroadcastModel&>(object).streamHealthValue()) {
            case 0: sharedAnalytics().removeGlobalVariableForKey("network_state"); break;
            case 1: sharedAnalytics().setGlobalVariable(Value("ok"), "network_state"); break;
            case 2: sharedAnalytics().setGlobalVariable(Value("poor"), "network_state"); break;
            default: break;
            }
        }));
    // With the Initial option the block also runs once at registration, so "resolution" is set
    // from the start. A null resolution leaves the previous value untouched.
    broadcastObservations_.push_back(broadcastModel_->addObserver(
        "currentResolution", platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Initial,
        [](const std::string&, platform::Object& object, const platform::KeyValueChange&) {
            if (auto resolution = static_cast<BroadcastModel&>(object).currentResolution()) {
                sharedAnalytics().setGlobalVariable(Value(resolution->description()), "resolution");
            }
        }));
    // The view models (the main view model presents through itself, the menu binds to it).
    if (environment_.makeViewModels)
        viewModels_ = environment_.makeViewModels(sharedFromThis<AppModel>(), broadcastModel_);
    // Connection loss is watched only from this point. updateMicrophoneMissing then gives
    // "microphoneMissing" its first value from the broadcaster's device list.
    setupNetworkStatusCheck();
    updateMicrophoneMissing();
}

void AppModel::setAppWindow(QWidget* window)
{
    // QPointer becomes null when the widget is destroyed, so the screen source is then given a
    // null window rather than a dangling one.
    appWindow_ = window;
    // The watcher of the previous window is deleted first, so only the current window's native
    // window changes reach giveScreenSourceTheAppWindow. Deleting a null data pointer does
    // nothing.
    delete appWindowWatcher_.data();
    // Qt can replace the widget's native window, which gives it a new window number. Each such
    // change hands the screen source the widget again, so the exclusion follows the new native
    // window.
    appWindowWatcher_ = platform::watchWindowNumber(
        window, platform::whileAlive(weakFromThis<AppModel>(), [](AppModel& self, std::uint32_t, std::uint32_t) {
            self.giveScreenSourceTheAppWindow();
        }));
    // This applies the window at once when the broadcast model already exists. Otherwise
    // setBroadcastModel applies it later.
    giveScreenSourceTheAppWindow();
}

void AppModel::giveScreenSourceTheAppWindow()
{
    // Nothing happens without a broadcast model or without a screen source.
    if (auto source = broadcastModel_ ? broadcastModel_->screenShotSampleBufferSource() : nullptr)
        source->setExcludedWindow(appWindow_.data());
}

void AppModel::showPreferences()
{
    // Only the view model the factory made is presented. AppModel is the sender, so its listeners,
    // the main window controller, show it.
    if (viewModels_.preferencesPresented)
        requestDataPresentation(Value(viewModels_.preferencesPresented), Value(sharedFromThis()));
}

// An unset or non-string title gives "", which is then used as both the broadcast title and the
// record's title and description.
std::string AppModel::streamTitle() const { return title().isString() ? title().string() : std::string(); }

void AppModel::whenFinished(const ODOperationTaskRef& task, std::function<void()> block)
{
    // A null task never runs the block. stopBroadcast and stopAndSaveRecord can return null
    // without a broadcast model, and then their finished transitions are skipped.
    if (!task) {
        return;
    }
    std::weak_ptr<ODOperationTask> weakTask = task;
    // The reaction is bound to this model's deallocation signal and kept in broadcastReactions_,
    // so it ends with the model rather than with the task.
    broadcastReactions_.push_back(OnSignalHelper::on(
        LQ::signalForKeypath(*task, "isFinished"), LQ::deallocSignal(*this),
        [weakTask, block = std::move(block), done = std::make_shared<bool>(false)](const Value& finished) {
            // Only the first true value of "isFinished" runs the block; false values and repeated
            // true reports are ignored through the shared done flag.
            if (!finished.boolValue() || *done) {
                return;
            }
            *done = true;
            block();
        }));
}

// ---- the streaming key ------------------------------------------------------------------------------

std::shared_ptr<ODFacadeTask> AppModel::refreshStreamingKey()
{
    // The channel is copied, so a channel chosen while the fetch runs does not change which
    // channel this fetch belongs to.
    auto channel = currentChannel_;
    if (!channel) {
        return nullptr;
    }
    // A running fetch for the same channel is reused; for example, pressing Start twice during one
    // fetch shares a single request. A different channel always starts a new fetch, even while the
    // old one runs.
    if (streamingKeyTask_ && streamingKeyChannel_ == channel && !streamingKeyTask_->terminal()) {
        return streamingKeyTask_;
    }
    // Each new fetch gets the next number. A retry planned for an earlier number finds it stale
    // and drops itself.
    const std::uint64_t fetch = ++streamingKeyFetches_;
    APP_LOG("Updating channel streaming key");
    auto user = userManager() ? userManager()->currentUser() : nullptr;
    // With no user or no bearer token an empty Value is sent as the token.
    auto task = channel->updateStreamingKeyWithRestClient(restClient(), user && user->bearerToken() ? user->bearerToken()->token() : Value());
    streamingKeyTask_ = task;
    streamingKeyChannel_ = channel;
    std::weak_ptr<AppModel> weakSelf = sharedFromThis<AppModel>();
    std::weak_ptr<Channel> weakChannel = channel;
    // Success only logs the key through loggedSecret. Failure logs whether the service did not
    // answer or refused, then hands the decision about another try to retryStreamingKeyLater.
    whenTaskEnds(
        *channel, task,
        [weakChannel] {
            if (auto updated = weakChannel.lock()) {
                APP_LOG(platform::format("Streaming key for channel %@ is updated: %@", {updated->title(), loggedSecret(updated->streamingKey())}));
            }
        },
        [weakSelf, weakChannel, fetch](const platform::ErrorRef& error) {
            auto self = weakSelf.lock();
            auto failed = weakChannel.lock();
            // If the model or the channel is gone, no retry is planned.
            if (!self || !failed) {
                return;
            }
            const bool unreachable = failed->streamingKeyState() == Channel::StreamingKeyState::Unreachable;
            APP_LOG(platform::format("The streaming key for channel %@ could not be had (%@): %@",
                                     {failed->title(), Value(unreachable ? "the service did not answer" : "the service refused it"),
                                      Value(error ? error->localizedDescription() : std::string())}));
            self->retryStreamingKeyLater(failed, fetch);
        });
    return task;
}

void AppModel::retryStreamingKeyLater(const ChannelRef& channel, std::uint64_t fetch)
{
    // Only a service that did not answer is asked again by itself: a refusal would only be
    // refused again until something changes, which the user says by Start or Try again.
    if (channel->streamingKeyState() != Channel::StreamingKeyState::Unreachable || channel->hasStreamingKey() || ending_) {
        return;
    }
    std::weak_ptr<Channel> weakChannel = channel;
    // The retry waits kStreamingKeyRetrySeconds × 1000, that is 5.0 × 1000 = 5000 ms, on the main
    // queue.
    platform::DispatchQueue::main()->after(
        std::chrono::milliseconds(std::int64_t(kStreamingKeyRetrySeconds * 1000)),
        platform::whileAlive(weakFromThis<AppModel>(), [weakChannel, fetch](AppModel& self) {
            auto channel = weakChannel.lock();
            // A newer fetch (a press, a choice, a return of the network) has taken over.
            if (!channel || channel != self.currentChannel_ || fetch != self.streamingKeyFetches_ || self.ending_
                || channel->hasStreamingKey()) {
                return;
            }
            // The new fetch gets a new number, so the chain goes on only through this fetch's own
            // failure.
            self.refreshStreamingKey();
        }));
}

void AppModel::streamingKeyServiceReachable()
{
    // This is reached from the "reachable" observation when the service comes back. Only a channel
    // the service did not answer is asked again; a refused key waits for the user.
    auto channel = currentChannel_;
    if (channel && !channel->hasStreamingKey() && channel->streamingKeyState() == Channel::StreamingKeyState::Unreachable
        && !ending_) {
        refreshStreamingKey();
    }
}

void AppModel::withStreamingKey(const std::shared_ptr<ODFacadeTask>& facade, std::function<void()> start)
{
    auto channel = currentChannel_;
    // Without a channel the start runs at once and decides by itself what to do. With a key no
    // fetch is made.
    if (!channel || channel->hasStreamingKey()) {
        start();
        return;
    }
    // No key yet (the service did not answer or refused it): the press asks again, and starts
    // once a key has come.
    auto fetch = refreshStreamingKey();
    // A finished fetch does not prove that a key came, so the channel is checked again. The
    // failure path fails the facade with code 1 or 2 from the channel's streamingKeyState at that
    // moment.
    whenTaskEnds(
        *this, fetch,
        [channel, facade, start] {
            if (channel->hasStreamingKey()) {
                start();
            } else {
                facade->setFailedWithError(streamingKeyError(*channel));
            }
        },
        [channel, facade](const platform::ErrorRef&) { facade->setFailedWithError(streamingKeyError(*channel)); });
}

// ---- the operations --------------------------------------------------------------------------------

std::shared_ptr<ODFacadeTask> AppModel::makeStartFacade(const char* title)
{
    // The facade has a null identifier and is named by its title. Queued on the default queue, it
    // appears there like the model's own tasks until it is finished or failed.
    auto facade = ODFacadeTask::taskWithIdentifier(Value(), Value(title));
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(facade);
    return facade;
}

platform::DictionaryRef AppModel::ingestTimeoutInfo() const
{
    auto info = platform::Dictionary::make();
    // The channel id and user id are passed through HV::nullify, with an empty Value when the
    // channel or user is absent.
    info->set(Value("channel"), HV::nullify(currentChannel_ ? currentChannel_->channelID() : Value()));
    auto user = userManager() ? userManager()->currentUser() : nullptr;
    info->set(Value("user"), HV::nullify(user ? user->userId() : Value()));
    // The record road reports the same action.
    info->set(Value("action"), Value("broadcast"));
    return info;
}

void AppModel::retryWithFreshKey(std::uint64_t began, std::function<void()> startAgain,
                                 std::function<void(const platform::ErrorRef&)> fail)
{
    // One more start with a fresh key, unless the user stopped or the broadcaster was reset
    // meanwhile: then the program must not go live again.
    auto channel = currentChannel_;
    // began is stopsAndResets_ when the start was launched, and every stop or reset increments it.
    // For example, began = 4 and a press of Stop makes it 5, so fail(nullptr) runs and the program
    // does not go live again.
    if (!channel || !broadcastModel_ || stopsAndResets_ != began) {
        fail(nullptr);
        return;
    }
    auto user = userManager() ? userManager()->currentUser() : nullptr;
    // This is its own fetch, not refreshStreamingKey: it neither reuses a running fetch nor bumps
    // streamingKeyFetches_, so a planned automatic retry is not made stale by it.
    auto refresh = channel->updateStreamingKeyWithRestClient(
        restClient(), user && user->bearerToken() ? user->bearerToken()->token() : Value());
    std::weak_ptr<AppModel> weakSelf = sharedFromThis<AppModel>();
    whenTaskEnds(
        *this, refresh,
        [weakSelf, channel, began, startAgain, fail] {
            APP_LOG(platform::format("Streaming key for channel %@ is updated: %@", {channel->title(), loggedSecret(channel->streamingKey())}));
            auto self = weakSelf.lock();
            // The check is repeated after the fetch because a stop, a reset or the loss of the
            // model can come while it runs.
            if (!self || !self->broadcastModel_ || self->stopsAndResets_ != began) {
                fail(nullptr);
                return;
            }
            startAgain();
        },
        [fail, refresh](const platform::ErrorRef&) { fail(endingError(*refresh)); });
}

std::shared_ptr<ODFacadeTask> AppModel::startBroadcast()
{
    auto facade = makeStartFacade("StartBroadcastFacade");
    // The facade is returned at once; the broadcast starts later, once withStreamingKey has a key
    // or decides to go on without one.
    withStreamingKey(facade, platform::whileAlive(weakFromThis<AppModel>(), [facade](AppModel& self) { self.startBroadcastWith(facade); }));
    return facade;
}

void AppModel::startBroadcastWith(const std::shared_ptr<ODFacadeTask>& facade)
{
    // A missing broadcast model or a task that could not be made fails the facade without telling
    // the user.
    auto task = broadcastModel_ ? broadcastModel_->startBroadcastWithTimeout(10.0) : nullptr;
    if (!task) {
        facade->setFailedWithError(todoError());
        return;
    }
    std::weak_ptr<AppModel> weakSelf = sharedFromThis<AppModel>();
    // Both the first and the second try use this block. The facade is finished even when the
    // application model is gone, so whoever waits on it is released.
    auto succeed = [weakSelf, facade] {
        if (auto self = weakSelf.lock()) {
            self->broadcasterConnected();
            self->handleBroadcastStartedTransition();
        }
        facade->setFinished();
    };
    // This is the snapshot that startFailed and retryWithFreshKey compare against to tell a start
    // ended by a stop or reset from one that failed by itself.
    const std::uint64_t began = stopsAndResets_;
    // Every failure of the broadcast road ends the facade with the same error, and is told to the
    // user unless a stop or reset ended the start on purpose.
    auto fail = [weakSelf, facade, began](const platform::ErrorRef& error) {
        facade->setFailedWithError(todoError());
        if (auto self = weakSelf.lock()) {
            self->startFailed(began, error, "broadcast");
        }
    };
    whenTaskEnds(*this, task, succeed, [weakSelf, task, succeed, fail, began](const platform::ErrorRef& error) {
        auto self = weakSelf.lock();
        if (!self) {
            // With the model gone there is nothing to retry or report, so fail only ends the
            // facade; startFailed is skipped because the weak pointer no longer locks.
            fail(error);
            return;
        }
        switch (task->errorState()) {
        // A disconnect during the start gets exactly one more try with a freshly fetched key. The
        // second try's failures go straight to fail, whatever their error state, so there is no
        // third attempt.
        case StartBroadcastTask::Disconnected:
            self->retryWithFreshKey(began, [weakSelf, succeed, fail] {
                auto self = weakSelf.lock();
                // broadcastModel_ is read without a null check because retryWithFreshKey checked
                // it just before running this block.
                auto second = self ? self->broadcastModel_->startBroadcastWithTimeout(10.0) : nullptr;
                if (!second) {
                    fail(nullptr);
                    return;
                }
                whenTaskEnds(*self, second, succeed, fail);
            }, fail);
            return;
        case StartBroadcastTask::TimedOut:
            // A time-out is recorded as an ingest time-out only while the service is reachable;
            // while unreachable the network explains it. In both cases the user is told through
            // fail.
            if (self->reachable_) {
                recordAppError(platform::Error::make("HVIngestTimeout", 1, self->ingestTimeoutInfo()));
            }
            fail(error);
            return;
        default:
            // No URL, or a cancelled start: the facade ends too.
            fail(error);
            return;
        }
    });
}

void AppModel::startFailed(std::uint64_t began, const platform::ErrorRef& error, const char* action)
{
    // A cancelled URL request is the start being cancelled, not failing, so it is not told.
    const bool cancelled = error && error->domain() == platform::kURLErrorDomain && error->code() == platform::URLErrorCode::cancelled;
    // If a stop or reset came since the start began, the failure was wanted: nothing is shown and
    // nothing is logged.
    if (stopsAndResets_ != began || cancelled) {
        return;
    }
    // The terminal's line for this press of Start: the session manager's failures went to the full
    // log only, since a retry may have connected after them.
    const std::string why = broadcastModel_ ? broadcastModel_->broadcaster()->connectionFailure() : std::string();
    if (!why.empty()) {
        APP_WARNING(platform::format("the %@ did not start: RTMP connection failed: %@", {Value(action), Value(why)}));
    }
    // For example, a failed record start gives "action" = "record" and "kApplicationErrorKey" = 4,
    // next to the channel and user ids.
    auto info = ingestTimeoutInfo();
    info->set(Value("action"), Value(action));
    info->set(Value("kApplicationErrorKey"), Value(kStartFailedErrorCode));
    // A new value even when an equal one is shown: observers hear every failure.
    setError(nullptr);
    setError(platform::Error::make("kApplicationErrorKey", std::int64_t(kStartFailedErrorCode), info));
}

std::shared_ptr<ODFacadeTask> AppModel::startRecord()
{
    auto facade = makeStartFacade("StartRecordFacade");
    // The record road mirrors startBroadcast: the facade is returned at once and the record starts
    // only once the key question is settled.
    withStreamingKey(facade, platform::whileAlive(weakFromThis<AppModel>(), [facade](AppModel& self) { self.startRecordWith(facade); }));
    return facade;
}

void AppModel::startRecordWith(const std::shared_ptr<ODFacadeTask>& facade)
{
    auto task = broadcastModel_ ? broadcastModel_->startRecordWithTimeout(10.0) : nullptr;
    if (!task) {
        facade->setFailedWithError(todoError());
        return;
    }
    std::weak_ptr<AppModel> weakSelf = sharedFromThis<AppModel>();
    // Success is built per task, so the record data passed to handleRecordStartedTransition comes
    // from whichever try actually started, the first or the second.
    auto succeedWith = [weakSelf, facade](const StartRecordTaskRef& started) {
        return [weakSelf, facade, started] {
            if (auto self = weakSelf.lock()) {
                self->broadcasterConnected();
                self->handleRecordStartedTransition(started->recordData());
            }
            facade->setFinished();
        };
    };
    // As on the broadcast road, this snapshot lets a stop or reset during the start silence its
    // failure.
    const std::uint64_t began = stopsAndResets_;
    whenTaskEnds(*this, task, succeedWith(task), [weakSelf, facade, task, succeedWith, began](const platform::ErrorRef&) {
        auto self = weakSelf.lock();
        if (!self) {
            // With the model gone the facade fails with the first task's ending error and nothing
            // is told.
            facade->setFailedWithError(endingError(*task));
            return;
        }
        // A start that could not connect is told to the user; the service's refusal and a
        // time-out have dialogs of their own.
        auto failAndTell = [weakSelf, facade, began](const platform::ErrorRef& error) {
            facade->setFailedWithError(error);
            if (auto self = weakSelf.lock()) {
                self->startFailed(began, error, "record");
            }
        };
        switch (task->errorState()) {
        case StartRecordTask::Disconnected:
            // A disconnect gets one more try with a fresh key, as on the broadcast road.
            self->retryWithFreshKey(
                began,
                [weakSelf, facade, task, succeedWith, failAndTell] {
                    auto self = weakSelf.lock();
                    auto second = self ? self->broadcastModel_->startRecordWithTimeout(10.0) : nullptr;
                    if (!second) {
                        // If the second task could not be made, the facade fails with the first
                        // task's error, untold.
                        facade->setFailedWithError(endingError(*task));
                        return;
                    }
                    whenTaskEnds(*self, second, succeedWith(second), [facade, second, failAndTell](const platform::ErrorRef&) {
                        const auto state = second->errorState();
                        // Only a second try that disconnected or had no URL is told. A refusal or
                        // a time-out on the second try only fails the facade, so no time-out
                        // dialog follows a retry.
                        if (state == StartRecordTask::Disconnected || state == StartRecordTask::NoURL) {
                            failAndTell(endingError(*second));
                        } else {
                            facade->setFailedWithError(endingError(*second));
                        }
                    });
                },
                [task, failAndTell](const platform::ErrorRef& error) { failAndTell(error ? error : endingError(*task)); });
            return;
        // A record that did not start sets "app_status" to "stopped", clears the measurements and
        // resets the broadcaster, which also increments stopsAndResets_. The facade fails, and no
        // error is set for the user here.
        case StartRecordTask::NotStarted:
            sharedAnalytics().setGlobalVariable(Value("stopped"), "app_status");
            self->broadcastModel_->measureManager()->resetMeasurements();
            self->reinitBroadcaster();
            facade->setFailedWithError(endingError(*task));
            return;
        case StartRecordTask::TimedOut: {
            auto info = self->ingestTimeoutInfo();
            if (self->reachable_) {
                // The report gets a copy of info, so the "kApplicationErrorKey" added below
                // appears only in the user-facing error.
                recordAppError(platform::Error::make("HVIngestTimeout", 1, info->copy()));
            }
            // Code 1 on "kApplicationErrorKey" is the record start time-out, which the main screen
            // shows as its own dialog.
            info->set(Value("kApplicationErrorKey"), Value(std::uint64_t(1)));
            // A new value even when an equal one is shown: observers hear every time-out.
            self->setError(nullptr);
            self->setError(platform::Error::make("kApplicationErrorKey", 1, info));
            facade->setFailedWithError(endingError(*task));
            return;
        }
        default:
            // No URL, or a cancelled start (which is not told).
            failAndTell(endingError(*task));
            return;
        }
    });
}

StopBroadcastTaskRef AppModel::stopBroadcast()
{
    if (!broadcastModel_) {
        return nullptr;
    }
    // The count rises before the stop begins, so a retry or a connection-loss reaction already
    // scheduled sees the change and does nothing.
    ++stopsAndResets_;
    auto task = broadcastModel_->stopBroadcast();
    // The finished transition runs once the stop task is finished, whatever its outcome.
    whenFinished(task, platform::whileAlive(weakFromThis<AppModel>(), &AppModel::handleBroadcastFinishedTransition));
    return task;
}

StopAndSaveRecordTaskRef AppModel::stopAndSaveRecord()
{
    if (!broadcastModel_) {
        return nullptr;
    }
    ++stopsAndResets_;
    // The current title is sent as both the record's title and its description.
    auto task = broadcastModel_->stopAndSaveRecordWithRecordTitle(streamTitle(), streamTitle());
    std::weak_ptr<StopAndSaveRecordTask> weakTask = task;
    // The finish block reads the record data from the task if it still exists; otherwise it passes
    // null, and then no "Record saved" is logged.
    auto saved = platform::whileAlive(weakFromThis<AppModel>(), [weakTask](AppModel& self) {
        auto ended = weakTask.lock();
        self.handleRecordFinishedTransition(ended ? ended->recordData() : nullptr);
    });
    whenFinished(task, saved);
    return task;
}

std::shared_ptr<ODFacadeTask> AppModel::setBroadcastTitle(const std::string& title)
{
    // While the model is idle no title is sent and null is returned; there is no task to wait on.
    if (!broadcastModel_ || broadcastModel_->state() == BroadcastModelState::Idle) {
        return nullptr;
    }
    auto task = broadcastModel_->setBroadcastTitle(title);
    whenTaskEnds(
        *this, task, [title] { APP_LOG(platform::format("Broadcast title is set to %@", {Value(title)})); },
        [title](const platform::ErrorRef& error) {
            APP_LOG(platform::format("Broadcast title is set to %@", {Value(title)}));
            APP_LOG(error ? error->localizedDescription() : std::string());
            recordAppError(error);
        });
    return task;
}

// ---- short links -------------------------------------------------------------------------------------

std::string AppModel::convertDecToTinyUrlID(std::int64_t value)
{
    // The index of each character is its digit value: 0–9 are 0 to 9, a–z are 10 to 35 and A–Z are
    // 36 to 61, which makes 62 digits.
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (value < 1) {
        return {};
    }
    std::string digits;
    // The value is taken as unsigned, and each remainder is inserted at the front. For example,
    // 125 gives 125 % 62 = 1, "1", then 2 % 62 = 2, "21"; and 2 × 62 + 1 = 125.
    for (std::uint64_t rest = std::uint64_t(value); rest > 0; rest /= 62) {
        digits.insert(digits.begin(), kDigits[rest % 62]);
    }
    return digits;
}

std::string AppModel::localShortLink(const std::string& host, const std::string& videoId)
{
    // An id that is empty, longer than 19 characters or has any non-digit gives "". Leading zeros
    // pass, so "0125" is read as 125.
    if (videoId.empty() || videoId.size() > 19 ||
        videoId.find_first_not_of("0123456789") != std::string::npos) {
        return {};
    }
    // At most 19 digits: only 2^63-1 and below fit.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(videoId.c_str(), &end, 10);
    // Nineteen digits fit in unsigned long long, so values above the int64 maximum, such as
    // "9999999999999999999", are caught by the upper bound rather than by errno. "0" fails the
    // lower bound.
    if (errno != 0 || value < 1 || value > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return {};
    }
    return "http://" + host + "/:" + convertDecToTinyUrlID(std::int64_t(value));
}

// ---- transitions -------------------------------------------------------------------------------------

void AppModel::broadcasterConnected()
{
    // A successful connect clears the retry state and the countdown, and setting connected is what
    // the loss check needs in order to watch the new session.
    retryCount_ = 0;
    retryTimer_ = 0;
    setRetryCountdown(0);
    setConnected(true);
    APP_LOG("Broadcaster connected");
}

void AppModel::handleBroadcastStartedTransition()
{
    // The view model's current title is sent as the live broadcast's title once it has started.
    setBroadcastTitle(streamTitle());
    // Unlike the record road, the broadcast road does not set applicationMode; it only sets the
    // analytics globals.
    sharedAnalytics().setGlobalVariable(Value("broadcast"), "app_mode");
    sharedAnalytics().setGlobalVariable(Value("started"), "app_status");
    showOverlay("overlay.broadcastStarted");
    Tally::logCustomEventWithName("Broadcast started");
}

void AppModel::handleBroadcastFinishedTransition()
{
    sharedAnalytics().setGlobalVariable(Value("broadcast"), "app_mode");
    sharedAnalytics().setGlobalVariable(Value("stopped"), "app_status");
}

void AppModel::handleRecordSavingTransition()
{
    sharedAnalytics().setGlobalVariable(Value("record"), "app_mode");
    sharedAnalytics().setGlobalVariable(Value("stopped"), "app_status");
}

void AppModel::handleRecordFinishedTransition(const BCRecordDataRef& record)
{
    // Only a remote record counts as saved. A local or null record, such as the one a connection
    // loss passes, only sets the globals and clears the measurements.
    if (auto remote = std::dynamic_pointer_cast<BCRemoteRecordData>(record)) {
        Tally::logCustomEventWithName("Record saved");
        APP_LOG(platform::format("Record saved with video id: %@", {Value(remote->recordId)}));
    }
    sharedAnalytics().setGlobalVariable(Value("stopped"), "app_status");
    sharedAnalytics().setGlobalVariable(Value("record"), "app_mode");
    if (broadcastModel_) {
        // Measurements are cleared after every record ends, so the next record starts its
        // measurements from nothing.
        broadcastModel_->measureManager()->resetMeasurements();
    }
}

void AppModel::handleRecordStartedTransition(const BCRecordDataRef& record)
{
    Tally::logCustomEventWithName("Record started");
    APP_LOG("Record started");
    auto remote = std::dynamic_pointer_cast<BCRemoteRecordData>(record);
    // A remote record gets the current title and description, then its video id and short link are
    // fetched. A local record gets neither.
    if (remote) {
        remote->recordTitle = streamTitle();
        remote->recordDescription = streamTitle();
        APP_LOG("Getting video id for record");
        fetchRecorder(remote);
    }
    // This notifies "applicationMode" observers with 1, the Record mode.
    setApplicationMode(ApplicationMode::Record);
    sharedAnalytics().setGlobalVariable(Value("record"), "app_mode");
    sharedAnalytics().setGlobalVariable(Value("started"), "app_status");
    showOverlay("overlay.recordStarted");
}

void AppModel::reportServerError(std::int64_t code, platform::DictionaryRef info)
{
    auto user = userManager() ? userManager()->currentUser() : nullptr;
    // The caller's dictionary is filled in place with the channel and user ids. The codes used in
    // this file are 1 for an invalid response, 2 for no video id and 3 for failed video details.
    info->set(Value("channel"), HV::nullify(currentChannel_ ? currentChannel_->channelID() : Value()));
    info->set(Value("user"), HV::nullify(user ? user->userId() : Value()));
    recordAppError(platform::Error::make("HalvaneServerError", code, info));
}

void AppModel::fetchRecorder(const BCRemoteRecordDataRef& record)
{
    // Without a REST client or a channel nothing is fetched, and the record keeps no id or short
    // link.
    if (!restClient() || !currentChannel_) {
        return;
    }
    auto user = userManager() ? userManager()->currentUser() : nullptr;
    HVRestClient::Token token;
    // The token stays default-constructed unless the user's bearer token holds a string.
    if (user && user->bearerToken() && user->bearerToken()->token().isString()) {
        token = user->bearerToken()->token().string();
    }
    // The record is held weakly: a request still out when the record is gone (or the process
    // ends) fills nothing and keeps no session alive.
    std::weak_ptr<BCRemoteRecordData> weakRecord = record;
    auto answered = [weakRecord](AppModel& self, const Value& response, const platform::ErrorRef& error) {
        // An error is recorded, but the response is still examined, so a request that failed and
        // also has no dictionary is reported twice: once as the error and once as a server error
        // with code 1.
        if (error) {
            recordAppError(error);
        }
        if (!response.isDictionary()) {
            APP_LOG("Recorder instance cannot be retrieved!");
            auto info = platform::Dictionary::make();
            info->set(Value("failedCommand"), Value("fetchRecorderForChannelID: accessToken: completion:"));
            info->set(Value("message:"), Value("invalid response"));
            self.reportServerError(1, info);
            return;
        }
        APP_LOG(response.description());
        const Value video = response.dictionary()->get(Value("video"));
        const Value id = video.isDictionary() ? video.dictionary()->get(Value("id")) : Value();
        // An id that is not a string, or an empty string, counts as missing.
        if (!id.isString() || id.string().empty()) {
            APP_LOG("Recorder instance cannot be retrieved!");
            auto info = platform::Dictionary::make();
            info->set(Value("failedCommand"), Value("fetchRecorderForChannelID: accessToken: completion:"));
            info->set(Value("message"), Value("there is no videoID in the response"));
            self.reportServerError(2, info);
            return;
        }
        APP_LOG("Getting video details for video id");
        const std::string videoId = id.string();
        auto detailsAnswered = [weakRecord, videoId](
                                   AppModel& self, const Value& details, const platform::ErrorRef& detailsError) {
            auto record = weakRecord.lock();
            // Once the record is gone, a late answer fills nothing and reports nothing.
            if (!record) {
                return;
            }
            if (detailsError) {
                recordAppError(detailsError);
            }
            if (details.isDictionary()) {
                APP_LOG(details.description());
                const Value video = details.dictionary()->get(Value("video"));
                const Value tiny = video.isDictionary() ? video.dictionary()->get(Value("tinyurl")) : Value();
                // A details answer without a "tinyurl" string leaves the short link empty, but the
                // video id is still stored.
                record->tinyURL = tiny.isString() ? tiny.string() : std::string();
                record->recordId = videoId;
                return;
            }
            APP_LOG("Video details cannot be retrieved!");
            auto info = platform::Dictionary::make();
            info->set(Value("videoID"), Value(videoId));
            info->set(Value("failedCommand"), Value("fetchVideoDetailsForVideoID: accessToken: completion:"));
            self.reportServerError(3, info);
            // When the details fail, the short link is built locally from the configured web host
            // and the id; an id localShortLink rejects leaves it "".
            record->recordId = videoId;
            record->tinyURL = localShortLink(self.environment_.configuration.webHost, videoId);
        };
        self.restClient()->fetchVideoDetailsForVideoID(
            videoId, platform::whileAlive(self.weakFromThis<AppModel>(), detailsAnswered));
    };
    // The channel id is read as a string for the request, and the answer is handled only while the
    // model lives.
    restClient()->fetchRecorderForChannelID(
        currentChannel_->channelID().string(), token, platform::whileAlive(weakFromThis<AppModel>(), answered));
}

// ---- connection loss ------------------------------------------------------------------------------------

void AppModel::setupNetworkStatusCheck()
{
    // One handler is shared, so a change of either "reachable" or "connected" runs the same loss
    // check.
    auto react = platform::whileAlive(
        weakFromThis<AppModel>(), [](AppModel& self, const std::string&, platform::Object&,
                                     const platform::KeyValueChange&) { self.networkStatusChanged(); });
    broadcastObservations_.push_back(addObserver("reachable", platform::KeyValueObservingOptions::New, react));
    broadcastObservations_.push_back(addObserver("connected", platform::KeyValueObservingOptions::New, react));
    // The network is back: a key the service could not give is asked for at once, without
    // waiting for the next planned try.
    broadcastObservations_.push_back(addObserver(
        "reachable", platform::KeyValueObservingOptions::New,
        platform::whileAlive(weakFromThis<AppModel>(), [](AppModel& self, const std::string&, platform::Object&, const platform::KeyValueChange&) {
            if (self.reachable_) {
                self.streamingKeyServiceReachable();
            }
        })));
}

void AppModel::networkStatusChanged()
{
    // The check returns when the service seems reachable and the broadcaster is connected, when
    // there is no model, or when reinitBroadcaster's own disconnect is running. For example,
    // reachable but disconnected counts as a loss, and so does connected but unreachable once
    // reachability has been reported.
    if ((serviceSeemsReachable() && connected_) || !broadcastModel_ || ownDisconnect_) {
        return;
    }
    const auto state = broadcastModel_->state();
    // A loss while idle or starting is ignored here; a start's own failure paths handle it.
    if (state != BroadcastModelState::Recording && state != BroadcastModelState::Broadcasting) {
        return;
    }
    // The state at the loss is what the block acts on, and only when no stop or reset came since:
    // the loss's own handling resets the model to 0 before the block runs.
    const std::uint64_t seen = stopsAndResets_;
    platform::DispatchQueue::main()->async(
        platform::whileAlive(weakFromThis<AppModel>(), [state, seen](AppModel& self) {
            if (self.stopsAndResets_ != seen) {
                return;
            }
            self.presentNettworkErrorDialog(state);
            // The finished transition follows the state at the loss, because by the time this
            // block runs the model may already have changed state.
            if (state == BroadcastModelState::Broadcasting) {
                self.handleBroadcastFinishedTransition();
            } else {
                self.handleRecordFinishedTransition(nullptr);
            }
            self.reinitBroadcaster();
        }));
}

void AppModel::presentNettworkErrorDialog(BroadcastModelState stateAtLoss)
{
    // With the service still reachable the network is fine: only the broadcast server went away,
    // and "You are offline" would send the user to check a connection that works.
    const std::string texts = serviceSeemsReachable() ? "broadcastServerError.connectionLost" : "networkError";
    // Only Recording or Broadcasting get a description; any other state gives an empty one.
    const std::string description = stateAtLoss == BroadcastModelState::Recording ? localizedText(texts + ".description.record")
                                    : stateAtLoss == BroadcastModelState::Broadcasting
                                        ? localizedText(texts + ".description.broadcast")
                                        : std::string();
    // Escape is its OK, on the right here: More info opens a page, no answer to Escape.
    auto dialog = DoubleButtonDialogViewModel::create(Value(localizedText(texts + ".title")), Value(description), 2,
                                                      DoubleButtonDialogViewModel::EscapeButton::Right);
    dialog->setViewName(Value("NetworkErrorView"));
    std::weak_ptr<AppModel> weakSelf = sharedFromThis<AppModel>();
    std::weak_ptr<DoubleButtonDialogViewModel> weakDialog = dialog;
    dialog->setLeftButtonType(1);
    // More info reports the click and opens the support path on the configured support host over
    // https. The dialog stays open.
    dialog->setLeftButtonCommand(command("networkError.moreInfoButton", [weakSelf] {
        sharedAnalytics().reportCategory(Value("NetworkErrorView"), Value("More info button"), Value("click"), nullptr);
        if (auto self = weakSelf.lock()) {
            self->openURL(HVServiceConfiguration::httpsURL(self->environment_.configuration.supportHost) + kSupportPath);
        }
    }));
    dialog->setRightButtonType(0);
    // The dialog is held weakly, so its own command does not keep it alive, and OK does nothing
    // once it is gone.
    dialog->setRightButtonCommand(command("networkError.okButton", [weakDialog] {
        if (auto shown = weakDialog.lock()) {
            shown->requestDismissWithCompletionBlock(nullptr);
        }
    }));
    // Over the main screen, which stays underneath: OK leaves the user on it, ready to start
    // again. Shown by the window instead, the dialog would take the main screen's place and leave
    // an empty window behind when dismissed.
    if (viewModels_.mainPresented) {
        viewModels_.mainPresented->requestDataPresentation(Value(dialog), Value(sharedFromThis()));
    } else {
        presentViewModel(dialog);
    }
}

void AppModel::reinitBroadcaster()
{
    // The count rises even without a model, so any pending start retry or loss reaction is
    // dropped.
    ++stopsAndResets_;
    if (!broadcastModel_) {
        return;
    }
    // After a reset the next camera change again counts as the first one.
    broadcastModel_->resetBroadcaster();
    firstCameraChange_ = true;
    APP_LOG("Forced broadcaster disconnect");
    // The disconnect runs as a task on the model's queue: a start made meanwhile waits for it
    // instead of being torn down by its late completion.
    auto broadcaster = broadcastModel_->broadcaster();
    std::weak_ptr<AppModel> weakSelf = sharedFromThis<AppModel>();
    // The facade stands in the model's task queue for the disconnect and is finished in its
    // completion, so queued tasks behind it wait for the disconnect to end.
    auto task = ODFacadeTask::taskWithIdentifier(Value(), Value("ForcedDisconnect"));
    std::weak_ptr<ODFacadeTask> weakTask = task;
    broadcastModel_->taskQueue()->addTask(task);
    broadcaster->disconnect([weakSelf, weakTask] {
        APP_LOG("Broadcaster has disconnected");
        if (auto self = weakSelf.lock()) {
            // An intended end, not a loss: a start made since the reset must not be taken down
            // as if its connection had gone.
            self->ownDisconnect_ = true;
            self->setConnected(false);
            self->ownDisconnect_ = false;
        }
        if (auto ended = weakTask.lock()) {
            ended->setFinished();
        }
    });
}

void AppModel::setFrameQueueCounts(std::function<std::pair<std::int64_t, std::int64_t>()> counts)
{
    // When set, these counts replace the broadcaster's queue counts in both the halt check and the
    // halt report.
    frameQueueCounts_ = std::move(counts);
}

void AppModel::broadcasterDisconnected()
{
    APP_LOG("Unexpected Broadcaster disconnect");
    // Every unexpected disconnect is recorded, before any loss handling.
    recordAppError(platform::Error::make("HVUnexpectedDisconnect", 1));
    // Through the "connected" observation this can start networkStatusChanged's loss handling
    // while recording or broadcasting.
    setConnected(false);
    std::pair<std::int64_t, std::int64_t> counts{0, 0};
    if (frameQueueCounts_) {
        counts = frameQueueCounts_();
    } else if (broadcastModel_) {
        counts = {broadcastModel_->broadcaster()->queuedVideoFrames(), broadcastModel_->broadcaster()->queuedAudioFrames()};
    }
    // A halt is one queue empty while the other holds more than 99 frames. For example, video 0
    // and audio 150 report; 0 and 50 do not; 0 and 0 do not.
    if ((counts.first == 0 && counts.second > 99) || (counts.second == 0 && counts.first > 99)) {
        sendFrameQueueHaltError();
    }
}

void AppModel::sendFrameQueueHaltError()
{
    const std::int64_t now = platform::clock().hostTimeNanoseconds();
    // The first report always goes out, because the stored time starts at -1. After that at most
    // one report goes out per 300 s on the host clock; a halt 120 s after the last report is
    // dropped.
    if (lastFrameQueueHaltReportNs_ >= 0 && now - lastFrameQueueHaltReportNs_ < kFrameQueueHaltReportPeriodNs) {
        return;
    }
    // The time is stored before the report is built, so any halt within the period is dropped
    // whatever happens to this report.
    lastFrameQueueHaltReportNs_ = now;
    auto info = platform::Dictionary::make();
    std::pair<std::int64_t, std::int64_t> counts{0, 0};
    std::string videoName, audioName;
    if (broadcastModel_) {
        auto broadcaster = broadcastModel_->broadcaster();
        videoName = broadcaster->currentVideoInputName();
        audioName = broadcaster->currentAudioInputName();
        counts = {broadcaster->queuedVideoFrames(), broadcaster->queuedAudioFrames()};
    }
    // The test counts override the broadcaster's counts, but the input names still come from the
    // broadcaster.
    if (frameQueueCounts_) {
        counts = frameQueueCounts_();
    }
    // An empty input name is left out, while both counts are always included.
    if (!videoName.empty()) {
        info->set(Value("videoInput"), Value(videoName));
    }
    info->set(Value("videoFramesInQueue"), Value(counts.first));
    if (!audioName.empty()) {
        info->set(Value("audioInput"), Value(audioName));
    }
    info->set(Value("audioFramesInQueue"), Value(counts.second));
    recordAppError(platform::Error::make("HVFrameQueueHalted", 1, info));
}

// ---- broadcaster events -------------------------------------------------------------------------------

void AppModel::captureFailed(const platform::ErrorRef& error, std::uint64_t code)
{
    // The original error is recorded as it is. The error shown keeps its domain and code, with a
    // copy of its user info plus the code, so the original's user info is not changed.
    recordAppError(error);
    auto info = error && error->userInfo() ? error->userInfo()->copy() : platform::Dictionary::make();
    info->set(Value("kApplicationErrorKey"), Value(code));
    setError(nullptr);
    // A null error is shown with domain "HVAppUIError", code 0 and only "kApplicationErrorKey" in
    // its info.
    setError(platform::Error::make(error ? error->domain() : std::string("HVAppUIError"), error ? error->code() : 0, info));
}

void AppModel::broadcasterModelRecordHijacked(BroadcastModel&, const Record&)
{
    Tally::logCustomEventWithName("Record hijacked");
    APP_LOG("Record hijacked");
    // The broadcast-ended screen is shown only when a driven main view model exists; the reset
    // below runs either way.
    if (viewModels_.mainDriven) {
        viewModels_.mainDriven->presentBroadcastEnded();
    }
    // The stream now belongs to another publisher, but the session would go on sending to it.
    reinitBroadcaster();
}

void AppModel::broadcasterModelRecordInterrupted(BroadcastModel&, const Record&) { APP_LOG("Record interrupted"); }

void AppModel::broadcasterModelRecordLimitExceededForRecord(BroadcastModel&, const Record& record)
{
    APP_LOG(platform::format("Record limit exceeded %@", {record ? Value(std::static_pointer_cast<platform::Object>(record)) : Value()}));
    recordLimitExceeded_ = true;
    // The record is given the current title and description.
    if (record) {
        record->recordTitle = streamTitle();
        record->recordDescription = streamTitle();
    }
}

void AppModel::broadcasterModelVideoCapturerFailedWithError(BroadcastModel&, const platform::ErrorRef& error)
{
    APP_LOG(platform::format("Video capture fail with error: %@", {Value(error ? error->localizedDescription() : "")}));
    // The video capturer's failure carries code 3, the encoder's 2 and the audio capturer's 3,
    // which are the encoder and capture failures of the "kApplicationErrorKey" codes.
    captureFailed(error, 3);
}

void AppModel::broadcasterModelVideoEncoderFailedWithError(BroadcastModel&, const platform::ErrorRef& error)
{
    APP_LOG(platform::format("Video encoder fail with error: %@", {Value(error ? error->localizedDescription() : "")}));
    captureFailed(error, 2);
}

void AppModel::broadcasterModelAudioCapturerFailedWithError(BroadcastModel&, const platform::ErrorRef& error)
{
    APP_LOG(platform::format("Audio capture fail with error: %@", {Value(error ? error->localizedDescription() : "")}));
    captureFailed(error, 3);
}

void AppModel::updateMicrophoneMissing()
{
    // Without a broadcaster the microphone never counts as missing.
    auto broadcaster = broadcastModel_ ? broadcastModel_->broadcaster() : nullptr;
    // Missing once none is listed; found again when a microphone's sound arrives, not when one is
    // listed again: a microphone the server lists again delivers its first sound a second or two
    // later (its stream's latency), silence standing in until then.
    const bool missing =
        broadcaster && (broadcaster->audioInputs().empty() || (microphoneMissing_ && broadcaster->silenceStandsIn()));
    // Observers are notified only on a real change of the value.
    if (missing != microphoneMissing_) {
        setAndNotify(microphoneMissing_, missing, "microphoneMissing");
    }
}

void AppModel::broadcasterDidAvailableCaptureDeviceInputsChanged()
{
    APP_LOG("Capture device inputs changed");
    updateMicrophoneMissing();
    // Listeners are told after "microphoneMissing" is updated, so what they read from the model is
    // already current.
    LQ::notifyListeners<IAppModelListener>(*this, [&](IAppModelListener& l) { l.appModelDidAvailableCaptureDeviceInputsChanged(*this); });
}

void AppModel::broadcasterModelDidChangeAvailableScreens(BroadcastModel&, const std::vector<platform::ScreenRef>&)
{
    LQ::notifyListeners<IAppModelListener>(*this, [&](IAppModelListener& l) { l.appModelDidAvailableScreensChanged(*this); });
}

void AppModel::broadcasterModelAudioIndexChanged(BroadcastModel&, std::int64_t index)
{
    APP_LOG(platform::format("Audio index changed: %lu", {Value(index)}));
}

void AppModel::broadcasterModelDidReceiveRecordTimerWarning(BroadcastModel&, std::int64_t warning, const Record&)
{
    APP_LOG(platform::format("Timer warning: %lu", {Value(warning)}));
}

void AppModel::broadcasterModelVideoDeviceWasConnected(BroadcastModel&, const platform::CaptureDeviceRef& device)
{
    const std::string name = device ? device->localizedName() : std::string();
    // The size it delivers now; 0 x 0 for a camera that did not say.
    const auto active = device ? device->activeFormat() : std::nullopt;
    auto cameraInfo = platform::Dictionary::make();
    cameraInfo->set(Value("resolution"), Value(platform::format("%d x %d", {Value(active ? active->width : 0),
                                                                            Value(active ? active->height : 0)})));
    auto variables = platform::Dictionary::make();
    variables->set(Value("camera_name"), Value(name));
    variables->set(Value("camera_info"), Value(cameraInfo));
    sharedAnalytics().reportCategory(Value("Background operation"), Value("Camera"), Value("connected"), variables);
    APP_LOG(platform::format("New video device: %@", {Value(name)}));
    // Every format the device offers is logged on its own line under the device's name.
    if (device)
        for (const auto& format : device->formats())
            APP_LOG(platform::format("    %@", {Value(format.description())}));
}

void AppModel::broadcasterModelVideoDeviceWasDisconnected(BroadcastModel&, const platform::CaptureDeviceRef& device)
{
    auto variables = platform::Dictionary::make();
    variables->set(Value("camera_name"), Value(device ? device->localizedName() : std::string()));
    sharedAnalytics().reportCategory(Value("Background operation"), Value("Camera"), Value("disconnected"), variables);
}

void AppModel::broadcasterModelScreenWasConnected(BroadcastModel&, const platform::ScreenRef& screen)
{
    const std::string name = screenName(screen.get()).toStdString();
    auto screenInfo = platform::Dictionary::make();
    // A null screen gives 0 x 0. Fractional sizes are truncated, so a width of 1440.5 is reported
    // as 1440.
    const QRectF frame = screen ? screen->frame() : QRectF();
    screenInfo->set(Value("resolution"), Value(platform::format("%ld x %ld", {Value(std::int64_t(frame.width())),
                                                                               Value(std::int64_t(frame.height()))})));
    auto variables = platform::Dictionary::make();
    variables->set(Value("screen_name"), Value(name));
    variables->set(Value("screen_info"), Value(screenInfo));
    sharedAnalytics().reportCategory(Value("Background operation"), Value("Screen"), Value("connected"), variables);
    APP_LOG(platform::format("New screen: %@", {Value(name)}));
}

void AppModel::broadcasterModelScreenWasDisconnected(BroadcastModel&, const platform::ScreenRef&, std::size_t index)
{
    auto variables = platform::Dictionary::make();
    // A disconnected screen is named by its 1-based position, so index 0 gives "Screen #1".
    variables->set(Value("screen_name"), Value(platform::format("Screen #%lu", {Value(std::int64_t(index + 1))})));
    sharedAnalytics().reportCategory(Value("Background operation"), Value("Screen"), Value("disconnected"), variables);
}

// ---- quit and logout -----------------------------------------------------------------------------------

void AppModel::requestQuit()
{
    // With a driven main view model the user is asked to confirm; without one, as before the first
    // sign-in, the quit starts at once.
    if (viewModels_.mainDriven) {
        viewModels_.mainDriven->showQuitConfirmation();
    } else {
        quit();
    }
}

void AppModel::requestLogout()
{
    // Logout follows the same rule: confirm through the main view model when there is one,
    // otherwise log out directly.
    if (viewModels_.mainDriven) {
        viewModels_.mainDriven->showLogoutConfirmation();
    } else {
        logout();
    }
}

void AppModel::logout()
{
    // Logout signs the user out and then runs a new connect, so the start sequence and its sign-in
    // begin again with a new connect task.
    auto signOutAndConnect = platform::whileAlive(weakFromThis<AppModel>(), [](AppModel& self) {
        if (self.userManager()) {
            self.userManager()->logout();
        }
        self.connect();
    });
    // Without a broadcast model the state counts as Idle, and the user is signed out at once.
    const auto state = broadcastModel_ ? broadcastModel_->state() : BroadcastModelState::Idle;
    if (state == BroadcastModelState::Idle) {
        signOutAndConnect();
    } else if (state == BroadcastModelState::Recording) {
        // A recording is stopped and saved first, and the sign-out follows once that task is
        // finished, whatever its outcome.
        whenFinished(stopAndSaveRecord(), signOutAndConnect);
    } else if (state == BroadcastModelState::Broadcasting) {
        // A broadcast is stopped first. In any state other than these three, nothing is done and
        // the user stays signed in.
        whenFinished(stopBroadcast(), signOutAndConnect);
    }
}
