/*
 * Keeps a string-keyed dictionary in memory that is loaded from FLTUserDefaults.plist in the
 * store's directory when the store is built, and written back whole by synchronize(). All
 * dictionary reads and writes take dictionaryLock_, and loading or saving the file takes
 * fileLock_. synchronize() copies the dictionary first and writes that copy under the file lock. A
 * process-wide application defaults source, guarded by sourceLock, lets the two migrate methods
 * copy keys into this store, save it, and only then delete the keys from the source.
 */
#include "Trellis/FLTUserDefaults.h"

#include "Trellis/TRLApplicationIdentity.h"
#include "Trellis/TRLLog.h"

#include "platform/foundation/file_utilities.h"
#include "platform/foundation/property_list.h"

#include <system_error>

namespace {

// Guards applicationSource. setApplicationDefaultsSource writes it and currentSource reads it.
std::mutex sourceLock;
std::shared_ptr<FLTApplicationDefaultsSource> applicationSource;

// Hands back a copy of the shared pointer taken under the lock, so the caller keeps that source
// alive even if another thread replaces it in the meantime.
std::shared_ptr<FLTApplicationDefaultsSource> currentSource()
{
    std::lock_guard lock(sourceLock);
    return applicationSource;
}

// Forwards each of the three calls unchanged to the wrapped platform::UserDefaults.
class UserDefaultsSource final : public FLTApplicationDefaultsSource {
public:
    explicit UserDefaultsSource(std::shared_ptr<platform::UserDefaults> defaults) : defaults_(std::move(defaults)) {}
    platform::Value objectForKey(const std::string& key) override { return defaults_->objectForKey(key); }
    void removeObjectForKey(const std::string& key) override { defaults_->removeObjectForKey(key); }
    void synchronize() override { defaults_->synchronize(); }

private:
    std::shared_ptr<platform::UserDefaults> defaults_;
};

} // namespace

std::shared_ptr<FLTApplicationDefaultsSource> FLTApplicationDefaultsSource::sourceForUserDefaults(
    std::shared_ptr<platform::UserDefaults> defaults)
{
    // A null defaults object gives a null source, which the migrate methods treat as having
    // nothing to take over.
    if (!defaults)
        return nullptr;
    return std::make_shared<UserDefaultsSource>(std::move(defaults));
}

// file_ is built from directory_, which works because directory_ is declared before file_ in the
// class.
FLTUserDefaults::FLTUserDefaults(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / "FLTUserDefaults.plist")
{
    std::lock_guard lock(dictionaryLock_);
    // loadDefaults gives null both when there is no file and when the file is unreadable or not a
    // dictionary. In either case the store starts empty, and the first synchronize replaces
    // whatever was there.
    dataDictionary_ = loadDefaults();
    if (!dataDictionary_)
        dataDictionary_ = platform::Dictionary::make();
}

std::filesystem::path FLTUserDefaults::defaultDirectory()
{
    // For example, an identifier of "org/app" becomes "org_app", giving <user
    // data>/org_app/com.tessarine.kit. An empty identifier puts the kit directory directly under
    // the user data directory.
    std::filesystem::path directory = platform::userDataDirectory();
    std::string identifier = TRLSanitizedBundleIdentifier();
    if (!identifier.empty())
        directory /= identifier;
    return directory / std::string(TRLPlatformBundleIdentifier);
}

std::shared_ptr<FLTUserDefaults> FLTUserDefaults::standardUserDefaults()
{
    // A function-local static is initialised once, even when several threads race here, so only
    // the first caller pays for reading the file.
    static std::shared_ptr<FLTUserDefaults> shared = platform::makeObject<FLTUserDefaults>(defaultDirectory());
    return shared;
}

std::shared_ptr<FLTUserDefaults> FLTUserDefaults::storeWithDirectory(std::filesystem::path directory)
{
    return platform::makeObject<FLTUserDefaults>(std::move(directory));
}

void FLTUserDefaults::setApplicationDefaultsSource(std::shared_ptr<FLTApplicationDefaultsSource> source)
{
    std::lock_guard lock(sourceLock);
    applicationSource = std::move(source);
}

platform::DictionaryRef FLTUserDefaults::loadDefaults()
{
    std::lock_guard lock(fileLock_);
    std::error_code error;
    // symlink_status does not follow links, so a symlink at the file path counts as neither a
    // regular file nor absent. It falls through to return null and is left in place.
    auto status = std::filesystem::symlink_status(file_, error);
    if (std::filesystem::is_regular_file(status) || !std::filesystem::exists(status)) {
        // Read as a store even when there is no file yet: a first write killed before its rename
        // leaves only its temporary file, which this removes.
        std::string message;
        auto value = platform::readPropertyListStore(file_.string(), &message);
        // A null value with no message means there was nothing to read, which is a normal first
        // run and is not logged.
        if (!value && message.empty())
            return nullptr;
        if (!value || !value->isDictionary()) {
            TRLLog("[Trellis:UserDefaults] failed to read existing UserDefaults file");
            return nullptr;
        }
        return value->dictionary()->copy();
    }
    // A directory at the file's path would make every write fail. remove_all deletes it with its
    // contents, and the store still starts empty.
    if (std::filesystem::is_directory(status)) {
        TRLLog("[Trellis:UserDefaults] found directory where file expected. Removing conflicting directory");
        std::filesystem::remove_all(file_, error);
        if (error)
            TRLLog(platform::format("[Trellis:UserDefaults] error removing conflicting directory: {error = %@}",
                                    {platform::Value(error.message())}));
    }
    return nullptr;
}

