/*
 * Runs external tools as peers of the tests: nginx with its RTMP module and an ffmpeg RTMP
 * listener, plus ffmpeg and ffprobe to make and inspect media files. The servers listen on fixed
 * addresses, so startOwningAddress confirms through /proc/net/tcp and /proc/<pid>/fd that the
 * listening socket belongs to the child just started, and relaunches it when another run held the
 * address. runAndCapture forks a program and returns its standard output, and the probing
 * functions parse that text.
 */
#include "tests/support/rtmp_peers.h"

#include <arpa/inet.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <sstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Reads the whole file into a string.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls every 20 ms without pumping events; returns false on time-out without a final check, and
// returns at once when the timeout is zero or negative.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

namespace {

// The line key of a socket bound to address:port in /proc/net/tcp (IPv4) or tcp6 (IPv6), and that
// file; empty when the address is neither. The kernel prints each 32-bit word of the address as
// a value in host order, hex.
std::pair<std::string, std::string> procSocketKey(const std::string& address, int port)
{
    char wanted[64];
    in_addr a{};
    in6_addr a6{};
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) {
        snprintf(wanted, sizeof(wanted), "%08X:%04X", a.s_addr, port);
        return {"/proc/net/tcp", wanted};
    }
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        std::uint32_t words[4];
        std::memcpy(words, &a6, sizeof(words));
        snprintf(wanted, sizeof(wanted), "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], port);
        return {"/proc/net/tcp6", wanted};
    }
    return {};
}

} // namespace

bool isListening(const std::string& address, int port)
{
    const auto [file, wanted] = procSocketKey(address, port);
    if (wanted.empty())
        return false;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // "0A" is the listen state in the kernel's table, so a connected socket on the same
        // address does not count.
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

namespace {

// The inode of the socket listening on address:port, from /proc/net/tcp; empty when none.
std::string listeningInode(const std::string& address, int port)
{
    const auto [file, wanted] = procSocketKey(address, port);
    if (wanted.empty())
        return {};
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth whitespace-separated field of each line.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == wanted && state == "0A")
            return inode;
    }
    return {};
}

// True when the socket listening on address:port is one of process pid's: the server we started,
// not another test run's that holds the same address.
bool listensIn(int pid, const std::string& address, int port)
{
    const std::string inode = listeningInode(address, port);
    if (inode.empty() || pid <= 0)
        return false;
    const std::string wanted = "socket:[" + inode + "]";
    std::error_code error;
    // Each fd of a process is a symlink, and a socket's link reads "socket:[<inode>]"; if the
    // process is gone, the iterator reports an error and yields nothing.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored).string() == wanted)
            return true;
    }
    return false;
}

// Starts a server with launch() until its own process listens on address:port. Another test run
// (another build tree on this machine) may hold the fixed address for a while: its server would
// answer our client, and go away in the middle of our test. A server of ours that gave up because
// the address was in use (its log says so) is started again once the address is free, within
// the time-out.
bool startOwningAddress(ChildProcess& process, const std::function<bool()>& launch, const fs::path& log,
                        const std::string& address, int port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The time left can become negative; waitUntil then returns at once.
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    while (launch()) {
        // Waits until our own child holds the socket or has exited, whichever comes first.
        waitUntil([&] { return listensIn(process.pid(), address, port) || !process.isRunning(); }, left());
        if (listensIn(process.pid(), address, port))
            return true;
        // A child still running but not listening, or one that exited for a reason other than a
        // busy address, is a failure that a relaunch would not fix.
        if (process.isRunning() || readFile(log).find("Address already in use") == std::string::npos) {
            process.stop();
            return false;
        }
        // Waits for the other holder to release the address before relaunching.
        waitUntil([&] { return !isListening(address, port); }, left());
        if (left().count() <= 0)
            return false;
    }
    return false;
}

} // namespace

