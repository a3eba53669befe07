/*
 * Writes record files as one compact JSON object a line, building the text by hand in small stack
 * buffers, and reads them back by splitting on newlines and parsing each line. Every emitter
 * funnels into FLTFileEmit, which either writes straight through the retry loop or fills the
 * buffer allocated at open, drained when full or at close. The Begin and End calls must be paired
 * so that `depth` and `needsComma` stay right. Each Put or Append writes a comma first when a
 * sibling came before it, and marks one as needed after its value.
 */
#include "Faultline/Capture/record_file.h"
#include "Faultline/Capture/record_reader.h"

#include "Faultline/Capture/safe_memory.h"
#include "Faultline/Capture/sdk_log.h"

#include "platform/foundation/file_utilities.h"
#include "platform/foundation/json.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Caps FLTFileLoopWithWriteBlock, so a descriptor that keeps accepting only part of the data gives
// up after this many calls instead of looping forever.
constexpr int kMaximumWriteAttempts = 50;

ssize_t plainWriteStep(const char* bytes, std::size_t length, void* user)
{
    const int fd = *static_cast<int*>(user);
    errno = 0;
    const ssize_t written = write(fd, bytes, length);
    if (written < 0)
        FLTLOG_ERROR("Failed to write: %s\n", strerrordesc_np(errno));
    return written;
}

void emitLiteral(FLTFile* file, const char* text)
{
    FLTFileEmit(file, text, FLTStringLength(text));
}

void commaIfNeeded(FLTFile* file)
{
    if (file->needsComma)
        FLTFileEmit(file, ",", 1);
}

// Writes a comma when a sibling came before, then the bracket; the new container has no element
// yet, so its first member gets no comma.
void openContainer(FLTFile* file, char bracket)
{
    commaIfNeeded(file);
    FLTFileEmit(file, &bracket, 1);
    ++file->depth;
    file->needsComma = false;
}

// Closing at depth 1 returns to depth 0 with no pending comma, so a section's line ends without
// one. Deeper, the closed container counts as an element of its parent, so the next sibling is
// preceded by a comma. An unmatched close never drives depth below zero.
void closeContainer(FLTFile* file, char bracket)
{
    FLTFileEmit(file, &bracket, 1);
    if (file->depth > 0) {
        --file->depth;
        file->needsComma = file->depth > 0;
    }
}

