/*
 * Builds a model around one lazily created broadcaster that tracks broadcast and record state,
 * camera and display inputs, picture-in-picture composition, resolutions, audio level and stream
 * health. Changes are published as key-value notifications and, for broadcaster and display
 * events, to IBroadcastModelListener listeners. Start and stop requests become tasks on a
 * one-at-a-time queue, each numbered from the shared queuedTasks_ counter, so that end handlers
 * can ignore a task that a later stop or reset has superseded. `create` wires the REST client, the
 * display source and `setup`, which resets the broadcaster, selects a first input and starts its
 * session.
 */
#include "app/model/BroadcastModel.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "HVFramework/HVFoundation/HVValueExtensions.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQTimerSignal.h"
#include "app/model/AppErrors.h"
#include "app/ui/AppTexts.h"
#include "app/ui/NSScreenName.h"
#include "platform/appkit/screen.h"
#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/set_if_changed.h"
#include "platform/foundation/weak_callback.h"

#include <algorithm>

using platform::Value;

namespace {

// A null task counts as ended, so the first start or stop always creates a task.
bool isTaskEnded(const ODOperationTaskRef& task) { return !task || task->isFinished(); }

} // namespace

// ---- BroadcastResolution ---------------------------------------------------------------------------

std::shared_ptr<BroadcastResolution> BroadcastResolution::create(double width, double height, std::string description)
{
    auto resolution = platform::makeObject<BroadcastResolution>();
    resolution->width_ = width;
    resolution->height_ = height;
    resolution->description_ = std::move(description);
    return resolution;
}

// ---- making and observing --------------------------------------------------------------------------

std::shared_ptr<BroadcastModel> BroadcastModel::create(std::shared_ptr<HVRestClient> restClient,
                                                       std::shared_ptr<HVAnalytics> analytics)
{
    // The display source is installed before `setup` because `setup` observes its "screens" key
    // only when it exists. `setScreenShotSampleBufferSource` already creates the broadcaster
    // through `broadcaster()`. analytics_ is read later through lock(), so the model does not keep
    // analytics alive.
    auto model = platform::makeObject<BroadcastModel>();
    model->restClient_ = std::move(restClient);
    model->analytics_ = analytics;
    model->setScreenShotSampleBufferSource(ScreenShotSampleBufferSource::create());
    model->currentScreenSource_ = model->screenSource_;
    model->setup();
    return model;
}

BroadcastModel::~BroadcastModel()
{
    // Disposing each reaction stops pending task-end and retry-timer handlers from firing into a
    // model being destroyed.
    for (auto& reaction : reactions_) {
        reaction->dispose();
    }
}

void BroadcastModel::declareClass(platform::ClassDeclaration<BroadcastModel>& d)
{
    using T = BroadcastModel;
    using Getter = std::function<Value(const T&)>;
    // Maps a null pointer to an empty Value so that unset objects read as empty rather than as a
    // null object.
    auto object = [](const auto& pointer) {
        return pointer ? Value(std::static_pointer_cast<platform::Object>(pointer)) : Value();
    };
    d.property("modelState", Getter([](const T& m) { return Value(std::int64_t(m.modelState_)); }));
    d.property("streamHealthValue", Getter([](const T& m) { return Value(std::int64_t(m.streamHealthValue_)); }));
    d.property("currentAudioInputLevel", Getter([](const T& m) { return Value(m.currentAudioInputLevel_); }));
    d.property("ingestStalled", Getter([](const T& m) { return Value(m.ingestStalled_); }));
    // "muted" is the only key with a setter. Reading it gives false while no broadcaster exists,
    // and writing it creates the broadcaster.
    d.property("muted", Getter([](const T& m) { return Value(m.muted()); }),
               [](T& m, const Value& v) { m.setMuted(v.boolValue()); });
    d.property("resolutions", Getter([](const T& m) {
                   std::vector<Value> list;
                   for (const auto& r : m.resolutions_) {
                       list.emplace_back(std::static_pointer_cast<platform::Object>(r));
                   }
                   return Value::makeArray(std::move(list));
               }));
    d.property("currentResolution", Getter([object](const T& m) { return object(m.currentResolution()); }));
    d.property("pipModeEnabled", Getter([](const T& m) { return Value(m.pipModeEnabled_); }));
    d.property("isCameraSourceActive", Getter([](const T& m) { return Value(m.isCameraSourceActive_); }));
    d.property("isScreensSourceActive", Getter([](const T& m) { return Value(m.isScreensSourceActive_); }));
    d.property("mainVideoSource", Getter([object](const T& m) { return object(m.mainVideoSource_); }));
    d.property("currentCameraSource", Getter([object](const T& m) { return object(m.currentCameraSource_); }));
    d.property("cameraInputs", Getter([](const T& m) {
                   std::vector<Value> list;
                   for (const auto& c : m.cameraInputs_) {
                       list.emplace_back(std::static_pointer_cast<platform::Object>(c));
                   }
                   return Value::makeArray(std::move(list));
               }));
    d.property("screenInputs", Getter([](const T& m) {
                   std::vector<Value> list;
                   for (const auto& s : m.screenInputs_) {
                       list.emplace_back(std::static_pointer_cast<platform::Object>(s));
                   }
                   return Value::makeArray(std::move(list));
               }));
    d.property("bcTitleRetryCount", Getter([](const T& m) { return Value(std::int64_t(m.bcTitleRetryCount_)); }));
    d.property("cameraIdx", Getter([](const T& m) { return Value(std::int64_t(m.cameraIdx_)); }));
    d.property("broadcaster", Getter([object](const T& m) { return object(m.broadcaster_); }));
    d.property("pipComposer", Getter([object](const T& m) { return object(m.pipComposer_); }));
    d.property("screenShotSampleBufferSource", Getter([object](const T& m) { return object(m.screenSource_); }));
    d.property("currentScreenSource", Getter([object](const T& m) { return object(m.currentScreenSource_); }));
    d.property("channel", Getter([object](const T& m) { return object(m.channel_); }));
}

