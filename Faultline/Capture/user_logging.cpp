/*
 * Records the app's log lines, errors and key/value pairs into record files in the report
 * directory, doing the file work on the logging queue. Log lines and errors go to a pair of A/B
 * files. Each write appends to the current file, then queues a check that, once a byte or entry
 * limit is passed, empties the other file and makes it current. Key/value writes append to an
 * incremental file and, every 64 writes, are merged with the compacted file into a new compacted
 * file. FLTUserLoggingInit must run first: it sets the paths in the context and the current-file
 * pointers and counters in the writable state.
 */
#include "Faultline/Capture/user_logging.h"

#include "Faultline/Capture/process.h"
#include "Faultline/Capture/record_reader.h"
#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"
#include "Faultline/Capture/unwind.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/secret_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <unistd.h>

namespace {

constexpr std::uint32_t kCompactionThreshold = 64;
constexpr std::uint32_t kInternalKeyLimit = 32;

// A limit of 0 disables the store, which is how Init switches off errors and custom exceptions
// that the configuration turns off.
bool storeEnabled(const FLTUserLoggingABStorage* storage)
{
    return storage->restrictedBySize ? storage->maximumSize > 0 : storage->maximumEntries > 0;
}

std::string describe(const platform::Value& value)
{
    return value.isString() ? value.string() : value.description();
}

// Writes nothing for a missing or empty dictionary. Each usable entry becomes a two-element array
// of hex-encoded key text and masked value text; entries with a nil or null key or a nil value are
// left out.
void writeDictionaryField(FLTFile* file, const char* key, const platform::DictionaryRef& dictionary)
{
    if (!dictionary || dictionary->isEmpty())
        return;
    FLTFilePutKey(file, key);
    FLTFileBeginArray(file);
    for (const auto& [entryKey, entryValue] : *dictionary) {
        if (entryKey.isNilOrNull() || entryValue.isNil())
            continue;
        FLTFileBeginArray(file);
        const std::string keyText = describe(entryKey);
        const std::string valueText = platform::maskSecretsInText(describe(entryValue));
        FLTFileAppendHexBytes(file, keyText.data(), keyText.size());
        FLTFileAppendHexBytes(file, valueText.data(), valueText.size());
        FLTFileEndArray(file);
    }
    FLTFileEndArray(file);
}

struct KVEntry {
    std::string key;
    std::string value;
    // True for a deletion marker: the pair was written with a null value.
    bool isNull;
};

// Strings are kept as the file holds them, the hex text that FLTUserLoggingGetCompactedKVEntries
// decodes on request; a missing file gives no entries and an unreadable one is deleted.
std::vector<KVEntry> readEntries(const char* path)
{
    std::vector<KVEntry> entries;
    if (access(path, F_OK) != 0)
        return entries;
    platform::Value sections = FLTFileReadSections(path, true);
    if (!sections.isArray())
        return entries;
    for (std::size_t index = 0; index < sections.array()->count(); ++index) {
        const platform::Value& section = (*sections.array())[index];
        if (!section.isDictionary())
            continue;
        const platform::Value kv = section.dictionary()->get("kv");
        if (!kv.isDictionary())
            continue;
        const platform::Value key = kv.dictionary()->get("key");
        const platform::Value value = kv.dictionary()->get("value");
        // A line with a non-string key, or with a value that is neither string nor null, is
        // skipped without dropping the rest of the file.
        if (!key.isString() || (!value.isString() && !value.isNull())) {
            FLTLOG_ERROR("incremental key/value contains a nil and must be dropped\n");
            continue;
        }
        entries.push_back({key.string(), value.isString() ? value.string() : std::string(), value.isNull()});
    }
    return entries;
}

// The merged pairs in the order of their last write, the most recent last.
std::vector<KVEntry> mergedEntries(const FLTUserLoggingKVStorage* storage)
{
    std::vector<KVEntry> merged;
    // Each write removes any earlier pair with that key and appends the new one, so the order
    // follows the last writes, and a null removes the key. Compacted entries go first so
    // incremental ones win: compacted {a:1, b:2} then incremental a:3 and b:null gives [b:2, a:3],
    // then [a:3].
    auto apply = [&merged](const KVEntry& entry, bool compacted) {
        for (auto it = merged.begin(); it != merged.end(); ++it) {
            if (it->key == entry.key) {
                merged.erase(it);
                break;
            }
        }
        if (entry.isNull) {
            if (compacted)
                FLTLOG_ERROR("compacted key/value contains a nil and must be dropped\n");
            return;
        }
        merged.push_back(entry);
    };
    for (const KVEntry& entry : readEntries(storage->compactedPath))
        apply(entry, true);
    for (const KVEntry& entry : readEntries(storage->incrementalPath))
        apply(entry, false);
    return merged;
}

void writeLogLine(FLTFile* file, const std::string& message, std::uint64_t milliseconds)
{
    FLTFileBeginSection(file, "log");
    FLTFileBeginObject(file);
    FLTFilePutHexBytes(file, "msg", message.data(), message.size());
    FLTFilePutUInt(file, "time", milliseconds);
    FLTFileEndObject(file);
    FLTFileEndSection(file);
}

// Walks the calling thread's own stack from registers it takes of itself, hence a return-address
// PC, keeping at most 512 PCs.
std::vector<std::uint64_t> callStack()
{
    std::vector<std::uint64_t> frames;
    FLTUnwindContext unwind;
    FLTUnwindContextInit(&unwind, FLTProcessCurrentRegisters(), nullptr, true);
    while (frames.size() < 512 && FLTUnwindNextFrame(&unwind))
        frames.push_back(FLTUnwindGetPC(&unwind));
    return frames;
}

} // namespace

