// libFuzzer target: the RTMP client's chunk reader and message dispatch on hostile server bytes,
// after a completed handshake, with the connect and broadcaster modules registered.

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_broadcaster.h"
#include "RTMPC/net/rtmp/modules/rtmpmodule_connect.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool setUp = [] {
        rtmpc_log_set_level(0);
        RTMPCInstance* instance = rtmpc_instance_new(1, 1, 1, "1", "t", "os", "d", "udid", "en");
        rtmpc_instance_start(instance);
        return true;
    }();
    (void)setUp;
    rtmpc_test::ChunkHarness h;
    RTMPModuleConnect* connect = rtmpmodule_connect_new(h.client, "live");
    rtmpmodule_connect_set(&connect->sid, "s");
    RTMPModuleBroadcaster* broadcaster = rtmpmodule_broadcaster_new(h.client, "stream");
    broadcaster->report_interval = 1000;
    broadcaster->drained_report_interval = 1000;
    h.handshake();
    rtmpmodule_broadcaster_createstream(broadcaster);
    h.pump();
    h.feed(std::vector<uint8_t>(data, data + size));
    h.pump();
    if (broadcaster->streamPublished) {
        uint8_t frame[4] = {0x17, 1, 0, 0};
        rtmpmodule_broadcaster_queue_frame(broadcaster, 9, databuffer_new_with_bytes(frame, 4), 40);
        h.pump();
    }
    return 0;
}
