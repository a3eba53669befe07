#pragma once
// What the application tells the kit beside crashes, kept in the running launch's report
// directory: log lines (rotating between an "a" and a "b" file by size), custom and internal
// key/value pairs (an incremental file, compacted every 64 writes), recorded errors and custom
// exceptions (rotating by count). Texts from outside are written as hex.
//
// Threads: any caller; all file work runs on the kit's logging queue, synchronously for the
// write itself, rotation and compaction queued behind it.

#include "Faultline/Capture/context.h"

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Formats with the platform's format ("%@" included) and records the line.
void FLTLog(std::string_view format, std::initializer_list<platform::Value> arguments = {});
void FLTLogWithArguments(std::string_view format, const std::vector<platform::Value>& arguments);
// Records like FLTLog, then prints the message to the standard error stream.
void FLTLogToConsole(std::string_view format, std::initializer_list<platform::Value> arguments = {});
void FLTUserLoggingRecordMessage(const std::string& message);

void FLTUserLoggingInit(const FLTContextConfiguration& configuration);

void FLTUserLoggingRecordUserKeyValue(const platform::Value& key, const platform::Value& value);
void FLTUserLoggingRecordInternalKeyValue(const platform::Value& key, const platform::Value& value);
void FLTUserLoggingRecordKeyValue(const platform::Value& key, const platform::Value& value,
    const FLTUserLoggingKVStorage* storage, std::uint32_t* writeCounter);
// On the logging queue only. `value` null: the key is removed.
void FLTUserLoggingWriteKeyValue(const std::string& key, const std::string* value,
    const FLTUserLoggingKVStorage* storage, std::uint32_t* writeCounter);
// The merged pairs of a key space (keys and values hex-decoded when asked), later writes winning.
platform::DictionaryRef FLTUserLoggingGetCompactedKVEntries(const FLTUserLoggingKVStorage* storage, bool decodeHex);
void FLTUserLoggingCompactKVEntries(const FLTUserLoggingKVStorage* storage);

void FLTUserLoggingRecordError(const platform::ErrorRef& error, const platform::DictionaryRef& additionalUserInfo);

void FLTUserLoggingWriteAndCheckABFiles(const FLTUserLoggingABStorage* storage, const char** currentFile,
    const std::function<void(FLTFile*)>& writer);
void FLTUserLoggingCheckAndSwapABFiles(const FLTUserLoggingABStorage* storage, const char** currentFile, std::size_t fileSize);

// The longest prefix of `text` of at most `limit` bytes that ends on a whole UTF-8 character.
std::size_t FLTUTF8PrefixLength(std::string_view text, std::size_t limit);
