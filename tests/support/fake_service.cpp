/*
 * Parses and prints JSON, finds the fake service's program, and runs and queries that fake for a
 * test. JsonReader walks one string_view with a single cursor and builds JsonValue trees through
 * the static factories; dumpValue turns a tree back into compact text. FakeService::start launches
 * the child with arguments built from the options, then polls until ready.json parses and keeps it
 * in ready_, which rtmpUrl, control and the header's accessors read. events() reads the log
 * incrementally: parsed lines collect in cache_, and cacheOffset_ holds the byte offset of the
 * first unread line. The filtered lookups and both waits all go through events().
 */
#include "tests/support/fake_service.h"

#include "tests/support/pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// One shared null value, so a missed lookup can return a const reference that never dangles.
const JsonValue& nullValue()
{
    static const JsonValue value;
    return value;
}

// The shared empty text that asString returns for a value that is not a string.
const std::string& emptyString()
{
    static const std::string value;
    return value;
}

// A strict recursive-descent reader (RFC 8259); the depth cap keeps a broken log from recursing
// without bound.
class JsonReader {
public:
    // Holds only a view, so the text must outlive the reader; parse() uses it at once and then
    // drops it.
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Accepts one value followed only by whitespace. Trailing data such as "1 2" or "{}x" makes
    // the whole text fail.
    std::optional<JsonValue> document()
    {
        auto value = parseValue(0);
        skipSpace();
        if (!value || pos_ != text_.size())
            return std::nullopt;
        return value;
    }

private:
    // Each nested array or object adds one level. Past 200 levels parsing fails instead of
    // recursing further.
    static constexpr int maxDepth = 200;

