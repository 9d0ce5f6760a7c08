// SPDX-License-Identifier: MIT
// Private header of the compressor program: the process-wide settings that
// every part of the front end reads, and what one of its files offers the
// others. quenk2.cpp holds the command line, the settings and main;
// quenk2_files.cpp the per-file operations; quenk2_streams.cpp the stream
// drivers and statistics; quenk2_progress.cpp the --progress line;
// quenk2_failure.cpp the failure reporting, clean-up and signals. The library
// is reached only through qklib.h.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

constexpr int FILE_NAME_LEN = 1034;
constexpr int MAX_NAME_CHARS = 1024;
constexpr int IO_CHUNK = 5000;

constexpr int OP_COMPRESS = 1;
constexpr int OP_DECOMPRESS = 2;
constexpr int OP_TEST = 3;

constexpr int SRC_STDIN_TO_STDOUT = 1;
constexpr int SRC_FILE_TO_STDOUT = 2;
constexpr int SRC_FILE_TO_FILE = 3;

// ---- Process-wide settings (defined in quenk2.cpp) ----

extern int opMode;
extern int srcMode;
extern int blockSize100k;
extern int verbosity;
extern int workFactor;
extern bool smallMode;
extern bool keepInputFiles;
extern bool forceOverwrite;
extern bool noisy;
extern int exitValue;
extern int numFileNames;
extern int numFilesProcessed;
extern int longestFileName;
// Worker threads for every operation: 1 is the one-threaded program; at most
// MAX_THREADS, since each thread holds a block's arrays.
extern int numThreads;
constexpr int MAX_THREADS = 32;
// Read by the signal handlers, hence sig_atomic_t.
extern volatile sig_atomic_t deleteOutputOnInterrupt;
extern volatile sig_atomic_t outputFdJustInCase;  // descriptor of outputHandleJustInCase, or -1
extern FILE *outputHandleJustInCase;
extern bool testFailsExist;
extern bool unzFailsExist;

extern char *progName;
extern char progNameReally[FILE_NAME_LEN];
extern char inName[FILE_NAME_LEN];
extern char outName[FILE_NAME_LEN];
extern char tmpName[FILE_NAME_LEN];

extern struct stat fileMetaInfo;

// ---- The --progress line (quenk2_progress.cpp) ----

extern bool showProgress;
// Begins the line for the input `in` of the operation about to run; nothing
// is ever drawn unless --progress was given and standard error is a terminal.
void progressStart(FILE *in);
// Redraws the line if its time has come: `inDone` input bytes consumed, or
// when negative the position of `in` (on an input that cannot tell, the
// `outDone` bytes produced are shown instead). Leaves errno as it was.
void progressUpdate(FILE *in, uint64_t outDone, int64_t inDone = -1);
// Takes the line off the screen before another message; async-signal-safe.
void progressErase();
// Erases the line for good at the end of the operation.
void progressEnd();

// ---- Failure reporting, clean-up and signals (quenk2_failure.cpp) ----

void setExit(int v);
// Writes all of `s` to standard error unbuffered; async-signal-safe.
void writeStderr(const char *s, size_t len);
[[noreturn]] void cleanUpAndFail(int code);
[[noreturn]] void panic(const char *text);
[[noreturn]] void crcError();
[[noreturn]] void compressedStreamEOF();
[[noreturn]] void ioError();
[[noreturn]] void outOfMemory();
[[noreturn]] void configError();

// Acts on an interrupt, termination or hang-up signal that arrived since the
// last look; called wherever the main flow may stop cleanly.
void signalSafePoint();
// Names the output stream that clean-up closes before deleting the output.
void setOutputHandle(FILE *f);
// Hold back interrupt, termination and hang-up signals around a step that a
// signal must not cut in two; one that came meanwhile is handled on release.
void holdTerminationSignals();
void releaseTerminationSignals();
// Notes the output file just created on `fd` as this run's own.
void recordOwnOutput(int fd);
// Removes outName only while it still names this run's own output: 0 when
// removed, -1 when the removal failed (errno tells why), 1 when the name now
// belongs to another file, which is left alone.
int removeOwnOutput();
void installFaultHandlers();
void installTerminationHandlers();

// ---- Per-file operations (quenk2_files.cpp) ----

void copyFileName(char *dest, const char *src);
void compress(const char *name);
void uncompress(const char *name);
void testf(const char *name);
// Gives a file-to-file output the saved status of its input; the drivers
// call it between the output's last flush and its close.
void applySavedMetaInfoToOutputFile(int fd);

// ---- Stream drivers (quenk2_streams.cpp) ----

bool myfeof(FILE *stream);
void compressStream(FILE *in, FILE *out);
bool uncompressStream(FILE *in, FILE *out);
bool testStream(FILE *in);
