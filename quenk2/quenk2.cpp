// SPDX-License-Identifier: MIT
// The compressor program's command line and settings: the process-wide
// settings with their defaults, the words of the environment variables and
// the command line, the short and long flags, the choice of operation by the
// invoked name, and main, which runs one per-file operation for standard
// input or for each file name and ends with the accumulated exit status.
#include "quenk2.h"

#include "qklib.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

// ---- Process-wide settings ----

int opMode;
int srcMode;
// Counted in units of 100k: 1 to 9 when compressing, and 0 once finalAdjustments has run for
// decompressing or testing.
int blockSize100k;
int verbosity;
int workFactor;
bool smallMode;
bool keepInputFiles;
bool forceOverwrite;
bool noisy;
// The exit status of the process. main returns it, and the error paths call setExit before passing
// it to exit.
int exitValue;
int numFileNames;
int numFilesProcessed;
// Never below 7 after countFileNames, whatever the lengths of the names.
int longestFileName;
// Starts at 30. The only option that changes it is --exponential, which sets it to 1.
int numThreads;
// sig_atomic_t is the integer type that a signal handler may share with the interrupted code, and
// volatile forces a real load or store at each access.
volatile sig_atomic_t deleteOutputOnInterrupt;
// Starts at -1 because 0 is a valid descriptor. setDefaults leaves it alone, so this initializer
// is what provides the starting value.
volatile sig_atomic_t outputFdJustInCase = -1;
FILE *outputHandleJustInCase;
// dispatch clears this before testing, and if it is set after the last input the run ends with
// status 2. unzFailsExist works the same way for decompression.
bool testFailsExist;
bool unzFailsExist;

// Points into progNameReally, just past its last slash, so it owns no storage and is valid only
// after setProgramName. The messages and the choice by invoked name both read it.
char *progName;
char progNameReally[FILE_NAME_LEN];
char inName[FILE_NAME_LEN];
char outName[FILE_NAME_LEN];
// Scratch space in which addFlagsFromEnvVar terminates each word before snocString copies it.
char tmpName[FILE_NAME_LEN];

struct stat fileMetaInfo;