    // Only the four JSON whitespace characters are skipped, so a form feed or vertical tab between
    // tokens makes parsing fail.
    void skipSpace()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // substr clamps at the end, so a tail shorter than the word compares unequal instead of
    // throwing. The cursor moves only on a full match.
    bool consume(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // Dispatches on the first character after whitespace. Anything that is not a string, container
    // or literal falls through to parseNumber, which rejects it.
    std::optional<JsonValue> parseValue(int depth)
    {
        if (depth > maxDepth)
            return std::nullopt;
        skipSpace();
        if (pos_ >= text_.size())
            return std::nullopt;
        char c = text_[pos_];
        if (c == '{')
            return parseObject(depth);
        if (c == '[')
            return parseArray(depth);
        if (c == '"') {
            auto text = parseString();
            if (!text)
                return std::nullopt;
            return JsonValue::string(std::move(*text));
        }
        if (consume("true"))
            return JsonValue::boolean(true);
        if (consume("false"))
            return JsonValue::boolean(false);
        if (consume("null"))
            return JsonValue();
        return parseNumber();
    }

    // Checks the JSON number grammar before converting: an optional minus, digits with no leading
    // zero, an optional fraction and an optional exponent. For example "-0.5e3" passes, while
    // "01", "1.", "+1" and ".5" fail.
    std::optional<JsonValue> parseNumber()
    {
        std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-')
            ++pos_;
        if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_])))
            return std::nullopt;
        // A lone "0" or "0.5" is allowed, but a zero followed by another digit is not.
        if (text_[pos_] == '0' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))
            return std::nullopt;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_])))
                return std::nullopt;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_])))
                return std::nullopt;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
        }
        // The span handed to from_chars is exactly the validated text, so it cannot read past the
        // number.
        double value = 0;
        // from_chars is locale-free, unlike strtod: a test may run under any locale.
        auto result = std::from_chars(text_.data() + start, text_.data() + pos_, value);
        if (result.ec != std::errc() && result.ec != std::errc::result_out_of_range)
            return std::nullopt;
        return JsonValue::number(value);
    }

    // Picks 1 to 4 UTF-8 bytes from the code point's range. For example U+00E9 is below 0x800 and
    // becomes 0xC0|0x03 = 0xC3 followed by 0x80|0x29 = 0xA9.
    static void appendUtf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // Needs exactly four hex digits in either case. The end-pointer check rejects a short run such
    // as "12G4" even when from_chars parses a prefix.
    std::optional<std::uint32_t> hex4()
    {
        if (pos_ + 4 > text_.size())
            return std::nullopt;
        std::uint32_t value = 0;
        auto result = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
        if (result.ec != std::errc() || result.ptr != text_.data() + pos_ + 4)
            return std::nullopt;
        pos_ += 4;
        return value;
    }

    // Called with the cursor on the opening quote, and returns the decoded bytes. Raw control
    // bytes below 0x20 fail, while bytes of 0x80 and above are copied through unchanged.
    std::optional<std::string> parseString()
    {
        ++pos_; // opening quote
        std::string out;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size())
                return std::nullopt;
            char escape = text_[pos_++];
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto code = hex4();
                if (!code)
                    return std::nullopt;
                if (*code >= 0xD800 && *code <= 0xDBFF) {
                    if (!consume("\\u"))
                        return std::nullopt;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return std::nullopt;
                    *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
                    // A low surrogate that has no high one before it fails.
                    return std::nullopt;
                }
                appendUtf8(out, *code);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    // Called on '['. An empty array is handled before the loop, so "[]" and "[ ]" pass, but "[1,]"
    // fails because a value must follow every comma.
    std::optional<JsonValue> parseArray(int depth)
    {
        ++pos_;
        std::vector<JsonValue> items;
        skipSpace();
        if (consume("]"))
            return JsonValue::array(std::move(items));
        while (true) {
            auto item = parseValue(depth + 1);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
            skipSpace();
            if (consume("]"))
                return JsonValue::array(std::move(items));
            if (!consume(","))
                return std::nullopt;
        }
    }

    // Called on '{'. Keys must be strings, and duplicate keys are all kept in order; operator[]
    // later finds only the first of them.
    std::optional<JsonValue> parseObject(int depth)
    {
        ++pos_;
        JsonValue::Members members;
        skipSpace();
        if (consume("}"))
            return JsonValue::object(std::move(members));
        while (true) {
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != '"')
                return std::nullopt;
            auto key = parseString();
            if (!key)
                return std::nullopt;
            skipSpace();
            if (!consume(":"))
                return std::nullopt;
            auto value = parseValue(depth + 1);
            if (!value)
                return std::nullopt;
            members.emplace_back(std::move(*key), std::move(*value));
            skipSpace();
            if (consume("}"))
                return JsonValue::object(std::move(members));
            if (!consume(","))
                return std::nullopt;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

void dumpString(std::string& out, const std::string& text)
{
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Recursive, with no spaces, and object members come out in stored order, so a parsed log line
// dumps back in its own key order.
void dumpValue(std::string& out, const JsonValue& value)
{
    switch (value.type()) {
    case JsonValue::Type::Null: out += "null"; break;
    case JsonValue::Type::Bool: out += value.asBool() ? "true" : "false"; break;
    // to_chars without a format writes the shortest text that reads back to the same double, so
    // 3.0 becomes "3".
    case JsonValue::Type::Number: {
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value.asNumber());
        out.append(buffer, result.ptr);
        break;
    }
    case JsonValue::Type::String: dumpString(out, value.asString()); break;
    case JsonValue::Type::Array: {
        out += '[';
        bool first = true;
        for (const auto& item : value.items()) {
            if (!first)
                out += ',';
            first = false;
            dumpValue(out, item);
        }
        out += ']';
        break;
    }
    case JsonValue::Type::Object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.members()) {
            if (!first)
                out += ',';
            first = false;
            dumpString(out, key);
            out += ':';
            dumpValue(out, item);
        }
        out += '}';
        break;
    }
    }
}

// A missing or unreadable file yields an empty string, which parse() then rejects.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Each factory starts from a default null value and sets the type tag together with the one field
// that tag reads.
JsonValue JsonValue::boolean(bool value)
{
    JsonValue result;
    result.type_ = Type::Bool;
    result.bool_ = value;
    return result;
}

