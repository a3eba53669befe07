// The broadcast as a whole against what a user would run instead: the same 1920x1080 screen and the
// same PulseAudio tone, published at 1280x720 and 2,252,800 bit/s to nginx-rtmp, first by our
// broadcaster (bench_broadcast_ours: capture manager, screen source, composer and broadcaster set up
// as the program sets them up), then by ffmpeg with the same settings (x11grab, its default scaler),
// then by ffmpeg with the bilinear scaler. One side at a time, each measured for --seconds after
// --warmup seconds; the sides run --rounds times (default 2), every other round in the reverse
// order, so neither side always meets the machine first. Each run is reported, then each side's
// median, on which the goals are judged.
//
//   bench_broadcast [--seconds 60] [--warmup 5] [--sides ours,ffmpeg,ffmpeg-bilinear] [--rounds 2]
//                   [--picture pattern|fullscreen-testsrc] [--keep DIR]
//                   [--rtmp-log]   (our side's RTMP log in DIR/<side>-<round>/program.log)
//
// Pictures: `pattern` (default) is the drawing client's seeded moving pattern; `fullscreen-testsrc`
// is ffmpeg's testsrc2 at 1920x1080 and 30 fps shown full screen by ffplay, with only the clock
// strip drawn over it, a busier picture for the scaler and the encoder.
//
// Per side: CPU seconds (user + system, every thread) of the publishing program and, apart, of the
// X server; the program's peak resident memory; video frames and their rate in nginx's recording;
// frames that reached the ingest in the measured window; glass-to-ingest latency, median and p95;
// the standard deviation of the intervals between the recording's picture times. Then the ratios
// against the goals: CPU at most 0.6 x and memory at most 0.8 x the default ffmpeg command's, 30
// frames a second, latency p95 under 1.2 s, picture intervals steady within 2 ms.
//
// Sound: a 1 kHz tone from a pipe source on a private PulseAudio daemon, written in real time by
// this program (tests/support/click_microphone.h). PulseAudio's own sine source is not used: it
// answers with about 2 s of latency, on which ffmpeg's pulse input starves its x11grab input to a
// few pictures a second, something no real microphone causes.
//
// Latency: a drawing client (this program with --paint) paints the wall clock into the picture
// every 5 ms (tests/support/clock_strip.h) over a seeded moving pattern. nginx pushes the stream on
// to `ffmpeg -use_wallclock_as_timestamps 1 -listen 1 ... -c copy -copyts -f nut`, whose packet
// times are the wall-clock times the frames arrived; decoding that file and reading the clock in
// each picture gives arrival minus the time the picture was on the glass.
//
// Not part of ctest: it takes minutes and needs Xvfb, PulseAudio, nginx with the RTMP module and
// ffmpeg. Addresses 127.0.0.195 (nginx), 127.0.0.196 (the latency peer) and 127.0.0.197 (the relay
// publishers connect to, see AckRelay).

#include "tests/support/click_microphone.h"
#include "tests/support/clock_strip.h"
#include "tests/support/pattern_painter.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/rtmp_peers.h"
#include "tests/support/xvfb.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TESSARINE_BROADCAST_DRIVER
#define TESSARINE_BROADCAST_DRIVER ""
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNginxAddress = "127.0.0.195";
constexpr const char* kPeerAddress = "127.0.0.196";
constexpr const char* kRelayAddress = "127.0.0.197";
constexpr const char* kToneSource = "benchtone";
constexpr std::uint32_t kPatternSeed = 20261212;
constexpr long kVideoBitrate = 2252800;
constexpr long kAudioBitrate = 128000; // the capture manager's AAC: 64 kbit/s a channel, stereo

struct Options {
    int seconds = 60;
    int warmup = 5;
    std::vector<std::string> sides = {"ours", "ffmpeg", "ffmpeg-bilinear"};
    std::string keep; // folder to keep every side's files in
    bool rtmpLog = false; // our side logs the RTMP library and the session manager's events
    int rounds = 2;
    std::string picture = "pattern"; // or "fullscreen-testsrc"
};

