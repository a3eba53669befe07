#pragma once
// The camera selector: the popover in which the user picks the camera shown picture-in-picture.
// A live preview of every camera (one preview session per camera, reading the camera's shared
// stream, so a camera the broadcast reads previews too), captioned with the camera's name, the
// camera in use framed.
//
//     auto selector = CameraSelectorViewController::create();
//     selector->setViewModel(mainViewModel->cameraSelectorViewModel());
//     selector->setPresentingPopover({...});   // as the screen selector
//
// A click on a preview switches the broadcast to that camera at once, reports "Camera item" with
// the camera's name and closes the popover; a camera no longer among the broadcast model's camera
// inputs only closes it. Marking the camera in use at load chooses nothing (didSelect is set
// while the controller marks). A camera plugged in or out while open rebuilds the sessions (the
// old ones stopped, the new ones started at once while shown) and the grid, at the device call
// and again when the broadcast model has read its camera inputs again. The sessions run
// while the selector is shown; when it disappears every one stops, and with them the camera
// streams nobody else reads.
//
// A camera that cannot stream is reported to the crash reporter with its device and has no
// session: its item shows the caption over black, and the other items keep their own cameras.
//
// Scene "cameraSelectorViewController" of the storyboard "Main" (registerSelectorScenes()).
//
// Threads: the main thread; pictures arrive on the cameras' threads and are drawn on the main
// thread, the newest waiting picture replacing an older one.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "app/model/BroadcastModel.h"
#include "app/screens/SelectorGrid.h"
#include "platform/capture/capture_device.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class CameraSelectorViewModel;
class QLabel;
namespace platform {
class SharedCameraStream;
}

// One camera's preview: its shared stream while running, its pictures to the preview layers.
class CameraPreviewSession : public platform::Object {
    PLATFORM_OBJECT(CameraPreviewSession, platform::Object)
public:
    // The size asked for when the session is the camera's first reader (the high preset).
    static constexpr int kPreviewWidth = 1280;
    static constexpr int kPreviewHeight = 720;

    static std::shared_ptr<CameraPreviewSession> create(platform::CaptureDeviceRef camera);
    ~CameraPreviewSession() override;

    const platform::CaptureDeviceRef& camera() const { return camera_; }
    // False (reported to the crash reporter) when the camera would not stream.
    bool startRunning();
    void stopRunning();
    bool isRunning() const { return running_; }
    // Shows the session's pictures; held weakly.
    void addPreviewLayer(const std::shared_ptr<HVDisplayLayer>& layer);
    std::uint64_t picturesShown() const { return picturesShown_; }

private:
    CameraPreviewSession() = default;
    void show();

    platform::CaptureDeviceRef camera_;
    std::unique_ptr<platform::SharedCameraStream> stream_;
    bool running_ = false;
    std::vector<std::weak_ptr<HVDisplayLayer>> layers_;
    std::mutex mutex_; // guards waiting_
    platform::PixelBufferRef waiting_;
    std::atomic<std::uint64_t> picturesShown_{0};
};

class CameraItemView : public SelectorItemView {
public:
    static inline const QString kReuseIdentifier = QStringLiteral("cameraItem");
    explicit CameraItemView(QWidget* parent = nullptr);
    // A null session shows the caption over black.
    void setupWithCaptureSession(const std::shared_ptr<CameraPreviewSession>& session, const QString& label);
    const std::shared_ptr<CameraPreviewSession>& captureSession() const { return session_; }
    const std::shared_ptr<HVDisplayLayer>& previewLayer() const { return previewLayer_; }
    void prepareForReuse() override;

private:
    std::shared_ptr<CameraPreviewSession> session_;
    std::shared_ptr<HVDisplayLayer> previewLayer_;
};

class CameraSelectorViewController : public SelectorViewController, public IBroadcastModelListener {
    PLATFORM_OBJECT(CameraSelectorViewController, SelectorViewController)
public:
    static constexpr const char* kSceneIdentifier = "cameraSelectorViewController";
    static std::shared_ptr<CameraSelectorViewController> create();
    ~CameraSelectorViewController() override;

    std::shared_ptr<CameraSelectorViewModel> model() const;

    QLabel* chooseCameraLabel() const { return heading_; }
    // One entry per camera of the capture capabilities, in their order; null for a camera that
    // cannot stream.
    const std::vector<std::shared_ptr<CameraPreviewSession>>& captureSessionArray() const { return sessions_; }
    bool didSelect() const { return didSelect_; }

    void initCapture();
    void startCapture();
    QSize calculateContentFrame() const;
    void resize();

    void viewDidLoad() override;
    void viewDidAppear() override;
    void viewWillDisappear() override;

    // GRVCollectionViewDataSource
    std::int64_t numberOfItemsInSection(GRVCollectionView* view, std::int64_t section) override;
    QWidget* cellForItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path) override;
    // GRVCollectionViewDelegate
    void didSelectItemAtIndexPath(GRVCollectionView* view, const GRVIndexPath& path) override;
    // IBroadcastModelListener
    void broadcasterModelVideoDeviceWasConnected(BroadcastModel&, const platform::CaptureDeviceRef&) override;
    void broadcasterModelVideoDeviceWasDisconnected(BroadcastModel&, const platform::CaptureDeviceRef&) override;
    // The model's camera inputs are read again only after the device calls: the grid is rebuilt
    // once more then, or it would keep the old count.
    void broadcasterDidAvailableCaptureDeviceInputsChanged() override;

protected:
    CameraSelectorViewController() = default;
    QWidget* loadView() override;

private:
    BroadcastModelRef broadcastModel() const;
    void stopSessions();

    std::vector<std::shared_ptr<CameraPreviewSession>> sessions_;
    std::vector<platform::CaptureDeviceRef> cameras_; // the list the sessions were made from
    bool didSelect_ = false;
    bool shown_ = false;
};
