/*
 * Feeds the camera selector's live previews and turns a click into a camera switch. initCapture
 * makes one CameraPreviewSession per camera of the capture capabilities. Each session subscribes
 * to its camera's shared stream, keeps only the newest picture under its mutex, and draws it on
 * the main thread into the display layers its cells lent it. The controller starts the sessions a
 * main-loop turn after appearing and stops them when it disappears or is destroyed; device changes
 * rebuild them through resize(). A selected index is matched by unique ID to the broadcast model's
 * camera input, which the model is told to select.
 */
#include "app/screens/CameraSelectorViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureCapabilities.h"
#include "HVFramework/HVBroadcaster/Classes/Preview/HVDisplayLayerWidget.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "app/model/AppErrors.h"
#include "app/ui/AppTexts.h"
#include "app/ui/IconButton.h"
#include "app/ui/NSColorHex.h"
#include "app/viewmodels/SelectorViewModels.h"
#include "platform/appkit/fonts.h"
#include "platform/capture/shared_camera_stream.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QLabel>

using platform::Value;

namespace {

// A preview tick: the pictures come at the camera's pace, 30 a second asked for.
constexpr std::chrono::nanoseconds kPreviewInterval(33'333'333);

} // namespace

// ---- CameraPreviewSession ---------------------------------------------------------------------

std::shared_ptr<CameraPreviewSession> CameraPreviewSession::create(platform::CaptureDeviceRef camera)
{
    auto session = platform::makeObject<CameraPreviewSession>();
    session->camera_ = std::move(camera);
    return session;
}

CameraPreviewSession::~CameraPreviewSession() { stopRunning(); }

bool CameraPreviewSession::startRunning()
{
    // A second start while running subscribes nothing more.
    if (running_)
        return true;
    // The stream callback and the queued block both hold the session weakly: neither keeps it
    // alive, and a session freed in between draws nothing.
    auto weak = weakFromThis<CameraPreviewSession>();
    stream_ = platform::subscribeCameraStream(
        camera_, kPreviewWidth, kPreviewHeight, kPreviewInterval, [weak](const platform::CameraStream::Delivery& d) {
            auto self = weak.lock();
            if (!self || !d.picture)
                return;
            bool post;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                // Only the picture that finds waiting_ empty posts a block; later ones just
                // replace it. So at most one show is queued, and if three pictures arrive before
                // it runs, that one block draws the third.
                post = !self->waiting_;
                self->waiting_ = d.picture;
            }
            if (post)
                platform::DispatchQueue::main()->async([weak] {
                    if (auto me = weak.lock())
                        me->show();
                });
        });
    // On a failed start the error is recorded with the camera's unique ID (empty without a camera)
    // and the stream is dropped. running_ stays false, so a later startRunning tries again.
    if (!stream_->start()) {
        auto info = platform::Dictionary::make();
        info->set(Value("device"), Value(camera_ ? camera_->uniqueID() : std::string()));
        recordAppError(stream_->startError(), info);
        stream_.reset();
        return false;
    }
    running_ = true;
    return true;
}

void CameraPreviewSession::stopRunning()
{
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    running_ = false;
    std::lock_guard<std::mutex> guard(mutex_);
    // A picture left waiting is dropped, so a show already queued finds nothing and returns
    // without drawing.
    waiting_.reset();
}

void CameraPreviewSession::addPreviewLayer(const std::shared_ptr<HVDisplayLayer>& layer)
{
    layers_.push_back(layer);
}

void CameraPreviewSession::show()
{
    platform::PixelBufferRef picture;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The picture is taken under the lock and drawn outside it, so a camera thread waits only
        // for the swap, not for the drawing.
        picture = std::move(waiting_);
        waiting_.reset();
    }
    if (!picture || !running_)
        return;
    // Layers whose cells have let them go are erased as they are met. Each reuse of a cell makes a
    // new layer, so without this the list would keep growing with expired entries.
    for (auto it = layers_.begin(); it != layers_.end();) {
        if (auto layer = it->lock()) {
            layer->drawPixelBuffer(picture);
            ++it;
        } else {
            it = layers_.erase(it);
        }
    }
    // Counted once per turn that had a picture while running, whether or not any layer was left to
    // draw in.
    ++picturesShown_;
}

