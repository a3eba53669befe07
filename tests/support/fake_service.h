#pragma once
// Starts the fake streaming service (tools/fake-service/, a Python program) for a test, waits until
// it listens, reads back what it received and stops it. The fake binds loopback only and stops by
// itself (lifetime, SIGTERM, death of the test process), so a crashed test leaves nothing behind.
// The script and log formats are described in tools/fake-service/README.md.
//
// Called from the test's main thread; waits keep the main thread's event loop running.

#include "tests/support/peers.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// A parsed JSON value: just enough to read the fake's log and ready file. Lookups that miss give a
// null value, so chains like event["args"][0]["sid"].asString() never throw.
class JsonValue {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };
    using Members = std::vector<std::pair<std::string, JsonValue>>;

    JsonValue() = default;
    static JsonValue boolean(bool value);
    static JsonValue number(double value);
    static JsonValue string(std::string value);
    static JsonValue array(std::vector<JsonValue> items);
    static JsonValue object(Members members);

    // The value of a complete JSON text, or nothing when the text is not well-formed JSON.
    static std::optional<JsonValue> parse(std::string_view text);

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isBool() const { return type_ == Type::Bool; }
    bool isNumber() const { return type_ == Type::Number; }
    bool isString() const { return type_ == Type::String; }
    bool isArray() const { return type_ == Type::Array; }
    bool isObject() const { return type_ == Type::Object; }

    bool asBool(bool fallback = false) const { return isBool() ? bool_ : fallback; }
    double asNumber(double fallback = 0) const { return isNumber() ? number_ : fallback; }
    std::int64_t asInt(std::int64_t fallback = 0) const;
    // The text of a string value; empty for any other type.
    const std::string& asString() const;

    // Elements of an array or members of an object (empty for other types).
    std::size_t size() const;
    const std::vector<JsonValue>& items() const;
    const Members& members() const;
    const JsonValue& operator[](std::size_t index) const;
    // Spelled out so that v[0] is not read as a null key pointer.
    const JsonValue& operator[](int index) const { return (*this)[index < 0 ? size() : std::size_t(index)]; }
    const JsonValue& operator[](std::string_view key) const;
    const JsonValue& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    bool contains(std::string_view key) const;

    // Compact JSON text, for failure messages.
    std::string dump() const;

private:
    Type type_ = Type::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::shared_ptr<std::vector<JsonValue>> items_;
    std::shared_ptr<Members> members_;
};

// One line of the fake's received-events log: {"t", "side", "event", "conn", ...}.
using FakeEvent = JsonValue;

struct FakeServiceOptions {
    // RTMP ingest address; empty: no RTMP side. Port 0 lets the fake take any free port.
    std::string rtmpAddress = "127.0.0.1";
    int rtmpPort = 0;
    // HTTPS side (test CA made at start-up); empty: none. Port 0: any free port.
    std::string httpsAddress;
    int httpsPort = 0;
    // Chat server (IRC in the service's dialect); empty: none. Port 0: any free port.
    std::string ircAddress;
    int ircPort = 0;
    // Behaviour script: inline JSON text (merged over the file when both are given).
    std::string script;
    std::filesystem::path scriptFile;
    // Published media written as FLV, relative to the run folder ("{conn}" = connection number).
    std::string flvFile;
    // The fake stops by itself after this many seconds.
    int maxSeconds = 120;
    // Further command-line arguments, for sides added later.
    std::vector<std::string> extraArguments;
    // Folder for the log, ready file and generated files; empty: a fresh temporary folder.
    std::filesystem::path runDir;
    // The received-events log; empty: events.jsonl in the run folder.
    std::filesystem::path logFile;
};

class FakeService {
public:
    explicit FakeService(FakeServiceOptions options = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Starts the fake and waits until it has written its ready file. False when it exits first
    // (bad script) or does not get ready in time; its output is in outputPath(). A fixed address
    // that another process (a test run in another build tree) holds is waited for within the
    // time-out: the test never talks to someone else's fake.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // SIGTERM, then SIGKILL after a grace period. The log stays readable.
    void stop();
    bool isRunning();

    const std::filesystem::path& runDir() const { return runDir_; }
    std::filesystem::path logPath() const
    {
        return options_.logFile.empty() ? runDir_ / "events.jsonl" : options_.logFile;
    }
    std::filesystem::path outputPath() const { return runDir_ / "fake-service.out"; }
    std::filesystem::path flvPath() const;
    // The ready file's content: {"pid", "run_dir", "rtmp": {"host", "port"},
    // "https": {"host", "port", "url", "ca"}, "irc": {"host", "port"}}.
    const JsonValue& ready() const { return ready_; }

    std::string rtmpHost() const { return ready_["rtmp"]["host"].asString(); }
    int rtmpPort() const { return int(ready_["rtmp"]["port"].asInt()); }
    // "rtmp://host:port/app".
    std::string rtmpUrl(std::string_view application) const;
    // "https://host:port" (no trailing slash) and the test CA that signed the server certificate.
    std::string httpsUrl() const { return ready_["https"]["url"].asString(); }
    std::filesystem::path caCertificate() const { return ready_["https"]["ca"].asString(); }
    std::string ircHost() const { return ready_["irc"]["host"].asString(); }
    int ircPort() const { return int(ready_["irc"]["port"].asInt()); }

    // Every complete line of the log so far, in order. Not thread-safe: call from one thread.
    std::vector<FakeEvent> events() const;
    // The events with this "event" name.
    std::vector<FakeEvent> events(std::string_view name) const;
    // The "command" events of one RTMP command name ("connect", "publish", "pong", ...).
    std::vector<FakeEvent> commands(std::string_view commandName) const;
    // Waits (running the event loop) for an event with this name that match() accepts.
    std::optional<FakeEvent> waitForEvent(std::string_view name,
                                          const std::function<bool(const FakeEvent&)>& match = {},
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Sends one request to the fake's control port and gives its answer ({"ok": true, ...}), or
    // nothing when the fake cannot be reached. Requests (see the README):
    //   {"side": "rtmp" | "irc", "conn": N | "last" | "all", "actions": [...]}
    //   {"side": "https", "module": "event_log", "set": {"default": {"status": 503}}}
    std::optional<JsonValue> control(std::string_view request) const;
    // Faults of the fake itself ("fake_error" events): a test expects none.
    std::vector<FakeEvent> faults() const { return events("fake_error"); }
    // Waits for the RTMP "command" event of this command name ("connect", "publish", "pong", ...).
    std::optional<FakeEvent> waitForCommand(std::string_view commandName,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The whole log as text, for failure messages.
    std::string logText() const;

private:
    FakeServiceOptions options_;
    std::unique_ptr<TempDir> tempDir_;
    std::filesystem::path runDir_;
    ChildProcess process_;
    JsonValue ready_;
    mutable std::vector<FakeEvent> cache_;
    mutable std::uintmax_t cacheOffset_ = 0;
};

// The path of the fake's program in the source tree.
std::filesystem::path fakeServiceProgram();

} // namespace testing_support
