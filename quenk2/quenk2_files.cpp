// SPDX-License-Identifier: MIT
// Per-file operations of the compressor program: compress, uncompress and
// testf handle one named file or standard input. They share one preparation
// path (names, the safety refusals in their fixed order, the saved status of
// the input, the opening of the streams), then call one stream driver and
// finish: the output gets the input's metadata and the input is removed.
//
// An input file is removed only after its output is complete, closed and
// carries the input's mode and times.
#include "quenk2.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char *const zSuffix[4] = {".qk2", ".qk", ".tqk2", ".tqk"};
const char *const unzSuffix[4] = {"", "", ".tar", ".tar"};

bool hasSuffix(const char *s, const char *suffix)
{
    const size_t ns = strlen(s);
    const size_t nx = strlen(suffix);
    return ns >= nx && strcmp(s + ns - nx, suffix) == 0;
}

// `name` holds at most 1024 characters and the new suffix at most 4, so the
// result fits the 1034-byte buffer.
bool mapSuffix(char *name, const char *oldSuffix, const char *newSuffix)
{
    if (!hasSuffix(name, oldSuffix)) return false;
    name[strlen(name) - strlen(oldSuffix)] = '\0';
    strcat(name, newSuffix);
    return true;
}

// Whether the current input was opened through a final symbolic link, which
// decides how its name is looked at again before its removal.
bool inputFollowsLinks;

// True when the file can be opened for reading. Non-blocking, so that a pipe
// without a writer cannot hang the look; errno tells why on false.
bool fileExists(const char *name)
{
    const int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool isDirectory(const char *name)
{
    struct stat statBuf;
    return stat(name, &statBuf) == 0 && S_ISDIR(statBuf.st_mode);
}

// Exclusive create, owner-only until the data is complete: an existing file
// (or symbolic link) is never written through. The new file is marked for
// deletion on failure in the same step, with the termination signals held,
// so no signal finds it unmarked; a file whose stream cannot be made is
// removed again, so that no empty output stays to refuse the next run. On
// failure errno tells why.
FILE *fopen_output_safely(const char *name, const char *mode)
{
    holdTerminationSignals();
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, S_IWUSR | S_IRUSR);
    FILE *fp = nullptr;
    if (fd != -1) {
        recordOwnOutput(fd);
        deleteOutputOnInterrupt = true;
        fp = fdopen(fd, mode);
        if (fp != nullptr) {
            setOutputHandle(fp);
        } else {
            const int saved = errno;
            removeOwnOutput();
            close(fd);
            setOutputHandle(nullptr);
            deleteOutputOnInterrupt = false;
            errno = saved;
        }
    }
    releaseTerminationSignals();
    return fp;
}

void pad(const char *name)
{
    const int len = static_cast<int>(strlen(name));
    for (int i = len; i < longestFileName; ++i) fputc(' ', stderr);
}

// The texts by which an operation names itself in its panics.
struct OpTexts {
    const char *badModes;
    const char *badSrcMode;
};

OpTexts opTexts(int op)
{
    switch (op) {
    case OP_COMPRESS:
        return {"compress: bad modes\n", "compress: bad srcMode"};
    case OP_DECOMPRESS:
        return {"uncompress: bad modes\n", "uncompress: bad srcMode"};
    default:
        return {"testf: bad modes\n", "testf: bad srcMode"};
    }
}

// Sets inName and outName for `op`; false when decompression could not guess
// the original name and appended ".out".
bool setNames(int op, const char *name)
{
    if (op == OP_TEST) {
        copyFileName(outName, "(none)");
        copyFileName(inName, srcMode == SRC_STDIN_TO_STDOUT ? "(stdin)" : name);
        return true;
    }
    if (srcMode == SRC_STDIN_TO_STDOUT) {
        copyFileName(inName, "(stdin)");
        copyFileName(outName, "(stdout)");
        return true;
    }
    copyFileName(inName, name);
    if (srcMode == SRC_FILE_TO_STDOUT) {
        copyFileName(outName, "(stdout)");
        return true;
    }
    copyFileName(outName, name);
    if (op == OP_COMPRESS) {
        strcat(outName, ".qk2");
        return true;
    }
    for (int i = 0; i < 4; ++i)
        if (mapSuffix(outName, zSuffix[i], unzSuffix[i])) return true;
    strcat(outName, ".out");
    return false;
}

