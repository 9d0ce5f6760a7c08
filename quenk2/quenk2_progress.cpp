// SPDX-License-Identifier: MIT
// The --progress line of the compressor program: one line on standard error,
// redrawn in place from the stream drivers' loops while a file is compressed,
// decompressed or tested, showing the bytes done, the total and percentage
// where the input is a regular file, the speed and the time left.
//
// The line exists only on a terminal: with standard error a pipe or a file
// not one byte of it is written. It is redrawn at most four times a second.
// Before any other message and at the end of each file it is erased and the
// terminal left as it was before the first drawing, with the -v line's
// prefix ("  name: ") put back, so that what follows lands where it would
// without the line. The erasing sequence is kept ready in a static buffer,
// so that the signal handlers can write it with one async-signal-safe call.
#include "quenk2.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

bool showProgress;

namespace {

constexpr int64_t REFRESH_NS = 250'000'000;
constexpr size_t LINE_MAX_CHARS = 512;  // the line is cut to the terminal's width below this

bool active;
int64_t startNs, lastDrawNs;
int64_t totalBytes;  // -1: not known
size_t columns;
int widest;  // the longest line drawn so far, which a shorter one must cover

char prefix[FILE_NAME_LEN + 8];  // "  name: " and, under -v, its padding
char eraseSeq[2 * LINE_MAX_CHARS + sizeof prefix + 4];
volatile sig_atomic_t eraseLen;  // 0: no line on the screen

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A byte count in the largest binary unit that keeps it below 1024.
void sizeText(char *out, size_t room, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 5) {
        bytes /= 1024.0;
        ++u;
    }
    if (u == 0)
        snprintf(out, room, "%.0f B", bytes);
    else
        snprintf(out, room, "%.1f %s", bytes, units[u]);
}

void timeText(char *out, size_t room, double seconds)
{
    const long s = seconds > 3.6e8 ? 360000000L : long(seconds + 0.5);
    if (s >= 3600)
        snprintf(out, room, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(out, room, "%ld:%02ld", s / 60, s % 60);
}

void draw(int64_t inDone, uint64_t outDone, int64_t now)
{
    const double elapsed = double(now - startNs) / 1e9;
    const bool countIn = inDone >= 0;
    const double done = countIn ? double(inDone) : double(outDone);
    const double speed = elapsed > 0 ? done / elapsed : 0;
    char doneText[32], totalText[32], speedText[32], leftText[32];
    sizeText(doneText, sizeof doneText, done);
    sizeText(speedText, sizeof speedText, speed);

    char info[LINE_MAX_CHARS];
    if (countIn && totalBytes > 0) {
        sizeText(totalText, sizeof totalText, double(totalBytes));
        const double fraction = done >= double(totalBytes) ? 1.0 : done / double(totalBytes);
        if (speed > 0)
            timeText(leftText, sizeof leftText, double(totalBytes) * (1.0 - fraction) / speed);
        else
            snprintf(leftText, sizeof leftText, "?");
        snprintf(info, sizeof info, "%s of %s (%d%%), %s/s, %s left", doneText, totalText,
                 int(fraction * 100.0), speedText, leftText);
    } else {
        snprintf(info, sizeof info, "%s%s, %s/s", doneText, countIn ? "" : " out", speedText);
    }

    char line[LINE_MAX_CHARS + sizeof prefix];
    int len = snprintf(line, sizeof line, "\r%s%s", prefix, info);
    if (len < 0) return;
    // The line must not wrap, or the carriage return could not take it back.
    if (size_t(len) > columns) len = int(columns);
    while (len < widest) line[len++] = ' ';
    widest = len;
    writeStderr(line, size_t(len));

    // Blanks over the whole line, then the prefix again.
    size_t n = 0;
    eraseSeq[n++] = '\r';
    for (int i = 1; i < len; ++i) eraseSeq[n++] = ' ';
    eraseSeq[n++] = '\r';
    if (verbosity >= 1) {
        memcpy(eraseSeq + n, prefix, strlen(prefix));
        n += strlen(prefix);
    }
    eraseLen = sig_atomic_t(n);
}

}  // namespace

void progressStart(FILE *in)
{
    active = false;
    eraseLen = 0;
    // From -vv on the library prints its own lines while it works.
    if (!showProgress || verbosity >= 2 || isatty(STDERR_FILENO) != 1) return;
    struct winsize ws;
    columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    if (columns > LINE_MAX_CHARS) columns = LINE_MAX_CHARS;

    const int shown = snprintf(prefix, sizeof prefix, "  %s: ", inName);
    size_t len = strlen(prefix);
    if (verbosity >= 1)
        for (int i = static_cast<int>(strlen(inName)); i < longestFileName && len + 1 < sizeof prefix; ++i)
            prefix[len++] = ' ';
    prefix[len] = '\0';
    // A name that fills the line leaves no room to show anything.
    if (shown < 0 || len + 24 > columns - 1) return;
    columns -= 1;  // "\r" takes no column; one column is kept free at the end

    struct stat st;
    totalBytes = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
    startNs = lastDrawNs = nowNs();
    widest = 0;
    active = true;
}

void progressUpdate(FILE *in, uint64_t outDone, int64_t inDone)
{
    if (!active) return;
    const int saved = errno;
    const int64_t now = nowNs();
    if (now - lastDrawNs >= REFRESH_NS) {
        lastDrawNs = now;
        if (inDone < 0) inDone = ftello(in);
        draw(inDone, outDone, now);
    }
    errno = saved;
}

void progressErase()
{
    const sig_atomic_t n = eraseLen;
    if (n == 0) return;
    eraseLen = 0;
    const int saved = errno;
    writeStderr(eraseSeq, size_t(n));
    errno = saved;
}

void progressEnd()
{
    progressErase();
    active = false;
}