platform::Value FLTUserDefaults::objectForKey(const std::string& key) const
{
    std::lock_guard lock(dictionaryLock_);
    return dataDictionary_->get(platform::Value(key));
}

std::string FLTUserDefaults::stringForKey(const std::string& key) const
{
    platform::Value value = objectForKey(key);
    // A value that is present but not a string, such as a number, also gives "".
    return value.isString() ? value.string() : std::string();
}

bool FLTUserDefaults::hasStringForKey(const std::string& key) const { return objectForKey(key).isString(); }

bool FLTUserDefaults::boolForKey(const std::string& key) const
{
    platform::Value value = objectForKey(key);
    // Only number values count, so a string such as "YES" reads as false.
    return value.isNumber() && value.boolValue();
}

void FLTUserDefaults::setObject(platform::Value value, const std::string& key)
{
    std::lock_guard lock(dictionaryLock_);
    // The change exists only in memory until synchronize() writes it out.
    dataDictionary_->setOrRemove(platform::Value(key), std::move(value));
}

void FLTUserDefaults::setString(const std::string& value, const std::string& key) { setObject(platform::Value(value), key); }
void FLTUserDefaults::setBool(bool value, const std::string& key) { setObject(platform::Value(value), key); }

void FLTUserDefaults::removeObjectForKey(const std::string& key)
{
    std::lock_guard lock(dictionaryLock_);
    dataDictionary_->remove(platform::Value(key));
}

void FLTUserDefaults::removeAllObjects()
{
    std::lock_guard lock(dictionaryLock_);
    dataDictionary_->removeAll();
}

platform::DictionaryRef FLTUserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(dictionaryLock_);
    // Callers get a copy taken under the lock, which synchronize can serialise without holding
    // dictionaryLock_.
    return dataDictionary_->copy();
}

void FLTUserDefaults::synchronize()
{
    // The snapshot is taken before the file lock: a change made while the write runs is saved by
    // the next call.
    platform::DictionaryRef snapshot = dictionaryRepresentation();
    std::lock_guard lock(fileLock_);
    std::error_code error;
    // A failure to create the directory is only logged. The write is still attempted, and its own
    // failure is logged as well.
    if (!std::filesystem::is_directory(directory_)) {
        std::filesystem::create_directories(directory_, error);
        if (error)
            TRLLog(platform::format("[Trellis:UserDefaults] failed to create directory with error:%@",
                                    {platform::Value(error.message())}));
    }
    std::string reason;
    // 0644 is octal: the owner may read and write, and everyone else may only read.
    if (!platform::writePropertyListStore(platform::Value(snapshot), file_.string(), 0644, &reason)) {
        // The store names the file before its reason ("<path>: No space left on device"); the line
        // names it already.
        const std::string prefix = file_.string() + ": ";
        // rfind with position 0 tests for a prefix. For example, "/d/FLTUserDefaults.plist: No
        // space left on device" is cut to "No space left on device".
        if (reason.rfind(prefix, 0) == 0)
            reason.erase(0, prefix.size());
        TRLLog(platform::format("[Trellis:UserDefaults] Unable to open file for writing at path %@: %@",
                                {platform::Value(file_.string()), platform::Value(reason)}));
    }
}

void FLTUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys)
{
    // Every present key is copied and the store is saved once before anything is removed from the
    // source, so a value is never deleted there before it is on disk here. If no listed key was
    // present, the source is not touched. Once any key is copied, every listed key is removed,
    // including the absent ones.
    auto source = currentSource();
    if (!source)
        return;
    bool copied = false;
    for (const auto& key : keys) {
        platform::Value value = source->objectForKey(key);
        if (value.isNil())
            continue;
        setObject(value, key);
        copied = true;
    }
    if (!copied)
        return;
    synchronize();
    for (const auto& key : keys)
        source->removeObjectForKey(key);
    source->synchronize();
}

platform::Value FLTUserDefaults::objectForKeyByMigratingFromNSUserDefaults(const std::string& key)
{
    // An empty key returns nil without consulting either store.
    if (key.empty())
        return {};
    // A value already in this store wins, and the source is consulted only when the key is missing
    // here.
    platform::Value value = objectForKey(key);
    if (!value.isNil())
        return value;
    auto source = currentSource();
    if (!source)
        return {};
    value = source->objectForKey(key);
    if (value.isNil())
        return {};
    // Uses the same order as migrateFromNSUserDefaults: save here first, then remove from the
    // source.
    setObject(value, key);
    synchronize();
    source->removeObjectForKey(key);
    source->synchronize();
    return value;
}
