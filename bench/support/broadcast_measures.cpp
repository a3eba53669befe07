/*
 * Launches child programs and supervises them: they are started in their own process groups,
 * waited for with deadlines and killed with escalating signals. It samples CPU time and peak
 * memory from /proc before and after a timed window, per process, per process tree and per thread
 * name. It runs an RTMP ingest: nginx with its rtmp module records and pushes each stream to an
 * ffmpeg peer that stamps frames with wall-clock times. Publishers reach nginx through a relay
 * thread that can inject acknowledgements. Results come back from ffprobe over the recording and
 * from clock strips decoded out of the peer's file, then print as aligned notes.
 */
#include "bench/support/broadcast_measures.h"

#include "tests/support/clock_strip.h"
#include "tests/support/rtmp_peers.h"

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
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace broadcast_measures {

using namespace std::chrono_literals;

// ---- processes -------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            const std::vector<std::pair<std::string, std::string>>& environment)
{
    // The child sets up its descriptors and process group, then replaces itself; the parent gets
    // the child's pid at once, or -1 if fork failed, without waiting.
    const pid_t pid = fork();
    if (pid == 0) {
        // A fresh process group led by the child lets endChild kill the whole group with
        // kill(-pid), reaching anything the program itself started.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // Overrides go into the child's own environment after fork, so the caller's environment is
        // left unchanged.
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH for the first argument; when it fails the child leaves with 127
        // through _exit, which skips the atexit handlers and stdio flushing it shares with the
        // parent.
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Polls waitpid every 20 ms. It returns the exit code for a normal exit, 128 plus the signal for a
// killed child (SIGKILL, 9, gives 137), -1 on timeout and -2 when waitpid fails, for example for a
// pid already reaped.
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

int endChild(pid_t pid, int signal, std::chrono::milliseconds grace)
{
    kill(pid, signal);
    const int status = waitFor(pid, grace);
    if (status != -1)
        return status;
    // The first signal did not end the child within its grace period, so the whole process group
    // is killed and given 5 s more to be reaped.
    kill(-pid, SIGKILL);
    return waitFor(pid, 5s);
}

bool isRunning(pid_t pid)
{
    // A zombie has ended, though its entry is still there.
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain spaces or parentheses. A missing /proc entry reads as empty
    // and counts as not running.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- CPU and memory --------------------------------------------------------------------------

namespace {

// Fields 14 to 17 of a stat line (utime, stime, cutime, cstime) in seconds; empty when unreadable.
std::optional<std::array<double, 4>> statTimes(const fs::path& stat)
{
    const std::string text = readFile(stat);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size())
        return std::nullopt;
    // Parsing starts after ')' at field 3, the state, so the command name cannot shift the field
    // count. A line with fewer fields leaves the later times at zero.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::array<double, 4> times{};
    // Clock ticks become seconds: 250 ticks at 100 ticks a second give 2.5 s.
    for (int i = 3; i <= 17 && rest >> field; ++i)
        if (i >= 14)
            times[std::size_t(i - 14)] = std::stod(field) / double(sysconf(_SC_CLK_TCK));
    return times;
}

} // namespace

// User plus system time of the process's own threads, in seconds; -1 when the stat file can't be
// read, such as after the process is gone.
double processCpu(pid_t pid)
{
    const auto times = statTimes("/proc/" + std::to_string(pid) + "/stat");
    return times ? (*times)[0] + (*times)[1] : -1;
}

std::vector<pid_t> descendants(pid_t pid)
{
    std::vector<pid_t> found;
    std::vector<pid_t> parents = {pid};
    // A breadth-first walk: parents grows while it is read, and the index loop keeps that valid,
    // so grandchildren are visited after their parents.
    for (std::size_t next = 0; next < parents.size(); ++next) {
        const fs::path tasks = "/proc/" + std::to_string(parents[next]) + "/task";
        std::error_code error;
        // The error_code form turns a process that vanished mid-walk into an empty listing rather
        // than an exception.
        for (const auto& task : fs::directory_iterator(tasks, error)) {
            std::istringstream children(readFile(task.path() / "children"));
            pid_t child = 0;
            while (children >> child) {
                found.push_back(child);
                parents.push_back(child);
            }
        }
    }
    return found;
}

double processTreeCpu(pid_t pid)
{
    const auto own = statTimes("/proc/" + std::to_string(pid) + "/stat");
    if (!own)
        return -1;
    // Fields 16 and 17 add the time of children already waited for, and live descendants are added
    // one by one below; -1 only when the root itself is unreadable.
    double total = (*own)[0] + (*own)[1] + (*own)[2] + (*own)[3];
    for (const pid_t child : descendants(pid))
        if (const auto times = statTimes("/proc/" + std::to_string(child) + "/stat"))
            total += (*times)[0] + (*times)[1] + (*times)[2] + (*times)[3];
    return total;
}

ThreadTimes threadCpu(pid_t pid)
{
    ThreadTimes threads;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tasks, error)) {
        // Thread ids are the task directory names; the name comes from comm without its trailing
        // newline, and threads whose stat can't be read are left out.
        const long tid = std::atol(entry.path().filename().c_str());
        std::string name = readFile(entry.path() / "comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        if (const auto times = statTimes(entry.path() / "stat"))
            threads[tid] = {name, (*times)[0] + (*times)[1]};
    }
    return threads;
}

std::vector<std::pair<std::string, double>> cpuByThreadName(const ThreadTimes& before, const ThreadTimes& after)
{
    std::map<std::string, double> byName;
    // A thread absent from before started in the window and counts from zero. One that ended
    // before after was taken is missing and adds nothing. Threads sharing a name are summed
    // together.
    for (const auto& [tid, entry] : after) {
        const auto it = before.find(tid);
        byName[entry.first] += entry.second - (it == before.end() ? 0.0 : it->second.second);
    }
    std::vector<std::pair<std::string, double>> sorted(byName.begin(), byName.end());
    // Sorted with the most CPU first, which printThreads relies on when it cuts the list.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

// CPU seconds one thread spent in the window; 0 when it is gone by the end, the whole reading when
// it started inside the window.
double threadCpuBetween(const ThreadTimes& before, const ThreadTimes& after, long tid)
{
    const auto later = after.find(tid);
    if (later == after.end())
        return 0;
    const auto earlier = before.find(tid);
    return later->second.second - (earlier == before.end() ? 0.0 : earlier->second.second);
}

double peakRssMiB(pid_t pid)
{
    // VmHWM is given in kB: "VmHWM:   204800 kB" parses to 204800 and returns 200 MiB. The answer
    // is -1 when the line is missing, as for a process that has ended.
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// ---- the measured window -------------------------------------------------------------------

WindowReading measureWindow(pid_t publisher, pid_t xServer, int seconds, bool withChildren)
{
    // Takes CPU snapshots, waits out the window while checking that the publisher is alive, then
    // takes them again. Each figure is the difference between the two snapshots. The main thread's
    // tid equals the publisher's pid.
    WindowReading w;
    auto cpuOf = [&](pid_t pid) { return withChildren ? processTreeCpu(pid) : processCpu(pid); };
    const double cpu0 = cpuOf(publisher), x0 = processCpu(xServer);
    const ThreadTimes threads0 = threadCpu(publisher);
    // Per-child baselines, so a child started inside the window is charged only from zero.
    std::map<pid_t, double> children0;
    if (withChildren)
        for (const pid_t child : descendants(publisher))
            children0[child] = processCpu(child);
    w.fromMs = wallMs();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!isRunning(publisher)) {
            w.problem = "the program ended " +
                        std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) +
                        " s into the window";
            break;
        }
        // The last sleep shortens to what is left, so the window overruns by at most one liveness
        // check. An early exit stops the loop and records the problem.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(200ms, end - std::chrono::steady_clock::now()));
    }
    const double cpu1 = cpuOf(publisher), x1 = processCpu(xServer);
    const ThreadTimes threads1 = threadCpu(publisher);
    w.threads = cpuByThreadName(threads0, threads1);
    w.mainThreadCpu = threadCpuBetween(threads0, threads1, publisher);
    w.peakMiB = peakRssMiB(publisher);
    if (withChildren)
        for (const pid_t child : descendants(publisher)) {
            std::string name = readFile("/proc/" + std::to_string(child) + "/comm");
            while (!name.empty() && name.back() == '\n')
                name.pop_back();
            const auto before = children0.find(child);
            w.children.emplace_back(name, processCpu(child) - (before == children0.end() ? 0.0 : before->second));
            // A child whose status can't be read adds nothing, instead of subtracting 1.
            w.peakMiB += std::max(0.0, peakRssMiB(child));
        }
    w.toMs = wallMs();
    w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    w.cpu = cpu1 - cpu0;
    w.xServerCpu = x1 - x0;
    // The reading counts as valid only when both publisher CPU reads succeeded. seconds is the
    // elapsed time, shorter than asked for when the publisher ended early.
    w.ran = cpu0 >= 0 && cpu1 >= 0;
    return w;
}

// ---- the sound ---------------------------------------------------------------------------------

Tone::Tone() : pulse_(1000, "sinetone")
{
    // Failures are kept in error_ instead of thrown; tone_ stays empty when the audio connection
    // failed, so callers check for an error before using it.
    if (!pulse_.ok()) {
        error_ = pulse_.error();
        return;
    }
    tone_.emplace(pulse_, kSource);
    tone_->setTone(1000, 0.3f);
    if (!tone_->ok() || !tone_->start())
        error_ = "the tone source did not start: " + tone_->error();
}

// ---- the acknowledging relay ------------------------------------------------------------------

namespace {

// Every address here uses the standard RTMP port 1935.
sockaddr_in rtmpAddress(const std::string& ip)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1935);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // send may write part of the buffer, so the loop advances and retries; MSG_NOSIGNAL makes
        // a closed peer an error return instead of SIGPIPE, and EINTR is retried.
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

} // namespace