namespace {

// One word of the argument list. Each cell owns its text, which comes from malloc, so that a word
// can be replaced or freed on its own.
struct ArgCell {
    char *text;
    ArgCell *next;
};
ArgCell *argList;  // global so that it stays reachable on every exit path

// ---- Command line ----

void license()
{
    fprintf(stderr,
            "quenk2, a block-sorting file compressor.  Version %s.\n"
            "   \n"
            "   Copyright (C) the quenk2 authors.\n"
            "   \n"
            "   This program is free software; you can redistribute it and/or modify\n"
            "   it under the terms of the MIT licence, in the file LICENSE\n"
            "   distributed with its source.\n"
            "   \n"
            "   This program is distributed in the hope that it will be useful,\n"
            "   but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
            "   MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"
            "   \n",
            QK2_qklibVersion());
}

void usage(const char *name)
{
    fprintf(stderr,
            "quenk2, a block-sorting file compressor.  Version %s.\n"
            "\n   usage: %s [flags and input files in any order]\n"
            "\n"
            "   -h --help           print this message\n"
            "   -d --decompress     force decompression\n"
            "   -z --compress       force compression\n"
            "   -k --keep           keep (don't delete) input files\n"
            "   -f --force          overwrite existing output files\n"
            "   -t --test           test compressed file integrity\n"
            "   -c --stdout         output to standard out\n"
            "   -q --quiet          suppress noncritical error messages\n"
            "   -v --verbose        be verbose (a 2nd -v gives more)\n"
            "   -L --license        display software version & license\n"
            "   -V --version        display software version & license\n"
            "   -s --small          use less memory (at most 2500k)\n"
            "   -1 .. -9            set block size to 100k .. 900k\n"
            "   --fast              alias for -1\n"
            "   --best              alias for -9\n"
            "   -T N --threads=N    use N threads (0: one per online core)\n"
            "   --progress          show a progress line on a terminal\n"
            "\n"
            "   If invoked as `quenk2', default action is to compress.\n"
            "              as `unquenk2',  default action is to decompress.\n"
            "              as `qkcat', default action is to decompress to stdout.\n"
            "\n"
            "   If no file names are given, quenk2 compresses or decompresses\n"
            "   from standard input to standard output.  You can combine\n"
            "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n"
            "\n",
            QK2_qklibVersion(), name);
}

void redundant(const char *flag)
{
    fprintf(stderr, "%s: %s is redundant in versions 0.9.5 and above\n", progName, flag);
}

void *myMalloc(size_t size)
{
    void *p = malloc(size);
    if (p == nullptr) outOfMemory();
    return p;
}

ArgCell *mkCell()
{
    auto *c = static_cast<ArgCell *>(myMalloc(sizeof(ArgCell)));
    c->text = nullptr;
    c->next = nullptr;
    return c;
}

// Appends a private copy of text and returns the head of the list. The caller must store the
// result, because appending to an empty list makes the new cell the head. The copy lets callers
// reuse their buffer straight away.
ArgCell *snocString(ArgCell *list, const char *text)
{
    ArgCell *cell = mkCell();
    cell->text = static_cast<char *>(myMalloc(strlen(text) + 5));
    strcpy(cell->text, text);
    if (list == nullptr) return cell;
    ArgCell *tail = list;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = cell;
    return list;
}

// Splits the variable at white space and appends each piece as if it had been typed: "-9  -k"
// gives the two words -9 and -k. Quotes have no special meaning, so a word cannot contain a space.
// An unset variable adds nothing.
void addFlagsFromEnvVar(ArgCell **list, const char *varName)
{
    const char *p = getenv(varName);
    if (p == nullptr) return;
    // isspace is undefined for negative values other than EOF, hence the casts to unsigned char
    // for bytes above 127.
    while (*p != '\0') {
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
        size_t run = 0;
        while (p[run] != '\0' && !isspace(static_cast<unsigned char>(p[run]))) ++run;
        // The run is empty when the string ends in white space. A word longer than MAX_NAME_CHARS
        // is cut to that length, and its remainder is dropped, since p still advances by the whole
        // run.
        if (run > 0) {
            const size_t k =
                run < static_cast<size_t>(MAX_NAME_CHARS) ? run : static_cast<size_t>(MAX_NAME_CHARS);
            memcpy(tmpName, p, k);
            tmpName[k] = '\0';
            *list = snocString(*list, tmpName);
        }
        p += run;
    }
}

// Prints the whole word, not just the offending letter, then the usage text, and ends the program.
// Callers rely on it not returning.
[[noreturn]] void badFlag(const char *word)
{
    fprintf(stderr, "%s: Bad flag `%s'\n", progName, word);
    usage(progName);
    setExit(1);
    exit(exitValue);
}

// The number of threads given to -T or --threads=: decimal digits only,
// 0 standing for the number of online cores, anything above MAX_THREADS
// taken as MAX_THREADS. A missing or malformed number is a usage error.
int threadCount(const char *text, const char *word)
{
    if (*text == '\0') {
        fprintf(stderr, "%s: Missing number of threads after `%s'\n", progName, word);
        usage(progName);
        setExit(1);
        exit(exitValue);
    }
    int n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            fprintf(stderr, "%s: Bad number of threads in `%s'\n", progName, word);
            usage(progName);
            setExit(1);
            exit(exitValue);
        }
        // Stops accumulating once n exceeds MAX_THREADS, so a very long number cannot overflow
        // int, while the loop goes on checking that the remaining characters are digits. For "12",
        // n becomes 1 and then 12.
        if (n <= MAX_THREADS) n = n * 10 + (*p - '0');
    }
    if (n == 0) {
        // sysconf returns -1 when it cannot tell, which becomes one thread.
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online < 1 ? 1 : online > MAX_THREADS ? MAX_THREADS : static_cast<int>(online);
    }
    return n > MAX_THREADS ? MAX_THREADS : n;
}

// Tells file names from flags while a caller walks the list in order. decode starts true and
// carries state between calls: after "--" it is false, so in "-- -x" the word -x is a file name.
// Each new walk needs its own fresh decode. A lone "-" before "--" is not a name.
bool isFileNameWord(const char *word, bool &decode)
{
    if (strcmp(word, "--") == 0) {
        decode = false;
        return false;
    }
    return !(word[0] == '-' && decode);
}

