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

FILE *openInput(const char *name)
{
    FILE *f = fopen(name, "rb");
    const int saved = errno;
    // Opening a pipe blocks until it has a writer; a signal that ends the
    // wait is acted on here, not reported as an unreadable file.
    signalSafePoint();
    errno = saved;
    return f;
}

bool fileExists(const char *name)
{
    FILE *f = openInput(name);
    if (f == nullptr) return false;
    fclose(f);
    return true;
}

bool notAStandardFile(const char *name)
{
    struct stat statBuf;
    if (lstat(name, &statBuf) != 0) return true;
    return !S_ISREG(statBuf.st_mode);
}

int countHardLinks(const char *name)
{
    struct stat statBuf;
    if (lstat(name, &statBuf) != 0) return 0;
    return static_cast<int>(statBuf.st_nlink) - 1;
}

bool isDirectory(const char *name)
{
    struct stat statBuf;
    return stat(name, &statBuf) == 0 && S_ISDIR(statBuf.st_mode);
}

// Exclusive create, owner-only until the data is complete: an existing file
// (or symbolic link) is never written through.
FILE *fopen_output_safely(const char *name, const char *mode)
{
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, S_IWUSR | S_IRUSR);
    if (fd == -1) return nullptr;
    FILE *fp = fdopen(fd, mode);
    if (fp == nullptr) close(fd);
    return fp;
}

void saveInputFileMetaInfo(const char *name)
{
    if (stat(name, &fileMetaInfo) != 0) ioError();
}