// ---- CameraItemView ---------------------------------------------------------------------------

CameraItemView::CameraItemView(QWidget* parent) : SelectorItemView(parent) {}

void CameraItemView::setupWithCaptureSession(const std::shared_ptr<CameraPreviewSession>& session, const QString& label)
{
    session_ = session;
    // A new layer each time: a reused cell shows no picture of its last camera.
    previewLayer_ = HVDisplayLayer::create();
    setPictureView(HVDisplayLayerWidget::forLayer(previewLayer_));
    if (session)
        session->addPreviewLayer(previewLayer_);
    setCaption(label);
}

void CameraItemView::prepareForReuse()
{
    SelectorItemView::prepareForReuse();
    // The controller's sessions_ still holds the session; only this cell's reference is dropped,
    // after the session is stopped.
    if (session_ && session_->isRunning())
        session_->stopRunning();
    session_.reset();
}

// ---- CameraSelectorViewController -------------------------------------------------------------

std::shared_ptr<CameraSelectorViewController> CameraSelectorViewController::create()
{
    return platform::makeObject<CameraSelectorViewController>();
}

// Stops every session, so the camera streams end with the controller.
CameraSelectorViewController::~CameraSelectorViewController() { stopSessions(); }

std::shared_ptr<CameraSelectorViewModel> CameraSelectorViewController::model() const
{
    // Null while the view model is missing or is of another class.
    return std::dynamic_pointer_cast<CameraSelectorViewModel>(viewModel());
}

BroadcastModelRef CameraSelectorViewController::broadcastModel() const
{
    auto model = this->model();
    return model ? model->broadcastModel() : nullptr;
}

QWidget* CameraSelectorViewController::loadView()
{
    QWidget* view = makeView("cameraSelectorView", "cameraSelector.chooseCamera", QSize(577, 194));
    heading_->setObjectName("chooseCameraLabel");
    return view;
}

void CameraSelectorViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    auto model = this->model();
    HVAnalytics::sharedInstance()->reportCategory(model ? model->viewName() : Value(), Value("View"), Value("load"),
                                                  nullptr);
    auto self = sharedFromThis<CameraSelectorViewController>();
    if (auto broadcast = broadcastModel())
        LQ::addListener(*broadcast, self);
    makeGrid();
    // Registered before initCapture and reloadData, so the first cells can be dequeued.
    collectionView_->registerClassForCellWithReuseIdentifier<CameraItemView>(CameraItemView::kReuseIdentifier);
    // initCapture comes before reloadData, so sessions_ and cameras_ exist when the cells ask for
    // them.
    initCapture();
    applyContentSize(calculateContentFrame());
    collectionView_->reloadData();

    // Marking the camera in use is no choice.
    const auto current = broadcastModel() ? broadcastModel()->currentCameraSource() : nullptr;
    if (current && current->device()) {
        const auto cameras = MFCaptureCapabilities::cameras();
        // didSelectItemAtIndexPath returns at once while this is set. The item marked is the
        // camera's place in the capture capabilities, matched by unique ID to the camera in use.
        didSelect_ = true;
        for (std::size_t i = 0; i < cameras.size(); ++i)
            if (cameras[i]->uniqueID() == current->device()->uniqueID())
                collectionView_->selectItemAtIndexPath(GRVIndexPath::grv_indexPathForItem(std::int64_t(i), 0),
                                                       GRVCollectionViewScrollPositionMiddle, false);
        didSelect_ = false;
    }
}

void CameraSelectorViewController::stopSessions()
{
    for (const auto& session : sessions_)
        if (session)
            session->stopRunning();
}

void CameraSelectorViewController::initCapture()
{
    // The sessions replaced stop here: nothing else would stop their cameras.
    stopSessions();
    sessions_.clear();
    cameras_ = MFCaptureCapabilities::cameras();
    for (const auto& camera : cameras_) {
        if (!platform::cameraCanStream(*camera)) {
            auto info = platform::Dictionary::make();
            info->set(Value("device"), Value(camera->uniqueID()));
            recordAppError(platform::Error::make("CameraSelector", 1, camera->localizedName() + " cannot stream"), info);
            // sessions_ stays aligned with cameras_: a camera that cannot stream gets a null entry
            // instead of being left out. Cameras A, B and C, with B unable to stream, give A's
            // session, null, C's session.
            sessions_.push_back(nullptr);
            continue;
        }
        sessions_.push_back(CameraPreviewSession::create(camera));
    }
    // Sessions made while the selector shows start at once, as those of a new opening do.
    if (shown_)
        startCapture();
}

