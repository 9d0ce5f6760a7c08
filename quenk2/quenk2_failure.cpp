// SPDX-License-Identifier: MIT
// Failure reporting, clean-up and signals of the compressor program: the exit
// status accumulator, every fatal path with its message, the deletion rule
// for an incomplete output, and the signal handlers that main installs.
//
// Data safety rests on one rule: while `deleteOutputOnInterrupt` is set,
// every fatal path deletes the partial output, unless the input has vanished
// (then the output may be the only copy and stays, with a warning).
//
// Signals. Interrupt, termination and hang-up (file-to-file mode only) are
// recorded by their handler and acted on at the next safe point of the main
// flow: after each library call of a driver, between the steps of a per-file
// operation, between files, and at the entry of every fatal path. The handler
// is installed without restart, so a read blocked on a slow input returns and
// the flow reaches a safe point; a one-second watchdog alarm repeats that
// interruption in case the signal came just before the read began. A second
// such signal before the first was acted on finishes the job inside the
// handler. The fault handler (segmentation fault, bus error) runs on its own
// stack and uses only async-signal-safe calls. Both produce the same
// messages, deletion and exit status as the main flow.
#include "quenk2.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

// Set by the build (quenk2/CMakeLists.txt); this default is the same text.
#ifndef QUENK2_BUG_ADDRESS
#define QUENK2_BUG_ADDRESS "the quenk2 project's issue tracker (see README.md in its source)"
#endif