void applySavedMetaInfoToOutputFile(const char *name)
{
    if (chmod(name, fileMetaInfo.st_mode & 07777) != 0) ioError();
    const struct timespec times[2] = {fileMetaInfo.st_atim, fileMetaInfo.st_mtim};
    if (utimensat(AT_FDCWD, name, times, 0) != 0) ioError();
    // Only a privileged user can give the file away; otherwise it stays ours.
    if (chown(name, fileMetaInfo.st_uid, fileMetaInfo.st_gid) != 0) {
    }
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

// The refusals of the input, in their fixed order; false means refused, with
// the message printed. `guessed` is setNames' answer, for its warning.
bool inputPassesChecks(int op, bool guessed)
{
    const bool fromFile = srcMode != SRC_STDIN_TO_STDOUT;
    if (fromFile && !fileExists(inName)) {
        fprintf(stderr,
                op == OP_TEST ? "%s: Can't open input %s: %s.\n" : "%s: Can't open input file %s: %s.\n",
                progName, inName, strerror(errno));
        return false;
    }
    if (op == OP_COMPRESS) {
        for (const char *suffix : zSuffix) {
            if (hasSuffix(inName, suffix)) {
                if (noisy)
                    fprintf(stderr, "%s: Input file %s already has %s suffix.\n", progName, inName, suffix);
                return false;
            }
        }
    }
    if (fromFile && isDirectory(inName)) {
        fprintf(stderr, "%s: Input file %s is a directory.\n", progName, inName);
        return false;
    }
    if (op != OP_TEST && srcMode == SRC_FILE_TO_FILE && !forceOverwrite && notAStandardFile(inName)) {
        if (noisy) fprintf(stderr, "%s: Input file %s is not a normal file.\n", progName, inName);
        return false;
    }
    if (!guessed && noisy)
        fprintf(stderr, "%s: Can't guess original name for %s -- using %s\n", progName, inName, outName);
    return true;
}

// Refusals and preparation shared by compression and decompression from file
// to file, once the input has passed its own checks: an existing output is
// replaced only with -f, an input with other hard links is refused unless -f,
// and the input's metadata is saved for the output. False means refused (the
// message is printed).
bool prepareFileToFileOutput()
{
    if (fileExists(outName)) {
        if (!forceOverwrite) {
            fprintf(stderr, "%s: Output file %s already exists.\n", progName, outName);
            return false;
        }
        remove(outName);
    }
    if (!forceOverwrite) {
        const int n = countHardLinks(inName);
        if (n > 0) {
            fprintf(stderr, "%s: Input file %s has %d other link%s.\n", progName, inName, n,
                    n > 1 ? "s" : "");
            return false;
        }
    }
    saveInputFileMetaInfo(inName);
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

// Opens the named input for `op` (every mode but standard input); false
// means refused, with the message printed.
bool openNamedInput(int op, FILE *&in)
{
    in = openInput(inName);
    const int inErrno = errno;
    if (op == OP_COMPRESS && srcMode == SRC_FILE_TO_STDOUT && isatty(fileno(stdout))) {
        if (in != nullptr) fclose(in);
        refuseTerminal(true);
        return false;
    }
    if (in != nullptr) return true;
    fprintf(stderr,
            op == OP_COMPRESS ? "%s: Can't open input file %s: %s.\n" : "%s: Can't open input file %s:%s.\n",
            progName, inName, strerror(inErrno));
    return false;
}

// Opens the input and creates the output exclusively; on failure nothing stays
// open and the message is printed.
bool openFileToFile(FILE *&in, FILE *&out)
{
    in = openInput(inName);
    const int inErrno = errno;
    out = fopen_output_safely(outName, "wb");
    if (out == nullptr) {
        fprintf(stderr, "%s: Can't create output file %s: %s.\n", progName, outName, strerror(errno));
        if (in != nullptr) fclose(in);
        return false;
    }
    if (in == nullptr) {
        fprintf(stderr, "%s: Can't open input file %s: %s.\n", progName, inName, strerror(inErrno));
        fclose(out);
        return false;
    }
    return true;
}

// Opens the streams of `op` by srcMode; `out` stays null when testing. False
// means refused, with the message printed.
bool openStreams(int op, FILE *&in, FILE *&out)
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
        if (op == OP_TEST || srcMode == SRC_FILE_TO_STDOUT) {
            if (!openNamedInput(op, in)) return false;
            if (op != OP_TEST) out = stdout;
            return true;
        }
        return openFileToFile(in, out);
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
    if (!inputPassesChecks(op, guessed)) return false;
    if (op != OP_TEST && srcMode == SRC_FILE_TO_FILE && !prepareFileToFileOutput()) return false;
    if (!openStreams(op, in, out)) return false;
    if (verbosity >= 1) {
        fprintf(stderr, "  %s: ", inName);
        pad(inName);
        fflush(stderr);
    }
    return true;
}

// The end of a successful file-to-file operation: the output is complete and
// closed; it gets the input's metadata before the input is removed.
void finishFileToFile()
{
    applySavedMetaInfoToOutputFile(outName);
    signalSafePoint();
    deleteOutputOnInterrupt = false;
    signalSafePoint();
    if (!keepInputFiles && remove(inName) != 0) ioError();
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

void compress(const char *name)
{
    FILE *in = nullptr;
    FILE *out = nullptr;
    if (!prepare(OP_COMPRESS, name, in, out)) return setExit(1);

    setOutputHandle(out);
    deleteOutputOnInterrupt = true;
    compressStream(in, out);
    setOutputHandle(nullptr);
    signalSafePoint();

    if (srcMode == SRC_FILE_TO_FILE) finishFileToFile();
    deleteOutputOnInterrupt = false;
}

void uncompress(const char *name)
{
    FILE *in = nullptr;
    FILE *out = nullptr;
    if (!prepare(OP_DECOMPRESS, name, in, out)) return setExit(1);

    setOutputHandle(out);
    deleteOutputOnInterrupt = true;
    const bool magicNumberOK = uncompressStream(in, out);
    setOutputHandle(nullptr);
    signalSafePoint();

    if (magicNumberOK) {
        if (srcMode == SRC_FILE_TO_FILE) finishFileToFile();
    } else {
        unzFailsExist = true;
        deleteOutputOnInterrupt = false;
        if (srcMode == SRC_FILE_TO_FILE && remove(outName) != 0) ioError();
    }
    deleteOutputOnInterrupt = false;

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