// ---- processes -------------------------------------------------------------------------------

// Starts argv[0] (PATH lookup) in its own process group with stdout and stderr to files.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child; its exit status, or -1 when it is still running after the timeout.
int waitFor(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -2;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
}

// Asks the child to end with the signal, then kills its group after the grace period.
int endChild(pid_t pid, int signal, std::chrono::milliseconds grace)
{
    kill(pid, signal);
    const int status = waitFor(pid, grace);
    if (status != -1)
        return status;
    kill(-pid, SIGKILL);
    return waitFor(pid, 5s);
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// CPU seconds (user + system) of every thread of the process so far.
double processCpu(pid_t pid)
{
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15)
            stime = std::stod(field);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of the process so far, by thread id, with the thread's name.
std::map<long, std::pair<std::string, double>> threadCpu(pid_t pid)
{
    std::map<long, std::pair<std::string, double>> threads;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tasks, error)) {
        const long tid = std::atol(entry.path().filename().c_str());
        std::string name = readFile(entry.path() / "comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        const std::string text = readFile(entry.path() / "stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stod(field);
            if (i == 15)
                stime = std::stod(field);
        }
        threads[tid] = {name, (utime + stime) / double(sysconf(_SC_CLK_TCK))};
    }
    return threads;
}

// CPU spent between the two readings, summed by thread name, largest first.
std::vector<std::pair<std::string, double>> cpuByThreadName(const std::map<long, std::pair<std::string, double>>& before,
                                                            const std::map<long, std::pair<std::string, double>>& after)
{
    std::map<std::string, double> byName;
    for (const auto& [tid, entry] : after) {
        const auto it = before.find(tid);
        byName[entry.first] += entry.second - (it == before.end() ? 0.0 : it->second.second);
    }
    std::vector<std::pair<std::string, double>> sorted(byName.begin(), byName.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

// Peak resident set (VmHWM) in MiB.
double peakRssMiB(pid_t pid)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

std::int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- the acknowledging relay ------------------------------------------------------------------

// Publishers reach nginx through this relay, which passes bytes both ways unchanged and, when
// nginx has sent nothing for 5 s, sends the publisher an RTMP Acknowledgement of the bytes it has
// received, as an ingest service does. nginx only acknowledges publishers that announce an
// acknowledgement window and pings only idle clients, so a publisher that announced none would hear
// nothing for minutes and the RTMP library would end its connection after 40 s of silence. Both
// sides announce their window now (nginx acknowledges them itself and the relay adds nothing; it
// reports when it had to step in), so the relay is only a guard.
class AckRelay {
public:
    ~AckRelay() { stop(); }
    bool start()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = address(kRelayAddress);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }
    long acknowledgementsSent() const { return acks_; }

private:
    static sockaddr_in address(const char* ip)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1935);
        inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    }
    struct Pair {
        int client = -1, server = -1;
        std::uint64_t fromClient = 0;
        std::chrono::steady_clock::time_point lastToClient = std::chrono::steady_clock::now();
    };
    static bool sendAll(int fd, const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= std::size_t(n);
        }
        return true;
    }
    void run()
    {
        std::vector<Pair> pairs;
        char buffer[65536];
        while (!stop_) {
            std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
            for (const auto& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            poll(fds.data(), fds.size(), 200);
            if (fds[0].revents & POLLIN) {
                Pair p;
                p.client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                p.server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = address(kNginxAddress);
                int on = 1;
                setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                setsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                if (p.client >= 0 && connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    pairs.push_back(p);
                } else {
                    close(p.client);
                    close(p.server);
                }
            }
            std::vector<bool> closed(pairs.size(), false);
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                auto& p = pairs[i];
                const short clientEvents = fds[1 + 2 * i].revents, serverEvents = fds[2 + 2 * i].revents;
                if (clientEvents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = recv(p.client, buffer, sizeof buffer, 0);
                    if (n <= 0 || !sendAll(p.server, buffer, std::size_t(n)))
                        closed[i] = true;
                    else
                        p.fromClient += std::uint64_t(n);
                }
                if (!closed[i] && (serverEvents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = recv(p.server, buffer, sizeof buffer, 0);
                    if (n <= 0 || !sendAll(p.client, buffer, std::size_t(n)))
                        closed[i] = true;
                    else
                        p.lastToClient = std::chrono::steady_clock::now();
                }
                // nginx has been silent for 5 s (so between messages) after the handshake.
                if (!closed[i] && p.fromClient > 3073 &&
                    std::chrono::steady_clock::now() - p.lastToClient > std::chrono::seconds(5)) {
                    const std::uint32_t sequence = std::uint32_t(p.fromClient - 3073);
                    // Chunk stream 2, type 0 header: timestamp 0, length 4, type 3 (Acknowledgement), stream 0.
                    const unsigned char ack[16] = {0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0,
                                                   std::uint8_t(sequence >> 24), std::uint8_t(sequence >> 16),
                                                   std::uint8_t(sequence >> 8), std::uint8_t(sequence)};
                    if (!sendAll(p.client, reinterpret_cast<const char*>(ack), sizeof ack))
                        closed[i] = true;
                    ++acks_;
                    p.lastToClient = std::chrono::steady_clock::now();
                }
            }
            for (std::size_t i = pairs.size(); i-- > 0;) {
                if (closed[i]) {
                    close(pairs[i].client);
                    close(pairs[i].server);
                    pairs.erase(pairs.begin() + long(i));
                }
            }
        }
        for (auto& p : pairs) {
            close(p.client);
            close(p.server);
        }
    }

    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> acks_{0};
};

