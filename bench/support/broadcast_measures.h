#pragma once
// What the broadcast benchmarks measure and how, shared by the core's (bench/broadcast/) and the
// program's (bench/app/): the processes they start, CPU and memory read from /proc, the ingest
// (nginx recording and pushing on to a wall-clock latency peer, reached through an acknowledging
// relay), the recording's frames and the glass-to-ingest latency read from the clock strip, and the
// ffmpeg command a user would run instead.

#include "tests/support/click_microphone.h"
#include "tests/support/pulse_daemon.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace broadcast_measures {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kPatternSeed = 20261212;
inline constexpr long kVideoBitrate = 2252800;
inline constexpr long kAudioBitrate = 128000; // the capture manager's AAC: 64 kbit/s a channel, stereo

// ---- processes -------------------------------------------------------------------------------

// Starts argv[0] (PATH lookup) in its own process group with stdout and stderr to files, with these
// variables added to its environment.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            const std::vector<std::pair<std::string, std::string>>& environment = {});
// Waits for the child; its exit status, or -1 when it is still running after the timeout.
int waitFor(pid_t pid, std::chrono::milliseconds timeout);
// Asks the child to end with the signal, then kills its group after the grace period.
int endChild(pid_t pid, int signal, std::chrono::milliseconds grace);
// Whether a process (not necessarily a child) still runs.
bool isRunning(pid_t pid);

std::string readFile(const fs::path& path);
std::int64_t wallMs();

// ---- CPU and memory --------------------------------------------------------------------------

// CPU seconds (user + system) of every thread of the process so far.
double processCpu(pid_t pid);
// The process's living descendants, children before grandchildren.
std::vector<pid_t> descendants(pid_t pid);
// CPU seconds of the process and its children: its own threads, its living descendants' and what
// the children it reaped spent.
double processTreeCpu(pid_t pid);

// CPU seconds of each thread of the process so far, by thread id, with the thread's name.
using ThreadTimes = std::map<long, std::pair<std::string, double>>;
ThreadTimes threadCpu(pid_t pid);
// CPU spent between the two readings, summed by thread name, largest first.
std::vector<std::pair<std::string, double>> cpuByThreadName(const ThreadTimes& before, const ThreadTimes& after);
// CPU spent between the two readings by one thread (0 when it was not there).
double threadCpuBetween(const ThreadTimes& before, const ThreadTimes& after, long tid);

// Peak resident set (VmHWM) in MiB, -1 when the process is gone.
double peakRssMiB(pid_t pid);

// ---- the measured window -------------------------------------------------------------------

// What a publisher spent in the window: read from /proc at its start and end.
struct WindowReading {
    bool ran = false;        // both readings were taken
    std::string problem;     // the publisher ended inside the window
    double cpu = 0;          // the publisher's CPU seconds (with its children's when asked)
    double xServerCpu = 0;   // the X server's, apart
    double peakMiB = 0;      // VmHWM (with the children's when asked)
    double seconds = 0;      // the window's length
    double mainThreadCpu = 0;
    std::vector<std::pair<std::string, double>> threads;  // the publisher's threads, by name, largest first
    std::vector<std::pair<std::string, double>> children; // the children's CPU by name (when asked)
    std::int64_t fromMs = 0, toMs = 0;                    // the window in wall-clock milliseconds
};
// Measures for `seconds`, watching for the publisher ending early (a child of the caller is left
// unreaped meanwhile, so its CPU can still be read).
WindowReading measureWindow(pid_t publisher, pid_t xServer, int seconds, bool withChildren);

// ---- the sound ---------------------------------------------------------------------------------

// A private PulseAudio whose default source is a 1 kHz tone from a pipe, written in real time by
// this process: PulseAudio's own sine source answers with about 2 s of latency, on which ffmpeg's
// pulse input starves its x11grab input to a few pictures a second, something no real microphone
// causes.
class Tone {
public:
    static constexpr const char* kSource = "benchtone";
    Tone();
    // Empty when the tone plays; what failed otherwise.
    const std::string& error() const { return error_; }
    // The server string for libpulse.
    std::string server() const { return pulse_.server(); }

private:
    testing_support::PulseDaemon pulse_;
    std::optional<testing_support::ClickMicrophone> tone_;
    std::string error_;
};

// ---- the ingest --------------------------------------------------------------------------------