JsonValue JsonValue::number(double value)
{
    JsonValue result;
    result.type_ = Type::Number;
    result.number_ = value;
    return result;
}

JsonValue JsonValue::string(std::string value)
{
    JsonValue result;
    result.type_ = Type::String;
    result.string_ = std::move(value);
    return result;
}

// Arrays and objects hold their children through shared_ptr, so copying a JsonValue shares the
// child vector instead of duplicating the tree.
JsonValue JsonValue::array(std::vector<JsonValue> items)
{
    JsonValue result;
    result.type_ = Type::Array;
    result.items_ = std::make_shared<std::vector<JsonValue>>(std::move(items));
    return result;
}

JsonValue JsonValue::object(Members members)
{
    JsonValue result;
    result.type_ = Type::Object;
    result.members_ = std::make_shared<Members>(std::move(members));
    return result;
}

std::optional<JsonValue> JsonValue::parse(std::string_view text)
{
    return JsonReader(text).document();
}

// Truncates toward zero, so 2.9 becomes 2. NaN, infinities and values that are not numbers give
// the fallback.
std::int64_t JsonValue::asInt(std::int64_t fallback) const
{
    if (!isNumber() || !std::isfinite(number_))
        return fallback;
    return static_cast<std::int64_t>(number_);
}

const std::string& JsonValue::asString() const
{
    return isString() ? string_ : emptyString();
}

// Counts elements or members; scalars and null count as 0.
std::size_t JsonValue::size() const
{
    if (isArray())
        return items_->size();
    if (isObject())
        return members_->size();
    return 0;
}

const std::vector<JsonValue>& JsonValue::items() const
{
    static const std::vector<JsonValue> none;
    return isArray() ? *items_ : none;
}

const JsonValue::Members& JsonValue::members() const
{
    static const Members none;
    return isObject() ? *members_ : none;
}

// An index past the end, or a value that is not an array, gives the shared null. The header's int
// overload maps a negative index to size() so that it ends here.
const JsonValue& JsonValue::operator[](std::size_t index) const
{
    if (!isArray() || index >= items_->size())
        return nullValue();
    return (*items_)[index];
}

// A linear search that returns the first member with this key.
const JsonValue& JsonValue::operator[](std::string_view key) const
{
    if (isObject()) {
        for (const auto& [name, value] : *members_) {
            if (name == key)
                return value;
        }
    }
    return nullValue();
}

// Scans the members the same way operator[] does, so it tells a missing key from a key whose value
// is null.
bool JsonValue::contains(std::string_view key) const
{
    if (isObject()) {
        for (const auto& member : *members_) {
            if (member.first == key)
                return true;
        }
    }
    return false;
}

std::string JsonValue::dump() const
{
    std::string out;
    dumpValue(out, *this);
    return out;
}