// The refusal of an input that already carries a compressed suffix (message
// only if noisy); false when it carries none.
bool hasCompressedSuffix()
{
    for (const char *suffix : zSuffix) {
        if (hasSuffix(inName, suffix)) {
            if (noisy)
                fprintf(stderr, "%s: Input file %s already has %s suffix.\n", progName, inName, suffix);
            return true;
        }
    }
    return false;
}

void cantOpenInput(const char *format, int err) { fprintf(stderr, format, progName, inName, strerror(err)); }

// The refusal of a final symbolic link where links are refused. The link is
// never read, so its name may be looked at again to choose the message that a
// look through the link would give: a missing target, a compressed suffix, a
// directory, or else a link and so not a normal file.
void refuseLink(int op)
{
    if (!fileExists(inName)) {
        cantOpenInput("%s: Can't open input file %s: %s.\n", errno);
        return;
    }
    if (op == OP_COMPRESS && hasCompressedSuffix()) return;
    if (isDirectory(inName)) {
        fprintf(stderr, "%s: Input file %s is a directory.\n", progName, inName);
        return;
    }
    if (noisy) fprintf(stderr, "%s: Input file %s is not a normal file.\n", progName, inName);
}

// Opens the named input once and takes every fact about it from the open
// descriptor, so that a name swapped after the look cannot redirect what is
// read. Where links, devices and pipes are refused (file to file without
// force) a final symbolic link is not followed; the open never blocks, so a
// pipe cannot hang the refusals. The refusals come in their fixed order;
// false means refused, with the message printed and nothing left open.
bool openCheckedInput(int op, bool guessed, int &fd, struct stat &st)
{
    const bool strict = op != OP_TEST && srcMode == SRC_FILE_TO_FILE && !forceOverwrite;
    inputFollowsLinks = !strict;
    fd = open(inName, O_RDONLY | O_NONBLOCK | (strict ? O_NOFOLLOW : 0));
    if (fd < 0) {
        if (strict && errno == ELOOP) {
            refuseLink(op);
        } else {
            cantOpenInput(op == OP_TEST ? "%s: Can't open input %s: %s.\n"
                                        : "%s: Can't open input file %s: %s.\n",
                          errno);
        }
        return false;
    }
    if (fstat(fd, &st) != 0) ioError();
    const auto refused = [fd] {
        close(fd);
        return false;
    };
    if (op == OP_COMPRESS && hasCompressedSuffix()) return refused();
    if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: Input file %s is a directory.\n", progName, inName);
        return refused();
    }
    if (strict && !S_ISREG(st.st_mode)) {
        if (noisy) fprintf(stderr, "%s: Input file %s is not a normal file.\n", progName, inName);
        return refused();
    }
    if (!guessed && noisy)
        fprintf(stderr, "%s: Can't guess original name for %s -- using %s\n", progName, inName, outName);
    return true;
}

// Refusals and preparation shared by compression and decompression from file
// to file, once the input has passed its own checks: an existing output is
// replaced only with -f, an input with other hard links is refused unless -f,
// and the input's status is saved for the output and for the removal. False
// means refused (the message is printed).
bool prepareFileToFileOutput(const struct stat &st)
{
    if (fileExists(outName)) {
        if (!forceOverwrite) {
            fprintf(stderr, "%s: Output file %s already exists.\n", progName, outName);
            return false;
        }
        remove(outName);
    }
    if (!forceOverwrite && st.st_nlink > 1) {
        const int n = static_cast<int>(st.st_nlink) - 1;
        fprintf(stderr, "%s: Input file %s has %d other link%s.\n", progName, inName, n, n > 1 ? "s" : "");
        return false;
    }
    fileMetaInfo = st;
    return true;
}