// ---- the ingest: nginx recording and pushing on to the latency peer ---------------------------

class Ingest {
public:
    explicit Ingest(fs::path dir) : dir_(std::move(dir)) {}
    ~Ingest() { stop(); }

    bool start()
    {
        fs::create_directories(dir_ / "record");
        const std::string user = geteuid() == 0 ? "user root;\n" : "";
        std::ofstream conf(dir_ / "nginx.conf");
        conf << user << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << (dir_ / "nginx.pid").string() << ";\n"
             << "error_log " << (dir_ / "nginx-error.log").string() << " info;\n"
             << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
             << "events { worker_connections 64; }\n"
             << "rtmp {\n  server {\n    listen " << kNginxAddress << ":1935;\n    chunk_size 4096;\n"
             << "    application live {\n      live on;\n      record all;\n"
             << "      record_path " << (dir_ / "record").string() << ";\n      record_unique on;\n"
             << "      push rtmp://" << kPeerAddress << ":1935/live/peer;\n    }\n  }\n}\n";
        conf.close();
        peer_ = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "info", "-use_wallclock_as_timestamps",
                       "1", "-listen", "1", "-i", std::string("rtmp://") + kPeerAddress + ":1935/live/peer", "-c",
                       "copy", "-copyts", "-f", "nut", peerFile().string()},
                      dir_ / "peer.out", dir_ / "peer.log");
        nginx_ = spawn({"nginx", "-p", dir_.string(), "-e", (dir_ / "nginx-error.log").string(), "-c",
                        (dir_ / "nginx.conf").string()},
                       dir_ / "nginx.out", dir_ / "nginx.log");
        if (!relay_.start())
            return false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (testing_support::isListening(kNginxAddress, 1935) && testing_support::isListening(kPeerAddress, 1935))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // After the publisher left: the peer ends when nginx's push goes; nginx is stopped.
    void stop()
    {
        if (peer_ > 0) {
            if (waitFor(peer_, 15s) == -1)
                endChild(peer_, SIGINT, 10s);
            peer_ = -1;
        }
        relay_.stop();
        if (nginx_ > 0) {
            endChild(nginx_, SIGQUIT, 5s);
            nginx_ = -1;
        }
    }
    std::string url() const { return std::string("rtmp://") + kRelayAddress + ":1935/live/bench"; }
    long acknowledgementsSent() const { return relay_.acknowledgementsSent(); }
    fs::path peerFile() const { return dir_ / "peer.nut"; }
    std::optional<fs::path> recording() const
    {
        for (const auto& entry : fs::directory_iterator(dir_ / "record"))
            if (entry.path().extension() == ".flv")
                return entry.path();
        return std::nullopt;
    }

