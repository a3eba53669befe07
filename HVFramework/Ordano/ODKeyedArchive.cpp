/*
 * Turns object trees into a keyed archive and back, and moves the archive bytes to and from disk.
 * ODCoder wraps one shared dictionary per object; archivedData nests the root coder's dictionary
 * under "$top" beside "$archiver" and "$version", then serialises it as an XML property list. On
 * the way out, archivable rebuilds the tree without any value a property list cannot hold.
 * unarchive parses the text, checks the archiver name and hands back a coder over the "$top"
 * dictionary, while the file helpers read or store the raw bytes.
 */
#include "HVFramework/Ordano/ODKeyedArchive.h"

#include "platform/foundation/file_utilities.h"
#include "platform/foundation/property_list.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

using platform::Value;

ODCoder::ODCoder() : storage_(platform::Dictionary::make()) {}

// A null dictionary is replaced by a fresh one, so storage_ is never null and every accessor may
// dereference it.
ODCoder::ODCoder(platform::DictionaryRef storage) : storage_(storage ? std::move(storage) : platform::Dictionary::make()) {}

void ODCoder::encodeObject(const Value& value, const std::string& key) { storage_->setOrRemove(Value(key), value); }
void ODCoder::encodeBool(bool value, const std::string& key) { storage_->set(Value(key), Value(value)); }
void ODCoder::encodeDouble(double value, const std::string& key) { storage_->set(Value(key), Value(value)); }
void ODCoder::encodeInteger(std::int64_t value, const std::string& key) { storage_->set(Value(key), Value(value)); }

Value ODCoder::decodeObject(const std::string& key) const { return storage_->get(Value(key)); }
bool ODCoder::decodeBool(const std::string& key) const { return decodeObject(key).boolValue(); }
double ODCoder::decodeDouble(const std::string& key) const { return decodeObject(key).doubleValue(); }
std::int64_t ODCoder::decodeInteger(const std::string& key) const { return decodeObject(key).integerValue(); }
bool ODCoder::containsValueForKey(const std::string& key) const { return storage_->contains(Value(key)); }

std::string ODCoder::className() const { return decodeObject(ODKeyedArchive::kClassKey).string(); }
void ODCoder::setClassName(const std::string& name) { storage_->set(Value(ODKeyedArchive::kClassKey), Value(name)); }

namespace ODKeyedArchive {
namespace {

constexpr const char* kArchiverName = "ODKeyedArchiver";
constexpr std::int64_t kVersion = 1;

// What a property list can carry: anything else (an object as identifier, a null placeholder) is
// left out rather than making the whole save fail.
std::optional<Value> archivable(const Value& value)
{
    // Scalars pass through unchanged, while arrays and dictionaries are rebuilt recursively so
    // their unarchivable members can be dropped.
    switch (value.kind()) {
    case Value::Kind::String:
    case Value::Kind::Number:
    case Value::Kind::Data:
    case Value::Kind::Date:
        return value;
    case Value::Kind::Array: {
        auto array = platform::Array::make();
        for (const auto& item : *value.array()) {
            if (auto kept = archivable(item))
                array->add(std::move(*kept));
        }
        return Value(array);
    }
    case Value::Kind::Dictionary: {
        auto dictionary = platform::Dictionary::make();
        for (const auto& entry : *value.dictionary()) {
            // Entries with non-string keys are skipped because property list dictionary keys must
            // be strings: {"a": 1, 5: "x"} becomes {"a": 1}.
            if (!entry.first.isString())
                continue;
            if (auto kept = archivable(entry.second))
                dictionary->set(entry.first, std::move(*kept));
        }
        return Value(dictionary);
    }
    default:
        // Only an unarchivable root makes the whole result empty; a nested one just disappears
        // from its container.
        return std::nullopt;
    }
}

} // namespace

std::string propertyListText(const Value& value)
{
    auto kept = archivable(value);
    // Returns an empty string both for an unarchivable root and when XML generation fails, so
    // callers cannot tell the two apart.
    if (!kept)
        return {};
    return platform::propertyListXML(*kept).value_or(std::string());
}

std::optional<Value> propertyListValue(const std::string& text) { return platform::propertyListFromXML(text); }

platform::Bytes archivedData(const ODCoder& root)
{
    ODCoder archive;
    archive.encodeObject(Value(kArchiverName), "$archiver");
    archive.encodeInteger(kVersion, "$version");
    archive.encodeObject(root.value(), "$top");
    // The outer value is always a dictionary, so the root's unarchivable keys are dropped rather
    // than emptying the archive.
    return platform::bytesFromString(propertyListText(archive.value()));
}

std::optional<ODCoder> unarchive(const platform::Bytes& data)
{
    auto value = propertyListValue(platform::stringFromBytes(data));
    if (!value || !value->isDictionary())
        return std::nullopt;
    ODCoder archive(value->dictionary());
    // The archiver name is the only format check: "$version" is written but never compared on
    // reading.
    if (archive.decodeObject("$archiver").string() != kArchiverName)
        return std::nullopt;
    auto top = archive.decodeObject("$top");
    if (!top.isDictionary())
        return std::nullopt;
    // The returned coder reads from the parsed dictionary itself, so decoding copies no entries.
    return ODCoder(top.dictionary());
}

namespace {

// Zero, or the errno of the step that failed.
int writeLocked(const std::filesystem::path& path, const platform::Bytes& data)
{
    const auto* bytes = reinterpret_cast<const char*>(data.data());
    // Stored with permission bits 0644.
    return platform::saveStoredFile(path, std::string_view(bytes, data.size()), 0644);
}

} // namespace

bool writeAtomically(const std::filesystem::path& path, const platform::Bytes& data, int* error)
{
    const int failure = writeLocked(path, data);
    // The error slot receives 0 on success too, so callers can read it unconditionally.
    if (error)
        *error = failure;
    return failure == 0;
}

std::optional<platform::Bytes> openFile(const std::filesystem::path& path)
{
    auto bytes = platform::loadStoredFile(path);
    if (!bytes)
        return std::nullopt;
    return platform::Bytes(bytes->begin(), bytes->end());
}

std::optional<platform::Bytes> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The extra parentheses keep this a variable definition rather than a function declaration.
    platform::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching end of file sets eof and fail, which is normal here; only bad() signals a real read
    // error.
    if (in.bad())
        return std::nullopt;
    return data;
}

} // namespace ODKeyedArchive
