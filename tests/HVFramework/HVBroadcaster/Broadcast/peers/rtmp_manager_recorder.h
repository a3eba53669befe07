// A listener of the RTMP session manager that counts its events and keeps the states it went
// through, for the session manager's peer tests.
#pragma once

#include "HVFramework/HVBroadcaster/Classes/Broadcast/RtmpManager.h"

#include <memory>
#include <vector>

class RtmpManagerRecorder : public platform::Object, public IRtmpManagerListener {
    PLATFORM_OBJECT(RtmpManagerRecorder, platform::Object)
public:
    static std::shared_ptr<RtmpManagerRecorder> create() { return platform::makeObject<RtmpManagerRecorder>(); }
    std::vector<int> states;
    int connected = 0, disconnected = 0, connectionErrors = 0;
    void rtmpManagerConnected(RtmpManager&) override { ++connected; }
    void rtmpManagerDisconnected(RtmpManager&) override { ++disconnected; }
    void rtmpManagerConnectionError(RtmpManager&) override { ++connectionErrors; }
    void rtmpManagerStateChanged(RtmpManager&, int state) override { states.push_back(state); }

private:
    RtmpManagerRecorder() = default;
};