std::string runAndCapture(const std::vector<std::string>& argv)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    pid_t pid = fork();
    // Only the child's standard output goes into the pipe; its standard error stays the parent's.
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Exit status 127 when exec fails, which the parent treats like any non-zero exit.
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Reading until EOF before waitpid keeps a child with a lot of output from blocking on a full
    // pipe.
    while ((n = read(pipefd[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, size_t(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Any non-zero exit or death by signal yields an empty string, so callers cannot tell an empty
    // output from a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return out;
}

bool NginxRtmpServer::start(const std::string& address, const std::string& extraServerLines)
{
    fs::create_directories(recordDir());
    // nginx switches its worker to an unprivileged user when started by root; the recorder must
    // still write into our folder.
    std::string user = geteuid() == 0 ? "user root;\n" : "";
    std::ofstream conf(dir_.path() / "nginx.conf");
    // "daemon off" and "master_process off" keep nginx in the process that ChildProcess started,
    // so listensIn checks process_.pid() and stop() signals the server itself.
    conf << user << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << (dir_.path() / "nginx.pid").string() << ";\n"
         << "error_log " << errorLog().string() << " info;\n"
         << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n"
         << "  server {\n"
         << "    listen " << (address.find(':') != std::string::npos ? "[" + address + "]" : address) << ":" << port
         << ";\n"
         << "    chunk_size 4096;\n"
         << "    " << extraServerLines << "\n"
         << "    application live {\n"
         << "      live on;\n"
         << "      record all;\n"
         << "      record_path " << recordDir().string() << ";\n"
         << "      record_unique " << (recordUnique ? "on" : "off") << ";\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
    // Closing flushes the configuration before nginx reads it.
    conf.close();
    // nginx tries the address a few times over 2.5 s before it gives up.
    return startOwningAddress(
        process_,
        [&] {
            return process_.start({"nginx", "-p", dir_.path().string(), "-e", errorLog().string(), "-c",
                                   (dir_.path() / "nginx.conf").string()},
                                  dir_.path() / "stdout.log");
        },
        errorLog(), address, port, std::chrono::seconds(60));
}

void NginxRtmpServer::stop()
{
    process_.stop();
}

void NginxRtmpServer::kill()
{
    // SIGKILL gives clients an abrupt drop; wait() then reaps the child.
    if (process_.isRunning())
        ::kill(process_.pid(), SIGKILL);
    process_.wait(std::chrono::seconds(10));
}

int NginxRtmpServer::acceptedConnections() const
{
    const std::string log = errorLogText();
    const std::string needle = " client connected ";
    int count = 0;
    // The error log is at level info, where each RTMP connection logs this phrase; non-overlapping
    // occurrences are counted.
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string NginxRtmpServer::errorLogText() const
{
    return readFile(errorLog());
}

bool FfmpegRtmpListener::start(const std::string& address, const std::string& app, const std::string& stream,
                               const fs::path& output)
{
    // ffmpeg with "-listen 1" acts as the RTMP server on port 1935 and copies the stream it
    // receives into an FLV file.
    std::string url = "rtmp://" + address + ":1935/" + app + "/" + stream;
    return startOwningAddress(
        process_,
        [&] {
            return process_.start({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "info", "-listen", "1", "-i",
                                   url, "-c", "copy", "-f", "flv", output.string()},
                                  dir_.path() / "ffmpeg.log");
        },
        dir_.path() / "ffmpeg.log", address, 1935, std::chrono::seconds(60));
}

int FfmpegRtmpListener::waitForExit(std::chrono::milliseconds timeout)
{
    return process_.wait(timeout);
}

std::string FfmpegRtmpListener::logText() const
{
    return readFile(dir_.path() / "ffmpeg.log");
}

bool makeTestFlv(const fs::path& output, double seconds, int width, int height, int videoKbps)
{
    std::string duration = std::to_string(seconds);
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    ChildProcess p;
    TempDir logDir;
    // A 30 fps test picture with a 440 Hz tone; -g 30 gives a key frame each second and -bf 0
    // turns B-frames off.
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi",
                                     "-i", "testsrc=size=" + size + ":rate=30", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100", "-t", duration, "-c:v", "libx264",
                                     "-profile:v", "main", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-preset",
                                     "veryfast"};
    // With a rate, bitrate, minrate and maxrate are all set to it and the buffer to twice it: 2500
    // gives "2500k" and a "5000k" buffer, with x264 in constant bitrate mode.
    if (videoKbps > 0) {
        std::string rate = std::to_string(videoKbps) + "k";
        for (const char* option : {"-b:v", "-minrate", "-maxrate"}) {
            args.push_back(option);
            args.push_back(rate);
        }
        args.push_back("-bufsize");
        args.push_back(std::to_string(videoKbps * 2) + "k");
        args.push_back("-x264-params");
        args.push_back("nal-hrd=cbr");
    }
    for (const char* a : {"-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a", "128k", "-f", "flv"})
        args.push_back(a);
    args.push_back(output.string());
    if (!p.start(args, logDir.path() / "log"))
        return false;
    // wait() returns -1 on time-out, so only an exit status of 0 within 120 s, with the file
    // present, counts as success.
    return p.wait(std::chrono::seconds(120)) == 0 && fs::exists(output);
}

ProbeResult probeMedia(const fs::path& file)
{
    ProbeResult r;
    std::string streams = runAndCapture({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=index,codec_type,codec_name,width,height:format=duration", "-of",
                                         "default=noprint_wrappers=1", file.string()});
    // Without ffprobe output, the default result is returned, with ok false.
    if (streams.empty())
        return r;
    std::istringstream in(streams);
    std::string line, type;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name") {
            // codec_name precedes codec_type in ffprobe's order; remember it until the type arrives.
            type = value;
        } else if (key == "codec_type") {
            if (value == "video")
                r.videoCodec = type;
            else if (value == "audio")
                r.audioCodec = type;
        } else if (key == "width" && value != "N/A") {
            r.width = std::stoi(value);
        } else if (key == "height" && value != "N/A") {
            r.height = std::stoi(value);
        } else if (key == "duration" && value != "N/A") {
            std::istringstream v(value);
            // The classic locale makes '.' the decimal point, whatever the program's global locale
            // is.
            v.imbue(std::locale::classic());
            v >> r.duration;
        }
    }
    // The second pass reads each packet's decode time to count packets and check their order per
    // stream.
    std::string packets = runAndCapture({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,codec_type,dts",
                                         "-of", "csv=p=0", file.string()});
    std::map<std::string, long long> last;
    r.monotonic = true;
    std::istringstream pin(packets);
    while (std::getline(pin, line)) {
        // "video,0,1234" or "audio,1,1234" (codec_type, stream_index, dts)
        std::istringstream f(line);
        std::string kind, index, dts;
        std::getline(f, kind, ',');
        std::getline(f, index, ',');
        std::getline(f, dts, ',');
        if (dts.empty() || dts == "N/A")
            continue;
        long long t = std::stoll(dts);
        // A decode time lower than the previous one in the same stream clears monotonic; equal
        // times are allowed.
        if (last.count(index) && t < last[index])
            r.monotonic = false;
        last[index] = t;
        if (kind == "video")
            r.videoPackets++;
        else if (kind == "audio")
            r.audioPackets++;
    }
    // A file counts as probed when at least one audio or video stream was recognised.
    r.ok = !r.videoCodec.empty() || !r.audioCodec.empty();
    return r;
}

double declaredFrameRate(const fs::path& file)
{
    // ffmpeg's header tracer prints the first packet's parameter sets on standard error.
    const std::string trace = runAndCapture({"sh", "-c", "exec ffmpeg -v trace -i \"$1\" -map 0:v:0 -frames:v 1 -c copy "
                                                         "-bsf:v trace_headers -f null - 2>&1",
                                             "sh", file.string()});
    // Returns the integer after " = " on the line of the first " name " found, or 0 when the name
    // or that value is missing from the line.
    auto field = [&](const std::string& name) -> long long {
        const auto at = trace.find(" " + name + " ");
        if (at == std::string::npos)
            return 0;
        const auto equals = trace.find(" = ", at);
        const auto end = trace.find('\n', at);
        if (equals == std::string::npos || equals > end)
            return 0;
        return std::strtoll(trace.c_str() + equals + 3, nullptr, 10);
    };
    if (field("timing_info_present_flag") != 1)
        return 0;
    const long long ticks = field("num_units_in_tick"), scale = field("time_scale");
    // Ticks count fields, two per frame: time_scale 60 with num_units_in_tick 1 gives 60 / 2 = 30
    // fps.
    return ticks > 0 ? double(scale) / double(2 * ticks) : 0;
}

std::vector<MediaPacket> mediaPackets(const std::filesystem::path& file, const std::string& stream)
{
    // stream is an ffprobe stream specifier; fields are read in the order pts_time, size, flags.
    const std::string csv = runAndCapture({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                           "packet=pts_time,size,flags", "-of", "csv=p=0", file.string()});
    std::vector<MediaPacket> packets;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string time, size, flags;
        if (!std::getline(fields, time, ',') || !std::getline(fields, size, ',') || !std::getline(fields, flags, ',') ||
            time == "N/A")
            continue;
        // A packet whose flags contain 'K' is a key frame; lines without a time were skipped
        // above.
        packets.push_back({std::atof(time.c_str()), flags.find('K') != std::string::npos, std::atol(size.c_str())});
    }
    return packets;
}

} // namespace testing_support
