// Our side of the broadcast benchmark: the broadcaster set up as the program sets it up (the
// broadcast model's first start), publishing the current X display and the default PulseAudio
// source to an RTMP URL until SIGINT or SIGTERM, then stopping the broadcast and disconnecting.
//
//   bench_broadcast_ours --url rtmp://host/app --key stream [--seconds N] [--rtmp-log 1]
//                        [--heap-every S] [--linger S]
//
// With --heap-every S it prints the allocator's figures every S seconds on stdout (a line
// "heap <ms since start> <bytes in use> <bytes held by the arenas> <bytes mapped apart>"); with
// --linger S it stays S seconds after the broadcast's stop and disconnect before it exits, as the
// program does after Stop (what the broadcast leaves held can be read then).
//
// With --rtmp-log 1 the RTMP library logs to stderr (its level from RTMP_C_LOGLEVEL) and the
// session manager's events are printed with the time since start.
//
// Set-up, in the program's order: broadcaster (not continuous) with bandwidth adaptation on and
// the resolution fixed; the screen source given to it; a new picture-in-picture composer as its
// video frame composer; the streaming configuration of the highest offered resolution (1280x720);
// the screen source as the video input, picture-in-picture off; the capture session started; then
// connect, and start the broadcast once connected.
//
// Exit status: 0 after a clean stop, 2 when the broadcast did not start within 20 s, 3 on a
// disconnect or a capture or encoder failure.

#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"
#include "RTMPC/core/rtmpc.h"
#include "app/model/PiPComposer.h"
#include "app/model/ScreenShotSampleBufferSource.h"
#include "platform/system/allocator.h"

#include <QCoreApplication>
#include <QTimer>

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

class Watcher : public platform::Object, public BCBroadcasterListener {
    PLATFORM_OBJECT(Watcher, platform::Object)
public:
    std::function<void()> onConnected;
    int failure = 0;
    bool started = false;
    void broadcasterConnected(BCBroadcaster&) override
    {
        std::fprintf(stderr, "connected\n");
        if (onConnected)
            onConnected();
    }
    void broadcasterBroadcastStarted(BCBroadcaster&, const Session&) override
    {
        started = true;
        std::fprintf(stderr, "broadcast started\n");
    }
    void broadcasterDisconnected(BCBroadcaster&) override { fail("disconnected"); }
    void broadcasterDidVideoCapturerFailWithError(BCBroadcaster&, const platform::ErrorRef&) override
    {
        fail("video capture failed");
    }
    void broadcasterDidVideoEncoderFailWithError(BCBroadcaster&, const platform::ErrorRef&) override
    {
        fail("video encoder failed");
    }
    void broadcasterDidAudioEncoderFailWithError(BCBroadcaster&, const platform::ErrorRef&) override
    {
        fail("audio encoder failed");
    }
    void fail(const char* what)
    {
        if (stopping)
            return;
        std::fprintf(stderr, "%s\n", what);
        failure = 3;
        QCoreApplication::exit(3);
    }
    bool stopping = false;
};

// The session manager's events, for --rtmp-log.
class SessionEvents : public platform::Object, public IRtmpManagerListener {
    PLATFORM_OBJECT(SessionEvents, platform::Object)
public:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void say(const std::string& what)
    {
        std::fprintf(stderr, "%8.3f rtmp manager: %s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), what.c_str());
    }
    void rtmpManagerConnected(RtmpManager&) override { say("connected"); }
    void rtmpManagerDisconnected(RtmpManager&) override { say("disconnected"); }
    void rtmpManagerStateChanged(RtmpManager&, int state) override { say("state " + std::to_string(state)); }
    void rtmpManagerStreamDeleted(RtmpManager&) override { say("stream deleted"); }
    void rtmpManagerStreamHijacked(RtmpManager&) override { say("stream hijacked"); }
    void rtmpManagerConnectionError(RtmpManager&) override { say("connection error"); }
    void rtmpManagerRecordError(RtmpManager&) override { say("record error"); }
};

} // namespace