template <class L>
void BroadcastModel::tell(L&& call)
{
    notifyListeners<IBroadcastModelListener>(std::forward<L>(call));
}

// Created on first use with bandwidth adaptation on at a fixed resolution. Later calls return the
// same member by reference. Each observation is kept in broadcasterObservations_ and calls back
// only through the model's weak reference.
const BCBroadcasterRef& BroadcastModel::broadcaster()
{
    if (broadcaster_) {
        return broadcaster_;
    }
    broadcaster_ = BCBroadcaster::create(false);
    broadcaster_->setBwAdaptation(true);
    broadcaster_->setBwAdaptationFixResolution(true);
    const auto weak = weakFromThis<BroadcastModel>();
    broadcasterObservations_.push_back(broadcaster_->addObserver(
        "bandwidthData", platform::KeyValueObservingOptions::New,
        platform::whileAlive(weak, [](BroadcastModel& self, const std::string&, platform::Object&,
                                      const platform::KeyValueChange&) { self.bandwidthSample(); })));
    broadcasterObservations_.push_back(broadcaster_->addObserver(
        "currentAudioInputLevel", platform::KeyValueObservingOptions::New,
        platform::whileAlive(weak, [](BroadcastModel& self, const std::string&, platform::Object& object,
                                      const platform::KeyValueChange&) {
            // The level is narrowed to float precision before comparison, so only changes visible
            // at float precision notify "currentAudioInputLevel".
            const double level = float(static_cast<BCBroadcaster&>(object).currentAudioInputLevel());
            platform::setIfChanged(self, self.currentAudioInputLevel_, level, "currentAudioInputLevel");
        })));
    broadcasterObservations_.push_back(broadcaster_->addObserver(
        "ingestStalled", platform::KeyValueObservingOptions::New,
        platform::whileAlive(weak, [](BroadcastModel& self, const std::string&, platform::Object& object,
                                      const platform::KeyValueChange&) {
            const bool stalled = static_cast<BCBroadcaster&>(object).ingestStalled();
            platform::setIfChanged(self, self.ingestStalled_, stalled, "ingestStalled");
        })));
    // Observed with the Prior option, so the model's computed "muted" key sends its will-change
    // before and its did-change after the broadcaster's own change.
    broadcasterObservations_.push_back(broadcaster_->addObserver(
        "muted", platform::KeyValueObservingOptions::Prior,
        platform::whileAlive(weak, [](BroadcastModel& self, const std::string&, platform::Object&,
                                      const platform::KeyValueChange& change) {
            if (change.isPrior) {
                self.willChangeValueForKey("muted");
            } else {
                self.didChangeValueForKey("muted");
            }
        })));
    return broadcaster_;
}

void BroadcastModel::setScreenShotSampleBufferSource(std::shared_ptr<ScreenShotSampleBufferSource> source)
{
    // The broadcaster gets the new source even when it is null. The model is registered as the
    // source's listener only for a non-null source.
    setAndNotify(screenSource_, std::move(source), "screenShotSampleBufferSource");
    broadcaster()->setSampleBufferSource(screenSource_);
    if (screenSource_) {
        LQ::addListener(*screenSource_, sharedFromThis<BroadcastModel>());
    }
}

