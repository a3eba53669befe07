#pragma once
// Record files (".fltrecord"): one JSON object a line, {"section":{...}}, no whitespace. The
// writer is safe in signal handlers when unbuffered: no allocation, only open/write/close/fstat,
// no lock. Plain strings are written as JSON strings (quotes, backslashes and control bytes
// escaped, bytes that are not UTF-8 replaced by U+FFFD); text from outside the kit is written
// as hex of its bytes.
//
// Reading: record_reader.h.
//
// Threads: an FLTFile belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct FLTFile {
    int fd = -1;
    int depth = 0;
    bool needsComma = false;
    bool buffered = false;
    char* buffer = nullptr;
    std::size_t bufferFill = 0;
    std::size_t offset = 0;
};

constexpr std::size_t FLTFileBufferSize = 1000;

bool FLTFileInitWithPathMode(FLTFile* file, const char* path, bool append, bool buffered);
bool FLTFileOpenAppending(FLTFile* file, const char* path, bool buffered);
bool FLTFileCloseWithOffset(FLTFile* file, std::size_t* offset);
bool FLTFileClose(FLTFile* file);
bool FLTFileHasDescriptor(const FLTFile* file);
void FLTFileDrainBuffer(FLTFile* file);
void FLTFileEmit(FLTFile* file, const char* bytes, std::size_t length);

void FLTFileBeginSection(FLTFile* file, const char* name);
void FLTFileEndSection(FLTFile* file);
void FLTFileBeginObject(FLTFile* file);
void FLTFileEndObject(FLTFile* file);
void FLTFileBeginArray(FLTFile* file);
void FLTFileEndArray(FLTFile* file);
void FLTFilePutKey(FLTFile* file, const char* key);

void FLTFilePutUInt(FLTFile* file, const char* key, std::uint64_t value);
void FLTFilePutInt(FLTFile* file, const char* key, std::int64_t value);
void FLTFilePutBool(FLTFile* file, const char* key, bool value);
void FLTFilePutString(FLTFile* file, const char* key, const char* value);
void FLTFilePutStringWithLength(FLTFile* file, const char* key, const char* value, std::size_t length);
void FLTFilePutHexString(FLTFile* file, const char* key, const char* value);
void FLTFilePutHexBytes(FLTFile* file, const char* key, const char* value, std::size_t length);
void FLTFilePutNull(FLTFile* file, const char* key);
// Writes an already hex-encoded text as it stands (compaction copies stored values).
void FLTFilePutRawString(FLTFile* file, const char* key, const char* value, std::size_t length);

void FLTFileAppendUInt(FLTFile* file, std::uint64_t value);
void FLTFileAppendString(FLTFile* file, const char* value);
void FLTFileAppendHexString(FLTFile* file, const char* value);
void FLTFileAppendHexBytes(FLTFile* file, const char* value, std::size_t length);

void FLTFDPutUInt(int fd, std::uint64_t value, bool hex);
void FLTFDPutInt(int fd, std::int64_t value);

// The write loop: calls `step` until every byte is written, at most 50 attempts; a step that
// writes nothing or fails ends it. `step` returns the bytes written or a negative value.
using FLTWriteStep = ssize_t (*)(const char* bytes, std::size_t length, void* user);
bool FLTFileLoopWithWriteBlock(const char* bytes, std::size_t length, FLTWriteStep step, void* user);
bool FLTFileWriteWithRetries(int fd, const char* bytes, std::size_t length);

std::string FLTHexEncodeCString(const char* text);
std::string FLTHexDecodeToString(const char* hex);