// Fills `digits` most significant first, without a terminator, and returns the count; the do-while
// gives zero one digit. Decimal needs at most 20 digits and hex 16, so the cap never cuts a value.
// Example: 255 in decimal leaves "552" in `reversed`, count 3, copied out as "255".
unsigned formatUnsigned(std::uint64_t value, bool hex, char* digits)
{
    char reversed[21] = {};
    unsigned count = 0;
    const unsigned base = hex ? 16 : 10;
    do {
        reversed[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 && count < 20);
    for (unsigned index = 0; index < count; ++index)
        digits[index] = reversed[count - 1 - index];
    return count;
}

void emitUnsigned(FLTFile* file, std::uint64_t value)
{
    char digits[21];
    FLTFileEmit(file, digits, formatUnsigned(value, false, digits));
}

void emitSigned(FLTFile* file, std::int64_t value)
{
    if (value < 0) {
        FLTFileEmit(file, "-", 1);
        // Negating in unsigned arithmetic also covers the smallest int64: -2^63 becomes 2^63,
        // without the overflow that negating the signed value would cause.
        emitUnsigned(file, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
    } else {
        emitUnsigned(file, static_cast<std::uint64_t>(value));
    }
}

// Length of the valid UTF-8 sequence at `text` (1 to 4), or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t remaining)
{
    const unsigned char lead = text[0];
    std::size_t length;
    std::uint32_t minimum;
    std::uint32_t point;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        minimum = 0x80;
        point = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        minimum = 0x800;
        point = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        minimum = 0x10000;
        point = lead & 0x07;
    } else {
        // A stray continuation byte (10xxxxxx) or a lead byte of 0xf8 and above starts no
        // sequence.
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so the loop never reads past
    // `remaining`.
    if (length > remaining)
        return 0;
    for (std::size_t index = 1; index < length; ++index) {
        if ((text[index] & 0xc0) != 0x80)
            return 0;
        point = (point << 6) | (text[index] & 0x3f);
    }
    // Rejects overlong forms, values past U+10FFFF and the surrogate range. Example: c0 80 decodes
    // to 0, below the two-byte minimum of 0x80, so it returns 0 and the caller replaces the lead
    // byte.
    if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

// A JSON string: names and paths on Linux are bytes, not text, so everything that would make the
// line unreadable is escaped or replaced. Written in runs, without a buffer on the heap.
void emitJsonString(FLTFile* file, const char* value, std::size_t length)
{
    const auto* text = reinterpret_cast<const unsigned char*>(value);
    FLTFileEmit(file, "\"", 1);
    std::size_t runStart = 0;
    std::size_t index = 0;
    // Valid bytes are not copied one at a time. `runStart` marks the first unwritten byte, and
    // flush writes the pending run straight from `value` before each escape or replacement and
    // once at the end.
    auto flush = [&] {
        if (index > runStart)
            FLTFileEmit(file, value + runStart, index - runStart);
    };
    while (index < length) {
        const unsigned char byte = text[index];
        if (byte == '"' || byte == '\\' || byte < 0x20) {
            flush();
            char escape[6] = {'\\', 'u', '0', '0', 0, 0};
            if (byte == '"' || byte == '\\') {
                escape[1] = static_cast<char>(byte);
                FLTFileEmit(file, escape, 2);
            } else if (byte == '\n' || byte == '\t' || byte == '\r') {
                escape[1] = byte == '\n' ? 'n' : byte == '\t' ? 't' : 'r';
                FLTFileEmit(file, escape, 2);
            } else {
                FLTHexEncodeByte(byte, escape + 4);
                FLTFileEmit(file, escape, 6);
            }
            // The escaped byte is consumed, and the next run starts just after it.
            runStart = ++index;
            continue;
        }
        const std::size_t sequence = utf8SequenceLength(text + index, length - index);
        if (sequence == 0) {
            flush();
            // One invalid byte becomes one replacement character, and scanning resumes at the very
            // next byte, so a bad lead byte followed by valid text costs only that byte.
            FLTFileEmit(file, "\xef\xbf\xbd", 3);
            runStart = ++index;
            continue;
        }
        // A valid sequence stays in the current run and is copied unchanged when the run is
        // flushed.
        index += sequence;
    }
    flush();
    FLTFileEmit(file, "\"", 1);
}

// Writes each byte as two hex digits inside quotes, collecting them in a 32-character chunk so
// that every 16 input bytes make one emit; an empty input gives "".
void emitHex(FLTFile* file, const char* value, std::size_t length)
{
    FLTFileEmit(file, "\"", 1);
    char chunk[32];
    std::size_t fill = 0;
    for (std::size_t index = 0; index < length; ++index) {
        FLTHexEncodeByte(static_cast<std::uint8_t>(value[index]), chunk + fill);
        fill += 2;
        if (fill == sizeof chunk) {
            FLTFileEmit(file, chunk, fill);
            fill = 0;
        }
    }
    if (fill > 0)
        FLTFileEmit(file, chunk, fill);
    FLTFileEmit(file, "\"", 1);
}

// Writing the key clears needsComma, so each Put below sets it again after its value.
void putKeyAndMark(FLTFile* file, const char* key)
{
    FLTFilePutKey(file, key);
}

} // namespace

bool FLTFileInitWithPathMode(FLTFile* file, const char* path, bool append, bool buffered)
{
    if (file == nullptr) {
        FLTLOG_WARN("Error: file is null\n");
        return false;
    }
    *file = FLTFile{};
    if (path == nullptr)
        return false;
    // Appending, a line that a killed writer left cut is cut off first: the next section is a line
    // of its own, and the reader never meets half a one.
    file->fd = append ? platform::openLineLogForAppending(path, 0644)
                      : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file->fd < 0) {
        FLTLOG_WARN("Error: Unable to open file %s\n", path);
        return false;
    }
    // If the buffer cannot be allocated, the file falls back to unbuffered writes, which need no
    // allocation.
    if (buffered) {
        file->buffered = true;
        file->buffer = static_cast<char*>(std::malloc(FLTFileBufferSize));
        if (file->buffer == nullptr)
            file->buffered = false;
    }
    // `offset` counts bytes in the file; when appending it starts at the existing size, so the
    // offset reported at close is the file's end position.
    if (append) {
        struct stat status {};
        if (fstat(file->fd, &status) == 0 && status.st_size > 0)
            file->offset = static_cast<std::size_t>(status.st_size);
    }
    return true;
}

bool FLTFileOpenAppending(FLTFile* file, const char* path, bool buffered)
{
    return FLTFileInitWithPathMode(file, path, true, buffered);
}

bool FLTFileHasDescriptor(const FLTFile* file)
{
    // Also rejects pointers below FLTMinimumValidAddress, so a small garbage value is never
    // dereferenced.
    return file != nullptr && reinterpret_cast<std::uintptr_t>(file) >= FLTMinimumValidAddress && file->fd >= 0;
}

void FLTFileDrainBuffer(FLTFile* file)
{
    if (file == nullptr || !file->buffered || file->buffer == nullptr || file->bufferFill == 0)
        return;
    // The offset advances only after a complete write; the buffer is emptied either way, so bytes
    // that failed to write are dropped rather than kept for a retry.
    if (FLTFileWriteWithRetries(file->fd, file->buffer, file->bufferFill))
        file->offset += file->bufferFill;
    file->bufferFill = 0;
}

bool FLTFileCloseWithOffset(FLTFile* file, std::size_t* offset)
{
    if (file == nullptr) {
        FLTLOG_WARN("Error: file is null\n");
        return false;
    }
    if (file->fd < 0) {
        FLTLOG_WARN("Error: file descriptor invalid\n");
        return false;
    }
    // Buffered bytes go out before the offset is reported, so the offset includes them.
    FLTFileDrainBuffer(file);
    std::free(file->buffer);
    if (offset != nullptr)
        *offset = file->offset;
    const bool closed = close(file->fd) == 0;
    if (!closed)
        FLTLOG_WARN("Error: Unable to close file %s\n", "(descriptor)");
    *file = FLTFile{};
    return closed;
}

bool FLTFileClose(FLTFile* file)
{
    return FLTFileCloseWithOffset(file, nullptr);
}

void FLTFileEmit(FLTFile* file, const char* bytes, std::size_t length)
{
    if (file == nullptr || file->fd < 0 || length == 0)
        return;
    // Unbuffered, each emit goes straight to the retry loop, and the offset grows only when every
    // byte was written.
    if (!file->buffered) {
        if (FLTFileWriteWithRetries(file->fd, bytes, length))
            file->offset += length;
        return;
    }
    // The buffer keeps at most 999 bytes and a terminating NUL; it goes out when full or at close.
    while (file->bufferFill + length >= FLTFileBufferSize) {
        const std::size_t part = FLTFileBufferSize - 1 - file->bufferFill;
        std::memcpy(file->buffer + file->bufferFill, bytes, part);
        file->bufferFill += part;
        file->buffer[file->bufferFill] = '\0';
        FLTFileDrainBuffer(file);
        bytes += part;
        length -= part;
    }
    std::memcpy(file->buffer + file->bufferFill, bytes, length);
    file->bufferFill += length;
    file->buffer[file->bufferFill] = '\0';
}

bool FLTFileLoopWithWriteBlock(const char* bytes, std::size_t length, FLTWriteStep step, void* user)
{
    if (length == 0)
        return true;
    for (int attempt = 1;; ++attempt) {
        const ssize_t written = step(bytes, length, user);
        if (written == static_cast<ssize_t>(length))
            return true;
        // A step that claims more bytes than were asked for is treated as a failure, rather than
        // moving `bytes` past the end.
        if (written > static_cast<ssize_t>(length)) {
            FLTLOG_ERROR("Error: length doesn't make sense (%zd, %zu)\n", written, length);
            return false;
        }
        // Partial writes advance and retry: 100 bytes written as 60 and then 40 succeed on the
        // second attempt, while a step returning 0 or -1 stops the loop at once.
        if (written < 1 || attempt == kMaximumWriteAttempts) {
            FLTLOG_ERROR("Error: exited write loop without success\n");
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

bool FLTFileWriteWithRetries(int fd, const char* bytes, std::size_t length)
{
    // Passes the descriptor's address as `user`; plainWriteStep reads the descriptor back from it
    // and calls write.
    return FLTFileLoopWithWriteBlock(bytes, length, plainWriteStep, &fd);
}

void FLTFileBeginSection(FLTFile* file, const char* name)
{
    // A section is an object holding a single key, the section name; the caller writes its value
    // and then calls FLTFileEndSection.
    openContainer(file, '{');
    FLTFilePutKey(file, name);
}

void FLTFileEndSection(FLTFile* file)
{
    // Closes the outer object opened by FLTFileBeginSection.
    closeContainer(file, '}');
    FLTFileEmit(file, "\n", 1);
    // A section is a whole line: whatever a failed write left open, the next line starts clean.
    file->depth = 0;
    file->needsComma = false;
}

void FLTFileBeginObject(FLTFile* file) { openContainer(file, '{'); }
void FLTFileEndObject(FLTFile* file) { closeContainer(file, '}'); }
void FLTFileBeginArray(FLTFile* file) { openContainer(file, '['); }
void FLTFileEndArray(FLTFile* file) { closeContainer(file, ']'); }

void FLTFilePutKey(FLTFile* file, const char* key)
{
    commaIfNeeded(file);
    FLTFileEmit(file, "\"", 1);
    // Keys are written unescaped, so they must already be valid JSON string content.
    emitLiteral(file, key);
    FLTFileEmit(file, "\":", 2);
    file->needsComma = false;
}

void FLTFilePutUInt(FLTFile* file, const char* key, std::uint64_t value)
{
    putKeyAndMark(file, key);
    emitUnsigned(file, value);
    file->needsComma = true;
}

void FLTFilePutInt(FLTFile* file, const char* key, std::int64_t value)
{
    putKeyAndMark(file, key);
    emitSigned(file, value);
    file->needsComma = true;
}

void FLTFilePutBool(FLTFile* file, const char* key, bool value)
{
    putKeyAndMark(file, key);
    emitLiteral(file, value ? "true" : "false");
    file->needsComma = true;
}

void FLTFilePutNull(FLTFile* file, const char* key)
{
    putKeyAndMark(file, key);
    emitLiteral(file, "null");
    file->needsComma = true;
}

void FLTFilePutString(FLTFile* file, const char* key, const char* value)
{
    // A null value is written as JSON null rather than as an empty string.
    if (value == nullptr)
        return FLTFilePutNull(file, key);
    FLTFilePutStringWithLength(file, key, value, FLTStringLength(value));
}

void FLTFilePutStringWithLength(FLTFile* file, const char* key, const char* value, std::size_t length)
{
    putKeyAndMark(file, key);
    emitJsonString(file, value, length);
    file->needsComma = true;
}

void FLTFilePutHexString(FLTFile* file, const char* key, const char* value)
{
    if (value == nullptr)
        return FLTFilePutNull(file, key);
    FLTFilePutHexBytes(file, key, value, FLTStringLength(value));
}

void FLTFilePutHexBytes(FLTFile* file, const char* key, const char* value, std::size_t length)
{
    putKeyAndMark(file, key);
    emitHex(file, value, length);
    file->needsComma = true;
}

void FLTFilePutRawString(FLTFile* file, const char* key, const char* value, std::size_t length)
{
    // Stored hex is copied as it stands; anything else in it would break the line, so it is
    // written as a JSON string instead.
    for (std::size_t index = 0; index < length; ++index) {
        // Any byte that is not a hex digit (value 255) sends the whole value through the escaping
        // path. An empty value passes the check and is written as "".
        if (FLTHexDigitValue(value[index]) == 255)
            return FLTFilePutStringWithLength(file, key, value, length);
    }
    putKeyAndMark(file, key);
    FLTFileEmit(file, "\"", 1);
    FLTFileEmit(file, value, length);
    FLTFileEmit(file, "\"", 1);
    file->needsComma = true;
}

void FLTFileAppendUInt(FLTFile* file, std::uint64_t value)
{
    commaIfNeeded(file);
    emitUnsigned(file, value);
    file->needsComma = true;
}

void FLTFileAppendString(FLTFile* file, const char* value)
{
    commaIfNeeded(file);
    // A null element is written as JSON null inside the array.
    if (value == nullptr)
        emitLiteral(file, "null");
    else
        emitJsonString(file, value, FLTStringLength(value));
    file->needsComma = true;
}

void FLTFileAppendHexString(FLTFile* file, const char* value)
{
    if (value == nullptr) {
        commaIfNeeded(file);
        emitLiteral(file, "null");
        file->needsComma = true;
        return;
    }
    FLTFileAppendHexBytes(file, value, FLTStringLength(value));
}

void FLTFileAppendHexBytes(FLTFile* file, const char* value, std::size_t length)
{
    commaIfNeeded(file);
    emitHex(file, value, length);
    file->needsComma = true;
}

void FLTFDPutUInt(int fd, std::uint64_t value, bool hex)
{
    char digits[21];
    // Writes the bare digits straight to a descriptor, outside any FLTFile, with no quotes or
    // prefix; whether the write succeeded is not reported.
    FLTFileWriteWithRetries(fd, digits, formatUnsigned(value, hex, digits));
}

void FLTFDPutInt(int fd, std::int64_t value)
{
    if (value < 0) {
        FLTFileWriteWithRetries(fd, "-", 1);
        FLTFDPutUInt(fd, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value), false);
    } else {
        FLTFDPutUInt(fd, static_cast<std::uint64_t>(value), false);
    }
}

platform::Value FLTFileReadSections(const char* path, bool deleteOnFailure,
    const std::function<platform::Value(const platform::Value&)>& filter)
{
    // Rejects null and other pointers below FLTMinimumValidAddress before they reach the stream.
    if (reinterpret_cast<std::uintptr_t>(path) < FLTMinimumValidAddress) {
        FLTLOG_ERROR("Error: input path is invalid\n");
        return {};
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        // With deleteOnFailure, a file that cannot be opened is also unlinked.
        if (deleteOnFailure)
            unlink(path);
        FLTLOG_WARN("Unable to read file %s\n", path);
        return {};
    }
    // Reads the whole file into memory; unlike the writer, this path allocates freely.
    const std::string contents((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return FLTFileParseSections(contents, filter);
}

platform::Value FLTFileParseSections(std::string_view contents, const std::function<platform::Value(const platform::Value&)>& filter)
{
    std::vector<platform::Value> sections;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        // A last line without a newline is still parsed, since the end of the contents counts as
        // its end.
        if (end == std::string_view::npos)
            end = contents.size();
        const std::string_view line(contents.data() + start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        platform::Value parsed = platform::jsonValue(line);
        // A line that does not parse as an object, such as one cut short by a killed writer, is
        // skipped rather than ending the read.
        if (!parsed.isDictionary())
            continue;
        if (filter) {
            parsed = filter(parsed);
            // The filter may rewrite a section or return nil to drop it.
            if (parsed.isNil())
                continue;
        }
        sections.push_back(std::move(parsed));
    }
    return platform::Value::makeArray(std::move(sections));
}

std::string FLTHexEncodeCString(const char* text)
{
    std::string hex;
    // A null text gives an empty string.
    for (const char* cursor = text; cursor != nullptr && *cursor != '\0'; ++cursor) {
        char pair[2];
        FLTHexEncodeByte(static_cast<std::uint8_t>(*cursor), pair);
        hex.append(pair, 2);
    }
    return hex;
}

std::string FLTHexDecodeToString(const char* hex)
{
    std::string bytes;
    for (const char* cursor = hex; cursor != nullptr && cursor[0] != '\0' && cursor[1] != '\0'; cursor += 2) {
        const std::uint8_t high = FLTHexDigitValue(cursor[0]);
        const std::uint8_t low = FLTHexDigitValue(cursor[1]);
        // Decoding stops at the first pair that holds a non-hex character, and a trailing odd
        // digit is ignored; "4a4" gives the single byte 0x4a.
        if (high == 255 || low == 255)
            break;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}
