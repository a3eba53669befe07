/*
 * Runs a private pulseaudio in a TempDir, configured by a startup script that the constructor
 * writes and launch() starts through env, so that every folder the daemon uses points into that
 * directory. launch() waits until pactl, through runAndCapture, reports the expected default
 * source, and ok_ follows that result. While restart() runs, control_ points pactl() at a setup
 * socket, and the socket that clients know is loaded only at the end. kill(), suspend() and
 * resume() act on the pid that daemon_ holds.
 */
#include "tests/support/pulse_daemon.h"

#include "tests/support/pump.h"
#include "tests/support/rtmp_peers.h"

#include <signal.h>

#include <chrono>
#include <fstream>

namespace testing_support {

PulseDaemon::PulseDaemon(int frequency, std::string sourceName)
{
    // Returning here leaves ok_ false and error_ set, and no daemon is started.
    if (!programExists("pulseaudio") || !programExists("pactl")) {
        error_ = "pulseaudio or pactl is not installed";
        return;
    }
    const auto dir = dir_.path();
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::create_directories(dir / "state");
    {
        // The inner scope closes the stream, so the script is complete on disk before launch()
        // hands it to the daemon.
        std::ofstream script(dir / "startup.pa");
        // The socket path written here is the one server() returns, and the one restart() finds
        // and replaces.
        script << "load-module module-native-protocol-unix socket=" << (dir / "native").string()
               << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=tess_null\n"
               << "load-module module-sine-source source_name=" << sourceName << " frequency=" << frequency
               << " rate=44100\n"
               << "set-default-source " << sourceName << "\n";
    }
    // Set before launch(), whose readiness check looks for this name in pactl's answer.
    sourceName_ = sourceName;
    launch(dir / "startup.pa");
}

bool PulseDaemon::launch(const std::filesystem::path& script)
{
    const auto dir = dir_.path();
    // Reset on each launch, so a restart reports its own outcome rather than an earlier one.
    ok_ = false;
    error_.clear();
    // The daemon runs as root on the test machines: --system=false keeps it a per-user daemon, and
    // the environment points every folder it uses into the temporary directory.
    const std::vector<std::string> argv = {"env",
                                           "HOME=" + dir.string(),
                                           "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                           "PULSE_RUNTIME_PATH=" + (dir / "runtime").string(),
                                           "PULSE_STATE_PATH=" + (dir / "state").string(),
                                           "XDG_CONFIG_HOME=" + (dir / "state").string(),
                                           "DISPLAY=",
                                           "pulseaudio",
                                           "-n",
                                           "--system=false",
                                           "--daemonize=no",
                                           "--exit-idle-time=-1",
                                           "--use-pid-file=no",
                                           "--disable-shm=yes",
                                           "--log-target=stderr",
                                           "-F",
                                           script.string()};
    // Test programs keep their daemon for their whole life; it goes with them.
    daemon_.setDiesWithParent(true);
    if (!daemon_.start(argv, dir / "daemon.log")) {
        error_ = "pulseaudio did not start";
        return false;
    }
    // Ready once pactl can talk to it.
    bool gone = false;
    // Polls for up to 20 s while pumping events; each poll runs pactl once.
    ok_ = pumpUntil(
        [&] {
            gone = !daemon_.isRunning();
            // The check ends the wait early once the daemon has exited, so a failed start does not
            // take the whole 20 s.
            return gone || pactl({"get-default-source"}).find(sourceName_) != std::string::npos;
        },
        std::chrono::seconds(20));
    // pumpUntil also returns true when the daemon is gone, so that case is excluded here.
    ok_ = ok_ && !gone;
    if (ok_)
        return true;
    std::ifstream log(dir / "daemon.log");
    // The daemon logs to stderr, which ChildProcess appended to daemon.log, so the reason for the
    // failure is usually there.
    error_ = "pulseaudio did not answer: " + std::string(std::istreambuf_iterator<char>(log), {});
    return false;
}

bool PulseDaemon::kill()
{
    if (daemon_.pid() <= 0 || ::kill(daemon_.pid(), SIGKILL) != 0)
        return false;
    // Waiting reaps the killed child, so isRunning() and a later start() see it gone.
    daemon_.wait(std::chrono::seconds(10));
    // The socket it leaves behind would only refuse; a new daemon makes its own.
    std::error_code ignored;
    std::filesystem::remove(dir_.path() / "native", ignored);
    ok_ = false;
    return true;
}

bool PulseDaemon::restart(const std::function<void()>& beforeClients)
{
    // The same script, but the socket clients know opens only once `beforeClients` is done: its
    // own work reaches the daemon through a socket of the test's.
    const auto dir = dir_.path();
    // Reads back the script that the constructor wrote, so the restarted daemon gets the same
    // sources.
    const std::string startup = [&] {
        std::ifstream in(dir / "startup.pa");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const std::string publicSocket = (dir / "native").string(), privateSocket = (dir / "native.setup").string();
    std::string script = startup;
    const auto at = script.find("socket=" + publicSocket);
    if (at == std::string::npos)
        return false;
    // The 7 is the length of "socket=": "socket=<dir>/native" becomes "socket=<dir>/native.setup",
    // and the rest of the script stays as it is.
    script.replace(at, 7 + publicSocket.size(), "socket=" + privateSocket);
    std::ofstream(dir / "restart.pa") << script;
    // Must be set before launch(), whose readiness check calls pactl(); with the public socket
    // absent, that check could never succeed.
    control_ = "unix:" + privateSocket;
    bool started = launch(dir / "restart.pa");
    if (started && beforeClients)
        beforeClients();
    // pactl prints the new module's index, and runAndCapture returns empty when pactl fails, so a
    // non-empty answer means the public socket is open.
    started = started && !pactl({"load-module", "module-native-protocol-unix", "socket=" + publicSocket, "auth-anonymous=1"}).empty();
    // From here on pactl() talks to the public socket again, through server().
    control_.clear();
    ok_ = started;
    return started;
}

PulseDaemon::~PulseDaemon() { daemon_.stop(); }

std::string PulseDaemon::server() const { return "unix:" + (dir_.path() / "native").string(); }

std::string PulseDaemon::pactl(const std::vector<std::string>& args) const
{
    // control_ takes precedence over the public socket only while restart() is running.
    std::vector<std::string> argv = {"pactl", "-s", control_.empty() ? server() : control_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runAndCapture(argv);
}

int PulseDaemon::loadSineSource(const std::string& name, int frequency) const
{
    const std::string out = pactl({"load-module", "module-sine-source", "source_name=" + name,
                                   "frequency=" + std::to_string(frequency), "rate=44100"});
    try {
        // pactl prints the module index; an empty or non-numeric answer makes stoi throw, which
        // becomes -1.
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

int PulseDaemon::loadPipeSource(const std::string& name, const std::filesystem::path& fifo, int rate) const
{
    const std::string out = pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo.string(),
                                   "format=float32le", "rate=" + std::to_string(rate), "channels=1"});
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

bool PulseDaemon::unloadModule(int index) const
{
    pactl({"unload-module", std::to_string(index)});
    // Lines of the short listing start with "<index>\t<module name>", so the index is gone when no
    // sine or pipe source module is listed under it.
    const std::string modules = pactl({"list", "short", "modules"});
    return modules.find(std::to_string(index) + "\tmodule-sine-source") == std::string::npos &&
           modules.find(std::to_string(index) + "\tmodule-pipe-source") == std::string::npos;
}

// Requires ok_, so a daemon that never answered, or was killed, is not signalled.
bool PulseDaemon::suspend() const { return ok_ && daemon_.pid() > 0 && ::kill(daemon_.pid(), SIGSTOP) == 0; }

bool PulseDaemon::resume() const { return ok_ && daemon_.pid() > 0 && ::kill(daemon_.pid(), SIGCONT) == 0; }

} // namespace testing_support