namespace {

// The identity of the output file this run created last, so that clean-up
// removes that file and never another one moved onto its name. Written with
// the termination signals held, before the output is marked for deletion.
dev_t ownOutputDev;
ino_t ownOutputIno;

volatile sig_atomic_t pendingSignal;  // interrupt, termination or hang-up not yet acted on
bool reportingSignal;                 // the main flow is acting on pendingSignal

// ---- Async-signal-safe output ----

void writeAll(const char *s)
{
    size_t len = 0;
    while (s[len] != '\0') ++len;
    writeStderr(s, len);
}

// Standard error is unbuffered, so these pieces and stdio output interleave in order.
void errOut(std::initializer_list<const char *> pieces)
{
    for (const char *p : pieces) writeAll(p);
}

// Decimal text of a non-negative int into buf (12 bytes), without stdio.
const char *intText(char *buf, int v)
{
    char tmp[12];
    int n = 0;
    unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
    buf[n] = '\0';
    return buf;
}

// The deletion rule and the unprocessed-files warning; async-signal-safe when
// `inHandler` (then the output is closed by descriptor, not through stdio).
void cleanUpCore(bool inHandler)
{
    if (srcMode == SRC_FILE_TO_FILE && opMode != OP_TEST && deleteOutputOnInterrupt) {
        struct stat statBuf;
        if (stat(inName, &statBuf) == 0) {
            if (noisy) errOut({progName, ": Deleting output file ", outName, ", if it exists.\n"});
            if (inHandler) {
                if (outputFdJustInCase >= 0) close(outputFdJustInCase);
            } else if (outputHandleJustInCase != nullptr) {
                fclose(outputHandleJustInCase);
            }
            outputHandleJustInCase = nullptr;
            outputFdJustInCase = -1;
            if (removeOwnOutput() != 0)
                errOut({progName, ": WARNING: deletion of output file (apparently) failed.\n"});
        } else {
            errOut({progName, ": WARNING: deletion of output file suppressed\n"});
            errOut({progName, ":    since input file no longer exists.  Output file\n"});
            errOut({progName, ":    `", outName, "' may be incomplete.\n"});
            errOut({progName, ":    I suggest doing an integrity test (quenk2 -tv) of it.\n"});
        }
    }
    if (noisy && numFileNames > 0 && numFilesProcessed < numFileNames) {
        char specified[12], left[12];
        errOut({progName, ": WARNING: some files have not been processed:\n", progName, ":    ",
                intText(specified, numFileNames), " specified on command line, ",
                intText(left, numFileNames - numFilesProcessed), " not processed yet.\n\n"});
    }
}

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void blockTerminationSignals()
{
    sigset_t set = terminationSignals();
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// First step of every fatal path and of every safe point that finds a signal:
// a signal that arrived earlier is reported first, as if it had been handled
// on arrival; from here on no further signal can interleave with the clean-up.
void enterFatalPath()
{
    blockTerminationSignals();
    progressErase();
    if (pendingSignal != 0 && !reportingSignal) {
        reportingSignal = true;
        fprintf(stderr, "\n%s: Control-C or similar caught, quitting.\n", progName);
        cleanUpAndFail(1);
    }
}

extern "C" void mySignalCatcher(int signal)
{
    if (pendingSignal == 0) {
        pendingSignal = signal;
        // The signal may have come just before a read that now blocks on a
        // slow input; the watchdog interrupts such a read until the main flow
        // has reached a safe point.
        alarm(1);
        return;
    }
    // The main flow has not reached a safe point since the first signal (a long
    // library call): finish now, with async-signal-safe calls only.
    const int saved = errno;
    progressErase();
    errOut({"\n", progName, ": Control-C or similar caught, quitting.\n"});
    cleanUpCore(true);
    setExit(1);
    errno = saved;
    _exit(exitValue);
}

extern "C" void signalWatchdog(int)
{
    if (pendingSignal != 0) alarm(1);
}

constexpr const char *compressFaultText =
    ": Caught a SIGSEGV or SIGBUS whilst compressing.\n\n"
    "   Possible causes are (most likely first):\n"
    "   (1) This computer has unreliable memory or cache hardware\n"
    "       (a surprisingly common problem; try a different machine.)\n"
    "   (2) A bug in the compiler used to create this executable\n"
    "       (unlikely, if you didn't compile quenk2 yourself.)\n"
    "   (3) A real bug in quenk2 -- I hope this should never be the case.\n"
    "   The user's manual, Section 4.3, has more info on (1) and (2).\n"
    "   \n"
    "   If you suspect this is a bug in quenk2, or are unsure about (1)\n"
    "   or (2), feel free to report it to me at: ";

constexpr const char *decompressFaultText =
    ": Caught a SIGSEGV or SIGBUS whilst decompressing.\n\n"
    "   Possible causes are (most likely first):\n"
    "   (1) The compressed data is corrupted, and quenk2's usual checks\n"
    "       failed to detect this.  Try quenk2 -tvv my_file.qk2.\n"
    "   (2) This computer has unreliable memory or cache hardware\n"
    "       (a surprisingly common problem; try a different machine.)\n"
    "   (3) A bug in the compiler used to create this executable\n"
    "       (unlikely, if you didn't compile quenk2 yourself.)\n"
    "   (4) A real bug in quenk2 -- I hope this should never be the case.\n"
    "   The user's manual, Section 4.3, has more info on (2) and (3).\n"
    "   \n"
    "   If you suspect this is a bug in quenk2, or are unsure about (2)\n"
    "   or (3), feel free to report it to me at: ";

constexpr const char *faultTail = ".\n"
                                  "   Section 4.3 of the user's manual describes the info a useful\n"
                                  "   bug report should have.  If the manual is available on your\n"
                                  "   system, please try and read it before mailing me.  If you don't\n"
                                  "   have the manual or can't be bothered to read it, mail me anyway.\n"
                                  "\n";

constexpr const char *corruptionAdvice =
    "\nIt is possible that the compressed file(s) have become corrupted.\n"
    "You can use the -tvv option to test integrity of such files.\n\n"
    "You can use the `quenk2recover' program to attempt to recover\n"
    "data from undamaged sections of corrupted files.\n\n";

extern "C" void mySIGSEGVorSIGBUScatcher(int)
{
    const bool compressing = opMode == OP_COMPRESS;
    progressErase();
    errOut({"\n", progName, compressing ? compressFaultText : decompressFaultText, QUENK2_BUG_ADDRESS,
            faultTail});
    if (noisy) errOut({"\tInput file = ", inName, ", output file = ", outName, "\n"});
    if (!compressing && noisy) errOut({corruptionAdvice});
    cleanUpCore(true);
    setExit(compressing ? 3 : 2);
    _exit(exitValue);
}

// The system's error line, only where the failing call gave a reason: with
// errno clear, any text would be stale.
void systemReason(int err)
{
    if (err == 0) return;
    errno = err;
    perror(progName);
}

void cadvise()
{
    if (noisy) fputs(corruptionAdvice, stderr);
}

void showFileNames()
{
    if (noisy) fprintf(stderr, "\tInput file = %s, output file = %s\n", inName, outName);
}

void installSignal(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    sigaction(sig, &sa, nullptr);
}

// The fault handler needs its own stack: a fault may come from stack exhaustion.
alignas(16) char faultStack[64 * 1024];

}  // namespace

void writeStderr(const char *s, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(STDERR_FILENO, s, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += n;
        len -= static_cast<size_t>(n);
    }
}

void setExit(int v)
{
    if (v > exitValue) exitValue = v;
}

void holdTerminationSignals()
{
    const sigset_t set = terminationSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void releaseTerminationSignals()
{
    const sigset_t set = terminationSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void recordOwnOutput(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0) {
        ownOutputDev = st.st_dev;
        ownOutputIno = st.st_ino;
    }
    outputFdJustInCase = fd;
}

// Async-signal-safe: lstat and unlink only.
int removeOwnOutput()
{
    struct stat st;
    if (lstat(outName, &st) != 0) return -1;
    if (st.st_dev != ownOutputDev || st.st_ino != ownOutputIno) return 1;
    return unlink(outName) == 0 ? 0 : -1;
}

void signalSafePoint()
{
    if (pendingSignal != 0) enterFatalPath();
}

void setOutputHandle(FILE *f)
{
    outputHandleJustInCase = f;
    outputFdJustInCase = f != nullptr ? fileno(f) : -1;
}

[[noreturn]] void cleanUpAndFail(int code)
{
    enterFatalPath();
    cleanUpCore(false);
    setExit(code);
    exit(exitValue);
}

[[noreturn]] void panic(const char *text)
{
    enterFatalPath();
    fprintf(stderr,
            "\n%s: PANIC -- internal consistency error:\n"
            "\t%s\n"
            "\tThis is a BUG.  Please report it to me at:\n"
            "\t%s\n",
            progName, text, QUENK2_BUG_ADDRESS);
    showFileNames();
    cleanUpAndFail(3);
}

[[noreturn]] void crcError()
{
    enterFatalPath();
    fprintf(stderr, "\n%s: Data integrity error when decompressing.\n", progName);
    showFileNames();
    cadvise();
    cleanUpAndFail(2);
}

[[noreturn]] void compressedStreamEOF()
{
    const int saved = errno;
    enterFatalPath();
    if (noisy) {
        fprintf(stderr,
                "\n%s: Compressed file ends unexpectedly;\n"
                "\tperhaps it is corrupted?  *Possible* reason follows.\n",
                progName);
        systemReason(saved);
        showFileNames();
        cadvise();
    }
    cleanUpAndFail(2);
}

[[noreturn]] void ioError()
{
    const int saved = errno;
    enterFatalPath();
    fprintf(stderr, "\n%s: I/O or other error, bailing out.  Possible reason follows.\n", progName);
    systemReason(saved);
    showFileNames();
    cleanUpAndFail(1);
}

[[noreturn]] void outOfMemory()
{
    enterFatalPath();
    fprintf(stderr, "\n%s: couldn't allocate enough memory\n", progName);
    showFileNames();
    cleanUpAndFail(1);
}

[[noreturn]] void configError()
{
    enterFatalPath();
    fputs("quenk2: I'm not configured correctly for this platform!\n"
          "\tI require Int32, Int16 and Char to have sizes\n"
          "\tof 4, 2 and 1 bytes to run properly, and they don't.\n"
          "\tProbably you can fix this by defining them correctly,\n"
          "\tand recompiling.  Bye!\n",
          stderr);
    setExit(3);
    exit(exitValue);
}

void installFaultHandlers()
{
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = faultStack;
    ss.ss_size = sizeof faultStack;
    const int onStack = sigaltstack(&ss, nullptr) == 0 ? SA_ONSTACK : 0;
    // One shot: a fault inside the handler takes the default action.
    installSignal(SIGSEGV, mySIGSEGVorSIGBUScatcher, onStack | SA_RESETHAND);
    installSignal(SIGBUS, mySIGSEGVorSIGBUScatcher, onStack | SA_RESETHAND);
}

void installTerminationHandlers()
{
    // No restart: a read blocked on a slow input returns, so the signal is
    // acted on at the next safe point instead of after the input arrives.
    installSignal(SIGINT, mySignalCatcher, 0);
    installSignal(SIGTERM, mySignalCatcher, 0);
    installSignal(SIGHUP, mySignalCatcher, 0);
    installSignal(SIGALRM, signalWatchdog, 0);
}