// A tagged no-operation where an instruction-set simulator can be told to
// stop. It is an opaque call the compiler must keep; on x86 the marker is an
// address-size-prefixed nop after loading the tag into ebx, which changes no
// architectural state the program depends on.
__attribute__((noinline)) void measurementMarker()
{
#if defined(__x86_64__)
    // The clobber list tells the compiler that ebx is overwritten and that memory accesses must
    // not be moved across the marker.
    __asm__ volatile("movl $0x111, %%ebx\n\t.byte 0x64, 0x67, 0x90" ::: "ebx", "memory");
#else
    __asm__ volatile("nop" ::: "memory");
#endif
}

// Must run before any word is applied, since the flags overwrite these values. opMode and srcMode
// are absent here because selectByProgramName sets them, once the file names are counted.
void setDefaults()
{
    outputHandleJustInCase = nullptr;
    smallMode = false;
    keepInputFiles = false;
    forceOverwrite = false;
    noisy = true;
    verbosity = 0;
    blockSize100k = 9;
    testFailsExist = false;
    unzFailsExist = false;
    numFileNames = 0;
    numFilesProcessed = 0;
    workFactor = 30;
    numThreads = 1;
    showProgress = false;
    deleteOutputOnInterrupt = false;
    exitValue = 0;
}

// Keeps the full path in progNameReally and leaves progName at its last component:
// "/usr/bin/qkcat" gives "qkcat". Directory names therefore cannot influence the choice of
// operation.
void setProgramName(const char *invokedPath)
{
    copyFileName(progNameReally, invokedPath);
    progName = progNameReally;
    for (char *p = progNameReally; *p != '\0'; ++p)
        if (*p == '/') progName = p + 1;
}

// Uses the same word test as dispatch, so the count matches the files that will be processed. It
// must follow joinSeparateThreadCounts, or the 4 in "-T 4" would count as a file.
void countFileNames()
{
    longestFileName = 7;
    numFileNames = 0;
    bool decode = true;
    for (ArgCell *aa = argList; aa != nullptr; aa = aa->next) {
        if (!isFileNameWord(aa->text, decode)) continue;
        ++numFileNames;
        const int len = static_cast<int>(strlen(aa->text));
        if (longestFileName < len) longestFileName = len;
    }
}

bool nameContains(std::initializer_list<const char *> parts)
{
    for (const char *part : parts)
        if (strstr(progName, part) != nullptr) return true;
    return false;
}

// Sets the starting operation and source from progName and numFileNames, so both must be ready. It
// runs before the flags are applied, which lets them override the name: "qkcat -z file" compresses
// to standard output.
void selectByProgramName()
{
    srcMode = numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILE_TO_FILE;
    opMode = OP_COMPRESS;
    if (nameContains({"unquenk", "UNQUENK"})) opMode = OP_DECOMPRESS;
    // Tested last, so a name that matches both groups also writes to standard output.
    if (nameContains({"qk2cat", "QK2CAT", "qkcat", "QKCAT"})) {
        opMode = OP_DECOMPRESS;
        srcMode = numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILE_TO_STDOUT;
    }
}

// Flags that share a setting overwrite each other, so the last one wins: -dz compresses and -19
// selects block size 9. The word is passed along only for the error message.
void applyShortFlag(char flag, const char *word)
{
    switch (flag) {
    case 'c':
        srcMode = SRC_FILE_TO_STDOUT;
        break;
    case 'd':
        opMode = OP_DECOMPRESS;
        break;
    case 'z':
        opMode = OP_COMPRESS;
        break;
    case 'f':
        forceOverwrite = true;
        break;
    case 't':
        opMode = OP_TEST;
        break;
    case 'k':
        keepInputFiles = true;
        break;
    case 's':
        smallMode = true;
        break;
    case 'q':
        noisy = false;
        break;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        blockSize100k = flag - '0';
        break;
    case 'V':
    case 'L':
        // Printing the licence does not end the run; the remaining flags and the operation still
        // follow.
        license();
        break;
    case 'v':
        ++verbosity;
        break;
    case 'h':
        usage(progName);
        exit(0);
    default:
        badFlag(word);
    }
}

bool isShortFlagGroup(const char *word) { return word[0] == '-' && word[1] != '-' && word[1] != '\0'; }