// Longest prefix of at most `limit` bytes that does not split a UTF-8 character: for "aé" (61 c3
// a9) with limit 2, byte 2 is a continuation byte, so the result is 1.
std::size_t FLTUTF8PrefixLength(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t length = limit;
    // Step back over continuation bytes to the start of the character the limit cuts.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xc0) == 0x80)
        --length;
    return length;
}

void FLTUserLoggingInit(const FLTContextConfiguration& configuration)
{
    FLTContext* context = FLTContextGet();
    FLTWritableState* state = FLTWritableStateGet();
    const std::string& directory = configuration.reportDirectory;
    // Both key/value stores compact after 64 writes; user keys are capped by the configuration,
    // internal keys at 32.
    context->userKV = {FLTContextJoinPath(directory, "user_incremental_kv.fltrecord"),
        FLTContextJoinPath(directory, "user_compacted_kv.fltrecord"), kCompactionThreshold, configuration.maximumCustomKeys};
    context->internalKV = {FLTContextJoinPath(directory, "internal_incremental_kv.fltrecord"),
        FLTContextJoinPath(directory, "internal_compacted_kv.fltrecord"), kCompactionThreshold, kInternalKeyLimit};
    // The log store is capped in bytes and needs no counter; errors and custom exceptions are
    // capped by entry count, using counters in the writable state, with 0 entries when disabled.
    context->logStore = {FLTContextJoinPath(directory, "log_a.fltrecord"), FLTContextJoinPath(directory, "log_b.fltrecord"),
        configuration.logBufferSize, 0, true, nullptr};
    context->errorsStore = {FLTContextJoinPath(directory, "errors_a.fltrecord"), FLTContextJoinPath(directory, "errors_b.fltrecord"),
        0, configuration.errorsEnabled ? configuration.maximumCustomExceptions : 0, false, &state->errorsEntries};
    context->customExceptionsStore = {FLTContextJoinPath(directory, "custom_exception_a.fltrecord"),
        FLTContextJoinPath(directory, "custom_exception_b.fltrecord"), 0,
        configuration.customExceptionsEnabled ? configuration.maximumCustomExceptions : 0, false, &state->customExceptionsEntries};
    // Every store starts on its A file. The current pointer is the store's own path pointer, which
    // the swap check compares by address.
    state->logCurrent = context->logStore.pathA;
    state->errorsCurrent = context->errorsStore.pathA;
    state->customExceptionsCurrent = context->customExceptionsStore.pathA;
    state->userKVWrites = state->internalKVWrites = state->errorsEntries = state->customExceptionsEntries = 0;
}

