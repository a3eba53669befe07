/*
 * Lets several subscribers read one camera through a single open CameraStream. Open devices sit in
 * a map keyed by the camera's uniqueID: the first start() of a camera opens and starts it, later
 * starts join its reader list, and the last stop() removes the entry and stops the device. The
 * device's handler passes each delivery to a snapshot of the readers, each called under its own
 * callMutex, so a stop() waits for that reader's call in progress. The size and interval asked for
 * by the subscriber that opens the device are the ones used; later subscribers get the device's
 * size.
 */
#include "platform/capture/shared_camera_stream.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

namespace {

// One open device and the subscriptions reading it.
struct Entry {
    std::unique_ptr<CameraStream> device;
    std::mutex listMutex; // guards readers; never held while a handler runs
    // Readers are held by shared_ptr, so a reader caught in a dispatch snapshot stays alive after
    // its subscription has been removed.
    std::vector<std::shared_ptr<SharedCameraStream::Private>> readers;

    void dispatch(const CameraStream::Delivery& delivery);
};

// Guards the open devices and every subscription's entry. Opening and closing a device happen
// under it, so a device closed by its last reader is closed before the next reader opens it again.
std::mutex& sharedStreamsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::shared_ptr<Entry>>& sharedStreams()
{
    static std::map<std::string, std::shared_ptr<Entry>> entries;
    return entries;
}

} // namespace

struct SharedCameraStream::Private {
    CaptureDeviceRef camera;
    int width = 0, height = 0;
    std::chrono::nanoseconds interval{0};
    Handler handler;
    // Held while the handler runs, so stop() waits for a call in progress. Recursive: a handler
    // may ask its own subscription whether it is started.
    std::recursive_mutex callMutex;
    bool active = false;             // callMutex
    std::shared_ptr<Entry> entry;    // registryMutex
    ErrorRef error;                  // registryMutex
};

void Entry::dispatch(const CameraStream::Delivery& delivery)
{
    std::vector<std::shared_ptr<SharedCameraStream::Private>> copy;
    {
        std::lock_guard<std::mutex> guard(listMutex);
        // The list is copied under listMutex and the handlers run without it, so starting or
        // stopping other readers during a delivery does not wait on it.
        copy = readers;
    }
    for (const auto& reader : copy) {
        std::lock_guard<std::recursive_mutex> guard(reader->callMutex);
        // active is read under callMutex, so once stop() has cleared it, no later delivery reaches
        // this handler.
        if (reader->active && reader->handler)
            reader->handler(delivery);
    }
}

SharedCameraStream::SharedCameraStream(std::shared_ptr<Private> p) : p_(std::move(p)) {}

SharedCameraStream::~SharedCameraStream() { stop(); }

bool SharedCameraStream::start()
{
    std::lock_guard<std::mutex> guard(sharedStreamsMutex());
    // Starting a subscription that is already started changes nothing and returns true.
    if (p_->entry)
        return true;
    // The error is cleared first, so startError reports only this attempt.
    p_->error.reset();
    if (!p_->camera) {
        p_->error = Error::make("CameraStream", EINVAL, "no camera");
        return false;
    }
    auto& entries = sharedStreams();
    auto it = entries.find(p_->camera->uniqueID());
    std::shared_ptr<Entry> entry;
    if (it != entries.end()) {
        entry = it->second;
    } else {
        entry = std::make_shared<Entry>();
        Entry* raw = entry.get(); // the entry owns the device, which stops before the entry goes
        ErrorRef error;
        entry->device = openCameraStream(*p_->camera, p_->width, p_->height, p_->interval,
                                         [raw](const Delivery& delivery) { raw->dispatch(delivery); }, &error);
        // On failure the new entry is never registered; it goes out of scope together with any
        // device that opened.
        if (!entry->device || !entry->device->start()) {
            p_->error = error ? error
                              : Error::make("CameraStream", EIO, p_->camera->uniqueID() + " does not start streaming");
            return false;
        }
        entries.emplace(p_->camera->uniqueID(), entry);
    }
    {
        std::lock_guard<std::recursive_mutex> call(p_->callMutex);
        // active is set before the reader joins the list, so the first delivery that reaches it is
        // not skipped.
        p_->active = true;
    }
    {
        std::lock_guard<std::mutex> list(entry->listMutex);
        entry->readers.push_back(p_);
    }
    p_->entry = entry;
    return true;
}

void SharedCameraStream::stop()
{
    {
        std::lock_guard<std::recursive_mutex> call(p_->callMutex);
        // Clearing active under callMutex waits for a handler call already running for this
        // subscription; a recursive lock lets a handler stop its own subscription.
        p_->active = false;
    }
    std::lock_guard<std::mutex> guard(sharedStreamsMutex());
    // Moving the entry out makes a second stop() find nothing and return at once.
    auto entry = std::move(p_->entry);
    if (!entry)
        return;
    bool last;
    {
        std::lock_guard<std::mutex> list(entry->listMutex);
        auto& readers = entry->readers;
        readers.erase(std::remove(readers.begin(), readers.end(), p_), readers.end());
        last = readers.empty();
    }
    if (!last)
        return;
    // For the last reader, the entry leaves the map before its device is stopped and destroyed,
    // all under the registry lock.
    sharedStreams().erase(p_->camera->uniqueID());
    entry->device->stop();
    entry->device.reset();
}

int SharedCameraStream::width() const
{
    std::lock_guard<std::mutex> guard(sharedStreamsMutex());
    // Before start and after stop this is the size asked for; while started it is the device's
    // actual size.
    return p_->entry ? p_->entry->device->width() : p_->width;
}

int SharedCameraStream::height() const
{
    std::lock_guard<std::mutex> guard(sharedStreamsMutex());
    return p_->entry ? p_->entry->device->height() : p_->height;
}

SyntheticCameraStream* SharedCameraStream::syntheticForTesting()
{
    std::lock_guard<std::mutex> guard(sharedStreamsMutex());
    return p_->entry ? p_->entry->device->syntheticForTesting() : nullptr;
}

ErrorRef SharedCameraStream::startError() const
{
    std::lock_guard<std::mutex> guard(sharedStreamsMutex());
    return p_->error;
}

bool SharedCameraStream::isStarted() const
{
    std::lock_guard<std::mutex> guard(sharedStreamsMutex());
    return p_->entry != nullptr;
}

std::unique_ptr<SharedCameraStream> subscribeCameraStream(const CaptureDeviceRef& camera, int width, int height,
                                                          std::chrono::nanoseconds interval,
                                                          CameraStream::Handler handler)
{
    auto p = std::make_shared<SharedCameraStream::Private>();
    p->camera = camera;
    p->width = width;
    p->height = height;
    p->interval = interval;
    p->handler = std::move(handler);
    return std::make_unique<SharedCameraStream>(std::move(p));
}

int sharedCameraStreamsOpen()
{
    std::lock_guard<std::mutex> guard(sharedStreamsMutex());
    return int(sharedStreams().size());
}

} // namespace platform