void BroadcastModel::setup()
{
    // One concurrent operation means start, stop and save tasks run strictly in the order they
    // were added.
    taskQueue_ = ODOperationTaskQueue::queueWithIdentifier(Value("tv.halvane.tessarine.currentUploadSession"));
    taskQueue_->setMaxConcurrentOperationCount(1);
    // The measurement manager must exist before `resetBroadcaster`, which resets its measurements.
    measureManager_ = MeasurementManager::create();
    setModelState(BroadcastModelState::Idle);
    resetBroadcaster();
    const auto weak = weakFromThis<BroadcastModel>();
    // Cameras and displays as the broadcaster and the display source list them.
    broadcasterObservations_.push_back(broadcaster()->addObserver(
        "videoInputs", platform::KeyValueObservingOptions::New,
        platform::whileAlive(weak, [](BroadcastModel& self, const std::string&, platform::Object&,
                                      const platform::KeyValueChange&) { self.refreshCameraInputs(); })));
    // Without a display source the screen list is never observed and stays empty.
    if (screenSource_) {
        broadcasterObservations_.push_back(screenSource_->addObserver(
            "screens", platform::KeyValueObservingOptions::New,
            platform::whileAlive(weak, [](BroadcastModel& self, const std::string&, platform::Object&,
                                          const platform::KeyValueChange&) { self.refreshScreenInputs(); })));
    }
    // Filled once here because the observations only report later changes.
    refreshCameraInputs();
    refreshScreenInputs();
}

void BroadcastModel::refreshCameraInputs()
{
    // Cameras are rebuilt from the broadcaster's current list. Null devices are skipped, and
    // connections of cameras no longer listed are dropped from connections_.
    std::vector<std::shared_ptr<MFCaptureConnection>> inputs;
    std::map<std::string, std::shared_ptr<MFCaptureConnection>> kept;
    for (const auto& device : broadcaster()->videoInputs()) {
        if (!device) {
            continue;
        }
        // One connection object per camera for as long as it stays: selections keep their identity.
        auto it = connections_.find(device->uniqueID());
        auto connection = it != connections_.end() ? it->second : MFCaptureConnection::create(device);
        kept[device->uniqueID()] = connection;
        inputs.push_back(connection);
    }
    connections_ = std::move(kept);
    // Listeners of "cameraInputs" are notified only when the new list differs from the stored one.
    platform::setIfChanged(*this, cameraInputs_, std::move(inputs), "cameraInputs");
}

void BroadcastModel::refreshScreenInputs()
{
    // Without a display source the list becomes empty.
    platform::setIfChanged(*this, screenInputs_,
                           screenSource_ ? screenSource_->screens() : std::vector<platform::ScreenRef>{},
                           "screenInputs");
}

void BroadcastModel::setUser(std::shared_ptr<User> user)
{
    platform::setIfChanged(*this, user_, std::move(user), "user");
}

void BroadcastModel::setChannel(ChannelRef channel)
{
    platform::setIfChanged(*this, channel_, std::move(channel), "channel");
}

void BroadcastModel::setModelState(BroadcastModelState state)
{
    platform::setIfChanged(*this, modelState_, state, "modelState");
}

bool BroadcastModel::muted() const { return broadcaster_ && broadcaster_->muted(); }

void BroadcastModel::setMuted(bool muted) { broadcaster()->setMuted(muted); }

std::string BroadcastModel::description() const
{
    return platform::format("[%@, User = %@, Channel = %@, state = %lu]",
                            {Value(platform::Object::description()),
                             user_ ? Value(std::static_pointer_cast<platform::Object>(user_)) : Value(),
                             channel_ ? Value(std::static_pointer_cast<platform::Object>(channel_)) : Value(),
                             Value(std::int64_t(modelState_))});
}

void BroadcastModel::populateInputSources()
{
    // Announces every display and camera currently attached, as reported by the platform and
    // capture capabilities rather than by the model's own lists.
    for (const auto& screen : platform::screens()) {
        tell([&](IBroadcastModelListener& l) { l.broadcasterModelScreenWasConnected(*this, screen); });
    }
    for (const auto& camera : MFCaptureCapabilities::cameras()) {
        tell([&](IBroadcastModelListener& l) { l.broadcasterModelVideoDeviceWasConnected(*this, camera); });
    }
}

// ---- bandwidth ----------------------------------------------------------------------------------

std::uint64_t BroadcastModel::streamHealthFor(const BCStreamingConfig& config)
{
    // The width picks the threshold, and the ideal bandwidth picks the health value. For example,
    // width 852 with ideal 300000 is below 307200, giving 2; width 1280 with ideal 1500000 reaches
    // 1024000, giving 1.
    const double threshold = config.resolution.width <= 1024 ? 307200 : 1024000;
    return config.idealBandwidth >= threshold ? 1 : 2;
}

void BroadcastModel::bandwidthSample()
{
    // Reads broadcaster_ directly so a sample never creates a broadcaster. Health comes from the
    // streaming config, not from the sample.
    auto sample = broadcaster_ ? broadcaster_->bandwidthData() : nullptr;
    auto config = broadcaster_ ? broadcaster_->streamingConfig() : nullptr;
    if (!sample || !config) {
        return;
    }
    platform::setIfChanged(*this, streamHealthValue_, streamHealthFor(*config), "streamHealthValue");
    measureManager_->addMeasurement(Measurement::create(sample, config));
}

// ---- broadcast and record --------------------------------------------------------------------------

