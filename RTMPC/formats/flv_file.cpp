/*
 * Wraps the stdio and POSIX file calls so that a null file or path never reaches them: each
 * wrapper returns instead the value its call gives on failure (EOF, -1, 0 or null). file_tell and
 * file_seek use ftello and fseeko with a 64-bit offset.
 */
#include "RTMPC/formats/flv_file.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

FILE* file_open(const char* path, const char* mode) { return path && mode ? fopen(path, mode) : nullptr; }
int file_close(FILE* file) { return file ? fclose(file) : EOF; }
size_t file_read(void* bytes, size_t size, size_t count, FILE* file) { return file ? fread(bytes, size, count, file) : 0; }
size_t file_write(const void* bytes, size_t size, size_t count, FILE* file)
{
    return file ? fwrite(bytes, size, count, file) : 0;
}
int64_t file_tell(FILE* file) { return file ? int64_t(ftello(file)) : -1; }
int file_seek(FILE* file, int64_t offset, int whence) { return file ? fseeko(file, off_t(offset), whence) : -1; }
int file_flush(FILE* file) { return file ? fflush(file) : EOF; }
int file_unlink(const char* path) { return path ? unlink(path) : -1; }
int file_rename(const char* from, const char* to) { return from && to ? rename(from, to) : -1; }
int file_exists(const char* path)
{
    // The file counts as existing only when fopen in read mode succeeds, so a file present but
    // unreadable gives 0.
    FILE* f = file_open(path, "rb");
    if (!f)
        return 0;
    fclose(f);
    return 1;
}
