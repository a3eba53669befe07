/*
 * Turns values into a tagged binary archive (Writer) and back (Reader), and stores those archives
 * as keychain items of one service, one item per string key. Every write is archived before the
 * store is touched. Every read passes through decodeOrDiscard, which removes an item that does not
 * decode. setData looks the item up first to choose between add and update, then switches to the
 * other call once if the store reports that the item appeared or vanished meanwhile. One
 * user-defaults source, set process-wide under its own mutex, feeds
 * migrateUserDefaultsObjectWithKey.
 */
#include "HVFramework/HVFoundation/HVKeychain.h"

#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/format.h"

#include <bit>
#include <cstring>

using platform::Bytes;
using platform::KeychainStatus::DuplicateItem;
using platform::KeychainStatus::ItemNotFound;
using platform::KeychainStatus::Success;
using platform::Value;

namespace {

// Archive layout: the magic "HVKA", a format byte, then one value. Each value is a tag byte and its
// payload; lengths and counts are 32-bit and numbers 64-bit, all big-endian.
constexpr char kMagic[] = {'H', 'V', 'K', 'A'};
// Reader::magic rejects any other format byte, so changing this value makes every existing archive
// read as nil, and each such item is then removed on its next read.
constexpr std::uint8_t kFormat = 1;
// Deeper nesting than any value the program stores; it bounds the reader's recursion on damaged or
// hostile data.
constexpr int kMaxDepth = 64;

// These byte values are what is written to the store. Reader switches on them, so renumbering one
// makes stored archives hit its default case, read as nil and get removed.
enum Tag : std::uint8_t {
    kNull = 'N',
    kTrue = 'T',
    kFalse = 'F',
    kSigned = 'i',
    kUnsigned = 'u',
    kDouble = 'd',
    kFloat = 'f',
    kString = 's',
    kData = 'b',
    kDate = 't',
    kArray = 'a',
    kDictionary = 'D',
    kSet = 'S',
};

// Appends to bytes as it goes; a false answer can leave a partial archive behind, which
// archivedData then drops.
class Writer {
public:
    Bytes bytes;

