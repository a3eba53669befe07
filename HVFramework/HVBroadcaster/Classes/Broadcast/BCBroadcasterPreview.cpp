// The broadcaster's preview: the capture manager's display layer shown in the preview host.
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/HVDisplayLayer.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/weak_callback.h"

// Locks the weak reference each time, so a host that has been destroyed reads back as null.
std::shared_ptr<HVPreviewHost> BCBroadcaster::previewLayer() const { return previewLayer_.lock(); }

void BCBroadcaster::setPreviewLayer(const std::shared_ptr<HVPreviewHost>& host)
{
    // Setting the host already held returns before the change notices, so observers fire only on a
    // real change; a dead host compares equal to a null argument.
    if (host == previewLayer_.lock())
        return;
    // The will/did pair around the store drives the "previewLayer" observation that setupPreview
    // registers, which calls attachPreview with the new host.
    willChangeValueForKey("previewLayer");
    previewLayer_ = host;
    didChangeValueForKey("previewLayer");
}

void BCBroadcaster::setupPreview()
{
    // A second call keeps the first observation and registers nothing.
    if (previewObservation_)
        return;
    // Initial makes the handler run once at registration, so a host set before setup is attached
    // at once; the handler reaches the broadcaster through whileAlive over the weak self
    // reference, not a captured strong pointer.
    previewObservation_ = addObserver(
        "previewLayer", platform::KeyValueObservingOptions::Initial | platform::KeyValueObservingOptions::New,
        platform::whileAlive(weakSelf(), [](BCBroadcaster& self, const std::string&, platform::Object&,
                                            const platform::KeyValueChange&) { self.attachPreview(); }));
}

void BCBroadcaster::attachPreview()
{
    auto manager = captureManager();
    auto host = previewLayer_.lock();
    auto layer = manager ? manager->displayLayer() : nullptr;
    // Without a host, a capture manager or its display layer, or when called off the main thread,
    // nothing is attached; the next previewLayer change calls this again.
    if (!host || !layer || !platform::isMainThread())
        return;
    host->showDisplayLayer(layer);
}