void refuseTerminal(bool writing)
{
    if (writing)
        fprintf(stderr, "%s: I won't write compressed data to a terminal.\n", progName);
    else
        fprintf(stderr, "%s: I won't read compressed data from a terminal.\n", progName);
    fprintf(stderr, "%s: For help, type: `%s --help'.\n", progName, progName);
}

// Turns the checked input descriptor into a blocking stream. A pipe opened
// without blocking reads as ended while it has no writer, so it is opened
// again, this time waiting for one; its status is taken anew from what will
// be read. False means the stream could not be made; errno tells why and
// the descriptor is closed.
bool makeInputStream(int fd, FILE *&in)
{
    struct stat st;
    if (fstat(fd, &st) != 0) ioError();
    if (S_ISFIFO(st.st_mode)) {
        const int blocking = open(inName, O_RDONLY);
        const int saved = errno;
        // The wait for a writer ends with a signal too; it is acted on here.
        signalSafePoint();
        close(fd);
        errno = saved;
        if (blocking < 0) return false;
        fd = blocking;
        if (fstat(fd, &fileMetaInfo) != 0) ioError();
    } else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) ioError();
    }
    in = fdopen(fd, "rb");
    if (in != nullptr) return true;
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
}

// Opens the streams of `op` by srcMode; `out` stays null when testing. `fd` is
// the checked input of the named modes. False means refused, with the message
// printed and nothing left open.
bool openStreams(int op, int fd, FILE *&in, FILE *&out)
{
    in = out = nullptr;
    switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
        if (isatty(fileno(op == OP_COMPRESS ? stdout : stdin))) {
            refuseTerminal(op == OP_COMPRESS);
            return false;
        }
        in = stdin;
        if (op != OP_TEST) out = stdout;
        return true;
    case SRC_FILE_TO_STDOUT:
    case SRC_FILE_TO_FILE:
        if (op == OP_COMPRESS && srcMode == SRC_FILE_TO_STDOUT && isatty(fileno(stdout))) {
            close(fd);
            refuseTerminal(true);
            return false;
        }
        if (!makeInputStream(fd, in)) {
            // Decompression and testing to standard output word it without the blank.
            const bool tight = op == OP_TEST || (op == OP_DECOMPRESS && srcMode == SRC_FILE_TO_STDOUT);
            cantOpenInput(
                tight ? "%s: Can't open input file %s:%s.\n" : "%s: Can't open input file %s: %s.\n", errno);
            return false;
        }
        if (op == OP_TEST) return true;
        if (srcMode == SRC_FILE_TO_STDOUT) {
            out = stdout;
            return true;
        }
        out = fopen_output_safely(outName, "wb");
        if (out != nullptr) return true;
        fprintf(stderr, "%s: Can't create output file %s: %s.\n", progName, outName, strerror(errno));
        fclose(in);
        return false;
    default:
        panic(opTexts(op).badSrcMode);
    }
}

// The opening steps every operation shares; false means refused (the message
// is printed and the caller raises the status). Ends with the progress prefix.
bool prepare(int op, const char *name, FILE *&in, FILE *&out)
{
    deleteOutputOnInterrupt = false;
    if (name == nullptr && srcMode != SRC_STDIN_TO_STDOUT) panic(opTexts(op).badModes);
    const bool guessed = setNames(op, name);
    int fd = -1;
    if (srcMode != SRC_STDIN_TO_STDOUT) {
        struct stat st;
        if (!openCheckedInput(op, guessed, fd, st)) return false;
        if (op != OP_TEST && srcMode == SRC_FILE_TO_FILE && !prepareFileToFileOutput(st)) {
            close(fd);
            return false;
        }
    }
    if (!openStreams(op, fd, in, out)) return false;
    if (verbosity >= 1) {
        fprintf(stderr, "  %s: ", inName);
        pad(inName);
        fflush(stderr);
    }
    return true;
}