private:
    fs::path dir_;
    pid_t nginx_ = -1, peer_ = -1;
    AckRelay relay_;
};


// ---- reading the results ----------------------------------------------------------------------

struct Recording {
    long frames = 0;
    double seconds = 0; // last video timestamp minus the first
    double intervalSdMs = 0; // standard deviation of the intervals between picture times
    double fps() const { return seconds > 0 ? double(frames - 1) / seconds : 0; }
};

Recording readRecording(const fs::path& file)
{
    Recording r;
    const std::string out = testing_support::runAndCapture(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
         file.string()});
    std::istringstream in(out);
    std::string line;
    double first = -1, last = -1, previous = -1;
    std::vector<double> intervals;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const double t = std::atof(line.c_str());
        if (first < 0)
            first = t;
        else
            intervals.push_back((t - previous) * 1000);
        previous = t;
        last = std::max(last, t);
        ++r.frames;
    }
    r.seconds = last - first;
    if (intervals.size() > 1) {
        double sum = 0, squares = 0;
        for (double i : intervals)
            sum += i;
        const double mean = sum / double(intervals.size());
        for (double i : intervals)
            squares += (i - mean) * (i - mean);
        r.intervalSdMs = std::sqrt(squares / double(intervals.size() - 1));
    }
    return r;
}

struct Latency {
    long frames = 0;         // video frames that arrived in the window
    long unreadable = 0;     // of those, pictures whose clock could not be read
    double medianMs = 0, p95Ms = 0, minMs = 0, maxMs = 0;
};

// Decodes the latency peer's file: every video frame's arrival time (its timestamp) and the clock
// painted into it; only frames that arrived in [fromMs, toMs] count.
Latency readLatency(const fs::path& nut, std::int64_t fromMs, std::int64_t toMs, const fs::path& work)
{
    Latency l;
    // The clock strip only, one 8x8 block a cell, as grey bytes; showinfo prints each frame's time.
    const int width = 320, height = 16;
    const fs::path raw = work / "strip.gray", log = work / "strip.log";
    const pid_t pid = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-copyts", "-i", nut.string(), "-map", "0:v:0",
                             "-vf",
                             "crop=in_w:in_w/20:0:0,scale=" + std::to_string(width) + ":" + std::to_string(height) +
                                 ":flags=area,format=gray,showinfo",
                             "-fps_mode", "passthrough", "-f", "rawvideo", raw.string()},
                            work / "strip.out", log);
    if (waitFor(pid, 600s) != 0)
        return l;
    // showinfo prints pts_time rounded to six digits: read the integer pts and the stream's time base.
    const std::string timeBase = testing_support::runAndCapture(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base", "-of", "csv=p=0",
         nut.string()});
    long num = 0, den = 0;
    if (std::sscanf(timeBase.c_str(), "%ld/%ld", &num, &den) != 2 || num <= 0 || den <= 0)
        return l;
    const std::string pixels = readFile(raw);
    std::istringstream info(readFile(log));
    std::regex ptsTime(R"(\bn:\s*(\d+)\s+pts:\s*(-?\d+))");
    std::string line;
    std::vector<double> latencies;
    while (std::getline(info, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, ptsTime))
            continue;
        const std::size_t n = std::stoul(m[1].str());
        const std::int64_t arrival = std::int64_t((__int128)std::stoll(m[2].str()) * num * 1000 / den);
        if (arrival < fromMs || arrival > toMs)
            continue;
        ++l.frames;
        const std::size_t offset = n * std::size_t(width * height);
        if (offset + std::size_t(width * height) > pixels.size()) {
            ++l.unreadable;
            continue;
        }
        const auto painted = testing_support::clock_strip::read(
            reinterpret_cast<const std::uint8_t*>(pixels.data() + offset), width, height, width);
        if (!painted) {
            ++l.unreadable;
            continue;
        }
        latencies.push_back(double(testing_support::clock_strip::differenceMs(
            std::uint64_t(arrival) & testing_support::clock_strip::kMask, *painted)));
    }
    if (latencies.empty())
        return l;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))]; };
    l.medianMs = at(0.5);
    l.p95Ms = at(0.95);
    l.minMs = latencies.front();
    l.maxMs = latencies.back();
    return l;
}