bool BroadcastModel::anyTaskExecuting() const
{
    // Only tasks running right now count. A task waiting in the queue or already finished does
    // not.
    auto executing = [](const auto& task) { return task && task->isExecuting(); };
    return executing(startBroadcastTask_) || executing(stopBroadcastTask_) || executing(startRecordTask_) ||
           executing(stopAndSaveRecordTask_);
}

void BroadcastModel::watchEnd(const ODOperationTaskRef& task, bool whateverTheOutcome)
{
    std::weak_ptr<BroadcastModel> weak = sharedFromThis<BroadcastModel>();
    std::weak_ptr<ODOperationTask> weakTask = task;
    // Idle reactions of ended tasks go first.
    reactions_.erase(std::remove_if(reactions_.begin(), reactions_.end(),
                                    [](const std::shared_ptr<OnSignalHelper>& r) { return !r->signal(); }),
                     reactions_.end());
    reactions_.push_back(OnSignalHelper::on(
        LQ::signalForKeypath(*task, "isFinished"), LQ::deallocSignal(*this),
        [weak, weakTask, whateverTheOutcome, queuedAt = queuedTasks_](const Value& finished) {
            auto self = weak.lock();
            auto ended = weakTask.lock();
            if (!self || !ended || !finished.boolValue()) {
                return;
            }
            // A task that a later stop or reset has ended says nothing of what runs now (a start
            // made after the reset).
            if (self->stopQueued_ > queuedAt) {
                return;
            }
            // A start (whateverTheOutcome false) returns the model to Idle only on failure, so a
            // successful start keeps Broadcasting or Recording.
            if (ended->isFailed() || whateverTheOutcome) {
                self->setModelState(BroadcastModelState::Idle);
            }
        }));
}

StartBroadcastTaskRef BroadcastModel::startBroadcastWithTimeout(double seconds)
{
    // Only an idle model can start. In any other state nullptr is returned and nothing is queued.
    if (modelState_ != BroadcastModelState::Idle) {
        return nullptr;
    }
    // An unfinished start queued after the latest stop or reset is reused and returned again. A
    // new task is made when none exists, the last one ended, or a stop or reset came after it.
    // Without a channel the key and URL are empty strings.
    if (isTaskEnded(startBroadcastTask_) || stopQueued_ > startBroadcastQueued_) {
        startBroadcastTask_ = StartBroadcastTask::create(broadcaster(), seconds,
                                                         channel_ ? channel_->streamingKey().string() : "",
                                                         channel_ ? channel_->rtmpUrl().string() : "");
        startBroadcastQueued_ = ++queuedTasks_;
        taskQueue_->addTask(startBroadcastTask_);
        watchEnd(startBroadcastTask_, false);
    }
    // The state changes at once, before the task runs. A failed start brings it back to Idle
    // through `watchEnd`.
    setModelState(BroadcastModelState::Broadcasting);
    return startBroadcastTask_;
}

StartRecordTaskRef BroadcastModel::startRecordWithTimeout(double seconds)
{
    if (modelState_ != BroadcastModelState::Idle) {
        return nullptr;
    }
    // Same reuse rule as for broadcasts, with its own task and number.
    if (isTaskEnded(startRecordTask_) || stopQueued_ > startRecordQueued_) {
        startRecordTask_ = StartRecordTask::create(broadcaster(), seconds,
                                                   channel_ ? channel_->streamingKey().string() : "",
                                                   channel_ ? channel_->rtmpUrl().string() : "");
        startRecordQueued_ = ++queuedTasks_;
        taskQueue_->addTask(startRecordTask_);
        watchEnd(startRecordTask_, false);
    }
    setModelState(BroadcastModelState::Recording);
    return startRecordTask_;
}

StopBroadcastTaskRef BroadcastModel::stopBroadcast()
{
    // Only a broadcasting model can stop; otherwise nullptr is returned.
    if (modelState_ != BroadcastModelState::Broadcasting) {
        return nullptr;
    }
    if (isTaskEnded(stopBroadcastTask_)) {
        stopBroadcastTask_ = StopBroadcastTask::create(broadcaster());
        // Taking a new number marks every earlier start as superseded, so their late ends cannot
        // reset the state.
        stopQueued_ = ++queuedTasks_;
        taskQueue_->addTask(stopBroadcastTask_);
    }
    // The state becomes Idle at once. The stop task gets no end watcher, so its outcome never
    // changes the state.
    setModelState(BroadcastModelState::Idle);
    return stopBroadcastTask_;
}