void FLTUserLoggingWriteAndCheckABFiles(const FLTUserLoggingABStorage* storage, const char** currentFile,
    const std::function<void(FLTFile*)>& writer)
{
    if (storage == nullptr || currentFile == nullptr || !writer || *currentFile == nullptr || !storeEnabled(storage))
        return;
    // The write runs synchronously, so it is done when the call returns. The swap check is queued
    // behind it and captures the two pointers, which must therefore outlive the queue's work.
    auto queue = FLTLoggingQueue();
    queue->sync([&] {
        FLTFile file;
        if (!FLTFileOpenAppending(&file, *currentFile, true)) {
            FLTLOG_WARN("Unable to open log file\n");
            return;
        }
        writer(&file);
        std::size_t size = 0;
        // The offset at close is the file's size, which a byte-capped store compares with its
        // maximum.
        FLTFileCloseWithOffset(&file, &size);
        if (!storage->restrictedBySize && storage->entryCounter != nullptr)
            ++*storage->entryCounter;
        queue->async([storage, currentFile, size] { FLTUserLoggingCheckAndSwapABFiles(storage, currentFile, size); });
    });
}

void FLTUserLoggingCheckAndSwapABFiles(const FLTUserLoggingABStorage* storage, const char** currentFile, std::size_t fileSize)
{
    if (!storage->restrictedBySize) {
        if (storage->entryCounter == nullptr) {
            FLTLOG_ERROR("Error: storage has invalid pointer, but is restricted by entry count\n");
            return;
        }
        // With maximumEntries 8, the eighth entry brings the counter to 8, which resets it and
        // swaps files.
        if (*storage->entryCounter < storage->maximumEntries)
            return;
        *storage->entryCounter = 0;
    } else if (fileSize <= storage->maximumSize) {
        return;
    }
    // The other file is removed before it becomes current, so a swap starts on an empty file and
    // the store holds at most the current file and the one before it.
    const char* other = *currentFile == storage->pathA ? storage->pathB : storage->pathA;
    if (other != nullptr && other[0] != '\0')
        unlink(other);
    *currentFile = other;
}

void FLTUserLoggingRecordMessage(const std::string& text)
{
    // The lines travel with crash reports: a secret written into one without care goes masked.
    std::string message = platform::maskSecretsInText(text);
    // Before initialization there is no file to write, so the already masked message goes to
    // stderr only.
    if (!FLTContextIsReady()) {
        std::fprintf(stderr,
            "[Faultline:Crash] WARNING: FLTLog has been used before (or concurrently with) Faultline initialization and cannot be recorded. The message was: \n%s\n",
            message.c_str());
        return;
    }
    FLTContext* context = FLTContextGet();
    const std::uint32_t limit = context->logStore.maximumSize;
    if (message.size() > limit) {
        std::fprintf(stderr, "WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. Truncating to %d bytes.\n",
            static_cast<ssize_t>(message.size()), static_cast<int>(limit), static_cast<int>(limit));
        // The cut lands on a character boundary, so the message may end up a few bytes shorter
        // than the limit.
        message.resize(FLTUTF8PrefixLength(message, limit));
    }
    const auto sinceEpoch = platform::clock().now().time_since_epoch();
    const std::uint64_t milliseconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
    FLTUserLoggingWriteAndCheckABFiles(&context->logStore, &FLTWritableStateGet()->logCurrent,
        [&](FLTFile* file) { writeLogLine(file, message, milliseconds); });
}