    void u8(std::uint8_t v) { bytes.push_back(v); }
    // Big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
    void u32(std::uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void u64(std::uint64_t v)
    {
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void raw(const void* data, std::size_t n)
    {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }

    // The root is depth 0 and each container passes depth + 1 to its members, so a value nested
    // past kMaxDepth fails the whole archive.
    bool value(const Value& v, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        switch (v.kind()) {
        case Value::Kind::Null:
            u8(kNull);
            return true;
        case Value::Kind::Number:
            switch (v.numberType()) {
            case Value::NumberType::Bool:
                u8(v.boolValue() ? kTrue : kFalse);
                return true;
            case Value::NumberType::Signed:
                u8(kSigned);
                // Stored as its two's-complement bit pattern; Reader casts it back, so -1 is
                // written as eight 0xFF bytes and reads back as -1.
                u64(static_cast<std::uint64_t>(v.integerValue()));
                return true;
            case Value::NumberType::Unsigned:
                u8(kUnsigned);
                u64(v.unsignedLongLongValue());
                return true;
            case Value::NumberType::Double: {
                // A float keeps describing itself with float precision once read back.
                const bool isFloat = v.description() != platform::numberDescription(v.doubleValue());
                u8(isFloat ? kFloat : kDouble);
                // Doubles and floats both carry the full 64 bits of the double; only the tag
                // differs, and Reader narrows a kFloat back to float.
                u64(std::bit_cast<std::uint64_t>(v.doubleValue()));
                return true;
            }
            }
            // A number type not handled above cannot be archived.
            return false;
        case Value::Kind::String:
            return sized(kString, v.string().data(), v.string().size());
        case Value::Kind::Data:
            return sized(kData, v.data().data(), v.data().size());
        case Value::Kind::Date:
            u8(kDate);
            // The seconds since 1970 are stored as the bit pattern of the double.
            u64(std::bit_cast<std::uint64_t>(v.date().secondsSince1970));
            return true;
        case Value::Kind::Array:
            return sequence(kArray, v.array()->items(), depth);
        case Value::Kind::Set:
            return sequence(kSet, v.set()->members(), depth);
        case Value::Kind::Dictionary: {
            const auto& entries = v.dictionary()->entries();
            // Counts must fit the 32-bit field, as for strings, data and sequences.
            if (entries.size() > UINT32_MAX)
                return false;
            u8(kDictionary);
            u32(static_cast<std::uint32_t>(entries.size()));
            // Each entry is written as key and then item, the order in which Reader reads them
            // back.
            for (const auto& [key, item] : entries)
                if (!value(key, depth + 1) || !value(item, depth + 1))
                    return false;
            return true;
        }
        // These kinds have no tag, so a value holding one anywhere, even nested, cannot be
        // archived.
        case Value::Kind::Nil:
        case Value::Kind::Object:
        case Value::Kind::Error:
        case Value::Kind::Struct:
            return false;
        }
        return false;
    }

private:
    // Writes tag, 32-bit length, then the bytes: a 3-byte string becomes the tag, 00 00 00 03 and
    // the 3 bytes.
    bool sized(Tag tag, const void* data, std::size_t n)
    {
        if (n > UINT32_MAX)
            return false;
        u8(tag);
        u32(static_cast<std::uint32_t>(n));
        raw(data, n);
        return true;
    }
    bool sequence(Tag tag, const std::vector<Value>& items, int depth)
    {
        if (items.size() > UINT32_MAX)
            return false;
        u8(tag);
        u32(static_cast<std::uint32_t>(items.size()));
        for (const auto& item : items)
            if (!value(item, depth + 1))
                return false;
        return true;
    }
};

// Walks data_ by reference, so the bytes must outlive the reader. ok_ latches false on the first
// failure; after that every read answers 0 or nil and pos_ no longer moves.
class Reader {
public:
    explicit Reader(const Bytes& data) : data_(data) {}

    bool atEnd() const { return pos_ == data_.size(); }

    // Needs at least the four magic bytes plus the format byte, so anything shorter than 5 bytes
    // fails before any comparison.
    bool magic()
    {
        if (data_.size() < sizeof(kMagic) + 1 || std::memcmp(data_.data(), kMagic, sizeof(kMagic)) != 0)
            return false;
        pos_ = sizeof(kMagic);
        return u8() == kFormat;
    }

    // nil on any damage: unknown tag, a length past the end, too deep, a nil-valued member.
    Value value(int depth)
    {
        // Once a read has failed, every nested call returns nil at once, so the failure unwinds
        // through all the containers.
        if (depth > kMaxDepth || !ok_)
            return fail();
        switch (u8()) {
        case kNull:
            return Value::null();
        case kTrue:
            return Value(true);
        case kFalse:
            return Value(false);
        // This reverses the writer's cast, turning the stored bits back into the signed value.
        case kSigned:
            return Value(static_cast<std::int64_t>(u64()));
        case kUnsigned:
            return Value(u64());
        case kDouble:
            return Value(std::bit_cast<double>(u64()));
        case kFloat:
            return Value(static_cast<float>(std::bit_cast<double>(u64())));
        case kString: {
            auto bytes = sized();
            if (!ok_)
                return fail();
            std::string text(bytes.begin(), bytes.end());
            // Invalid UTF-8 fails the whole archive, not only this string.
            if (!platform::isValidUTF8(text))
                return fail();
            return Value(std::move(text));
        }
        case kData: {
            auto bytes = sized();
            return ok_ ? Value(std::move(bytes)) : fail();
        }
        case kDate:
            return Value(platform::Date{std::bit_cast<double>(u64())});
        case kArray:
        case kSet: {
            // The tag byte just consumed sits at pos_ - 1, which tells a set from an array so both
            // can share one loop.
            const bool isSet = data_[pos_ - 1] == kSet;
            std::vector<Value> items;
            const std::uint32_t count = u32();
            // items grows only as members are read, so a damaged count such as 0xFFFFFFFF over
            // short data allocates nothing in advance and ends at the first read past the end.
            for (std::uint32_t i = 0; ok_ && i < count; ++i) {
                Value item = value(depth + 1);
                // The writer never emits nil, so a nil member can only mean the member failed to
                // read.
                if (item.isNil())
                    return fail();
                items.push_back(std::move(item));
            }
            if (!ok_)
                return fail();
            return isSet ? Value(platform::Set::make(std::move(items))) : Value::makeArray(std::move(items));
        }
        case kDictionary: {
            auto dictionary = platform::Dictionary::make();
            const std::uint32_t count = u32();
            for (std::uint32_t i = 0; ok_ && i < count; ++i) {
                Value key = value(depth + 1);
                Value item = value(depth + 1);
                if (key.isNil() || item.isNil())
                    return fail();
                dictionary->set(key, std::move(item));
            }
            return ok_ ? Value(dictionary) : fail();
        }
        default:
            return fail();
        }
    }

private:
    // Returns nil and latches ok_, so callers and atEnd() see the damage.
    Value fail()
    {
        ok_ = false;
        return Value();
    }
    bool need(std::size_t n)
    {
        // pos_ never exceeds size(), so comparing the remaining byte count with n cannot
        // underflow, and there is no pos_ + n that could overflow.
        if (!ok_ || data_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    std::uint8_t u8()
    {
        if (!need(1))
            return 0;
        return data_[pos_++];
    }
    std::uint32_t u32()
    {
        if (!need(4))
            return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | data_[pos_++];
        return v;
    }
    std::uint64_t u64()
    {
        if (!need(8))
            return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | data_[pos_++];
        return v;
    }
    // Failure answers empty bytes, which is also a valid payload, so callers check ok_ rather than
    // the result.
    Bytes sized()
    {
        const std::uint32_t n = u32();
        if (!need(n))
            return {};
        Bytes bytes(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return bytes;
    }

    const Bytes& data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Guards standardDefaults, which is shared by every HVKeychain rather than belonging to one.
std::mutex defaultsMutex;
std::shared_ptr<HVUserDefaultsSource> standardDefaults;

} // namespace

// Magic, format byte, then the root value at depth 0; if the writer refuses anything, the partial
// bytes are dropped.
std::optional<Bytes> HVKeychain::archivedData(const Value& object)
{
    Writer writer;
    writer.raw(kMagic, sizeof(kMagic));
    writer.u8(kFormat);
    if (!writer.value(object, 0))
        return std::nullopt;
    return std::move(writer.bytes);
}

Value HVKeychain::unarchiveObject(const Bytes& data)
{
    Reader reader(data);
    if (!reader.magic())
        return Value();
    Value value = reader.value(0);
    // Trailing bytes reject the archive: a valid archive with one extra byte appended reads as
    // nil.
    return reader.atEnd() ? value : Value();
}

const std::shared_ptr<HVKeychain>& HVKeychain::defaultKeychain()
{
    // A function-local static is initialised once, even when first called from several threads.
    static const std::shared_ptr<HVKeychain> shared = create();
    return shared;
}

std::shared_ptr<HVKeychain> HVKeychain::create()
{
    return createWithServiceIdentifier(kMainServiceIdentifier);
}

std::shared_ptr<HVKeychain> HVKeychain::createWithServiceIdentifier(std::string serviceIdentifier,
                                                                    std::optional<platform::KeychainStore> store)
{
    auto keychain = platform::makeObject<HVKeychain>();
    keychain->serviceIdentifier_ = std::move(serviceIdentifier);
    keychain->store_ = store ? std::move(*store) : platform::KeychainStore::defaultStore();
    return keychain;
}

std::string HVKeychain::serviceIdentifier() const
{
    // Each call copies the identifier under the lock, because setServiceIdentifier may replace it
    // from another thread.
    std::lock_guard lock(mutex_);
    return serviceIdentifier_;
}

void HVKeychain::setServiceIdentifier(std::string serviceIdentifier)
{
    std::lock_guard lock(mutex_);
    serviceIdentifier_ = std::move(serviceIdentifier);
}

void HVKeychain::setStandardUserDefaults(std::shared_ptr<HVUserDefaultsSource> defaults)
{
    std::lock_guard lock(defaultsMutex);
    standardDefaults = std::move(defaults);
}

std::shared_ptr<HVUserDefaultsSource> HVKeychain::standardUserDefaults()
{
    std::lock_guard lock(defaultsMutex);
    return standardDefaults;
}

platform::KeychainQuery HVKeychain::lookup(const std::string& key) const
{
    return {serviceIdentifier(), key, key};
}

void HVKeychain::logFailure(const std::string& message) const
{
    HVLog("HVFramework/HVFoundation", staticClass(), 3, message);
}

// The initial lookup only chooses between add and update; a lookup error other than not-found
// stops before any write.
bool HVKeychain::setData(const Bytes& data, const std::string& key)
{
    const auto query = lookup(key);
    int status = store_.copyMatching(query).status;
    if (status != Success && status != ItemNotFound) {
        logFailure(platform::format("Fetching failed for key: %@!", {Value(key)}));
        return false;
    }
    // Another thread or process may add or remove the item between the lookup and the write; the
    // store answers that with a status, and the write then goes the other way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Trace: the item is missing, so add; DuplicateItem means someone added it meanwhile, so
        // the second pass updates. The item is present, so update; ItemNotFound means someone
        // removed it, so the second pass adds.
        if (status == ItemNotFound) {
            status = store_.add({query.service, key, key, data});
            if (status == Success)
                return true;
            if (status != DuplicateItem) {
                logFailure(platform::format("Adding failed for key: %@!", {Value(key)}));
                return false;
            }
            // Setting Success sends the next pass to the update branch.
            status = Success;
        } else {
            status = store_.update(query, data);
            if (status == Success)
                return true;
            if (status != ItemNotFound) {
                logFailure(platform::format("Updating failed for key: %@!", {Value(key)}));
                return false;
            }
        }
    }
    // Reached only when both passes lost a race. It is logged as an update failure whichever write
    // came last.
    logFailure(platform::format("Updating failed for key: %@!", {Value(key)}));
    return false;
}

// A missing item is not logged. Success with no items counts as a failure, and only the first
// match is used.
std::optional<Bytes> HVKeychain::dataForKey(const std::string& key)
{
    auto result = store_.copyMatching(lookup(key));
    if (result.status == ItemNotFound)
        return std::nullopt;
    if (result.status != Success || result.items.empty()) {
        logFailure(platform::format("Fetching failed for key: %@!", {Value(key)}));
        return std::nullopt;
    }
    return std::move(result.items.front().data);
}

// The result of the removal is ignored; the caller gets nil either way.
Value HVKeychain::decodeOrDiscard(const Bytes& data, const std::string& key)
{
    Value object = unarchiveObject(data);
    if (object.isNil()) {
        logFailure(platform::format("Stored data does not represent a valid object! Removing key: %@",
                                    {Value(key)}));
        store_.remove(lookup(key));
    }
    return object;
}

// Archiving comes before any store call, so a value that cannot be archived leaves the existing
// item untouched.
bool HVKeychain::setObject(const Value& object, const std::string& key)
{
    if (object.isNil())
        return removeObjectForKey(key);
    auto data = archivedData(object);
    if (!data) {
        logFailure(platform::format("Archiving failed for key: %@!", {Value(key)}));
        return false;
    }
    return setData(*data, key);
}

Value HVKeychain::objectForKey(const std::string& key)
{
    auto data = dataForKey(key);
    if (!data)
        return Value();
    return decodeOrDiscard(*data, key);
}

// There is no lookup first: the add itself refuses with DuplicateItem when the key exists, and
// that refusal is what makes this step atomic.
Value HVKeychain::addObjectIfAbsent(const Value& object, const std::string& key)
{
    auto data = archivedData(object);
    if (!data) {
        logFailure(platform::format("Archiving failed for key: %@!", {Value(key)}));
        return Value();
    }
    const auto query = lookup(key);
    const int status = store_.add({query.service, key, key, *data});
    // Answers the caller's own value, not one read back from the store.
    if (status == Success)
        return object;
    if (status == DuplicateItem) {
        // Someone else was first; theirs is the value. When theirs does not decode it has been
        // removed by now, and this one takes its place.
        if (Value existing = objectForKey(key); !existing.isNil())
            return existing;
        // This add can still lose to another writer; that case falls through to the log and nil.
        if (store_.add({query.service, key, key, *data}) == Success)
            return object;
    }
    logFailure(platform::format("Adding failed for key: %@!", {Value(key)}));
    return Value();
}

bool HVKeychain::removeObjectForKey(const std::string& key)
{
    // Every status other than Success is logged, including ItemNotFound.
    const int status = store_.remove(lookup(key));
    if (status != Success)
        logFailure(platform::format("Removing failed for key: %@!", {Value(key)}));
    return status == Success || status == ItemNotFound;
}

// The listing uses the service alone, then each account is removed in turn. A failed removal is
// logged and the loop continues.
void HVKeychain::removeAllObjects()
{
    auto result = store_.copyMatching({serviceIdentifier()});
    if (result.status == ItemNotFound)
        return;
    if (result.status != Success) {
        logFailure("Listing failed!");
        return;
    }
    for (const auto& item : result.items)
        removeObjectForKey(item.account);
}

// Side effect: items that do not decode are removed from the store while the dictionary is built.
platform::DictionaryRef HVKeychain::dictionaryRepresentation()
{
    auto dictionary = platform::Dictionary::make();
    auto result = store_.copyMatching({serviceIdentifier()});
    if (result.status == ItemNotFound)
        return dictionary;
    if (result.status != Success) {
        logFailure("Listing failed!");
        return dictionary;
    }
    for (const auto& item : result.items) {
        Value object = decodeOrDiscard(item.data, item.account);
        if (!object.isNil())
            dictionary->set(Value(item.account), std::move(object));
    }
    return dictionary;
}

// The keychain write comes first. If setObject fails, the user-defaults value stays where it was
// and nothing is lost.
bool HVKeychain::migrateUserDefaultsObjectWithKey(const std::string& key)
{
    auto defaults = standardUserDefaults();
    if (!defaults)
        return false;
    Value object = defaults->objectForKey(key);
    if (object.isNil())
        return false;
    if (!setObject(object, key))
        return false;
    defaults->removeObjectForKey(key);
    defaults->synchronize();
    return true;
}
