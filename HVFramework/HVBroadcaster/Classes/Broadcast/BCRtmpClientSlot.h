#pragma once
// One connection's library client as the RTMP session manager lends it to frame senders. The
// manager makes a slot with each client (RtmpManager::clientSlot()) and, when it ends the
// connection, frees the client under the slot's mutex and leaves the slot empty. A sender keeps
// the slot itself (shared), not the client or a mutex of the manager: whatever order the manager's
// teardown and the sender's next push come in, even after the manager is gone, the sender finds an
// empty slot, never a freed client or a destroyed mutex.

#include "RTMPC/net/rtmp/rtmpclient.h"

#include <memory>
#include <mutex>

struct BCRtmpClientSlot {
    std::mutex mutex;
    // Under mutex; null once the connection ended.
    RTMPClient* client = nullptr;
};
using BCRtmpClientSlotRef = std::shared_ptr<BCRtmpClientSlot>;