StopAndSaveRecordTaskRef BroadcastModel::stopAndSaveRecordWithRecordTitle(const std::string& title,
                                                                          const std::string& description)
{
    // Only a recording model can stop and save. The state stays Recording until the save task
    // ends.
    if (modelState_ != BroadcastModelState::Recording) {
        return nullptr;
    }
    if (isTaskEnded(stopAndSaveRecordTask_)) {
        auto task = StopAndSaveRecordTask::create(broadcaster(), title, description);
        stopAndSaveRecordTask_ = task;
        stopQueued_ = ++queuedTasks_;
        taskQueue_->addTask(task);
        // However the save ends, nothing is recorded any more: the model is idle again (the core
        // sends no disconnect notice after the task's own closing disconnect).
        watchEnd(task, true);
        std::weak_ptr<BroadcastModel> weak = sharedFromThis<BroadcastModel>();
        std::weak_ptr<StopAndSaveRecordTask> weakTask = task;
        reactions_.push_back(OnSignalHelper::on(
            LQ::signalForKeypath(*task, "isFinished"), LQ::deallocSignal(*this), [weak, weakTask](const Value& finished) {
                auto self = weak.lock();
                auto ended = weakTask.lock();
                // Only a finished, uncancelled task whose errorState is NotSaved is reported, as
                // server error code 6. A cancelled or otherwise failed save is not reported here.
                if (!self || !ended || !finished.boolValue() || ended->isCancelled() ||
                    ended->errorState() != StopAndSaveRecordTask::NotSaved) {
                    return;
                }
                auto info = platform::Dictionary::make();
                // setOrRemove leaves the key out when there is no channel or user, unlike
                // `reportServerError` in the record-link code.
                info->setOrRemove(Value("channel"), self->channel_ ? self->channel_->channelID() : Value());
                info->setOrRemove(Value("user"), self->user_ ? self->user_->userId() : Value());
                info->set(Value("failedCommand"), Value("rtmp record save"));
                info->set(Value("message"), Value("record saved response timeout"));
                recordAppError(platform::Error::make("HalvaneServerError", 6, info));
            }));
    }
    setModelState(BroadcastModelState::Recording);
    return stopAndSaveRecordTask_;
}

// ---- the title ------------------------------------------------------------------------------------

bool BroadcastModel::isConnectionError(const platform::ErrorRef& error)
{
    // A null error is not a connection error.
    return error && HV::isURLConnectionErrorAlongChain(*error);
}

std::shared_ptr<ODFacadeTask> BroadcastModel::setBroadcastTitle(const std::string& title)
{
    // An unfinished earlier title task is cancelled, so its answers and pending retries are
    // dropped by the cancel checks in `attemptTitle`.
    if (setBroadcastTitleTask_ && !setBroadcastTitleTask_->isFinished()) {
        setBroadcastTitleTask_->cancel();
    }
    auto task = ODFacadeTask::taskWithIdentifier(Value("bctitle"), Value("bctitle"));
    // Without an operation queue the task is started directly.
    if (operationQueue_) {
        operationQueue_->addTask(task);
    } else {
        task->start();
    }
    platform::setIfChanged(*this, bcTitleRetryCount_, std::uint64_t(0), "bcTitleRetryCount");
    setBroadcastTitleTask_ = task;
    attemptTitle(task, title);
    return task;
}

void BroadcastModel::attemptTitle(const std::shared_ptr<ODFacadeTask>& task, const std::string& title)
{
    // A cancelled or terminal task gets no more requests. The same check is repeated in the answer
    // and retry handlers because cancellation can happen while a request is out.
    if (task->isCancelled() || task->terminal()) {
        return;
    }
    if (!restClient_) {
        return;
    }
    std::weak_ptr<BroadcastModel> weak = sharedFromThis<BroadcastModel>();
    std::weak_ptr<ODFacadeTask> weakTask = task;
    const std::string channelID = channel_ ? channel_->channelID().string() : std::string();
    HVRestClient::Token token;
    if (user_ && user_->bearerToken() && user_->bearerToken()->token().isString()) {
        token = user_->bearerToken()->token().string();
    }
    restClient_->editBroadcastDetailsForChannelID(
        channelID, title, token, [weak, weakTask, title](const Value& response, const platform::ErrorRef& error) {
            auto self = weak.lock();
            auto task = weakTask.lock();
            if (!self || !task || task->isCancelled() || task->terminal()) {
                return;
            }
            if (!error) {
                // On success the response becomes the task's result, and the retry count returns
                // to 0 before the task finishes.
                task->setResult(response);
                platform::setIfChanged(*self, self->bcTitleRetryCount_, std::uint64_t(0), "bcTitleRetryCount");
                task->setFinished();
                return;
            }
            // Connection errors fail at once. Other errors are retried after kTitleRetryInterval
            // while the count is below kTitleRetries, and the count rises before each new attempt.
            // This gives at most kTitleRetries + 1 requests in all.
            if (!isConnectionError(error) && self->bcTitleRetryCount_ < kTitleRetries) {
                auto trigger = LQTimerSignal::triggerWithTimeInterval(kTitleRetryInterval);
                self->reactions_.push_back(OnSignalHelper::on(
                    trigger, LQ::deallocSignal(*self), [weak, weakTask, title](const Value&) {
                        auto model = weak.lock();
                        auto retried = weakTask.lock();
                        if (!model || !retried || retried->isCancelled() || retried->terminal()) {
                            return;
                        }
                        platform::setIfChanged(
                            *model, model->bcTitleRetryCount_, model->bcTitleRetryCount_ + 1, "bcTitleRetryCount");
                        model->attemptTitle(retried, title);
                    }));
                return;
            }
            // When retries are used up or the error is a connection error, the count resets and
            // the task fails with the last error.
            platform::setIfChanged(*self, self->bcTitleRetryCount_, std::uint64_t(0), "bcTitleRetryCount");
            task->setFailedWithError(error);
        });
}