AckRelay::AckRelay(std::string listenAddress, std::string nginxAddress)
    : listenAddress_(std::move(listenAddress)), nginxAddress_(std::move(nginxAddress))
{
}

AckRelay::~AckRelay() { stop(); }

// The listener is bound before the thread starts, so a bind failure is reported to the caller; the
// return is true only once run is going.
bool AckRelay::start()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR lets a later run bind the same address while the previous run's connections
    // still linger.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = rtmpAddress(listenAddress_);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// run sees stop_ within one 200 ms poll; the listener closes after the join so the thread never
// polls a closed descriptor. A second call finds nothing left to do.
void AckRelay::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

// A byte-for-byte TCP proxy. Each accepted client gets its own connection to nginx, and data is
// copied both ways on one thread.
void AckRelay::run()
{
    struct Pair {
        int client = -1, server = -1;
        std::uint64_t fromClient = 0;
        std::chrono::steady_clock::time_point lastToClient = std::chrono::steady_clock::now();
    };
    std::vector<Pair> pairs;
    char buffer[65536];
    while (!stop_) {
        // Rebuilt on every pass: the listener first, then each pair's client and server in the
        // order of pairs.
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
        for (const auto& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        // The 200 ms timeout bounds how long stop waits and how often the silence check below
        // runs.
        poll(fds.data(), fds.size(), 200);
        if (fds[0].revents & POLLIN) {
            Pair p;
            p.client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            p.server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = rtmpAddress(nginxAddress_);
            int on = 1;
            // TCP_NODELAY on both legs forwards small RTMP messages at once instead of waiting to
            // coalesce them.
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
                // The sequence is the number of client bytes past the first 3073; 10073 bytes give
                // 7000, sent big-endian as 00 00 1B 58.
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
        // Removal runs from the back so erasing a pair does not shift the indexes still to visit.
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

// ---- the ingest --------------------------------------------------------------------------------

Ingest::Ingest(fs::path dir, IngestAddresses addresses, bool playApplication)
    : dir_(std::move(dir)), addresses_(std::move(addresses)), playApplication_(playApplication),
      relay_(addresses_.relay, addresses_.nginx)
{
}

Ingest::~Ingest() { stop(); }

// Writes nginx.conf, starts the ffmpeg peer and then nginx, starts the relay, and waits up to 10
// s, checking every 50 ms, for both to listen. Any failure leaves the reason in problem_.
bool Ingest::start()
{
    fs::create_directories(dir_ / "record");
    // Another program on the machine may hold an address: publishing into it would measure nothing.
    for (const std::string& taken : {addresses_.nginx, addresses_.peer, addresses_.relay})
        if (testing_support::isListening(taken, 1935)) {
            problem_ = taken + ":1935 is taken by another program";
            return false;
        }
    // The user directive is written only when running as root.
    const std::string user = geteuid() == 0 ? "user root;\n" : "";
    const std::string nginx = addresses_.nginx, peer = addresses_.peer;
    std::ofstream conf(dir_ / "nginx.conf");
    // With daemon and master process off, nginx runs as the spawned process itself, so nginx_ is
    // the pid that serves and that stop signals.
    conf << user << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "nginx-error.log").string() << " info;\n"
         << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n  server {\n    listen " << nginx << ":1935;\n    chunk_size 4096;\n"
         << "    application live {\n      live on;\n      record all;\n"
         << "      record_path " << (dir_ / "record").string() << ";\n      record_unique on;\n"
         << "      push rtmp://" << peer << ":1935/live/peer;\n";
    if (playApplication_)
        conf << "      push rtmp://" << nginx << ":1935/play/live;\n";
    conf << "    }\n";
    if (playApplication_)
        conf << "    application play {\n      live on;\n      record off;\n      allow play all;\n    }\n";
    conf << "  }\n}\n";
    conf.close();
    // The peer listens for nginx's push. Wall-clock timestamps plus -copyts store each frame's
    // arrival time, which readLatency later compares with the painted clock.
    peer_ = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "info", "-use_wallclock_as_timestamps", "1",
                   "-listen", "1", "-i", "rtmp://" + peer + ":1935/live/peer", "-c", "copy", "-copyts", "-f", "nut",
                   peerFile().string()},
                  dir_ / "peer.out", dir_ / "peer.log");
    nginx_ = spawn({"nginx", "-p", dir_.string(), "-e", (dir_ / "nginx-error.log").string(), "-c",
                    (dir_ / "nginx.conf").string()},
                   dir_ / "nginx.out", dir_ / "nginx.log");
    if (!relay_.start()) {
        problem_ = "the relay could not listen on " + addresses_.relay + ":1935";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (testing_support::isListening(nginx, 1935) && testing_support::isListening(peer, 1935))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    problem_ = "nginx or the latency peer did not listen";
    return false;
}

void Ingest::stop()
{
    if (peer_ > 0) {
        // The peer first gets 15 s to finish on its own, which keeps its file whole; only then is
        // it interrupted.
        if (waitFor(peer_, 15s) == -1)
            endChild(peer_, SIGINT, 10s);
        peer_ = -1;
    }
    relay_.stop();
    if (nginx_ > 0) {
        // SIGQUIT asks nginx to shut down gracefully; after 5 s endChild kills its group.
        endChild(nginx_, SIGQUIT, 5s);
        nginx_ = -1;
    }
}

// Publishers are pointed at the relay, not at nginx directly, so every stream passes through
// AckRelay.
std::string Ingest::applicationUrl() const { return "rtmp://" + addresses_.relay + ":1935/live"; }

std::string Ingest::playUrl() const { return "rtmp://" + addresses_.nginx + ":1935/play/live"; }

// The first .flv in directory order; start creates the record directory beforehand.
std::optional<fs::path> Ingest::recording() const
{
    for (const auto& entry : fs::directory_iterator(dir_ / "record"))
        if (entry.path().extension() == ".flv")
            return entry.path();
    return std::nullopt;
}

// ---- reading the results ----------------------------------------------------------------------

Recording readRecording(const fs::path& file)
{
    // Frame count, byte total, duration and frame-interval spread of the first video stream, then
    // its size, all read through ffprobe.
    Recording r;
    const std::string out = testing_support::runAndCapture({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                            "-show_entries", "packet=pts_time,size", "-of", "csv=p=0",
                                                            file.string()});
    std::istringstream in(out);
    std::string line;
    double first = -1, last = -1, previous = -1;
    std::vector<double> intervals;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // Each line is "pts_time,size": "1.033333,4521" gives t = 1.033333 and adds 4521 bytes.
        const double t = std::atof(line.c_str());
        if (const auto comma = line.find(','); comma != std::string::npos)
            r.videoBytes += std::strtoull(line.c_str() + comma + 1, nullptr, 10);
        if (first < 0)
            first = t;
        else
            intervals.push_back((t - previous) * 1000);
        previous = t;
        last = std::max(last, t);
        ++r.frames;
    }
    r.seconds = last - first;
    // The sample standard deviation, dividing by n - 1, needs at least two intervals; otherwise it
    // keeps its default.
    if (intervals.size() > 1) {
        double sum = 0, squares = 0;
        for (double i : intervals)
            sum += i;
        const double mean = sum / double(intervals.size());
        for (double i : intervals)
            squares += (i - mean) * (i - mean);
        r.intervalSdMs = std::sqrt(squares / double(intervals.size() - 1));
    }
    const std::string size = testing_support::runAndCapture({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                             "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                                             file.string()});
    // The size line reads like "1280,720"; if it doesn't parse, width and height keep their
    // defaults.
    std::sscanf(size.c_str(), "%d,%d", &r.width, &r.height);
    return r;
}

Latency readLatency(const fs::path& nut, std::int64_t fromMs, std::int64_t toMs, const fs::path& work)
{
    Latency l;
    // The clock strip only, one 8x8 block a cell, as grey bytes; showinfo prints each frame's time.
    const int width = 320, height = 16;
    // Each grey frame is 320 × 16 = 5120 bytes, so frame n starts at byte n × 5120 of raw.
    const fs::path raw = work / "strip.gray", log = work / "strip.log";
    const pid_t pid = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-copyts", "-i", nut.string(), "-map", "0:v:0",
                             "-vf",
                             "crop=in_w:in_w/20:0:0,scale=" + std::to_string(width) + ":" + std::to_string(height) +
                                 ":flags=area,format=gray,showinfo",
                             "-fps_mode", "passthrough", "-f", "rawvideo", raw.string()},
                            work / "strip.out", log);
    // ffmpeg gets up to ten minutes; a timeout or failure returns the default, empty Latency.
    if (waitFor(pid, 600s) != 0)
        return l;
    // showinfo prints pts_time rounded to six digits: read the integer pts and the stream's time base.
    const std::string timeBase = testing_support::runAndCapture(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base", "-of", "csv=p=0",
         nut.string()});
    // The time base must be a positive fraction such as "1/1000", or no arrival times can be
    // computed.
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
        // pts × num × 1000 / den gives milliseconds since the epoch. The 128-bit product keeps
        // large wall-clock pts from overflowing: with 1/1000000, pts 1700000000123456 becomes
        // 1700000000123 ms.
        const std::int64_t arrival = std::int64_t((__int128)std::stoll(m[2].str()) * num * 1000 / den);
        if (arrival < fromMs || arrival > toMs)
            continue;
        ++l.frames;
        // Frames outside [fromMs, toMs] were skipped before counting. A frame whose pixels lie
        // past the end of raw, or whose strip can't be read, counts as unreadable.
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
    // Nearest rank with the index clamped: ten latencies give median index 5 and p95 index 9, the
    // largest.
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))]; };
    l.medianMs = at(0.5);
    l.p95Ms = at(0.95);
    l.minMs = latencies.front();
    l.maxMs = latencies.back();
    return l;
}

