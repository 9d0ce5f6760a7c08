// SPDX-License-Identifier: MIT
// In-memory file layer: the three memory-resident files, their loaders (disk
// file repeated up to a size, or pseudo-random chunks) and the file-like read
// and write calls on them. Traces go to standard output by `dbglvl`; every
// misuse ends the process with status 0.
//
// Bounds: each buffer has `capacity` + VESK_SLACK bytes. Every operation keeps
// `position` and `length` within the allocated size, so no read or write can
// leave the buffer; a call that would break this is treated as misuse.
#include "vesk.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

VeskFile vesk_fd[MAX_VESK_FD];
int dbglvl = 4;
int32_t seedi = 0;

namespace {

// Bytes really allocated per file; kept apart from `capacity` because the
// embedding program owns that field and may change it after vesk_init.
int64_t allocatedBytes[MAX_VESK_FD];

[[noreturn]] __attribute__((format(printf, 1, 2))) void misuse(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::exit(0);
}

VeskFile &checkedFile(int fd, const char *who)
{
    if (fd < 0 || fd >= MAX_VESK_FD) misuse("%s: fd=%d, > MAX_VESK_FD!\n", who, fd);
    return vesk_fd[fd];
}

// A write of `n` bytes at the current position must stay inside the buffer,
// and so must the length it leaves behind (reads trust `length`).
void checkWriteRoom(int fd, int64_t n, const char *who)
{
    const VeskFile &f = vesk_fd[fd];
    if (n < 0 || f.position < 0 || f.position + n > allocatedBytes[fd] || f.length + n > allocatedBytes[fd])
        misuse("%s: fd=%d, writing %lld bytes at %d would pass the end of the buffer!\n", who, fd,
               static_cast<long long>(n), f.position);
}

bool atEnd(const VeskFile &f) { return f.position >= f.length; }

bool trace() { return dbglvl > 4; }

}  // namespace

double ran()
{
    // Schrage's split keeps 16807 * seed within 32 bits; the sum is formed in
    // 64 bits only so that a seed set to a negative value stays defined.
    const int32_t hi = seedi / 127773;
    const int32_t lo = seedi % 127773;
    const int64_t t = int64_t{16807} * lo - int64_t{2836} * hi;
    seedi = static_cast<int32_t>(t > 0 ? t : t + 2147483647);
    // Single precision on purpose: the largest states round up to exactly 1.0.
    return static_cast<double>(static_cast<float>(seedi) / 2147483648.0f);
}

int vesk_init()
{
    if (dbglvl > 3) std::printf("vesk_init\n");
    for (int fd = 0; fd < MAX_VESK_FD; ++fd) {
        VeskFile &f = vesk_fd[fd];
        f.length = 0;
        f.position = 0;
        const int64_t bytes = int64_t{f.capacity} + VESK_SLACK;
        // Zero-filled, so bytes a random fill leaves between capacity and its
        // fixed length read as 0 rather than as leftover heap content.
        void *p = f.capacity < 0 ? nullptr : std::calloc(static_cast<size_t>(bytes), 1);
        if (p == nullptr) {
            std::printf("vesk_init: Error mallocing memory!\n");
            std::exit(0);
        }
        f.data = static_cast<unsigned char *>(p);
        allocatedBytes[fd] = bytes;
        for (int32_t off = 0; off < f.capacity; off += 1024) f.data[off] = 0;
    }
    return 0;
}

int vesk_random_load(int fd)
{
    VeskFile &f = checkedFile(fd, "vesk_random_load");
    // The last chunk copied starts below capacity and may run one chunk past it.
    const int64_t lastEnd = f.capacity > 0 ? (int64_t{f.capacity - 1} / VESK_CHUNK + 1) * VESK_CHUNK : 0;
    if (f.data == nullptr || std::max<int64_t>(lastEnd, VESK_SLACK) > allocatedBytes[fd])
        misuse("vesk_random_load: fd=%d, buffer too small for a random fill!\n", fd);

    if (trace()) std::printf("Creating Chunks\n");
    auto *chunks = static_cast<unsigned char *>(std::malloc(size_t{VESK_CHUNKS} * VESK_CHUNK));
    if (chunks == nullptr) {
        std::printf("vesk_random_load: Error mallocing memory!\n");
        std::exit(0);
    }
    for (int c = 0; c < VESK_CHUNKS; ++c) {
        if (dbglvl > 5) std::printf("Creating Chunk %d\n", c);
        unsigned char *chunk = chunks + size_t(c) * VESK_CHUNK;
        for (int j = 0; j < VESK_CHUNK; ++j)
            chunk[j] = static_cast<unsigned char>(static_cast<int>(ran() * 256.0) & 0xFF);
    }
    if (trace()) std::printf("Filling input file\n");
    for (int64_t off = 0; off < f.capacity; off += VESK_CHUNK) {
        // ran() can return exactly 1.0; that draw takes the last chunk.
        const int k = std::min(static_cast<int>(ran() * 32.0), VESK_CHUNKS - 1);
        std::memcpy(f.data + off, chunks + size_t(k) * VESK_CHUNK, VESK_CHUNK);
    }
    std::free(chunks);
    f.length = VESK_SLACK;
    return 0;
}

