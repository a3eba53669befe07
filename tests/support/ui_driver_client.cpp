/*
 * Client side of a UI driver: it sends one JSON command line over a Unix stream socket and reads
 * one JSON line back, with a fresh connection for each command. The constructor makes a private
 * folder and names the socket path in it, and environment() gives that path as a variable for the
 * driven program. The command wrappers call request() and keep one member of an answer whose "ok"
 * is true. The waitFor helpers repeat a command through pumpUntil, so the test's own event loop
 * keeps running while it waits.
 */
#include "tests/support/ui_driver_client.h"

#include "tests/support/pump.h"

#include <QByteArray>

#include <cstring>
#include <fstream>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Makes a JSON string literal by putting a backslash before each quote or backslash: a"b becomes
// "a\"b".
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Waits for the socket to be ready for `events`, up to the deadline.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    // The time left is rounded down to whole milliseconds. At zero or below the deadline has
    // passed, and the function returns before poll would get a negative timeout, which means wait
    // forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd entry{fd, events, 0};
    // 1 means this one descriptor has an event; a timeout (0) and an error (-1) both count as not
    // ready.
    return ::poll(&entry, 1, int(left.count())) == 1;
}

} // namespace

ScreenRect rectOf(const JsonValue& geometry)
{
    return {int(geometry["x"].asInt()), int(geometry["y"].asInt()), int(geometry["width"].asInt()),
            int(geometry["height"].asInt())};
}

UiDriverClient::UiDriverClient(const std::filesystem::path& folder)
{
    const auto dir = folder / "ui-driver";
    std::filesystem::create_directories(dir);
    // Only the owner may enter the folder, and so only the owner can reach the socket inside it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    socket_ = dir / "ui.sock";
}

UiDriverClient UiDriverClient::atSocket(const std::filesystem::path& socket)
{
    UiDriverClient client;
    client.socket_ = socket;
    return client;
}

std::string UiDriverClient::environment() const { return "TESSARINE_UI_DRIVER=" + socket_.string(); }

std::optional<JsonValue> UiDriverClient::request(const std::string& json, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // CLOEXEC keeps this descriptor out of any process the test starts while the request runs.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most size - 1 bytes are copied, so sun_path stays terminated; a
    // longer path is cut short.
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    std::optional<JsonValue> answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string line = json + "\n";
        std::size_t sent = 0;
        while (sent < line.size() && ready(fd, POLLOUT, deadline)) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test program.
            const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += std::size_t(n);
        }
        std::string input;
        // Reading starts only after the whole line has gone out. It stops at the first newline, at
        // the peer's close, or at the deadline.
        while (sent == line.size() && input.find('\n') == std::string::npos && ready(fd, POLLIN, deadline)) {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            input.append(buffer, std::size_t(n));
        }
        // Only the first line counts; without a newline (a timeout or a close first) the answer
        // stays empty.
        if (const auto end = input.find('\n'); end != std::string::npos)
            answer = JsonValue::parse(input.substr(0, end));
    }
    ::close(fd);
    return answer;
}

namespace {
JsonValue member(const std::optional<JsonValue>& answer, const char* key)
{
    // No answer, or "ok" not true, gives a null value, so callers see one result for every kind of
    // failure.
    return answer && (*answer)["ok"].asBool() ? (*answer)[key] : JsonValue();
}
} // namespace

JsonValue UiDriverClient::widget(const std::string& name) const
{
    return member(request(R"({"cmd": "widget", "name": )" + quoted(name) + "}"), "widget");
}

JsonValue UiDriverClient::windows() const { return member(request(R"({"cmd": "windows"})"), "windows"); }

JsonValue UiDriverClient::element(const std::string& id) const
{
    return member(request(R"({"cmd": "element", "id": )" + quoted(id) + "}"), "element");
}

JsonValue UiDriverClient::popup() const { return member(request(R"({"cmd": "popup"})"), "popup"); }

int UiDriverClient::pid() const
{
    const JsonValue value = member(request(R"({"cmd": "pid"})"), "pid");
    return value.isNumber() ? int(value.asInt()) : -1;
}

bool UiDriverClient::screenshot(const std::filesystem::path& file, const std::string& window) const
{
    // A longer timeout than the default, since this answer carries a whole PNG as base64.
    const std::string text = member(request(R"({"cmd": "screenshot", "window": )" + quoted(window) + "}",
                                            std::chrono::seconds(30)),
                                    "png")
                                 .asString();
    if (text.empty())
        return false;
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(text));
    std::ofstream out(file, std::ios::binary);
    out.write(png.constData(), png.size());
    // True only when the file opened and the write succeeded.
    return bool(out);
}

namespace {
// Asks five times a second (the program's main loop answers, and has its own work) until
// it holds; the last answer on success, null after the time-out.
JsonValue pollDriver(const std::function<JsonValue()>& ask, const std::function<bool(const JsonValue&)>& holds,
                     std::chrono::milliseconds timeout)
{
    JsonValue found;
    auto next = std::chrono::steady_clock::now();
    const bool seen = pumpUntil(
        [&] {
            // pumpUntil calls this check again and again; asking at most every 200 ms spares the
            // driven program. The first call asks at once, because next starts at now.
            if (std::chrono::steady_clock::now() < next)
                return false;
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            found = ask();
            return holds(found);
        },
        timeout);
    return seen ? found : JsonValue();
}
} // namespace

JsonValue UiDriverClient::waitForWidget(const std::string& name, const std::function<bool(const JsonValue&)>& match,
                                        std::chrono::milliseconds timeout) const
{
    // A widget counts only once it is visible, and then only if the optional match also accepts
    // it.
    return pollDriver([&] { return widget(name); },
                      [&](const JsonValue& found) { return found["visible"].asBool() && (!match || match(found)); }, timeout);
}

JsonValue UiDriverClient::waitForElement(const std::string& id, std::chrono::milliseconds timeout) const
{
    // An element counts once it is an object whose geometry has a positive width.
    return pollDriver([&] { return element(id); },
                      [](const JsonValue& found) { return found.isObject() && found["geometry"]["width"].asInt() > 0; }, timeout);
}

} // namespace testing_support
