#pragma once
// Thin file access used by the FLV code, so that every file operation of the library goes through
// one place (and its failures through one log).

#include <cstddef>
#include <cstdint>
#include <cstdio>

FILE* file_open(const char* path, const char* mode);
int file_close(FILE* file);
size_t file_read(void* bytes, size_t size, size_t count, FILE* file);
size_t file_write(const void* bytes, size_t size, size_t count, FILE* file);
int64_t file_tell(FILE* file);
int file_seek(FILE* file, int64_t offset, int whence);
int file_flush(FILE* file);
int file_unlink(const char* path);
int file_rename(const char* from, const char* to);
// True when the file opens for reading.
int file_exists(const char* path);