// ---- one side ---------------------------------------------------------------------------------

struct SideResult {
    std::string name;
    bool ran = false;
    std::string problem;
    double cpu = 0, xvfbCpu = 0, peakMiB = 0, windowSeconds = 0;
    std::vector<std::pair<std::string, double>> threads; // CPU in the window by thread name
    long relayAcknowledgements = 0;
    Recording recording;
    Latency latency;
    int exitStatus = 0;
};

std::vector<std::string> ffmpegCommand(const std::string& display, const std::string& url, bool bilinear)
{
    return {"ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080",
            "-draw_mouse", "1", "-i", display, "-f", "pulse", "-i", kToneSource, "-vf",
            bilinear ? "scale=1280:720:flags=bilinear" : "scale=1280:720", "-c:v", "libx264", "-preset", "veryfast",
            "-tune", "zerolatency", "-profile:v", "main", "-level", "3.1", "-bf", "0", "-g", "90", "-b:v",
            std::to_string(kVideoBitrate), "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a",
            std::to_string(kAudioBitrate), "-f", "flv", url};
}

SideResult runSide(const std::string& name, const Options& options, const std::string& display, pid_t xvfb,
                   const fs::path& dir)
{
    SideResult r;
    r.name = name;
    fs::create_directories(dir);
    Ingest ingest(dir);
    if (!ingest.start()) {
        r.problem = "nginx or the latency peer did not listen (see " + dir.string() + ")";
        return r;
    }
    std::vector<std::string> argv;
    if (name == "ours") {
        const std::string driver = TESSARINE_BROADCAST_DRIVER;
        if (driver.empty() || !fs::exists(driver)) {
            r.problem = "bench_broadcast_ours was not built (it needs BCBroadcaster)";
            return r;
        }
        argv = {driver, "--url", std::string("rtmp://") + kRelayAddress + "/live", "--key", "bench", "--rtmp-log",
                options.rtmpLog ? "1" : "0"};
    } else {
        argv = ffmpegCommand(display, ingest.url(), name == "ffmpeg-bilinear");
    }
    const pid_t pid = spawn(argv, dir / "program.out", dir / "program.log");
    std::this_thread::sleep_for(std::chrono::seconds(options.warmup));
    if (waitFor(pid, 0ms) != -1) {
        r.problem = "the program ended during the warm-up (see " + (dir / "program.log").string() + ")";
        return r;
    }
    const double cpu0 = processCpu(pid), x0 = processCpu(xvfb);
    const auto threads0 = threadCpu(pid);
    const std::int64_t from = wallMs();
    const auto start = std::chrono::steady_clock::now();
    // The window, watching for the program ending early (left unreaped meanwhile, so its CPU can
    // still be read).
    const auto windowEnd = start + std::chrono::seconds(options.seconds);
    while (std::chrono::steady_clock::now() < windowEnd) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            r.problem = "the program ended " +
                        std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) +
                        " s into the window (see " + (dir / "program.log").string() + ")";
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            200ms, windowEnd - std::chrono::steady_clock::now()));
    }
    const double cpu1 = processCpu(pid), x1 = processCpu(xvfb);
    r.threads = cpuByThreadName(threads0, threadCpu(pid));
    r.peakMiB = peakRssMiB(pid);
    const std::int64_t to = wallMs();
    r.windowSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = cpu1 - cpu0;
    r.xvfbCpu = x1 - x0;
    // ffmpeg finishes its output on SIGINT; the driver stops its broadcast on it.
    r.exitStatus = endChild(pid, SIGINT, 15s);
    r.relayAcknowledgements = ingest.acknowledgementsSent();
    ingest.stop();
    r.ran = cpu0 >= 0 && cpu1 >= 0;
    if (auto file = ingest.recording())
        r.recording = readRecording(*file);
    else if (r.problem.empty())
        r.problem = "nginx recorded nothing";
    r.latency = readLatency(ingest.peerFile(), from, to, dir);
    return r;
}