// When TESSARINE_SOURCE_DIR is set, sourceDir() supplies the tree directly.
fs::path fakeServiceProgram()
{
    const fs::path relative = fs::path("tools") / "fake-service" / "fake_service.py";
    if (std::getenv("TESSARINE_SOURCE_DIR"))
        return sourceDir() / relative;
    // Without the variable (a test program started by hand, or a test registered without its
    // environment) the tree is found from the program's own place: either the build folder lies
    // inside the source tree, or its CMakeCache.txt names the source tree.
    std::error_code error;
    // On Linux /proc/self/exe links to the running program. If reading it fails, error is set, the
    // loop is skipped and sourceDir() is used.
    fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
    // Walks up one folder per round and stops at the root or the first error.
    for (; !error && !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        if (fs::exists(folder / relative))
            return folder / relative;
        std::ifstream cache(folder / "CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        // rfind(key, 0) == 0 is a prefix test: the rest of the line is the source tree CMake
        // recorded.
        for (std::string line; std::getline(cache, line);) {
            if (line.rfind(key, 0) == 0)
                return fs::path(line.substr(key.size())) / relative;
        }
    }
    // Neither the folders above the program nor a cache named the tree.
    return sourceDir() / relative;
}

// A temporary folder belongs to tempDir_ and lives as long as this object. A given folder is
// created when missing; the throwing overload raises if it cannot be made.
FakeService::FakeService(FakeServiceOptions options) : options_(std::move(options))
{
    if (options_.runDir.empty()) {
        tempDir_ = std::make_unique<TempDir>();
        runDir_ = tempDir_->path();
    } else {
        runDir_ = options_.runDir;
        fs::create_directories(runDir_);
    }
}

// Stops the child, so a test that forgets stop() leaves no process running.
FakeService::~FakeService()
{
    stop();
}

// The old ready file is removed first so that one left from an earlier run in the same folder is
// not taken as readiness.
bool FakeService::start(std::chrono::milliseconds timeout)
{
    const fs::path readyPath = runDir_ / "ready.json";
    std::error_code ignored;
    fs::remove(readyPath, ignored);
    std::vector<std::string> argv = {testing_support::python(),
                                     fakeServiceProgram().string(),
                                     "--log",
                                     logPath().string(),
                                     "--ready-file",
                                     readyPath.string(),
                                     "--run-dir",
                                     runDir_.string(),
                                     "--max-seconds",
                                     std::to_string(options_.maxSeconds)};
    if (!options_.rtmpAddress.empty()) {
        argv.push_back("--rtmp");
        argv.push_back(options_.rtmpAddress + ":" + std::to_string(options_.rtmpPort));
    }
    if (!options_.httpsAddress.empty()) {
        argv.push_back("--https");
        argv.push_back(options_.httpsAddress + ":" + std::to_string(options_.httpsPort));
    }
    if (!options_.ircAddress.empty()) {
        argv.push_back("--irc");
        argv.push_back(options_.ircAddress + ":" + std::to_string(options_.ircPort));
    }
    if (!options_.scriptFile.empty()) {
        argv.push_back("--script");
        argv.push_back(options_.scriptFile.string());
    }
    if (!options_.script.empty()) {
        argv.push_back("--script-json");
        argv.push_back(options_.script);
    }
    if (!options_.flvFile.empty()) {
        argv.push_back("--flv");
        argv.push_back(options_.flvFile);
    }
    // Extra arguments go last, after every option built above.
    argv.insert(argv.end(), options_.extraArguments.begin(), options_.extraArguments.end());
    // The child's own output goes to outputPath().
    if (!process_.start(argv, outputPath()))
        return false;

    // Polls every 20 ms. A ready file that exists but is half written fails to parse and is tried
    // again next round.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(readyPath)) {
            if (auto ready = JsonValue::parse(readFile(readyPath))) {
                ready_ = std::move(*ready);
                return true;
            }
        }
        // A child that exits before it is ready returns false at once instead of waiting out the
        // timeout.
        if (!process_.isRunning())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout the child is stopped before false is returned.
    stop();
    return false;
}

void FakeService::stop()
{
    process_.stop();
}

bool FakeService::isRunning()
{
    return process_.isRunning();
}

// The name is joined to the run folder as given; a "{conn}" in it is not expanded here.
fs::path FakeService::flvPath() const
{
    return options_.flvFile.empty() ? fs::path() : runDir_ / options_.flvFile;
}

std::string FakeService::rtmpUrl(std::string_view application) const
{
    return "rtmp://" + rtmpHost() + ":" + std::to_string(rtmpPort()) + "/" + std::string(application);
}

