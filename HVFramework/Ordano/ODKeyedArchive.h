#pragma once
// The keyed archive of the task library: the format of the task manager's file "shared.tm".
//
// Every archived object is a dictionary of keyed values that also names the object's class under
// "$class"; objects nest (a manager holds queues, a queue holds tasks). The file is an XML property
// list whose top-level dictionary holds "$archiver" ("ODKeyedArchiver"), "$version" (1) and the
// root object's keys under "$top":
//
//   <dict><key>$archiver</key><string>ODKeyedArchiver</string><key>$version</key><integer>1</integer>
//     <key>$top</key><dict><key>kODTaskManagerQueues</key><array>
//       <dict><key>$class</key><string>ODOperationTaskQueue</string>
//             <key>kODTaskQueueIdentifier</key><string>defaultQueue</string> ...
//
// Value kinds: those of a property list (platform/foundation/property_list.h). Anything else (an
// object, the null placeholder) is not archived: a key holding one is skipped.
//
// Threads: plain values; the caller's thread.

#include "platform/foundation/bytes.h"
#include "platform/foundation/value.h"

#include <filesystem>
#include <optional>
#include <string>

// One object's keyed values, for writing (a new, empty coder) or reading (over an archived
// dictionary). Missing keys read as nil, NO, 0.
class ODCoder {
public:
    ODCoder();
    explicit ODCoder(platform::DictionaryRef storage);

    void encodeObject(const platform::Value& value, const std::string& key);
    void encodeBool(bool value, const std::string& key);
    void encodeDouble(double value, const std::string& key);
    void encodeInteger(std::int64_t value, const std::string& key);

    platform::Value decodeObject(const std::string& key) const;
    bool decodeBool(const std::string& key) const;
    double decodeDouble(const std::string& key) const;
    std::int64_t decodeInteger(const std::string& key) const;
    bool containsValueForKey(const std::string& key) const;

    // The class name written under "$class" (empty when none).
    std::string className() const;
    void setClassName(const std::string& name);

    const platform::DictionaryRef& storage() const { return storage_; }
    // The coder as a value, ready to nest under a key of another coder or in an array.
    platform::Value value() const { return platform::Value(storage_); }

private:
    platform::DictionaryRef storage_;
};

namespace ODKeyedArchive {

inline constexpr const char* kClassKey = "$class";

// The archive bytes for a root object's coder.
platform::Bytes archivedData(const ODCoder& root);
// The root object's coder, or nothing when the bytes are not an archive of this format.
std::optional<ODCoder> unarchive(const platform::Bytes& data);

// XML property list of a value tree (parts a property list cannot carry left out), and back
// (nothing for malformed text).
std::string propertyListText(const platform::Value& value);
std::optional<platform::Value> propertyListValue(const std::string& text);

// Writes the bytes to a temporary file next to the path and renames it over the path, so a reader
// sees the old file or the new one, never a part. Makes the folder when missing. Writers of one
// path take its lock ("<path>.lock") meanwhile. False (the errno in `error`) when it failed; the
// old file then stays.
bool writeAtomically(const std::filesystem::path& path, const platform::Bytes& data, int* error = nullptr);
// The whole file, or nothing when it cannot be read.
std::optional<platform::Bytes> readFile(const std::filesystem::path& path);
// readFile() for the owner of the file at its start: first, under the file's lock, removes the
// temporary files a writer killed before its rename left beside it.
std::optional<platform::Bytes> openFile(const std::filesystem::path& path);

} // namespace ODKeyedArchive
