#pragma once
// Class-level operations on the desktop's audio devices through the sound server: the default
// microphone's volume (the preferences' input volume), the default output, the device list and
// UID translation. Aggregate devices do not exist on this server: creating or destroying one
// answers kAudioUtilsUnsupported (after the empty sub-device list, which answers 0 as always).
//
// Device ids: an output (sink) is its server index; a microphone (source) is its index with
// kAudioUtilsSourceBit set, so the two kinds never share an id.
//
// Threads: any thread except the sound server's event thread; calls block until the server
// answers, except the cached volume and the later volume write, which return at once (for the
// main thread's periodic reads and a slider's moves). Status 0 is success.

#include "platform/foundation/value.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::int32_t kAudioUtilsNoServer = 0x73746f70;    // 'stop': no sound server
inline constexpr std::int32_t kAudioUtilsBadDevice = 0x21646576;   // '!dev': no such device
inline constexpr std::int32_t kAudioUtilsUnsupported = 0x756e6f70; // 'unop'
inline constexpr std::int32_t kAudioUtilsFailed = 0x77686174;      // 'what': the server refused
inline constexpr std::uint32_t kAudioUtilsSourceBit = 0x80000000u;

class AudioUtils {
public:
    // The default microphone's volume, 0.0 to 1.0 for its normal range; -1.0 when it cannot be read.
    static float getDefaultInputDeviceVolume();
    // Clamped to 0.0..1.0 and written to every channel of the default microphone.
    static std::int32_t setDefaultInputDeviceVolume(float volume);
    // The default microphone's volume as last heard from the sound server, without asking it. The
    // first call starts a queue of its own ("com.tessarine.audio.volume") that connects, reads the
    // volume and reads it again on the server's source and server events (a volume change, a new
    // default source, a source plugged in or out). -1.0 until the first answer, without a server,
    // and while the default source is no microphone (a monitor). Without a server, a call at
    // least 5 s later (process clock) tries to connect again (on the queue).
    static float cachedDefaultInputDeviceVolume();
    // Writes the default microphone's volume from that queue and returns at once. The cache takes
    // the clamped value now; a newer value replaces one still waiting to be written, and no read
    // overwrites the cache while a write waits.
    static void setDefaultInputDeviceVolumeLater(float volume);

    static std::uint32_t defaultOutput();
    static void changeDefaultOutputDevice(std::uint32_t deviceID);
    static void changeDefaultOutputDeviceName(const std::string& name);
    static void restoreDefaultOutput(std::uint32_t deviceID);

    // The id of the device whose UID (server name) is given, or a failing status.
    static std::int64_t audioDeviceIDForUID(const std::string& uid);
    // One dictionary per device (outputs, then microphones): "deviceName", "manufacturerName",
    // "uidString", "transportType" (the four-character code in single quotes).
    static platform::ArrayRef deviceUIDs();
    // The transport code of a device.bus value ("usb" -> 'usb '); 'virt' without a known bus.
    static std::string transportTypeForBus(const std::string& bus);

    static std::int64_t createAggregateDeviceWithName(const std::string& name, const std::vector<std::string>& uids,
                                                      bool stacked);
    static std::int32_t destroyAggregateDevice(std::uint32_t deviceID);
};