// ---- sources, picture-in-picture and resolutions ---------------------------------------------------

void BroadcastModel::setupComposer()
{
    // A fresh composer inherits the current picture-in-picture flag and replaces the broadcaster's
    // frame composer.
    auto composer = PiPComposer::create();
    composer->setPipEnabled(pipModeEnabled_);
    platform::setIfChanged(*this, pipComposer_, composer, "pipComposer");
    broadcaster()->setVideoFrameComposer(pipComposer_);
}

void BroadcastModel::resetBroadcaster()
{
    // The composer comes first so that `updatePiPComposer` at the end has one to configure.
    setupComposer();
    // A reset ends what runs as a stop does: a start made after it is a new one, queued after
    // the reset's disconnect, not the unfinished one that the disconnect tears down.
    stopQueued_ = ++queuedTasks_;
    setModelState(BroadcastModelState::Idle);
    broadcaster()->addListener(sharedFromThis<BroadcastModel>());
    measureManager_->resetMeasurements();

    // Low 640×360 and SD 852×480 always exist. HD 1280×720 is added only with a hardware encoder,
    // so the last entry is always the largest.
    std::vector<BroadcastResolutionRef> list{BroadcastResolution::create(640, 360, localizedText("resolution.low")),
                                             BroadcastResolution::create(852, 480, localizedText("resolution.sd"))};
    if (MFH264HWEncoder::isHWEncoderPresent()) {
        list.push_back(BroadcastResolution::create(1280, 720, localizedText("resolution.hd")));
    }
    platform::setIfChanged(*this, resolutions_, std::move(list), "resolutions");
    // The current resolution becomes the largest available, and the streaming config is set to the
    // highest config for that size.
    changeValueForKey("currentResolution", [&] { currentResolution_ = resolutions_.back(); });
    broadcaster()->setStreamingConfig(broadcaster()->adaptationSettings()->highestConfigForResolution(
        {std::int32_t(resolutions_.back()->width()), std::int32_t(resolutions_.back()->height())}));

    platform::setIfChanged(*this, pipModeEnabled_, false, "pipModeEnabled");
    refreshCameraInputs();
    // After a reset a camera is preferred. The first display is used only when no camera is
    // listed.
    if (!cameraInputs_.empty()) {
        selectCamera(cameraInputs_.front());
    } else if (const auto screens = platform::screens(); !screens.empty()) {
        selectScreen(screens.front());
    }
    broadcaster()->startSession();
    updatePiPComposer();
}

void BroadcastModel::setCurrentResolution(const BroadcastResolutionRef& resolution)
{
    // Only a resolution object from the current list is accepted, compared by pointer, so an
    // equal-sized copy is ignored.
    if (!resolution || std::find(resolutions_.begin(), resolutions_.end(), resolution) == resolutions_.end()) {
        return;
    }
    changeValueForKey("currentResolution", [&] { currentResolution_ = resolution; });
    broadcaster()->setStreamingConfig(broadcaster()->adaptationSettings()->highestConfigForResolution(
        {std::int32_t(resolution->width()), std::int32_t(resolution->height())}));
}

void BroadcastModel::selectCamera(const std::shared_ptr<MFCaptureConnection>& camera)
{
    // Without a camera there is nothing to select: the picture stays as it is.
    if (!camera) {
        return;
    }
    // Re-selecting the active camera changes nothing and reports no analytics.
    if (camera == currentCameraSource_ && isCameraSourceActive_) {
        return;
    }
    if (currentCameraSource_) {
        broadcaster()->removeVideoInput(currentCameraSource_);
    }
    platform::setIfChanged(*this, isCameraSourceActive_, true, "isCameraSourceActive");
    // Outside picture-in-picture the display input is removed, so only one source feeds the
    // picture.
    if (!pipModeEnabled_ && screenSource_) {
        broadcaster()->removeVideoInput(screenSource_);
        platform::setIfChanged(*this, isScreensSourceActive_, false, "isScreensSourceActive");
    }
    platform::setIfChanged(*this, currentCameraSource_, camera, "currentCameraSource");
    broadcaster()->addVideoInput(camera);
    lastCameraSource_ = camera;
    platform::setIfChanged(*this, mainVideoSource_, platform::ObjectRef(camera), "mainVideoSource");
    updatePiPComposer();
    // When the injected analytics object is gone, the shared instance receives the report.
    auto analytics = analytics_.lock();
    if (!analytics) {
        analytics = HVAnalytics::sharedInstance();
    }
    auto variables = platform::Dictionary::make();
    variables->set(Value("camera_name"), Value(camera->device() ? camera->device()->localizedName() : std::string()));
    analytics->reportCategory(Value("Background operation"), Value("Camera"), Value("selected"), variables);
}