int main(int argc, char** argv)
{
    std::string url, key = "bench";
    int seconds = 0;
    int heapEvery = 0;
    int linger = 0;
    bool rtmpLog = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--url")
            url = argv[i + 1];
        else if (a == "--key")
            key = argv[i + 1];
        else if (a == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (a == "--rtmp-log")
            rtmpLog = std::atoi(argv[i + 1]) != 0;
        else if (a == "--heap-every")
            heapEvery = std::atoi(argv[i + 1]);
        else if (a == "--linger")
            linger = std::atoi(argv[i + 1]);
    }
    // As the program sets up its allocator, first thing.
    platform::tuneAllocatorForLongRuns();
    if (url.empty()) {
        std::fprintf(stderr, "usage: %s --url rtmp://host/app --key stream [--seconds N]\n", argv[0]);
        return 1;
    }
    QCoreApplication app(argc, argv);
    // The RTMP library's instance and run loop, as the program starts them at launch.
    RTMPCInstance* instance = rtmpc_instance_new(7, 1, 1, "bench", "2026-12-12", "Linux", "bench", "bench", "en_US");
    rtmpc_instance_start(instance);
    if (rtmpLog)
        rtmpc_log_set_sink(-1);
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });

    auto broadcaster = BCBroadcaster::create(false);
    broadcaster->setBwAdaptation(true);
    broadcaster->setBwAdaptationFixResolution(true);
    auto screen = ScreenShotSampleBufferSource::create();
    broadcaster->setSampleBufferSource(screen);
    auto composer = PiPComposer::create();
    broadcaster->setVideoFrameComposer(composer);
    auto watcher = platform::makeObject<Watcher>();
    broadcaster->addListener(watcher);
    broadcaster->setStreamingConfig(broadcaster->adaptationSettings()->highestConfigForResolution(BCResolution{1280, 720}));
    composer->setPipEnabled(false);
    broadcaster->addVideoInput(screen);
    broadcaster->startSession();
    composer->setMainSource(screen);
    composer->setPipEnabled(false);

    watcher->onConnected = [&] { broadcaster->startBroadcast(); };
    broadcaster->connectWithRtmpUrl(url, key);
    auto sessionEvents = platform::makeObject<SessionEvents>();
    if (rtmpLog && broadcaster->recordManager())
        broadcaster->recordManager()->rtmpManager()->addListener(sessionEvents);

    const auto launched = std::chrono::steady_clock::now();
    QTimer heap;
    QObject::connect(&heap, &QTimer::timeout, &app, [&] {
        const struct mallinfo2 m = mallinfo2();
        std::printf("heap %lld %zu %zu %zu\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - launched)
                                               .count()),
                    m.uordblks + m.hblkhd, m.arena, m.hblkhd);
        std::fflush(stdout);
    });
    if (heapEvery > 0)
        heap.start(heapEvery * 1000);

    QTimer::singleShot(20000, &app, [&] {
        if (!watcher->started) {
            std::fprintf(stderr, "the broadcast did not start within 20 s\n");
            QCoreApplication::exit(2);
        }
    });
    const auto began = std::chrono::steady_clock::now();
    QTimer poll;
    bool stopping = false;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const bool timeUp = seconds > 0 && std::chrono::steady_clock::now() - began > std::chrono::seconds(seconds);
        if ((!stopRequested && !timeUp) || stopping)
            return;
        stopping = true;
        watcher->stopping = true;
        std::fprintf(stderr, "stopping\n");
        broadcaster->stopBroadcast();
        auto leave = [linger] {
            std::fprintf(stderr, "stopped\n");
            QTimer::singleShot(linger * 1000, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
        };
        broadcaster->disconnect([leave] { QMetaObject::invokeMethod(QCoreApplication::instance(), leave); });
        QTimer::singleShot(5000 + linger * 1000, &app, [] { QCoreApplication::exit(0); });
    });
    poll.start(50);
    const int status = app.exec();
    std::fprintf(stderr, "exit %d\n", status);
    std::fflush(stderr);
    // The capture threads and the library may still hold the broadcaster: leave without teardown.
    std::_Exit(status);
}
