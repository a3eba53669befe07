/*
 * Keeps a program's defaults in three dictionaries: command-line arguments, a persistent domain
 * stored as a property-list file under the XDG config directory, and registered fallbacks, looked
 * up in that order under lock_. setObject changes the persistent domain, counts the change in
 * changes_ and wakes a writer thread started on first use. writePending copies the domain and
 * stores it whenever changes_ is ahead of written_. synchronize writes on the caller's thread, and
 * the destructor stops the writer and then writes what is still pending.
 */
#include "platform/foundation/user_defaults.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

// Guards only g_standard; each instance has its own lock_.
std::mutex g_standardLock;
std::shared_ptr<UserDefaults> g_standard;

bool isPropertyListKind(const Value& value)
{
    std::string ignored;
    // A value counts as storable when it serializes; the XML is built and then thrown away.
    return propertyListXML(value, &ignored).has_value();
}

bool looksLikeNumber(std::string_view text)
{
    // "-5" or "-.5" is a value (a negative number), not a key.
    return !text.empty() && ((text[0] >= '0' && text[0] <= '9') || text[0] == '.');
}

std::string executableName()
{
    std::error_code error;
    // If the link cannot be read, the name is "unknown".
    auto target = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("unknown") : target.filename().string();
}

} // namespace

UserDefaults::UserDefaults(std::filesystem::path file, DictionaryRef arguments)
    : file_(std::move(file)), arguments_(arguments ? std::move(arguments) : Dictionary::make()),
      persistent_(Dictionary::make()), registered_(Dictionary::make())
{
    // A missing or unreadable file leaves the persistent domain empty.
    load();
}

UserDefaults::~UserDefaults()
{
    {
        std::lock_guard lock(lock_);
        // Set under lock_ so that the writer's wait predicate and startWriter both see it.
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
    // What the writer had not reached yet.
    std::unique_lock lock(lock_);
    if (changes_ != written_) {
        // synchronize takes lock_ itself, and std::mutex is not recursive.
        lock.unlock();
        synchronize();
    }
}

std::shared_ptr<UserDefaults> UserDefaults::create(std::filesystem::path file, std::vector<std::string> arguments)
{
    return makeObject<UserDefaults>(std::move(file), argumentDomainFromArguments(arguments));
}

std::shared_ptr<UserDefaults> UserDefaults::createForIdentifier(const std::string& bundleIdentifier,
                                                                std::vector<std::string> arguments)
{
    return create(fileForIdentifier(bundleIdentifier), std::move(arguments));
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults()
{
    std::lock_guard lock(g_standardLock);
    if (!g_standard) {
        std::string identifier = Bundle::mainBundle()->bundleIdentifier();
        if (identifier.empty())
            identifier = executableName();
        g_standard = createForIdentifier(identifier, processArguments());
    }
    return g_standard;
}

void UserDefaults::setStandardUserDefaults(std::shared_ptr<UserDefaults> defaults)
{
    std::lock_guard lock(g_standardLock);
    g_standard = std::move(defaults);
}

std::filesystem::path UserDefaults::userConfigDirectory()
{
    // XDG: an unset, empty or relative XDG_CONFIG_HOME means ~/.config.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative value such as "config" is ignored; with HOME unset as well, the result is
    // /tmp/.config.
    if (configHome && configHome[0] == '/')
        return configHome;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".config";
}

std::filesystem::path UserDefaults::fileForIdentifier(const std::string& bundleIdentifier)
{
    // The identifier comes from a bundle's Info.plist: it must stay one file name.
    std::string name = bundleIdentifier;
    // Example: "com.x/y" becomes "com.x_y"; "" becomes "_" and ".." becomes "_..".
    for (char& c : name) {
        if (c == '/' || c == '\0')
            c = '_';
    }
    if (name.empty() || name == "." || name == "..")
        name = "_" + name;
    return userConfigDirectory() / "Tessarine" / "preferences" / (name + ".plist");
}

DictionaryRef UserDefaults::argumentDomainFromArguments(const std::vector<std::string>& arguments)
{
    auto domain = Dictionary::make();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Skips "-", "--name" and negative numbers. "-Width 640" sets Width to the string "640",
        // and the next word is taken even when it starts with '-'. A trailing "-name" with no
        // value ends the scan.
        if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-' || looksLikeNumber(argument.substr(1)))
            continue;
        if (i + 1 >= arguments.size())
            break;
        domain->set(Value(argument.substr(1)), Value(arguments[i + 1]));
        ++i;
    }
    return domain;
}

std::vector<std::string> UserDefaults::processArguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // Arguments are NUL-separated. A final NUL adds no empty argument: "a\0b\0" gives "a" and "b".
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (!arguments.empty())
        arguments.erase(arguments.begin()); // the program's name
    return arguments;
}

void UserDefaults::load()
{
    std::string message;
    auto stored = readPropertyListStore(file_.string(), &message);
    if (stored && stored->isDictionary()) {
        // A copy, so later edits do not touch the parsed value.
        persistent_ = stored->dictionary()->copy();
        return;
    }
    // A damaged file is left for the user to inspect until the next change replaces it.
    if (stored)
        message = file_.string() + ": not a dictionary";
    // An empty message means there was no file, so nothing is printed.
    if (!message.empty())
        std::fprintf(stderr, "UserDefaults: ignoring %s\n", message.c_str());
}