void BroadcastModel::selectScreen()
{
    // Re-selects the display source's current display, the path used to fall back from a lost
    // camera.
    if (screenSource_) {
        selectScreen(screenSource_->currentScreen());
    }
}

void BroadcastModel::selectScreen(const platform::ScreenRef& screen)
{
    if (!screenSource_) {
        return;
    }
    // With a null screen the source's current display is kept but still activated, unless it is
    // already active.
    if (screen == screenSource_->currentScreen() && isScreensSourceActive_) {
        return;
    }
    platform::setIfChanged(*this, isScreensSourceActive_, true, "isScreensSourceActive");
    if (!pipModeEnabled_) {
        if (currentCameraSource_) {
            broadcaster()->removeVideoInput(currentCameraSource_);
        }
        platform::setIfChanged(*this, isCameraSourceActive_, false, "isCameraSourceActive");
    }
    broadcaster()->addVideoInput(screenSource_);
    platform::setIfChanged(*this, mainVideoSource_, platform::ObjectRef(screenSource_), "mainVideoSource");
    // A null screen leaves the source's display unchanged.
    if (screen) {
        screenSource_->setCurrentScreen(screen);
    }
    currentScreenSource_ = screenSource_;
    updatePiPComposer();
    auto variables = platform::Dictionary::make();
    variables->set(Value("screen_name"), Value(screenName(screen.get()).toStdString()));
    HVAnalytics::sharedInstance()->reportCategory(Value("Background operation"), Value("Screen"), Value("selected"),
                                                  variables);
}

void BroadcastModel::enablePiP(bool on)
{
    platform::setIfChanged(*this, pipModeEnabled_, on, "pipModeEnabled");
    // Turning picture-in-picture on feeds both the camera and the display into the broadcaster.
    if (on) {
        // Without a camera the display stays the picture and nothing counts as a camera input.
        if (currentCameraSource_) {
            platform::setIfChanged(*this, isCameraSourceActive_, true, "isCameraSourceActive");
            broadcaster()->addVideoInput(currentCameraSource_);
        }
        if (screenSource_) {
            broadcaster()->addVideoInput(screenSource_);
        }
    } else if (mainVideoSource_ == platform::ObjectRef(screenSource_)) {
        if (currentCameraSource_) {
            broadcaster()->removeVideoInput(currentCameraSource_);
        }
        platform::setIfChanged(*this, isCameraSourceActive_, false, "isCameraSourceActive");
        platform::setIfChanged(*this, isScreensSourceActive_, true, "isScreensSourceActive");
    } else {
        if (screenSource_) {
            broadcaster()->removeVideoInput(screenSource_);
        }
        platform::setIfChanged(*this, isCameraSourceActive_, true, "isCameraSourceActive");
        platform::setIfChanged(*this, isScreensSourceActive_, false, "isScreensSourceActive");
    }
    updatePiPComposer();
}

void BroadcastModel::updatePiPComposer()
{
    if (!pipComposer_) {
        return;
    }
    // In picture-in-picture the display is the main picture and the camera the foreground. When
    // neither source is active the sources stay as they were and only the flag is updated.
    if (pipModeEnabled_) {
        pipComposer_->setMainSource(screenSource_);
        pipComposer_->setForegroundSource(currentCameraSource_);
    } else if (isCameraSourceActive_) {
        pipComposer_->setMainSource(currentCameraSource_);
        pipComposer_->setForegroundSource(nullptr);
    } else if (isScreensSourceActive_) {
        pipComposer_->setMainSource(currentScreenSource_);
        pipComposer_->setForegroundSource(nullptr);
    }
    pipComposer_->setPipEnabled(pipModeEnabled_);
}

// ---- the broadcaster's events -------------------------------------------------------------------------

void BroadcastModel::broadcasterRecordSplit(BCBroadcaster&, const Session& record)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelRecordSplit(*this, record); });
}

void BroadcastModel::broadcasterRecordHijacked(BCBroadcaster&, const Session& record)
{
    // The state becomes Idle before listeners hear of the hijack.
    setModelState(BroadcastModelState::Idle);
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelRecordHijacked(*this, record); });
}

void BroadcastModel::broadcasterRecordInterrupted(BCBroadcaster&, const Session& record)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelRecordInterrupted(*this, record); });
}

void BroadcastModel::broadcasterDidReceiveRecordTimerWarning(BCBroadcaster&, std::int64_t warning, const Session& record)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelDidReceiveRecordTimerWarning(*this, warning, record); });
}

