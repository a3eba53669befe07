/*
 * Gives the process one shared AudioSessionManager and passes its two interruption messages on to
 * the listeners registered with it.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/AudioSessionManager.h"

#include "HVFramework/Lumeq/LQListenable.h"

#include <mutex>

std::shared_ptr<AudioSessionManager> AudioSessionManager::instance()
{
    static std::once_flag once;
    static std::shared_ptr<AudioSessionManager> shared;
    // call_once makes the object only on the first call; concurrent and later calls wait for it
    // and return the same pointer.
    std::call_once(once, [] { shared = platform::makeObject<AudioSessionManager>(); });
    return shared;
}

void AudioSessionManager::beginAudioInterruption()
{
    // Each listener is called synchronously on the caller's thread.
    LQ::notifyListeners<AudioSessionManagerListener>(*this, [](AudioSessionManagerListener& l) { l.beginAudioInterruption(); });
}

void AudioSessionManager::endAudioInterruption()
{
    LQ::notifyListeners<AudioSessionManagerListener>(*this, [](AudioSessionManagerListener& l) { l.endAudioInterruption(); });
}