// A short-flag group that ends in T takes the next word as its number of
// threads ("-T 4", "-9T 4"): that word is joined to the group before file
// names are counted, so it is never taken for a file name.
void joinSeparateThreadCounts()
{
    for (ArgCell *aa = argList; aa != nullptr; aa = aa->next) {
        if (strcmp(aa->text, "--") == 0) break;
        if (!isShortFlagGroup(aa->text)) continue;
        // The first T must also be the last character. "-T4" already holds its number and is left
        // alone. A "-T" that is the last word stays as it is, and threadCount later reports the
        // missing number.
        const char *t = strchr(aa->text, 'T');
        if (t == nullptr || t[1] != '\0' || aa->next == nullptr) continue;
        ArgCell *number = aa->next;
        const size_t len = strlen(aa->text);
        auto *joined = static_cast<char *>(myMalloc(len + strlen(number->text) + 5));
        memcpy(joined, aa->text, len);
        strcpy(joined + len, number->text);
        free(aa->text);
        aa->text = joined;
        // The number's cell is unlinked before it is freed, and the walk goes on with the word
        // after it. "-9T" followed by "4" becomes the single word "-9T4".
        aa->next = number->next;
        free(number->text);
        free(number);
    }
}

// Handles the single-dash words up to "--". A lone "-" has no letters, so it changes nothing.
void applyShortFlags()
{
    for (ArgCell *aa = argList; aa != nullptr; aa = aa->next) {
        if (strcmp(aa->text, "--") == 0) break;
        if (aa->text[0] != '-' || aa->text[1] == '-') continue;
        for (int j = 1; aa->text[j] != '\0'; ++j) {
            // T takes the rest of its group as its number, so it comes last in a group.
            if (aa->text[j] == 'T') {
                // Everything after the T must be digits: "-9T4" sets block size 9 and 4 threads,
                // while "-T4v" is a usage error.
                numThreads = threadCount(aa->text + j + 1, aa->text);
                break;
            }
            applyShortFlag(aa->text[j], aa->text);
        }
    }
}

// Long options whose whole effect is to set one setting.
struct LongOption {
    const char *word;
    int *intSetting;
    bool *boolSetting;
    int value;
};

// Receives each word before "--", file names and short groups included. Those match no option and
// do not start with two dashes, so they fall through unchanged. An unknown word that does start
// with two dashes is a usage error.
void applyLongOption(const char *w)
{
    const LongOption options[] = {
        {"--stdout", &srcMode, nullptr, SRC_FILE_TO_STDOUT},
        {"--decompress", &opMode, nullptr, OP_DECOMPRESS},
        {"--compress", &opMode, nullptr, OP_COMPRESS},
        {"--force", nullptr, &forceOverwrite, 1},
        {"--test", &opMode, nullptr, OP_TEST},
        {"--keep", nullptr, &keepInputFiles, 1},
        {"--small", nullptr, &smallMode, 1},
        {"--quiet", nullptr, &noisy, 0},
        {"--progress", nullptr, &showProgress, 1},
        {"--exponential", &workFactor, nullptr, 1},
        {"--fast", &blockSize100k, nullptr, 1},
        {"--best", &blockSize100k, nullptr, 9},
    };
    for (const LongOption &o : options) {
        if (strcmp(w, o.word) != 0) continue;
        if (o.intSetting != nullptr)
            *o.intSetting = o.value;
        else
            *o.boolSetting = o.value != 0;
        return;
    }
    if (strcmp(w, "--version") == 0 || strcmp(w, "--license") == 0) {
        license();
    } else if (strcmp(w, "--repetitive-best") == 0 || strcmp(w, "--repetitive-fast") == 0) {
        redundant(w);
    } else if (strcmp(w, "--verbose") == 0) {
        ++verbosity;
    } else if (strncmp(w, "--threads=", 10) == 0) {
        // The prefix "--threads=" is 10 characters long, so w + 10 is the number itself.
        numThreads = threadCount(w + 10, w);
    } else if (strcmp(w, "--threads") == 0) {
        // The empty text makes threadCount report the missing number and exit. Unlike -T, this
        // option does not take the next word.
        threadCount("", w);
    } else if (strcmp(w, "--help") == 0) {
        usage(progName);
        exit(0);
    } else if (strncmp(w, "--", 2) == 0) {
        badFlag(w);
    }
}