Value UserDefaults::objectForKey(std::string_view key) const
{
    const Value name{std::string(key)};
    std::lock_guard lock(lock_);
    // Arguments win over the persistent domain, which wins over registered defaults.
    Value value = arguments_->get(name);
    if (value.isNil())
        value = persistent_->get(name);
    if (value.isNil())
        value = registered_->get(name);
    return value;
}

std::string UserDefaults::stringForKey(std::string_view key) const
{
    const Value value = objectForKey(key);
    if (value.isString())
        return value.string();
    // A number comes back as its description text; other kinds give "".
    if (value.isNumber())
        return value.description();
    return {};
}

bool UserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }
std::int64_t UserDefaults::integerForKey(std::string_view key) const { return objectForKey(key).integerValue(); }
double UserDefaults::doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }

bool UserDefaults::setObject(Value value, std::string_view key)
{
    // Nil skips the check and goes to setOrRemove.
    if (!value.isNil() && !isPropertyListKind(value)) {
        std::fprintf(stderr, "UserDefaults: refusing a value for \"%.*s\" that a property list cannot hold\n",
                     int(key.size()), key.data());
        return false;
    }
    // Notices are sent outside lock_, so an observer that calls objectForKey does not deadlock on
    // the non-recursive mutex.
    willChangeValueForKey(key);
    {
        std::lock_guard lock(lock_);
        persistent_->setOrRemove(Value(std::string(key)), std::move(value));
        ++changes_;
        // Started under lock_ so that writer_ and stopping_ are read consistently.
        startWriter();
    }
    wake_.notify_all();
    didChangeValueForKey(key);
    return true;
}

void UserDefaults::registerDefaults(const DictionaryRef& defaults)
{
    if (!defaults)
        return;
    // Non-string keys are skipped, and each key gets its own pair of notices.
    for (const auto& key : defaults->keys()) {
        if (!key.isString())
            continue;
        willChangeValueForKey(key.string());
        {
            std::lock_guard lock(lock_);
            registered_->set(key, defaults->get(key));
        }
        didChangeValueForKey(key.string());
    }
}

DictionaryRef UserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(lock_);
    // Built from the lowest precedence up, with later sets overriding, so the result matches what
    // objectForKey returns.
    auto merged = registered_->copy();
    for (const auto& [key, value] : *persistent_)
        merged->set(key, value);
    for (const auto& [key, value] : *arguments_)
        merged->set(key, value);
    return merged;
}

DictionaryRef UserDefaults::persistentDomain() const
{
    std::lock_guard lock(lock_);
    return persistent_->copy();
}

DictionaryRef UserDefaults::argumentDomain() const
{
    std::lock_guard lock(lock_);
    return arguments_->copy();
}

DictionaryRef UserDefaults::registeredDefaults() const
{
    std::lock_guard lock(lock_);
    return registered_->copy();
}

bool UserDefaults::synchronize()
{
    std::unique_lock lock(lock_);
    return writePending(lock);
}

// Called with lock_ held; returns with it held.
bool UserDefaults::writePending(std::unique_lock<std::mutex>& lock)
{
    if (changes_ == written_)
        return true;
    // lock_ is released before waiting on writeLock_. The writer holds writeLock_ while it takes
    // lock_ again, so waiting the other way round could deadlock.
    lock.unlock();
    // The snapshot is taken under the write lock, so writes reach the file in the order of the
    // changes they carry: a slower, older write never lands over a newer one.
    std::lock_guard writing(writeLock_);
    lock.lock();
    // Another writer may have stored everything while this one waited.
    if (changes_ == written_)
        return true;
    // count marks the changes this snapshot contains; changes made after it stay pending.
    const std::uint64_t count = changes_;
    const Value snapshot(persistent_->copy());
    lock.unlock();
    std::string message;
    const bool written = writePropertyListStore(snapshot, file_.string(), 0600, &message);
    if (!written)
        std::fprintf(stderr, "UserDefaults: could not write %s\n", message.c_str());
    lock.lock();
    // written_ only moves forward.
    if (written && count > written_)
        written_ = count;
    return written;
}

void UserDefaults::startWriter()
{
    // There is one writer thread for the object's life; it is joined only in the destructor.
    if (writer_.joinable() || stopping_)
        return;
    writer_ = std::thread([this] { writerLoop(); });
}

void UserDefaults::writerLoop()
{
    pthread_setname_np(pthread_self(), "UserDefaultsWriter");
    std::unique_lock lock(lock_);
    std::uint64_t failedAt = 0;
    for (;;) {
        // A failed write is not retried in a loop: the next change (or synchronize) tries again.
        wake_.wait(lock, [&] { return stopping_ || (changes_ != written_ && changes_ != failedAt); });
        if (stopping_)
            return;
        // Read before writePending, because changes_ can grow while lock_ is released during the
        // write.
        const std::uint64_t attempt = changes_;
        if (!writePending(lock))
            failedAt = attempt;
    }
}

} // namespace platform