struct IngestAddresses {
    std::string nginx;    // nginx-rtmp, application "live"
    std::string peer;     // the latency peer nginx pushes to
    std::string relay;    // what publishers connect to (AckRelay)
};

// Publishers reach nginx through this relay, which passes bytes both ways unchanged and, when
// nginx has sent nothing for 5 s, sends the publisher an RTMP Acknowledgement of the bytes it has
// received, as an ingest service does. nginx only acknowledges publishers that announce an
// acknowledgement window and pings only idle clients, so a publisher that announced none would hear
// nothing for minutes and the RTMP library would end its connection after 40 s of silence. Both
// sides announce their window now (nginx acknowledges them itself and the relay adds nothing; it
// reports when it had to step in), so the relay is only a guard.
class AckRelay {
public:
    AckRelay(std::string listenAddress, std::string nginxAddress);
    ~AckRelay();
    AckRelay(const AckRelay&) = delete;
    AckRelay& operator=(const AckRelay&) = delete;
    bool start();
    void stop();
    long acknowledgementsSent() const { return acks_; }

private:
    void run();

    std::string listenAddress_, nginxAddress_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> acks_{0};
};

// nginx recording everything published on "live" and pushing it on to
// `ffmpeg -use_wallclock_as_timestamps 1 -listen 1 ... -c copy -copyts -f nut`, whose packet times
// are the wall-clock times the frames arrived. With `playApplication` nginx also pushes it to
// "play/live", where a player can open a stream whose published name is not known ahead.
class Ingest {
public:
    Ingest(fs::path dir, IngestAddresses addresses, bool playApplication = false);
    ~Ingest();
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    // False with problem() said when an address is taken or a peer does not listen.
    bool start();
    const std::string& problem() const { return problem_; }
    // After the publisher left: the peer ends when nginx's push goes; nginx is stopped.
    void stop();
    // The application URL publishers use (through the relay), and one with a stream name.
    std::string applicationUrl() const;
    std::string url() const { return applicationUrl() + "/bench"; }
    std::string playUrl() const;
    long acknowledgementsSent() const { return relay_.acknowledgementsSent(); }
    fs::path peerFile() const { return dir_ / "peer.nut"; }
    std::optional<fs::path> recording() const;

private:
    fs::path dir_;
    IngestAddresses addresses_;
    bool playApplication_ = false;
    std::string problem_;
    pid_t nginx_ = -1, peer_ = -1;
    AckRelay relay_;
};

// ---- reading the results ---------------------------------------------------------------------

struct Recording {
    long frames = 0;
    double seconds = 0;       // last video timestamp minus the first
    double intervalSdMs = 0;  // standard deviation of the intervals between picture times
    int width = 0, height = 0;
    std::uint64_t videoBytes = 0;
    double fps() const { return seconds > 0 ? double(frames - 1) / seconds : 0; }
    // The video's bit rate over the recording.
    double videoBitsPerSecond() const { return seconds > 0 ? double(videoBytes) * 8 / seconds : 0; }
};
Recording readRecording(const fs::path& file);

struct Latency {
    long frames = 0;      // video frames that arrived in the window
    long unreadable = 0;  // of those, pictures whose clock could not be read
    double medianMs = 0, p95Ms = 0, minMs = 0, maxMs = 0;
};
// Decodes the latency peer's file: every video frame's arrival time (its timestamp) and the clock
// painted into it; only frames that arrived in [fromMs, toMs] count.
Latency readLatency(const fs::path& nut, std::int64_t fromMs, std::int64_t toMs, const fs::path& work);

// ---- the peer a user would pick ----------------------------------------------------------------

// ffmpeg with the broadcaster's settings (x11grab, its default scaler or the bilinear one).
std::vector<std::string> ffmpegCommand(const std::string& display, const std::string& toneSource,
                                       const std::string& url, bool bilinear);

double median(std::vector<double> values);

// ---- the report ----------------------------------------------------------------------------------

// A run's notes under its row, indented by `width`: the latency peer recorded nothing (the run's
// folder is <side>-<run>), a problem, the relay stepping in for nginx.
void printRunNotes(int width, const std::string& side, std::size_t run, long latencyFrames, const std::string& problem,
                   long relayAcknowledgements);
// "name seconds;" for each of the first `most` threads that spent 0.05 s or more.
void printThreads(const std::vector<std::pair<std::string, double>>& threads, std::size_t most);

} // namespace broadcast_measures