// ---- the peer a user would pick ----------------------------------------------------------------

std::vector<std::string> ffmpegCommand(const std::string& display, const std::string& toneSource,
                                       const std::string& url, bool bilinear)
{
    // Arguments for a plain ffmpeg broadcast, the comparison peer: a 30 fps 1080p screen grab plus
    // a pulse source, scaled to 720p. No B-frames and a keyframe every 90 frames (3 s at 30 fps)
    // go with fixed video and audio bitrates into FLV.
    return {"ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080",
            "-draw_mouse", "1", "-i", display, "-f", "pulse", "-i", toneSource, "-vf",
            bilinear ? "scale=1280:720:flags=bilinear" : "scale=1280:720", "-c:v", "libx264", "-preset", "veryfast",
            "-tune", "zerolatency", "-profile:v", "main", "-level", "3.1", "-bf", "0", "-g", "90", "-b:v",
            std::to_string(kVideoBitrate), "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a",
            std::to_string(kAudioBitrate), "-f", "flv", url};
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Taken by value, so sorting leaves the caller's order alone; an even count averages the
    // middle two: {1, 3, 5, 7} gives 4, and an empty list gives 0.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- the report ----------------------------------------------------------------------------------

void printRunNotes(int width, const std::string& side, std::size_t run, long latencyFrames, const std::string& problem,
                   long relayAcknowledgements)
{
    // "%-*s" with an empty string prints width spaces, so every note lines up under the report's
    // label column.
    if (latencyFrames == 0)
        std::printf("%-*s note: the latency peer recorded nothing (see %s-%zu/peer.log)\n", width, "", side.c_str(), run);
    if (!problem.empty())
        std::printf("%-*s note: %s\n", width, "", problem.c_str());
    if (relayAcknowledgements > 0)
        std::printf("%-*s note: the relay acknowledged %ld times for nginx\n", width, "", relayAcknowledgements);
}

// Prints at most the first `most` entries of a list sorted high to low, leaving out those under
// 0.05 s; the skipped ones still count toward the limit.
void printThreads(const std::vector<std::pair<std::string, double>>& threads, std::size_t most)
{
    for (std::size_t t = 0; t < threads.size() && t < most; ++t)
        if (threads[t].second >= 0.05)
            std::printf(" %s %.2f;", threads[t].first.c_str(), threads[t].second);
}

} // namespace broadcast_measures