// ---- report -----------------------------------------------------------------------------------

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One row of figures: a run, or a side's median over its runs.
struct Figures {
    double cpu = 0, xvfbCpu = 0, peakMiB = 0, frames = 0, recFps = 0, windowFrames = 0, windowFps = 0, p50 = 0,
           p95 = 0, unreadable = 0, intervalSd = 0;
};

Figures figuresOf(const SideResult& r)
{
    return {r.cpu,
            r.xvfbCpu,
            r.peakMiB,
            double(r.recording.frames),
            r.recording.fps(),
            double(r.latency.frames),
            double(r.latency.frames) / r.windowSeconds,
            r.latency.medianMs,
            r.latency.p95Ms,
            double(r.latency.unreadable),
            r.recording.intervalSdMs};
}

Figures medianOf(const std::vector<SideResult>& runs)
{
    Figures m;
    // A run whose latency peer recorded nothing has no latency figures: it does not count for them.
    auto of = [&](double Figures::*field, bool fromTheLatencyPeer) {
        std::vector<double> values;
        for (const auto& r : runs)
            if (r.ran && !(fromTheLatencyPeer && r.latency.frames == 0))
                values.push_back(figuresOf(r).*field);
        m.*field = median(values);
    };
    for (auto field : {&Figures::cpu, &Figures::xvfbCpu, &Figures::peakMiB, &Figures::frames, &Figures::recFps,
                       &Figures::intervalSd})
        of(field, false);
    for (auto field : {&Figures::windowFrames, &Figures::windowFps, &Figures::p50, &Figures::p95, &Figures::unreadable})
        of(field, true);
    return m;
}

void printRow(const std::string& label, const Figures& f)
{
    std::printf("%-20s %8.2f %8.2f %9.1f %7.0f %7.2f %7.0f %7.2f %7.0fms %7.0fms %6.0f %7.2fms\n", label.c_str(), f.cpu,
                f.xvfbCpu, f.peakMiB, f.frames, f.recFps, f.windowFrames, f.windowFps, f.p50, f.p95, f.unreadable,
                f.intervalSd);
}

