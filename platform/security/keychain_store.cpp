/*
 * Keeps keychain items in text files under one directory, one file per service, named by
 * fileForService. Each public operation takes a ServiceLock (a process-wide mutex per file plus a
 * file lock), reads the whole file with load, edits the item list in memory and writes it back
 * whole with save. changeItems bundles that sequence for add, update and remove; copyMatching
 * follows it read-only and rewrites the file only when load dropped corrupt lines. A file holds a
 * header line (the magic text and the Base64 service name), then one line per item with a CRC-32
 * prefix, so a damaged line is lost alone. errno values become KeychainStatus codes, and problems
 * are reported through a process-wide log handler.
 */
#include "platform/security/keychain_store.h"

#include "platform/foundation/file_utilities.h"

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// load compares a file's first line with this text, a space and the Base64 service name; any other
// first line drops every item in the file.
constexpr const char* kMagic = "tessarine-keychain 1";

// Guards only g_logHandler, not the act of logging.
std::mutex g_logMutex;
std::function<void(const std::string&)> g_logHandler;

void log(const std::string& message)
{
    // The handler is copied under the lock and called outside it, so a handler that logs again or
    // calls setLogHandler does not deadlock.
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(g_logMutex);
        handler = g_logHandler;
    }
    if (handler)
        handler(message);
    else
        std::fprintf(stderr, "%s\n", message.c_str());
}

// ---- Base64, private to the file format ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with '=' padding: each 3 bytes become 4 characters. Example: the single byte
// 0x4D gives group 0x4D0000, whose top two 6-bit values are 19 and 16, so the output is "TQ==".
// Zero bytes give an empty string.
std::string encode(const std::uint8_t* bytes, std::size_t size)
{
    std::string out;
    // Exact output size: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < size)
            group |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < size)
            group |= bytes[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[group & 63] : '=';
    }
    return out;
}

std::string encode(const std::string& text) { return encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

// Accepts only lengths that are multiples of 4, and '=' only in the last two places of the final
// group. A real character after a '=' is rejected. An empty string decodes to empty bytes, not to
// nullopt.
std::optional<Bytes> decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            std::uint32_t value;
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                value = 0;
                ++padding;
            } else {
                const char* at = std::strchr(kAlphabet, c);
                // strchr also matches the string's terminator, so a NUL byte in the text is
                // rejected explicitly.
                if (!at || c == 0 || padding)
                    return std::nullopt;
                value = std::uint32_t(at - kAlphabet);
            }
            group = (group << 6) | value;
        }
        out.push_back(std::uint8_t(group >> 16));
        // One '=' drops the last byte of the group and two drop the last two. Example: "TQ=="
        // yields just 0x4D.
        if (padding < 2)
            out.push_back(std::uint8_t(group >> 8));
        if (padding < 1)
            out.push_back(std::uint8_t(group));
    }
    return out;
}

std::uint32_t checksum(std::string_view text)
{
    return std::uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
}

// Always returns at least one field. An empty input gives one empty field, and a trailing
// separator gives a trailing empty field. This is why load skips a final empty line after the last
// "\n".
std::vector<std::string_view> split(std::string_view line, char separator)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto at = line.find(separator, start);
        fields.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return fields;
        start = at + 1;
    }
}

// One line per item: "<crc32 of the rest, 8 hex digits> <account> <generic> <data>", each field
// Base64. The checksum catches a damaged item without giving up the rest of the file.
std::string itemLine(const KeychainItem& item)
{
    // Base64 never contains a space, so parseItem's split on spaces must yield exactly three
    // fields.
    const std::string rest = encode(item.account) + " " + encode(item.generic) + " " + encode(item.data.data(), item.data.size());
    char prefix[16];
    // Eight lowercase hex digits and a space fill 9 of the 16 bytes. strtoul in parseItem reads
    // either case.
    std::snprintf(prefix, sizeof prefix, "%08x ", checksum(rest));
    return prefix + rest;
}

std::optional<KeychainItem> parseItem(std::string_view line, const std::string& service)
{
    // Needs the 8-digit checksum and the space that follows it, before anything else is parsed.
    if (line.size() < 9 || line[8] != ' ')
        return std::nullopt;
    const std::string_view rest = line.substr(9);
    char* end = nullptr;
    const std::string hex(line.substr(0, 8));
    const unsigned long stored = std::strtoul(hex.c_str(), &end, 16);
    // end must stop exactly after the eighth character, so a shorter number followed by other text
    // fails. The CRC is recomputed over everything after the space.
    if (end != hex.c_str() + 8 || stored != checksum(rest))
        return std::nullopt;
    const auto fields = split(rest, ' ');
    if (fields.size() != 3)
        return std::nullopt;
    auto account = decode(fields[0]);
    auto generic = decode(fields[1]);
    auto data = decode(fields[2]);
    if (!account || !generic || !data)
        return std::nullopt;
    // The service is taken from the caller, not from the line. load has already checked it against
    // the header.
    return KeychainItem {service, stringFromBytes(*account), stringFromBytes(*generic), std::move(*data)};
}