void FLTLogWithArguments(std::string_view format, const std::vector<platform::Value>& arguments)
{
    FLTUserLoggingRecordMessage(platform::format(format, arguments));
}

void FLTLog(std::string_view format, std::initializer_list<platform::Value> arguments)
{
    FLTLogWithArguments(format, std::vector<platform::Value>(arguments));
}

void FLTLogToConsole(std::string_view format, std::initializer_list<platform::Value> arguments)
{
    const std::string message = platform::maskSecretsInText(platform::format(format, std::vector<platform::Value>(arguments)));
    FLTUserLoggingRecordMessage(message);
    std::fprintf(stderr, "%s\n", message.c_str());
}

void FLTUserLoggingRecordUserKeyValue(const platform::Value& key, const platform::Value& value)
{
    FLTContext* context = FLTContextGet();
    if (context != nullptr)
        FLTUserLoggingRecordKeyValue(key, value, &context->userKV, &FLTWritableStateGet()->userKVWrites);
}

void FLTUserLoggingRecordInternalKeyValue(const platform::Value& key, const platform::Value& value)
{
    FLTContext* context = FLTContextGet();
    if (context != nullptr)
        FLTUserLoggingRecordKeyValue(key, value, &context->internalKV, &FLTWritableStateGet()->internalKVWrites);
}

void FLTUserLoggingRecordKeyValue(const platform::Value& key, const platform::Value& value,
    const FLTUserLoggingKVStorage* storage, std::uint32_t* writeCounter)
{
    // A null or nil key is refused before the ready check, so it is warned about even before
    // initialization.
    if (key.isNilOrNull()) {
        FLTLOG_WARN("User provided bad key\n");
        return;
    }
    if (!FLTContextIsReady())
        return;
    const std::string keyText = describe(key);
    // A nil or null value is written as JSON null, which the merge treats as deleting the key;
    // only values are masked, keys are written as given.
    const bool isNull = value.isNilOrNull();
    const std::string valueText = isNull ? std::string() : platform::maskSecretsInText(describe(value));
    FLTLoggingQueue()->sync([&] { FLTUserLoggingWriteKeyValue(keyText, isNull ? nullptr : &valueText, storage, writeCounter); });
}

void FLTUserLoggingWriteKeyValue(const std::string& key, const std::string* value,
    const FLTUserLoggingKVStorage* storage, std::uint32_t* writeCounter)
{
    if (storage == nullptr || writeCounter == nullptr) {
        FLTLOG_ERROR("Bad parameters\n");
        return;
    }
    FLTFile file;
    if (!FLTFileOpenAppending(&file, storage->incrementalPath, true)) {
        FLTLOG_ERROR("Unable to open k-v file\n");
        return;
    }
    FLTFileBeginSection(&file, "kv");
    FLTFileBeginObject(&file);
    FLTFilePutHexBytes(&file, "key", key.data(), key.size());
    if (value != nullptr)
        FLTFilePutHexBytes(&file, "value", value->data(), value->size());
    else
        FLTFilePutNull(&file, "value");
    FLTFileEndObject(&file);
    FLTFileEndSection(&file);
    FLTFileClose(&file);
    // At the threshold a compaction is queued to run after this write; the counter is reset only
    // once it has run.
    if (++*writeCounter >= storage->compactionThreshold) {
        FLTLoggingQueue()->async([storage, writeCounter] {
            FLTUserLoggingCompactKVEntries(storage);
            *writeCounter = 0;
        });
    }
}

platform::DictionaryRef FLTUserLoggingGetCompactedKVEntries(const FLTUserLoggingKVStorage* storage, bool decodeHex)
{
    auto dictionary = platform::Dictionary::make();
    if (storage == nullptr) {
        FLTLOG_ERROR("storage invalid\n");
        return dictionary;
    }
    for (const KVEntry& entry : mergedEntries(storage)) {
        // Stored strings are hex text; decodeHex turns them back into the original key and value
        // text.
        if (decodeHex)
            dictionary->set(FLTHexDecodeToString(entry.key.c_str()), FLTHexDecodeToString(entry.value.c_str()));
        else
            dictionary->set(entry.key, entry.value);
    }
    return dictionary;
}