// Returns a copy of cache_, so callers may move out of the result without touching the cache.
std::vector<FakeEvent> FakeService::events() const
{
    // Logs of media runs grow to thousands of lines and waits read them often: parse only what
    // was appended since the last call.
    std::ifstream in(logPath(), std::ios::binary);
    // A log that does not exist yet gives whatever was cached before.
    if (!in)
        return cache_;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uintmax_t>(in.tellg());
    // A log shorter than what was already read has been replaced or truncated, so parsing starts
    // over from its beginning.
    if (size < cacheOffset_) {
        cache_.clear();
        cacheOffset_ = 0;
    }
    in.seekg(static_cast<std::streamoff>(cacheOffset_));
    // Reads from the first unread byte to the end; gcount trims the buffer if fewer bytes arrived.
    std::string appended(size - cacheOffset_, '\0');
    in.read(appended.data(), static_cast<std::streamsize>(appended.size()));
    appended.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t lineStart = 0;
    for (std::size_t newline; (newline = appended.find('\n', lineStart)) != std::string::npos; lineStart = newline + 1) {
        // A line that is not JSON is skipped rather than failing every later read.
        if (auto event = JsonValue::parse(std::string_view(appended).substr(lineStart, newline - lineStart)))
            cache_.push_back(std::move(*event));
    }
    // A last line without its newline is still being written; it is read again next time.
    cacheOffset_ += lineStart;
    return cache_;
}

// Filters a fresh copy, so moving events out of it leaves the cache intact.
std::vector<FakeEvent> FakeService::events(std::string_view name) const
{
    std::vector<FakeEvent> result;
    for (auto& event : events()) {
        if (event["event"].asString() == name)
            result.push_back(std::move(event));
    }
    return result;
}

// Goes through events("command"), so each call reads any new log lines first.
std::vector<FakeEvent> FakeService::commands(std::string_view commandName) const
{
    std::vector<FakeEvent> result;
    for (auto& event : events("command")) {
        if (event["name"].asString() == commandName)
            result.push_back(std::move(event));
    }
    return result;
}

// Returns the first matching event in log order, including events logged before the call. found
// stays empty when nothing matches before the timeout.
std::optional<FakeEvent> FakeService::waitForEvent(std::string_view name,
                                                   const std::function<bool(const FakeEvent&)>& match,
                                                   std::chrono::milliseconds timeout) const
{
    std::optional<FakeEvent> found;
    // nextLook starts at the clock's epoch, so the first look happens immediately.
    auto nextLook = std::chrono::steady_clock::time_point();
    pumpUntil(
        [&] {
            // The event loop keeps turning between looks; the log need not be read that often.
            const auto now = std::chrono::steady_clock::now();
            if (now < nextLook)
                return false;
            nextLook = now + std::chrono::milliseconds(10);
            for (auto& event : events(name)) {
                if (!match || match(event)) {
                    found = std::move(event);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<FakeEvent> FakeService::waitForCommand(std::string_view commandName,
                                                    std::chrono::milliseconds timeout) const
{
    // The lambda captures commandName by reference; this is valid because waitForEvent finishes
    // before returning.
    return waitForEvent(
        "command", [&](const FakeEvent& event) { return event["name"].asString() == commandName; }, timeout);
}

// Opens a new connection for each request and reads one reply line.
std::optional<JsonValue> FakeService::control(std::string_view request) const
{
    // The control address comes from the ready file. Before a successful start() the port is 0 and
    // nothing is returned.
    const int port = int(ready_["control"]["port"].asInt());
    const std::string host = ready_["control"]["host"].asString();
    if (port <= 0)
        return std::nullopt;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return std::nullopt;
    // The fake answers at once; the limit only keeps a broken fake from hanging the test.
    timeval patience {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The host must be a dotted IPv4 address for inet_pton to fill the address.
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    std::string line(request);
    line += '\n';
    std::string reply;
    // MSG_NOSIGNAL keeps a fake that has already closed from raising SIGPIPE in the test process.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    // Reads until the first newline. A closed connection (n == 0) or an error ends the loop with
    // nothing.
    while (ok && reply.find('\n') == std::string::npos) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        ok = n > 0;
        if (ok)
            reply.append(buffer, std::size_t(n));
    }
    close(fd);
    if (!ok)
        return std::nullopt;
    // Only the first line is parsed; a reply that is not JSON gives nothing.
    return JsonValue::parse(std::string_view(reply).substr(0, reply.find('\n')));
}

// Reads the whole log straight from disk, bypassing the event cache.
std::string FakeService::logText() const
{
    return readFile(logPath());
}

} // namespace testing_support