// DiskFull and WritePermission get their own codes; any other errno, including 0, maps to IO.
int statusForErrno(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return KeychainStatus::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
        return KeychainStatus::WritePermission;
    default:
        return KeychainStatus::IO;
    }
}

// Service names become file names: anything but letters, digits, "-", "_" and an inner "." is
// escaped as %XX, so no service can name a path outside the folder or another service's file.
std::string fileNameForService(const std::string& service)
{
    // Example: "a/b" becomes "a%2Fb" and ".x" becomes "%2Ex". An escape always has two hex digits,
    // so the bare "%" used for an empty service matches no other name.
    std::string name;
    for (std::size_t i = 0; i < service.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(service[i]);
        if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && i != 0)) {
            name += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
    }
    return name.empty() ? std::string("%") : name;
}

// Threads of this process take the mutex of the file; processes take flock on the lock file.
// flock alone would do for both (each open() is its own lock owner), but the mutex keeps threads
// from spinning through the kernel and makes the order within the process fair.
std::mutex& mutexForPath(const std::filesystem::path& path)
{
    // Entries are never erased, so the returned reference stays valid for the life of the process.
    // Stores that share a directory also share the mutex for the same path.
    static std::mutex mapMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard lock(mapMutex);
    auto& entry = mutexes[path.string()];
    if (!entry)
        entry = std::make_unique<std::mutex>();
    return *entry;
}

// The in-process mutex is taken first, in the initializer. Members are destroyed in reverse order,
// so the file lock is released before the mutex.
class ServiceLock {
public:
    ServiceLock(const std::filesystem::path& directory, const std::filesystem::path& file)
        : guard_(mutexForPath(file))
    {
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        // On failure file_ stays empty, so isHeld is false and error() holds the errno.
        if (error) {
            errno_ = error.value();
            return;
        }
        ::chmod(directory.c_str(), 0700);
        // A writer killed before its rename left a copy of the items (secrets included) beside
        // the file; the lock removes it.
        file_.emplace(file, platform::removingStaleTemporaries);
        if (!file_->isHeld())
            errno_ = file_->error();
    }
    bool isHeld() const { return file_ && file_->isHeld(); }
    int error() const { return errno_; }

private:
    std::lock_guard<std::mutex> guard_;
    std::optional<platform::FileLock> file_;
    // 0 unless creating the directory or taking the file lock failed.
    int errno_ = 0;
};

// Replaces the file whole; an empty list removes it. Returns a status.
int save(const std::filesystem::path& file, const std::string& service, const std::vector<KeychainItem>& items)
{
    // A file that is already gone counts as removed (ENOENT is not an error).
    if (items.empty()) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            log("Keychain: could not remove " + file.string() + ": " + std::strerror(error));
            return statusForErrno(error);
        }
        return KeychainStatus::Success;
    }
    // The header is followed by one newline-terminated line per item, in list order.
    std::string text = std::string(kMagic) + " " + encode(service) + "\n";
    for (const auto& item : items)
        text += itemLine(item) + "\n";

    // writeFileAtomically returns 0 on success or an errno, which is mapped to a status.
    if (const int error = platform::writeFileAtomically(file, text, 0600)) {
        log("Keychain: could not write " + file.string() + ": " + std::strerror(error));
        return statusForErrno(error);
    }
    return KeychainStatus::Success;
}

struct Loaded {
    std::vector<KeychainItem> items;
    // Set when the header or any item line was rejected, telling callers to rewrite the file
    // without them.
    bool droppedCorrupt = false;
    int readError = 0; // errno of a file that is there but cannot be read
};