void BroadcastModel::broadcasterRecordLimitExceededForRecord(BCBroadcaster& broadcaster, const Session& record)
{
    // The broadcaster restarts the record before listeners are told.
    broadcaster.restartRecord();
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelRecordLimitExceededForRecord(*this, record); });
}

void BroadcastModel::broadcasterDidVideoCapturerFailWithError(BCBroadcaster&, const platform::ErrorRef& error)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelVideoCapturerFailedWithError(*this, error); });
}

void BroadcastModel::broadcasterDidVideoEncoderFailWithError(BCBroadcaster&, const platform::ErrorRef& error)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelVideoEncoderFailedWithError(*this, error); });
}

void BroadcastModel::broadcasterDidAudioCapturerFailWithError(BCBroadcaster&, const platform::ErrorRef& error)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelAudioCapturerFailedWithError(*this, error); });
}

void BroadcastModel::broadcasterDidAvailableCaptureDeviceInputsChanged(BCBroadcaster& broadcaster)
{
    // The camera re-check comes before the listeners hear of the change.
    refreshCameraInputs();
    // A negative camera index is stored as 0.
    cameraIdx_ = std::uint64_t(std::max<std::int64_t>(0, broadcaster.cameraIdx()));
    if (currentCameraSource_) {
        // The current camera counts as present while any listed input has the same device unique
        // id. A lost camera is replaced only if it was the active source: first by another camera,
        // otherwise by the display when picture-in-picture is off.
        const auto& id = currentCameraSource_->device()->uniqueID();
        const bool stillThere = std::any_of(cameraInputs_.begin(), cameraInputs_.end(),
                                            [&](const auto& c) { return c->device()->uniqueID() == id; });
        if (!stillThere && isCameraSourceActive_) {
            if (!cameraInputs_.empty()) {
                selectCamera(cameraInputs_.front());
            } else if (!pipModeEnabled_) {
                // Back to the display the screen source shows (forced: the display source was
                // not active while the camera was).
                selectScreen();
            }
        }
    }
    tell([&](IBroadcastModelListener& l) { l.broadcasterDidAvailableCaptureDeviceInputsChanged(); });
}

void BroadcastModel::broadcasterVideoDeviceWasConnected(BCBroadcaster&, const platform::CaptureDeviceRef& device)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelVideoDeviceWasConnected(*this, device); });
}

void BroadcastModel::broadcasterVideoDeviceWasDisconnected(BCBroadcaster&, const platform::CaptureDeviceRef& device)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelVideoDeviceWasDisconnected(*this, device); });
}

void BroadcastModel::broadcasterCameraIndexChanged(BCBroadcaster&, std::int64_t index)
{
    const auto cameras = std::uint64_t(MFCaptureCapabilities::cameras().size());
    // Remembers the last camera index when the index moves from a camera to a value at or beyond
    // the camera count. For example, with 2 cameras a change from 1 to 2 stores 1 in
    // lastCameraIdx_.
    if (index >= 0 && std::uint64_t(index) >= cameras && cameraIdx_ < cameras) {
        lastCameraIdx_ = cameraIdx_;
    }
    platform::setIfChanged(*this, cameraIdx_, std::uint64_t(std::max<std::int64_t>(0, index)), "cameraIdx");
}

void BroadcastModel::broadcasterAudioIndexChanged(BCBroadcaster&, std::int64_t index)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelAudioIndexChanged(*this, index); });
}

void BroadcastModel::broadcasterDisconnected(BCBroadcaster&)
{
    // A running task handles its own disconnect.
    if (anyTaskExecuting()) {
        return;
    }
    tell([&](IBroadcastModelListener& l) { l.broadcasterDisconnected(); });
    // Listeners are told before the state becomes Idle, the reverse of the hijack order.
    setModelState(BroadcastModelState::Idle);
}

// ---- the display source's events ------------------------------------------------------------------

void BroadcastModel::screenShotSampleBufferSourceScreenWasConnected(ScreenShotSampleBufferSource&,
                                                                    const platform::ScreenRef& screen)
{
    // Display-source events are forwarded to listeners unchanged, without updating the model's own
    // screen list, which follows the "screens" observation instead.
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelScreenWasConnected(*this, screen); });
}

void BroadcastModel::screenShotSampleBufferSourceScreenWasDisconnected(ScreenShotSampleBufferSource&,
                                                                       const platform::ScreenRef& screen,
                                                                       std::size_t index)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelScreenWasDisconnected(*this, screen, index); });
}

void BroadcastModel::screenShotSampleBufferSourceDidChangeAvailableScreens(
    ScreenShotSampleBufferSource&, const std::vector<platform::ScreenRef>& screens)
{
    tell([&](IBroadcastModelListener& l) { l.broadcasterModelDidChangeAvailableScreens(*this, screens); });
}