void CameraSelectorViewController::startCapture()
{
    for (const auto& session : sessions_)
        if (session)
            session->startRunning();
}

void CameraSelectorViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    shown_ = true;
    auto weak = weakFromThis<CameraSelectorViewController>();
    // Started a turn later, and only if still shown: a disappearance before then starts nothing.
    platform::DispatchQueue::main()->async([weak] {
        if (auto self = weak.lock(); self && self->shown_)
            self->startCapture();
    });
}

void CameraSelectorViewController::viewWillDisappear()
{
    BaseViewController::viewWillDisappear();
    // Cleared first, so neither the queued start nor an initCapture from a device change starts
    // the sessions again.
    shown_ = false;
    stopSessions();
}

QSize CameraSelectorViewController::calculateContentFrame() const
{
    auto broadcast = broadcastModel();
    // The grid's size follows the count of the broadcast model's camera inputs, and is zero
    // without a model.
    return selector_grid::contentSize(broadcast ? std::int64_t(broadcast->cameraInputs().size()) : 0, 0.0);
}

void CameraSelectorViewController::resize()
{
    // Rebuilds the sessions before the size and the reload, so the new cells find the new
    // sessions.
    initCapture();
    applyContentSize(calculateContentFrame());
    collectionView_->reloadData();
}

std::int64_t CameraSelectorViewController::numberOfItemsInSection(GRVCollectionView*, std::int64_t)
{
    auto broadcast = broadcastModel();
    return broadcast ? std::int64_t(broadcast->cameraInputs().size()) : 0;
}

QWidget* CameraSelectorViewController::cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path)
{
    auto* cell = dynamic_cast<CameraItemView*>(view->dequeueReusableCellWithIdentifier(CameraItemView::kReuseIdentifier));
    if (!cell)
        return nullptr;
    const auto i = std::size_t(path.item);
    // The item count is the broadcast model's; the session and name are the capture list's, by the
    // same place. An item past either shows what it has.
    const auto session = i < sessions_.size() ? sessions_[i] : nullptr;
    const QString name = i < cameras_.size() ? QString::fromStdString(cameras_[i]->localizedName()) : QString();
    cell->setupWithCaptureSession(session, name);
    return cell;
}

void CameraSelectorViewController::didSelectItemAtIndexPath(GRVCollectionView*, const GRVIndexPath& path)
{
    if (didSelect_)
        return;
    // The clicked index is read against a fresh capture capabilities list. Without a broadcast
    // model, or with an index outside the list, no input is found and the click only closes the
    // popover.
    const auto cameras = MFCaptureCapabilities::cameras();
    auto broadcast = broadcastModel();
    std::shared_ptr<MFCaptureConnection> input;
    platform::CaptureDeviceRef camera;
    if (broadcast && path.item >= 0 && std::size_t(path.item) < cameras.size()) {
        camera = cameras[std::size_t(path.item)];
        // Inputs are matched by the device's unique ID; when several match, the last one wins.
        for (const auto& candidate : broadcast->cameraInputs())
            if (candidate->device() && candidate->device()->uniqueID() == camera->uniqueID())
                input = candidate;
    }
    if (input) {
        broadcast->selectCamera(input);
        auto model = this->model();
        auto variables = platform::Dictionary::make();
        // camera is always set when input is, so its name can be read here.
        variables->set(Value("camera_name"), Value(camera->localizedName()));
        HVAnalytics::sharedInstance()->reportCategory(model ? model->viewName() : Value(), Value("Camera item"),
                                                      Value("click"), variables);
    }
    closePopover();
}

void CameraSelectorViewController::broadcasterModelVideoDeviceWasConnected(BroadcastModel&, const platform::CaptureDeviceRef&)
{
    resize();
}

void CameraSelectorViewController::broadcasterModelVideoDeviceWasDisconnected(BroadcastModel&,
                                                                               const platform::CaptureDeviceRef&)
{
    resize();
}

void CameraSelectorViewController::broadcasterDidAvailableCaptureDeviceInputsChanged() { resize(); }