Loaded load(const std::filesystem::path& file, const std::string& service)
{
    Loaded loaded;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file is not an error. It loads as an empty list, so the first add creates the
    // file.
    if (fd < 0) {
        if (errno != ENOENT)
            loaded.readError = errno;
        return loaded;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried. Any other read error abandons the whole load.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            loaded.readError = errno;
            ::close(fd);
            log("Keychain: could not read " + file.string() + ": " + std::strerror(loaded.readError));
            return loaded;
        }
        if (count == 0)
            break;
        text.append(buffer, std::size_t(count));
    }
    ::close(fd);
    const auto lines = split(text, '\n');
    const std::string header = std::string(kMagic) + " " + encode(service);
    // The header check also catches a file written for a different service.
    if (lines.empty() || lines[0] != header) {
        log("Keychain: " + file.string() + " is not a keychain file of service \"" + service + "\"; its items are dropped");
        loaded.droppedCorrupt = true;
        return loaded;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        if (auto item = parseItem(lines[i], service)) {
            loaded.items.push_back(std::move(*item));
        } else {
            // i + 1 turns the index into a 1-based line number for the log.
            log("Keychain: corrupt item on line " + std::to_string(i + 1) + " of " + file.string() + " removed");
            loaded.droppedCorrupt = true;
        }
    }
    return loaded;
}

bool matches(const KeychainItem& item, const KeychainQuery& query)
{
    // An absent account or generic matches anything, so a query with neither matches every item of
    // the service.
    return (!query.account || item.account == *query.account) && (!query.generic || item.generic == *query.generic);
}

// Loads the service's items under its lock, lets `change` edit them and saves the result.
// `change` answers Success to have the items saved, or the status to return without a change
// (the file is still rewritten when loading it dropped a corrupt item).
template <typename Change>
int changeItems(const std::filesystem::path& directory, const std::filesystem::path& file, const std::string& service,
                Change change)
{
    ServiceLock lock(directory, file);
    if (!lock.isHeld())
        return statusForErrno(lock.error());
    auto loaded = load(file, service);
    if (loaded.readError)
        return statusForErrno(loaded.readError);
    if (const int refusal = change(loaded.items); refusal != KeychainStatus::Success) {
        // The status of this save is ignored; the caller gets the refusal.
        if (loaded.droppedCorrupt)
            save(file, service, loaded.items);
        return refusal;
    }
    return save(file, service, loaded.items);
}

} // namespace

std::filesystem::path KeychainStore::defaultDirectory()
{
    return platform::userDataDirectory() / "Tessarine" / "keychain";
}

// Function-local static: it is built once, on the first call, and its directory is fixed from then
// on.
KeychainStore& KeychainStore::defaultStore()
{
    static KeychainStore store(defaultDirectory());
    return store;
}

KeychainStore::KeychainStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path KeychainStore::fileForService(const std::string& service) const
{
    return directory_ / (fileNameForService(service) + ".keychain");
}

void KeychainStore::setLogHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(g_logMutex);
    g_logHandler = std::move(handler);
}

int KeychainStore::add(const KeychainItem& item)
{
    // Duplicates are judged by account alone within the service; the generic attribute plays no
    // part.
    return changeItems(directory_, fileForService(item.service), item.service, [&](std::vector<KeychainItem>& items) {
        for (const auto& existing : items)
            if (existing.account == item.account)
                return KeychainStatus::DuplicateItem;
        items.push_back(item);
        return KeychainStatus::Success;
    });
}

int KeychainStore::update(const KeychainQuery& query, const Bytes& data)
{
    // Only data changes; account and generic keep their values on every matching item.
    return changeItems(directory_, fileForService(query.service), query.service, [&](std::vector<KeychainItem>& items) {
        bool found = false;
        for (auto& item : items) {
            if (matches(item, query)) {
                item.data = data;
                found = true;
            }
        }
        return found ? KeychainStatus::Success : KeychainStatus::ItemNotFound;
    });
}

// Though const, it may rewrite the file when corrupt lines were dropped.
KeychainResult KeychainStore::copyMatching(const KeychainQuery& query) const
{
    KeychainResult result;
    const auto file = fileForService(query.service);
    ServiceLock lock(directory_, file);
    if (!lock.isHeld()) {
        result.status = statusForErrno(lock.error());
        return result;
    }
    auto loaded = load(file, query.service);
    if (loaded.readError) {
        result.status = statusForErrno(loaded.readError);
        return result;
    }
    if (loaded.droppedCorrupt)
        save(file, query.service, loaded.items); // a failure is logged; the read still answers
    for (auto& item : loaded.items)
        if (matches(item, query))
            result.items.push_back(std::move(item));
    result.status = result.items.empty() ? KeychainStatus::ItemNotFound : KeychainStatus::Success;
    return result;
}

int KeychainStore::remove(const KeychainQuery& query)
{
    return changeItems(directory_, fileForService(query.service), query.service, [&](std::vector<KeychainItem>& items) {
        const auto before = items.size();
        // When every item matches, the list becomes empty and save deletes the file.
        std::erase_if(items, [&](const KeychainItem& item) { return matches(item, query); });
        return items.size() == before ? KeychainStatus::ItemNotFound : KeychainStatus::Success;
    });
}

} // namespace platform