// Runs after all short flags, so a long option beats a short one wherever it stands: "--best -1"
// ends with block size 9.
void applyLongOptions()
{
    for (ArgCell *aa = argList; aa != nullptr; aa = aa->next) {
        if (strcmp(aa->text, "--") == 0) break;
        applyLongOption(aa->text);
    }
}

// Settles combinations that can be judged only when every flag is known.
void finalAdjustments()
{
    if (verbosity > 4) verbosity = 4;
    if (opMode == OP_COMPRESS && smallMode && blockSize100k > 2) blockSize100k = 2;
    // This check comes before srcMode is changed for an empty name list, so "-c -t" is refused
    // even without file names.
    if (opMode == OP_TEST && srcMode == SRC_FILE_TO_STDOUT) {
        fprintf(stderr, "%s: -c and -t cannot be used together.\n", progName);
        exit(1);
    }
    if (srcMode == SRC_FILE_TO_STDOUT && numFileNames == 0) srcMode = SRC_STDIN_TO_STDOUT;
    // A level such as -9 is meaningful only for compression and is dropped here for the other
    // operations.
    if (opMode != OP_COMPRESS) blockSize100k = 0;
}

// Runs the operation of opMode once for standard input or once per file name.
void dispatch()
{
    void (*operation)(const char *) = opMode == OP_COMPRESS     ? compress
                                      : opMode == OP_DECOMPRESS ? uncompress
                                                                : testf;
    if (opMode == OP_DECOMPRESS) unzFailsExist = false;
    if (opMode == OP_TEST) testFailsExist = false;

    // A null name stands for standard input.
    if (srcMode == SRC_STDIN_TO_STDOUT) {
        operation(nullptr);
    } else {
        bool decode = true;
        for (ArgCell *aa = argList; aa != nullptr; aa = aa->next) {
            if (!isFileNameWord(aa->text, decode)) continue;
            signalSafePoint();
            // Counted before the operation runs, so the first file sees 1.
            ++numFilesProcessed;
            operation(aa->text);
        }
    }
    signalSafePoint();

    if (opMode == OP_DECOMPRESS && unzFailsExist) {
        setExit(2);
        // Leaves without calling freeArgList; the list is still reachable through argList.
        exit(exitValue);
    }
    // Quiet hides the hint, not the failure.
    if (opMode == OP_TEST && testFailsExist) {
        if (noisy)
            fprintf(stderr, "\n"
                            "You can use the `quenk2recover' program to attempt to recover\n"
                            "data from undamaged sections of corrupted files.\n\n");
        setExit(2);
        exit(exitValue);
    }
}

// Reads the next pointer before freeing the cell that holds it, and clears argList so that no
// dangling head remains.
void freeArgList()
{
    for (ArgCell *aa = argList; aa != nullptr;) {
        ArgCell *next = aa->next;
        free(aa->text);
        free(aa);
        aa = next;
    }
    argList = nullptr;
}

}  // namespace

int main(int argc, char *argv[])
{
    // The defaults come first because everything after this may read or overwrite them.
    setDefaults();
    installFaultHandlers();

    copyFileName(inName, "(none)");
    copyFileName(outName, "(none)");
    // argv[0] may be absent, and the fallback keeps progName usable for messages.
    setProgramName(argc > 0 && argv[0] != nullptr ? argv[0] : "quenk2");

    argList = nullptr;
    // The variables go in before the command line, so with flags of the same kind the typed one
    // wins: QUENK2 holding -1 and a typed -9 give block size 9. File names in the variables count
    // too.
    addFlagsFromEnvVar(&argList, "QUENK2");
    addFlagsFromEnvVar(&argList, "QUENK");
    for (int i = 1; i < argc; ++i) argList = snocString(argList, argv[i]);
    // The order from here matters: join the thread counts, count the names, choose by program
    // name, apply the flags, then adjust.
    joinSeparateThreadCounts();

    countFileNames();
    selectByProgramName();
    applyShortFlags();
    applyLongOptions();
    finalAdjustments();

    // Depends on the final srcMode, so it has to follow finalAdjustments. Runs that write to
    // standard output do not install these handlers.
    if (srcMode == SRC_FILE_TO_FILE) installTerminationHandlers();
    measurementMarker();

    dispatch();
    freeArgList();
    return exitValue;
}