int vesk_load(int fd, const char *path, int size)
{
    VeskFile &f = checkedFile(fd, "vesk_load");
    // A piece read while length < size may end one piece beyond size.
    if (size < 0 || size > f.capacity || int64_t{size} + VESK_CHUNK > allocatedBytes[fd] || f.data == nullptr)
        misuse("vesk_load: fd=%d, size %d does not fit the buffer!\n", fd, size);

    const int in = open(path, O_RDONLY);
    if (in < 0) misuse("Can't open file %s: %s\n", path, std::strerror(errno));
    f.length = 0;
    f.position = 0;
    while (f.length < size) {
        const ssize_t got = read(in, f.data + f.length, VESK_CHUNK);
        if (got < 0) {
            if (errno == EINTR) continue;
            misuse("Error reading from %s: %s\n", path, std::strerror(errno));
        }
        if (got == 0) break;
        f.length += static_cast<int32_t>(got);
    }
    close(in);

    // Doubling needs something to copy: an empty file stays empty.
    while (f.length < size && f.length > 0) {
        const int32_t n = std::min(size - f.length, f.length);
        if (dbglvl > 3) std::printf("Duplicating %d bytes\n", n);
        std::memcpy(f.data + f.length, f.data, size_t(n));
        f.length += n;
    }
    return 0;
}

int vesk_read(int fd, void *dest, int n)
{
    VeskFile &f = checkedFile(fd, "vesk_read");
    if (n < 0) misuse("vesk_read: fd=%d, negative count %d!\n", fd, n);
    if (trace()) std::printf("vesk_read: %d, %p, %d = ", fd, dest, n);
    if (atEnd(f)) {
        if (trace()) std::printf("EOF\n");
        return -1;
    }
    const int32_t count = int64_t{f.position} + n >= f.length ? f.length - f.position : n;
    std::memcpy(dest, f.data + f.position, size_t(count));
    f.position += count;
    if (trace()) std::printf("%d\n", count);
    return count;
}

int vesk_fread(void *dest, int size, int count, int fd)
{
    VeskFile &f = checkedFile(fd, "vesk_fread");
    if (size < 0 || count < 0) misuse("vesk_fread: fd=%d, negative size %d or count %d!\n", fd, size, count);
    if (trace()) std::printf("vesk_fread: %p, (%d x %d) fd %d =", dest, size, count, fd);
    if (atEnd(f)) {
        if (trace()) std::printf("EOF\n");
        return -1;
    }
    const int64_t wanted = int64_t{size} * count;
    // Only whole elements: a partial one at the end stays unread.
    const int32_t k = wanted + f.position >= f.length ? (f.length - f.position) / size : count;
    const int32_t bytes = k * size;
    std::memcpy(dest, f.data + f.position, size_t(bytes));
    f.position += bytes;
    if (trace()) std::printf("%d\n", bytes);
    return k;
}

int vesk_getc(int fd)
{
    VeskFile &f = checkedFile(fd, "vesk_read");
    if (trace()) std::printf("vesk_getc: %d = ", fd);
    if (atEnd(f)) {
        if (trace()) std::printf("EOF\n");
        return -1;
    }
    const int c = f.data[f.position];
    f.position += 1;
    if (trace()) std::printf("%d\n", c);
    return c;
}

int vesk_ungetc(int c, int fd)
{
    VeskFile &f = checkedFile(fd, "vesk_read");
    if (trace()) std::printf("vesk_ungetc: %d = ", fd);
    if (f.position <= 0) misuse("vesk_ungetc: pos %d <= 0\n", f.position);
    f.position -= 1;
    if (f.data[f.position] != static_cast<unsigned char>(c & 0xFF))
        misuse("vesk_ungetc: can't unget something that wasn't what was in the buffer!\n");
    if (trace()) std::printf("%d\n", 0);
    return c & 0xFF;
}

int vesk_rewind(int fd)
{
    checkedFile(fd, "vesk_rewind").position = 0;
    return 0;
}

int vesk_reset(int fd)
{
    VeskFile &f = checkedFile(fd, "vesk_reset");
    if (f.data != nullptr && f.length > 0)
        std::memset(f.data, 0, size_t(std::min<int64_t>(f.length, allocatedBytes[fd])));
    f.length = 0;
    f.position = 0;
    return 0;
}

int vesk_write(int fd, const void *src, int n)
{
    VeskFile &f = checkedFile(fd, "vesk_write");
    checkWriteRoom(fd, n, "vesk_write");
    if (trace()) std::printf("vesk_write: %d, %p, %d = ", fd, src, n);
    if (n > 0) std::memcpy(f.data + f.position, src, size_t(n));
    f.length += n;
    f.position += n;
    if (trace()) std::printf("%d\n", n);
    return n;
}

int vesk_fwrite(const void *src, int size, int count, int fd)
{
    VeskFile &f = checkedFile(fd, "vesk_fwrite");
    if (size < 0 || count < 0) misuse("vesk_fwrite: fd=%d, negative size %d or count %d!\n", fd, size, count);
    const int64_t bytes = int64_t{size} * count;
    checkWriteRoom(fd, bytes, "vesk_fwrite");
    if (trace()) std::printf("vesk_fwrite: %p, %d, %d, %d = ", src, size, count, fd);
    if (bytes > 0) std::memcpy(f.data + f.position, src, size_t(bytes));
    f.length += static_cast<int32_t>(bytes);
    f.position += static_cast<int32_t>(bytes);
    if (trace()) std::printf("%d\n", count);
    return count;
}

int vesk_putc(int c, int fd)
{
    VeskFile &f = checkedFile(fd, "vesk_write");
    checkWriteRoom(fd, 1, "vesk_putc");
    if (trace()) std::printf("vesk_putc: %d, %d = ", c & 0xFF, fd);
    f.data[f.position] = static_cast<unsigned char>(c & 0xFF);
    f.position += 1;
    f.length += 1;
    return c & 0xFF;
}
