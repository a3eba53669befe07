#pragma once
// The one shared audio-session object. The recorder begins a record session through it and
// listens to it for interruptions; the device capture manager registers with it while its session
// runs. The desktop's sound server has no sessions to activate, so the session hooks do nothing;
// the object keeps the interface for its callers.
//
// Threads: instance() is made once (thread-safely); listeners are called on the caller's thread.

#include "platform/foundation/object.h"

#include <memory>

class AudioSessionManagerListener {
public:
    virtual ~AudioSessionManagerListener() = default;
    virtual void beginAudioInterruption() {}
    virtual void endAudioInterruption() {}
};

class AudioSessionManager : public platform::Object {
    PLATFORM_OBJECT(AudioSessionManager, platform::Object)
public:
    static std::shared_ptr<AudioSessionManager> instance();

    void beginPlaybackSession() { startSession(); }
    void beginRecordSession()
    {
        endSession();
        startSession();
    }
    virtual void startSession() {}
    virtual void endSession() {}
    void interruptionNotification() {}
    void routeChangeNotification() {}

    // Tell every listener (added with LQ::addListener) that implements the message.
    void beginAudioInterruption();
    void endAudioInterruption();

    // Nothing sets it here: 0.0.
    double currentSampleRate() const { return currentSampleRate_; }

protected:
    AudioSessionManager() = default;

private:
    double currentSampleRate_ = 0.0;
};
