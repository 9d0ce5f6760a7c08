// SPDX-License-Identifier: MIT
// In-memory file layer: three numbered memory-resident files that can be
// loaded from a disk file (its content repeated up to a size) or filled with
// pseudo-random data, then read, written, stepped back and rewound like a file
// without further disk traffic. All state is global; misuse ends the process
// with status 0 after a message on standard error. The compressor program
// carries this layer but does not call it.
#pragma once

#include <cstddef>
#include <cstdint>

struct VeskFile {
    int32_t capacity;     // usable bytes; set by the embedding program before vesk_init
    int32_t length;       // valid bytes in data
    int32_t position;     // offset of the next read or write
    unsigned char *data;  // capacity + VESK_SLACK bytes, owned by the layer, never released
};

// Room allocated behind `capacity`: a random fill may overrun capacity by up
// to one chunk, and the last piece of a load by up to one piece.
inline constexpr int32_t VESK_SLACK = 1048576;
inline constexpr int32_t VESK_CHUNK = 131072;
inline constexpr int32_t VESK_CHUNKS = 32;
inline constexpr int MAX_VESK_FD = 3;

extern VeskFile vesk_fd[MAX_VESK_FD];
extern int dbglvl;
extern int32_t seedi;

double ran();

int vesk_init();
int vesk_random_load(int fd);
int vesk_load(int fd, const char *path, int size);
int vesk_read(int fd, void *dest, int n);
int vesk_fread(void *dest, int size, int count, int fd);
int vesk_getc(int fd);
int vesk_ungetc(int c, int fd);
int vesk_rewind(int fd);
int vesk_reset(int fd);
int vesk_write(int fd, const void *src, int n);
int vesk_fwrite(const void *src, int size, int count, int fd);
int vesk_putc(int c, int fd);
