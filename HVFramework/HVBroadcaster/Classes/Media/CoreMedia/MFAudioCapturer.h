#pragma once
// A frame producer of captured sound: the frame-factory base (destination, start/stop/pause,
// running) and the capture settings it was set up with. It holds its settings, so whoever built
// them may let go.
//
// Threads: as the base; the settings are set by the owner before start().

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameFactory.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Settings/MFCaptureSettings.h"

#include <memory>

class MFAudioCapturer : public MFFrameFactory {
    PLATFORM_OBJECT(MFAudioCapturer, MFFrameFactory)
public:
    static std::shared_ptr<MFAudioCapturer> create() { return platform::makeObject<MFAudioCapturer>(); }

    const std::shared_ptr<MFCaptureSettings>& settings() const { return settings_; }
    void setSettings(std::shared_ptr<MFCaptureSettings> settings) { settings_ = std::move(settings); }

protected:
    MFAudioCapturer() = default;

private:
    std::shared_ptr<MFCaptureSettings> settings_;
};