// `runs` holds each side's runs in round order.
void report(const std::map<std::string, std::vector<SideResult>>& runs, const Options& options)
{
    std::printf("\nBroadcast benchmark: 1920x1080 screen (%s) to 1280x720 at %ld bit/s, %d s measured after %d s "
                "warm-up, %d round(s)\n\n",
                options.picture.c_str(), kVideoBitrate, options.seconds, options.warmup, options.rounds);
    std::printf("%-20s %8s %8s %9s %7s %7s %7s %7s %9s %9s %6s %9s\n", "run", "cpu s", "xvfb s", "peak MiB",
                "frames", "rec fps", "window", "win fps", "lat p50", "lat p95", "unread", "interval sd");
    std::map<std::string, Figures> medians;
    for (const auto& side : options.sides) {
        const auto found = runs.find(side);
        if (found == runs.end())
            continue;
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            const SideResult& r = found->second[i];
            const std::string label = side + " #" + std::to_string(i + 1);
            if (!r.ran) {
                std::printf("%-20s not measured: %s\n", label.c_str(), r.problem.c_str());
                continue;
            }
            printRow(label, figuresOf(r));
            if (r.latency.frames == 0)
                std::printf("%-20s note: the latency peer recorded nothing (see %s-%zu/peer.log)\n", "",
                            side.c_str(), i + 1);
            if (!r.problem.empty())
                std::printf("%-20s note: %s\n", "", r.problem.c_str());
            if (r.relayAcknowledgements > 0)
                std::printf("%-20s note: the relay acknowledged %ld times for nginx\n", "", r.relayAcknowledgements);
        }
        if (std::any_of(found->second.begin(), found->second.end(), [](const SideResult& r) { return r.ran; })) {
            medians[side] = medianOf(found->second);
            printRow(side + " median", medians[side]);
        }
    }
    std::printf("\nCPU seconds in the window by thread (name as the system shows it)\n");
    for (const auto& side : options.sides) {
        const auto found = runs.find(side);
        if (found == runs.end())
            continue;
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            const SideResult& r = found->second[i];
            if (!r.ran)
                continue;
            std::printf("  %-20s", (side + " #" + std::to_string(i + 1)).c_str());
            for (std::size_t t = 0; t < r.threads.size() && t < 8; ++t)
                if (r.threads[t].second >= 0.05)
                    std::printf(" %s %.2f;", r.threads[t].first.c_str(), r.threads[t].second);
            std::printf("\n");
        }
    }
    const auto ours = medians.find("ours"), byDefault = medians.find("ffmpeg"), bilinear = medians.find("ffmpeg-bilinear");
    std::printf("\nGoals (on the medians)\n");
    if (ours != medians.end() && byDefault != medians.end()) {
        // Each round's own ratio too: the two sides of a round met the same machine.
        const auto& oursRuns = runs.at("ours");
        const auto& ffmpegRuns = runs.at("ffmpeg");
        for (std::size_t i = 0; i < std::min(oursRuns.size(), ffmpegRuns.size()); ++i)
            if (oursRuns[i].ran && ffmpegRuns[i].ran)
                std::printf("  round %zu   CPU ours / ffmpeg %.2f, memory %.2f\n", i + 1,
                            oursRuns[i].cpu / ffmpegRuns[i].cpu, oursRuns[i].peakMiB / ffmpegRuns[i].peakMiB);
        const double cpuRatio = ours->second.cpu / byDefault->second.cpu;
        const double memRatio = ours->second.peakMiB / byDefault->second.peakMiB;
        std::printf("  CPU      ours / ffmpeg default   %.2f  (goal <= 0.60)  %s\n", cpuRatio,
                    cpuRatio <= 0.6 ? "met" : "MISSED");
        if (bilinear != medians.end())
            std::printf("  CPU      ours / ffmpeg bilinear  %.2f\n", ours->second.cpu / bilinear->second.cpu);
        std::printf("  memory   ours / ffmpeg default   %.2f  (goal <= 0.80)  %s\n", memRatio,
                    memRatio <= 0.8 ? "met" : "MISSED");
    }
    for (const auto& [name, f] : medians) {
        std::printf("  %-16s frame rate %.2f (goal 30: %s), latency p95 %.0f ms (goal < 1200: %s), picture "
                    "interval sd %.2f ms (goal <= 2: %s)\n",
                    name.c_str(), f.windowFps, f.windowFps >= 29.5 ? "met" : "MISSED", f.p95,
                    f.p95 > 0 && f.p95 < 1200 ? "met" : "MISSED", f.intervalSd, f.intervalSd <= 2 ? "met" : "MISSED");
    }
    std::fflush(stdout);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seconds")
            o.seconds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--warmup")
            o.warmup = std::max(0, std::atoi(value().c_str()));
        else if (a == "--keep")
            o.keep = value();
        else if (a == "--rtmp-log")
            o.rtmpLog = true;
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--picture") {
            o.picture = value();
            if (o.picture != "pattern" && o.picture != "fullscreen-testsrc") {
                std::fprintf(stderr, "--picture is pattern or fullscreen-testsrc\n");
                std::exit(2);
            }
        }
        else if (a == "--sides") {
            o.sides.clear();
            std::istringstream list(value());
            std::string side;
            while (std::getline(list, side, ','))
                if (!side.empty())
                    o.sides.push_back(side);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--warmup N] [--sides ours,ffmpeg,ffmpeg-bilinear] [--rounds N]\n"
                         "          [--picture pattern|fullscreen-testsrc] [--keep DIR] [--rtmp-log]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--paint")
        return testing_support::runPatternPainter(argv[2], std::uint32_t(std::stoul(argv[3])), nullptr,
                                                  argc == 5 && std::string(argv[4]) == "strip");
    const Options options = parse(argc, argv);
    QCoreApplication app(argc, argv); // the sound daemon's helper waits with the event loop

    for (const char* program : {"Xvfb", "nginx", "ffmpeg", "ffprobe", "pulseaudio", "ffplay"}) {
        if (std::string(program) == "ffplay" && options.picture != "fullscreen-testsrc")
            continue;
        if (!testing_support::programExists(program)) {
            std::fprintf(stderr, "%s is not installed\n", program);
            return 1;
        }
    }
    testing_support::XvfbDisplay xvfb;
    if (!xvfb.start({"-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"})) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // The server's lock file names its pid.
    pid_t xvfbPid = -1;
    std::ifstream("/tmp/.X" + xvfb.name().substr(1) + "-lock") >> xvfbPid;
    testing_support::PulseDaemon pulse(1000, "sinetone");
    if (!pulse.ok()) {
        std::fprintf(stderr, "%s\n", pulse.error().c_str());
        return 1;
    }
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    // The tone both sides record: a pipe source fed in real time, made the default source.
    testing_support::ClickMicrophone tone(pulse, kToneSource);
    tone.setTone(1000, 0.3f);
    if (!tone.ok() || !tone.start()) {
        std::fprintf(stderr, "the tone source did not start: %s\n", tone.error().c_str());
        return 1;
    }

    testing_support::TempDir temp;
    const fs::path work = options.keep.empty() ? temp.path() : fs::path(options.keep);
    fs::create_directories(work);
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    pid_t testsrc = -1;
    const bool fullscreenTestsrc = options.picture == "fullscreen-testsrc";
    if (fullscreenTestsrc) {
        // ffplay draws testsrc2 over the whole screen with SDL's software renderer (no GL threads
        // on the X server's CPU); the painter's strip window stays above it.
        ::setenv("DISPLAY", xvfb.name().c_str(), 1);
        ::setenv("SDL_RENDER_DRIVER", "software", 1);
        testsrc = spawn({"ffplay", "-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top",
                         "0", "-x", "1920", "-y", "1080", "-f", "lavfi", "testsrc2=size=1920x1080:rate=30"},
                        work / "testsrc.out", work / "testsrc.log");
        std::this_thread::sleep_for(1s);
    }
    std::vector<std::string> paint = {self, "--paint", xvfb.name(), std::to_string(kPatternSeed)};
    if (fullscreenTestsrc)
        paint.push_back("strip");
    const pid_t painter = spawn(paint, work / "painter.out", work / "painter.log");
    std::this_thread::sleep_for(1s);

    // Every other round runs the sides in the reverse order.
    std::map<std::string, std::vector<SideResult>> runs;
    for (int round = 0; round < options.rounds; ++round) {
        std::vector<std::string> order = options.sides;
        if (round % 2)
            std::reverse(order.begin(), order.end());
        for (const auto& side : order) {
            std::fprintf(stderr, "round %d: measuring %s ...\n", round + 1, side.c_str());
            runs[side].push_back(
                runSide(side, options, xvfb.name(), xvfbPid, work / (side + "-" + std::to_string(round + 1))));
        }
    }
    endChild(painter, SIGTERM, 5s);
    if (testsrc > 0)
        endChild(testsrc, SIGTERM, 5s);
    report(runs, options);
    return 0;
}