// Removes the input only if its name still refers to the file that was read,
// looked at just before: a file moved onto that name meanwhile is left alone,
// with a message and status 1. (There is no removal by descriptor; what is
// left is the moment between the look and the removal.)
void removeInput()
{
    struct stat now;
    if ((inputFollowsLinks ? stat(inName, &now) : lstat(inName, &now)) != 0) ioError();
    if (now.st_dev != fileMetaInfo.st_dev || now.st_ino != fileMetaInfo.st_ino) {
        fprintf(stderr, "%s: Input file %s is no longer the file that was read; not removing it.\n", progName,
                inName);
        setExit(1);
        return;
    }
    if (remove(inName) != 0) ioError();
}

// The end of a successful file-to-file operation: the output is complete,
// carries the input's metadata and is closed. The removal of the input is
// finished before a signal that comes meanwhile is acted on, so no signal
// leaves a complete output beside its input.
void finishFileToFile()
{
    holdTerminationSignals();
    deleteOutputOnInterrupt = false;
    if (!keepInputFiles) removeInput();
    releaseTerminationSignals();
    signalSafePoint();
}

}  // namespace

void copyFileName(char *dest, const char *src)
{
    if (strlen(src) > static_cast<size_t>(MAX_NAME_CHARS)) {
        fprintf(stderr,
                "quenk2: file name\n`%s'\n"
                "is suspiciously (more than %d chars) long.\n"
                "Try using a reasonable file name instead.  Sorry! :-)\n",
                src, MAX_NAME_CHARS);
        setExit(1);
        exit(exitValue);
    }
    strncpy(dest, src, MAX_NAME_CHARS);
    dest[MAX_NAME_CHARS] = '\0';
}

// Through the descriptor, after the last byte is flushed and before the close
// (a later write would change the times), so that a name swapped meanwhile
// cannot redirect the mode, times or owner onto another file.
void applySavedMetaInfoToOutputFile(int fd)
{
    if (fchmod(fd, fileMetaInfo.st_mode & 07777) != 0) ioError();
    const struct timespec times[2] = {fileMetaInfo.st_atim, fileMetaInfo.st_mtim};
    if (futimens(fd, times) != 0) ioError();
    // Only a privileged user can give the file away; otherwise it stays ours.
    if (fchown(fd, fileMetaInfo.st_uid, fileMetaInfo.st_gid) != 0) {
    }
}

void compress(const char *name)
{
    FILE *in = nullptr;
    FILE *out = nullptr;
    if (!prepare(OP_COMPRESS, name, in, out)) return setExit(1);

    compressStream(in, out);
    if (srcMode == SRC_FILE_TO_FILE) finishFileToFile();
    signalSafePoint();
}

void uncompress(const char *name)
{
    FILE *in = nullptr;
    FILE *out = nullptr;
    if (!prepare(OP_DECOMPRESS, name, in, out)) return setExit(1);

    const bool magicNumberOK = uncompressStream(in, out);
    if (magicNumberOK) {
        if (srcMode == SRC_FILE_TO_FILE) finishFileToFile();
    } else {
        unzFailsExist = true;
        holdTerminationSignals();
        deleteOutputOnInterrupt = false;
        if (srcMode == SRC_FILE_TO_FILE && removeOwnOutput() < 0) ioError();
        releaseTerminationSignals();
    }
    signalSafePoint();

    if (magicNumberOK) {
        if (verbosity >= 1) fprintf(stderr, "done\n");
    } else {
        setExit(2);
        if (verbosity >= 1)
            fprintf(stderr, "not a quenk2 file.\n");
        else
            fprintf(stderr, "%s: %s is not a quenk2 file.\n", progName, inName);
    }
}

void testf(const char *name)
{
    FILE *in = nullptr;
    FILE *out = nullptr;
    if (!prepare(OP_TEST, name, in, out)) return setExit(1);

    setOutputHandle(nullptr);
    const bool allOK = testStream(in);
    if (allOK && verbosity >= 1) fprintf(stderr, "ok\n");
    if (!allOK) testFailsExist = true;
}