void FLTUserLoggingCompactKVEntries(const FLTUserLoggingKVStorage* storage)
{
    if (storage == nullptr) {
        FLTLOG_ERROR("Error: storage invalid\n");
        return;
    }
    std::vector<KVEntry> merged = mergedEntries(storage);
    // Keeps the most recently written pairs: with maximumEntries 3 and five merged pairs, the
    // first two are dropped.
    if (merged.size() > storage->maximumEntries) {
        FLTLOG_INFO("Truncating KV set, which is above max %d\n", static_cast<int>(storage->maximumEntries));
        merged.erase(merged.begin(), merged.end() - storage->maximumEntries);
    }
    // Written aside and renamed over the old file: a process that dies meanwhile leaves either
    // the old compacted file or the new one, never a half-written one.
    const std::string temporary = std::string(storage->compactedPath) + ".tmp";
    FLTFile file;
    if (!FLTFileInitWithPathMode(&file, temporary.c_str(), false, true)) {
        FLTLOG_WARN("Error: Unable to open compacted k-v file\n");
        return;
    }
    for (const KVEntry& entry : merged) {
        FLTFileBeginSection(&file, "kv");
        FLTFileBeginObject(&file);
        // The strings are already hex text from the incremental file, so they are written raw
        // rather than encoded a second time.
        FLTFilePutRawString(&file, "key", entry.key.data(), entry.key.size());
        FLTFilePutRawString(&file, "value", entry.value.data(), entry.value.size());
        FLTFileEndObject(&file);
        FLTFileEndSection(&file);
    }
    // A failed close or rename leaves the old compacted file and the incremental file as they
    // were, so no pair is lost; only the temporary is removed.
    if (!FLTFileClose(&file) || rename(temporary.c_str(), storage->compactedPath) != 0) {
        FLTLOG_WARN("Error: Unable to remove compacted KV store before compaction %s\n", strerrordesc_np(errno));
        unlink(temporary.c_str());
        return;
    }
    // The incremental file goes only after the rename, once its pairs are in the compacted file;
    // removing it earlier would lose them if the rename failed.
    if (!FLTUnlinkIfExists(storage->incrementalPath))
        FLTLOG_WARN("Error: Unable to remove incremental KV store after compaction %s\n", strerrordesc_np(errno));
}

void FLTUserLoggingRecordError(const platform::ErrorRef& error, const platform::DictionaryRef& additionalUserInfo)
{
    if (!error || !FLTContextIsReady())
        return;
    FLTContext* context = FLTContextGet();
    // The stack is taken here, on the calling thread, before the write is handed to the logging
    // queue.
    const std::vector<std::uint64_t> frames = callStack();
    const std::uint64_t seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch()).count());
    FLTUserLoggingWriteAndCheckABFiles(&context->errorsStore, &FLTWritableStateGet()->errorsCurrent, [&](FLTFile* file) {
        FLTFileBeginSection(file, "error");
        FLTFileBeginObject(file);
        FLTFilePutHexBytes(file, "domain", error->domain().data(), error->domain().size());
        FLTFilePutInt(file, "code", error->code());
        // Errors are stamped in seconds, log lines in milliseconds.
        FLTFilePutUInt(file, "time", seconds);
        FLTFilePutKey(file, "stacktrace");
        FLTFileBeginArray(file);
        for (std::uint64_t frame : frames)
            FLTFileAppendUInt(file, frame);
        FLTFileEndArray(file);
        writeDictionaryField(file, "info", error->userInfo());
        writeDictionaryField(file, "extra_info", additionalUserInfo);
        FLTFileEndObject(file);
        FLTFileEndSection(file);
    });
}
