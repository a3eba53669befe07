#pragma once
// Real RTMP servers for tests (label "peer"): nginx with its RTMP module, and ffmpeg listening for
// one publisher. Each listens on its own loopback address at port 1935 (nginx may be given
// another port), so tests name that address in a RESOURCE_LOCK. A server is ready once it is its own
// process that listens there (a test run in another build tree may hold the address for a while). Also: canned H.264/AAC media made with the
// ffmpeg command line, and ffprobe read-back of what a server recorded.

#include "tests/support/peers.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// True when a TCP socket listens on address:port (read from /proc, without connecting: a probe
// connection would be the one connection an ffmpeg listener accepts).
bool isListening(const std::string& address, int port);

class NginxRtmpServer {
public:
    NginxRtmpServer() = default;
    ~NginxRtmpServer() { stop(); }
    NginxRtmpServer(const NginxRtmpServer&) = delete;
    NginxRtmpServer& operator=(const NginxRtmpServer&) = delete;

    // Application "live" with "record all" into recordDir(); extraServerLines go into the rtmp
    // server block (e.g. "ping 1s;"). Returns once the server listens.
    bool start(const std::string& address, const std::string& extraServerLines = {});
    void stop();
    // SIGKILL, as a crash or an operator's kill -9 ends it: no RTMP goodbye to its clients, and
    // recordings left as they were written. start() brings it back on the same folder and log.
    void kill();
    std::filesystem::path recordDir() const { return dir_.path() / "record"; }
    std::filesystem::path errorLog() const { return dir_.path() / "error.log"; }
    std::string errorLogText() const;
    // The RTMP connections nginx has accepted since its folder was made ("client connected" in
    // its error log, kept across restarts).
    int acceptedConnections() const;
    // The server's one process (no master, no workers), for a test that stops it where it stands
    // (SIGSTOP) and lets it go on; 0 while it does not run.
    int pid() const { return process_.pid(); }
    // "record_unique on" (set before start): every publication gets a file of its own.
    bool recordUnique = false;
    // The port to listen on (set before start); the address may be an IPv6 one ("::1").
    int port = 1935;

private:
    TempDir dir_;
    ChildProcess process_;
};

class FfmpegRtmpListener {
public:
    FfmpegRtmpListener() = default;
    ~FfmpegRtmpListener() { process_.stop(); }
    FfmpegRtmpListener(const FfmpegRtmpListener&) = delete;
    FfmpegRtmpListener& operator=(const FfmpegRtmpListener&) = delete;

    // ffmpeg -listen 1 -i rtmp://address:1935/app/stream -c copy output (FLV).
    bool start(const std::string& address, const std::string& app, const std::string& stream,
               const std::filesystem::path& output);
    // Waits for ffmpeg to finish writing after the publisher left; its exit status or -1.
    int waitForExit(std::chrono::milliseconds timeout);
    std::string logText() const;

private:
    TempDir dir_;
    ChildProcess process_;
};

// A small H.264 (Main, no B-frames, key frame every 30) + AAC FLV made from ffmpeg's test sources.
// videoKbps 0 leaves the rate to the encoder.
bool makeTestFlv(const std::filesystem::path& output, double seconds, int width = 320, int height = 240,
                 int videoKbps = 0);

struct ProbeResult {
    bool ok = false;
    std::string videoCodec, audioCodec;
    int width = 0, height = 0;
    double duration = 0;
    bool monotonic = false; // packet timestamps never go back, per stream
    int videoPackets = 0, audioPackets = 0;
};
ProbeResult probeMedia(const std::filesystem::path& file);
// The frame rate the file's H.264 video declares in its first sequence parameters (VUI timing:
// time_scale / (2 x num_units_in_tick)); 0 when they declare none or there is no such video.
double declaredFrameRate(const std::filesystem::path& file);

// Output of a command (stdout), or empty on failure.
std::string runAndCapture(const std::vector<std::string>& argv);

// One stream's packets in file order, as ffprobe reads them: time (seconds), whether it is a key
// packet, size (bytes). Packets without a time are left out. `stream` is ffprobe's selector ("v",
// "a", "v:0").
struct MediaPacket {
    double time;
    bool key;
    long size;
};
std::vector<MediaPacket> mediaPackets(const std::filesystem::path& file, const std::string& stream);

} // namespace testing_support
