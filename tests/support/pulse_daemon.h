#pragma once
// A private PulseAudio daemon for tests (label "peer"): started in user mode with no default
// script, its own runtime folder and a startup script of its own, a null sink and one sine source.
// Clients reach it through server(); pactl() runs pactl against it (load-module/unload-module
// stand in for plugging a microphone in and out).

#include "tests/support/peers.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

class PulseDaemon {
public:
    // The first source: a sine tone of `frequency` Hz named `sourceName`, made the default source.
    explicit PulseDaemon(int frequency = 1000, std::string sourceName = "tone1k");
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Whether the daemon answered; the reason is in error() when it did not.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // The server string for libpulse ("unix:<runtime folder>/native").
    std::string server() const;
    // Runs pactl with these arguments against the daemon; its standard output.
    std::string pactl(const std::vector<std::string>& args) const;
    // Loads another sine source; the module index (for unloadModule), or -1.
    int loadSineSource(const std::string& name, int frequency) const;
    // Loads a pipe source: mono 32-bit float frames at `rate`, read from the FIFO `fifo` (the
    // daemon makes it) as they are written, at the writer's pace (tests/support/drifting_tone.h);
    // the module index, or -1.
    int loadPipeSource(const std::string& name, const std::filesystem::path& fifo, int rate) const;
    bool unloadModule(int index) const;
    // Stops the daemon where it stands (SIGSTOP) and lets it go on (SIGCONT): a sound server that
    // hangs for a while. Its clients' connections stay.
    bool suspend() const;
    bool resume() const;
    // Kills the daemon (SIGKILL: its clients see the connection fail).
    bool kill();
    // Starts a new daemon on the same server string with the same startup script (the first source
    // again, as default). Clients can reach it only after `beforeClients` ran, in which pactl()
    // (and so a ClickMicrophone made there) already reaches it: a server back with its devices.
    bool restart(const std::function<void()>& beforeClients = {});

private:
    bool launch(const std::filesystem::path& script);
    std::string sourceName_;
    std::string control_; // the server pactl() talks to while clients cannot yet
    TempDir dir_;
    ChildProcess daemon_;
    bool ok_ = false;
    std::string error_;
};

} // namespace testing_support
