// SPDX-License-Identifier: MIT
// quenk2recover: salvages the intact blocks of a damaged compressed file.
// It scans the file for the 48-bit block and end-of-stream signatures at
// every bit offset, cuts it into blocks (a block runs from its signature to
// the next signature found), and writes each block as a one-block stream of
// its own beside the input: the header of the stream the block came from,
// the block's bits, and a trailer whose combined CRC is the block's own.
// Every piece is first decoded with the library, so the report says which
// pieces check; those that do not are written under a name of their own.
//
// The file is read twice, each time front to back in fixed-size reads: once
// to count the blocks (which sets the width of the piece numbers), once to
// write the pieces, whose bits are read back with pread. Memory stays
// bounded whatever the size of the file or of a piece.
//
// The library is used only through its public header; the signatures and
// the level limits come from the format's shared constants.
#include "qklib.h"
#include "stream_format.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exit statuses; the run ends with the highest one met, as the main program's do.
constexpr int EXIT_ALL_CHECK = 0;
constexpr int EXIT_TROUBLE = 1;  // usage, refusal, input/output error, signal
constexpr int EXIT_DAMAGE = 2;   // a piece that does not check, or a truncated file
// 3 is the library's internal-error report, which ends the process itself.
constexpr int EXIT_NOTHING = 4;  // no block signature anywhere in the file

const char *progName = "quenk2recover";
int exitValue = EXIT_ALL_CHECK;

void setExit(int v)
{
    if (v > exitValue) exitValue = v;
}

void message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", progName);
    vfprintf(stderr, format, args);
    va_end(args);
}

// ---- The piece being written, removed if the run ends before it is complete ----

// Set only while a piece created by this run is open, so that the handler
// never removes a file that was there before.
char pieceOnDisk[4096];
volatile sig_atomic_t pieceOpen = 0;

void holdSignals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Only async-signal-safe calls: the text is fixed, the name was stored before.
void signalCatcher(int)
{
    const char text[] = ": interrupted; removing the piece being written, if any.\n";
    (void)!write(2, progName, strlen(progName));
    (void)!write(2, text, sizeof text - 1);
    if (pieceOpen) unlink(pieceOnDisk);
    _exit(EXIT_TROUBLE);
}

[[noreturn]] void failAndExit()
{
    holdSignals(true);
    if (pieceOpen) {
        message("removing the incomplete piece %s.\n", pieceOnDisk);
        if (unlink(pieceOnDisk) != 0)
            message("WARNING: removing %s failed: %s.\n", pieceOnDisk, strerror(errno));
        pieceOpen = 0;
    }
    setExit(EXIT_TROUBLE);
    exit(exitValue);
}

// ---- Signatures in a bit stream ----

constexpr uint64_t signatureValue(const uint8_t (&bytes)[6])
{
    uint64_t v = 0;
    for (uint8_t b : bytes) v = v << 8 | b;
    return v;
}

constexpr int SIGNATURE_BITS = 48;
constexpr uint64_t SIGNATURE_MASK = (uint64_t{1} << SIGNATURE_BITS) - 1;
constexpr uint64_t BLOCK_SIGNATURE = signatureValue(QK_BLOCK_SIGNATURE);
constexpr uint64_t END_SIGNATURE = signatureValue(QK_END_SIGNATURE);
constexpr int HEADER_BITS = 32;  // "QKh" and the level digit
constexpr int CRC_BITS = 32;
constexpr int DEFAULT_LEVEL = QK_LEVEL_MAX;  // accepts every block any level writes

enum class MarkKind { Block, End };

// A signature found in the file. `level` is the digit of a stream header that
// ends right where the signature begins (0 when there is none).
struct Mark {
    MarkKind kind;
    uint64_t bit;  // offset of the signature's first bit; bit 0 is the top bit of byte 0
    int level;
};

constexpr size_t READ_SIZE = 1 << 16;

// Reads the file front to back and yields every signature in increasing bit
// order. Reads stop at `limit` bytes, the size the file had when the run
// began, so both passes see the same marks even if the file grows.
struct Scanner {
    int fd;
    uint64_t limit;
    uint64_t bytesSeen = 0;
    uint64_t window = 0;      // the last 8 bytes seen, the newest lowest
    uint8_t recent[16] = {};  // the last 16 bytes by position mod 16, for headers
    uint8_t buffer[READ_SIZE];
    size_t bufferLength = 0, bufferPos = 0;
    Mark pending[8];  // marks found in the current byte, at most one per bit offset
    int pendingCount = 0, pendingPos = 0;
};

void scannerInit(Scanner &s, int fd, uint64_t limit)
{
    s.fd = fd;
    s.limit = limit;
}

bool refill(Scanner &s)
{
    if (s.bytesSeen >= s.limit) return false;
    const uint64_t room = s.limit - s.bytesSeen;
    const size_t want = room < READ_SIZE ? size_t(room) : READ_SIZE;
    ssize_t n;
    do {
        n = pread(s.fd, s.buffer, want, off_t(s.bytesSeen));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        message("Can't read the input: %s.\n", strerror(errno));
        failAndExit();
    }
    if (n == 0) {
        message("The input became shorter while it was read.\n");
        failAndExit();
    }
    s.bufferLength = size_t(n);
    s.bufferPos = 0;
    return true;
}

// The level digit of a stream header in the four bytes before byte `at`, or
// 0. The mark ends 6 bytes after `at`, so those bytes are still in `recent`.
int headerBefore(const Scanner &s, uint64_t at)
{
    if (at < 4) return 0;
    uint8_t h[4];
    for (int i = 0; i < 4; ++i) h[i] = s.recent[(at - 4 + uint64_t(i)) % 16];
    if (memcmp(h, QK_STREAM_MAGIC, 3) != 0) return 0;
    const int level = h[3] - '0';
    return level >= QK_LEVEL_MIN && level <= QK_LEVEL_MAX ? level : 0;
}

bool scannerNext(Scanner &s, Mark &mark)
{
    while (s.pendingPos == s.pendingCount) {
        if (s.bufferPos == s.bufferLength && !refill(s)) return false;
        const uint8_t byte = s.buffer[s.bufferPos++];
        s.recent[s.bytesSeen % 16] = byte;
        s.window = s.window << 8 | byte;
        ++s.bytesSeen;
        s.pendingCount = s.pendingPos = 0;
        // A signature ending `shift` bits before the end of this byte; the
        // largest shift starts earliest, so marks come out in bit order.
        for (int shift = 7; shift >= 0; --shift) {
            if (s.bytesSeen * 8 < uint64_t(SIGNATURE_BITS + shift)) continue;
            const uint64_t candidate = (s.window >> shift) & SIGNATURE_MASK;
            if (candidate != BLOCK_SIGNATURE && candidate != END_SIGNATURE) continue;
            Mark &m = s.pending[s.pendingCount++];
            m.kind = candidate == BLOCK_SIGNATURE ? MarkKind::Block : MarkKind::End;
            m.bit = s.bytesSeen * 8 - uint64_t(SIGNATURE_BITS + shift);
            m.level = m.bit % 8 == 0 ? headerBefore(s, m.bit / 8) : 0;
        }
    }
    mark = s.pending[s.pendingPos++];
    return true;
}

// ---- Reading bits back and writing a piece ----

void readAt(int fd, uint8_t *into, size_t length, uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = pread(fd, into, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0)
                message("Can't read the input: %s.\n", strerror(errno));
            else
                message("The input became shorter while it was read.\n");
            failAndExit();
        }
        into += n;
        length -= size_t(n);
        offset += uint64_t(n);
    }
}

// `length` bits (at most 32) of the file from bit `bit` on, most significant first.
uint32_t bitsAt(int fd, uint64_t bit, int length)
{
    uint8_t bytes[5] = {};
    const size_t count = size_t((bit % 8 + unsigned(length) + 7) / 8);
    readAt(fd, bytes, count, bit / 8);
    uint64_t v = 0;
    for (size_t i = 0; i < count; ++i) v = v << 8 | bytes[i];
    v >>= count * 8 - bit % 8 - unsigned(length);
    return uint32_t(v & ((uint64_t{1} << length) - 1));
}

// Where a piece's bytes go: a decoder that judges it, or its file. `take`
// answers false when it wants no more bytes of this piece.
struct Sink {
    bool (*take)(void *self, const uint8_t *bytes, size_t length);
    void *self;
};

// Bits leave in whole bytes through a buffer of READ_SIZE bytes.
struct BitWriter {
    Sink sink;
    uint64_t pending = 0;  // the low `count` bits, oldest highest
    int count = 0;
    uint8_t out[READ_SIZE];
    size_t used = 0;
    bool stopped = false;  // the sink wants no more
};

void putBits(BitWriter &w, uint32_t value, int length)
{
    w.pending = w.pending << length | value;
    w.count += length;
    while (w.count >= 8) {
        w.count -= 8;
        w.out[w.used++] = uint8_t(w.pending >> w.count);
        if (w.used == READ_SIZE) {
            w.stopped = w.stopped || !w.sink.take(w.sink.self, w.out, w.used);
            w.used = 0;
        }
    }
    w.pending &= (uint64_t{1} << w.count) - 1;
}

void finishBits(BitWriter &w)
{
    if (w.count > 0) putBits(w, 0, 8 - w.count);
    if (w.used > 0 && !w.stopped) w.sink.take(w.sink.self, w.out, w.used);
    w.used = 0;
}

// One block cut out of the file: bits [start, end) and what its stream needs.
struct Piece {
    uint64_t start, end;
    int level;
    uint32_t crc;  // the block CRC as stored after the signature
};

// The piece as a complete stream: header, the block's bits, end signature and
// the combined CRC, which for a single block is the block CRC itself (zero
// rotated, then exclusive or with it), then zero bits to the byte boundary.
void emitPiece(int fd, const Piece &piece, Sink sink)
{
    static BitWriter w;
    w = BitWriter{};
    w.sink = sink;
    for (uint8_t b : QK_STREAM_MAGIC) putBits(w, b, 8);
    putBits(w, uint32_t('0' + piece.level), 8);
    static uint8_t chunk[READ_SIZE];
    uint64_t bit = piece.start;
    while (bit < piece.end && !w.stopped) {
        const uint64_t firstByte = bit / 8;
        const uint64_t lastByte = (piece.end - 1) / 8;
        const size_t count =
            size_t(lastByte - firstByte + 1 < READ_SIZE ? lastByte - firstByte + 1 : READ_SIZE);
        readAt(fd, chunk, count, firstByte);
        for (size_t i = 0; i < count && bit < piece.end; ++i) {
            const int from = int(bit % 8);
            const uint64_t byteEnd = (firstByte + i + 1) * 8;
            const int to = int(8 - (byteEnd > piece.end ? byteEnd - piece.end : 0));
            putBits(w, uint32_t(chunk[i] >> (8 - to)) & ((1u << (to - from)) - 1), to - from);
            bit += uint64_t(to - from);
        }
    }
    putBits(w, uint32_t(END_SIGNATURE >> 24), 24);
    putBits(w, uint32_t(END_SIGNATURE & 0xFFFFFF), 24);
    putBits(w, piece.crc, CRC_BITS);
    finishBits(w);
}

// ---- Judging a piece with the library ----

struct Verdict {
    int result = QK_OK;  // the first error, or QK_STREAM_END once the stream ended
    bool bytesAfterEnd = false;
    uint64_t decoded = 0;
    bool ok() const { return result == QK_STREAM_END && !bytesAfterEnd; }
};

struct Judging {
    QkStream stream;
    Verdict verdict;
};

bool decodeInto(void *self, const uint8_t *bytes, size_t length)
{
    Judging &j = *static_cast<Judging *>(self);
    Verdict &v = j.verdict;
    if (v.result != QK_OK) {
        // Still taken after the end, to learn that bytes follow it.
        v.bytesAfterEnd = v.bytesAfterEnd || v.result == QK_STREAM_END;
        return false;
    }
    static char discard[READ_SIZE];
    j.stream.nextIn = reinterpret_cast<const char *>(bytes);
    j.stream.availIn = unsigned(length);
    for (;;) {
        j.stream.nextOut = discard;
        j.stream.availOut = sizeof discard;
        const int r = QK2_qkDecompress(&j.stream);
        v.decoded += sizeof discard - j.stream.availOut;
        if (r == QK_STREAM_END) {
            v.result = r;
            v.bytesAfterEnd = j.stream.availIn > 0;
            return true;
        }
        if (r != QK_OK) {
            v.result = r;
            return false;
        }
        if (j.stream.availIn == 0 && j.stream.availOut > 0) return true;
    }
}

const char *resultName(int r)
{
    switch (r) {
    case QK_OK:
        return "it ends early";
    case QK_DATA_ERROR:
        return "data error";
    case QK_DATA_ERROR_MAGIC:
        return "bad header";
    case QK_MEM_ERROR:
        return "out of memory";
    default:
        return "decoder error";
    }
}

void startDecoding(QkStream &stream)
{
    memset(&stream, 0, sizeof stream);
    if (QK2_qkDecompressInit(&stream, 0, 0) != QK_OK) {
        message("couldn't allocate enough memory\n");
        failAndExit();
    }
}

Verdict judge(int fd, const Piece &piece)
{
    static Judging j;
    j.verdict = Verdict{};
    startDecoding(j.stream);
    emitPiece(fd, piece, Sink{decodeInto, &j});
    QK2_qkDecompressEnd(&j.stream);
    return j.verdict;
}

// ---- Finding where a block really ends ----

// A genuine block holds at most (block length + 1) symbols of at most the
// longest code each; its other fields (selectors, code-length tables) fit in
// the slack many times over.
constexpr uint64_t LONGEST_BLOCK_BITS =
    (uint64_t(QK_LEVEL_MAX) * QK_BLOCK_SIZE_UNIT + 1) * QK_CODE_LENGTH_LIMIT + (uint64_t{1} << 20);

// The decoder takes input one byte at a time and only when it lacks bits, and
// a block's first output byte exists only once the block's last bit was read.
// So with one byte of output room, the bytes taken when that byte appears end
// with the one that holds the block's last bit.
struct EndFinding {
    QkStream stream;
    uint64_t taken = 0;  // bytes the decoder took before this call
    bool found = false;
};

bool findInto(void *self, const uint8_t *bytes, size_t length)
{
    EndFinding &f = *static_cast<EndFinding *>(self);
    f.stream.nextIn = reinterpret_cast<const char *>(bytes);
    f.stream.availIn = unsigned(length);
    for (;;) {
        char first;
        f.stream.nextOut = &first;
        f.stream.availOut = 1;
        const int r = QK2_qkDecompress(&f.stream);
        if (f.stream.availOut == 0 || r == QK_STREAM_END) {
            f.taken += length - f.stream.availIn;
            f.found = true;
            return false;
        }
        if (r != QK_OK) return false;
        if (f.stream.availIn == 0) break;
    }
    f.taken += length;
    return true;
}

// When the piece cut at the next signature does not check, the block may
// still be whole: followed by the remains of a damaged signature or trailer
// before the next one, or by the end of a truncated file, or holding a false
// signature in its own bits. Decoding on from its start past that cut finds
// the byte where the block ends; of the eight ends that byte allows, the one
// whose piece checks (at most one can) is the block's. False without one.
bool findRealEnd(int fd, Piece &piece, uint64_t fileBits, Verdict &verdict)
{
    Piece probe = piece;
    probe.end = fileBits - piece.start < LONGEST_BLOCK_BITS ? fileBits : piece.start + LONGEST_BLOCK_BITS;
    static EndFinding f;
    f = EndFinding{};
    startDecoding(f.stream);
    emitPiece(fd, probe, Sink{findInto, &f});
    QK2_qkDecompressEnd(&f.stream);
    if (!f.found) return false;
    // Piece bit b (the header included) is file bit start + b - HEADER_BITS.
    const uint64_t lastBit = f.taken * 8;
    for (uint64_t b = lastBit; b + 8 > lastBit; --b) {
        if (b < uint64_t(HEADER_BITS + SIGNATURE_BITS + CRC_BITS)) break;
        const uint64_t end = piece.start + b - HEADER_BITS;
        if (end > fileBits || end == piece.end) continue;
        Piece candidate = piece;
        candidate.end = end;
        const Verdict v = judge(fd, candidate);
        if (v.ok()) {
            piece.end = end;
            verdict = v;
            return true;
        }
    }
    return false;
}

// ---- Writing a piece ----

struct PieceFile {
    int fd;
    const char *name;
};

bool writeInto(void *self, const uint8_t *bytes, size_t length)
{
    const PieceFile &f = *static_cast<PieceFile *>(self);
    while (length > 0) {
        const ssize_t n = write(f.fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            message("Can't write %s: %s.\n", f.name, strerror(n < 0 ? errno : ENOSPC));
            failAndExit();
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

// Writes the piece under `name`, never over an existing file: false (and a
// message) when the name is taken. Owner-only until complete, then the
// input's permission bits.
bool writePiece(int inFd, const Piece &piece, const std::string &name, mode_t finalMode)
{
    if (name.size() >= sizeof pieceOnDisk) {
        message("Can't create output file %s: %s.\n", name.c_str(), strerror(ENAMETOOLONG));
        failAndExit();
    }
    holdSignals(true);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    const int openErrno = errno;
    if (fd >= 0) {
        memcpy(pieceOnDisk, name.c_str(), name.size() + 1);
        pieceOpen = 1;
    }
    holdSignals(false);
    if (fd < 0) {
        if (openErrno == EEXIST) {
            message("Output file %s already exists; not overwriting it.\n", name.c_str());
            setExit(EXIT_TROUBLE);
            return false;
        }
        message("Can't create output file %s: %s.\n", name.c_str(), strerror(openErrno));
        failAndExit();
    }
    PieceFile file{fd, name.c_str()};
    emitPiece(inFd, piece, Sink{writeInto, &file});
    if (fchmod(fd, finalMode) != 0 || close(fd) != 0) {
        message("Can't write %s: %s.\n", name.c_str(), strerror(errno));
        failAndExit();
    }
    holdSignals(true);
    pieceOpen = 0;
    holdSignals(false);
    return true;
}

// ---- Names ----

struct Names {
    std::string dir;   // the input's directory with its final '/', or empty
    std::string base;  // the input's last name, ending in a compressed-file suffix
    int width;         // digits of a piece number
};

bool hasSuffix(const std::string &s, const char *suffix)
{
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

Names makeNames(const std::string &path, uint64_t blocks)
{
    Names names;
    const size_t slash = path.rfind('/');
    names.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    names.base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Each piece decompresses to the name the input would, with the prefix.
    bool compressedName = false;
    for (const char *suffix : {".qk2", ".qk", ".tqk2", ".tqk"})
        compressedName = compressedName || hasSuffix(names.base, suffix);
    if (!compressedName) names.base += ".qk2";
    // Wide enough for every number of this run, so the names sort in order.
    names.width = 5;
    for (uint64_t limit = 100000; blocks >= limit && names.width < 20; limit *= 10) ++names.width;
    return names;
}

// "rec" + the zero-padded number + the base name; a piece that does not
// check also ends in ".damaged", so that "rec*NAME" globs only the good ones.
std::string pieceName(const Names &names, uint64_t number, bool checks)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%0*llu", names.width, static_cast<unsigned long long>(number));
    return names.dir + "rec" + digits + names.base + (checks ? "" : ".damaged");
}

// ---- The run ----

void usage()
{
    fprintf(stderr,
            "%s, a recovery tool for damaged quenk2 files, library version %s.\n"
            "\n   usage: %s FILE\n"
            "\n"
            "   Finds every block in FILE and writes each as a compressed file of\n"
            "   its own beside FILE, named rec00001FILE, rec00002FILE, ... (with\n"
            "   .qk2 added unless FILE ends in .qk2, .qk, .tqk2 or .tqk); a piece\n"
            "   whose CRC does not check gets .damaged added. Existing files are\n"
            "   never overwritten. Decompress the good pieces with quenk2_prog -d\n"
            "   and join their outputs in order with cat.\n"
            "\n"
            "   -h --help    print this message\n"
            "\n"
            "   Exit status: 0 every piece checks; 1 usage, input/output error or\n"
            "   an existing piece; 2 damage found (a piece that does not check, or\n"
            "   a truncated file); 3 internal error; 4 nothing to recover.\n",
            progName, QK2_qklibVersion(), progName);
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

struct Tally {
    uint64_t blocks = 0, good = 0, damaged = 0, written = 0;
};

void reportBlock(uint64_t number, const Piece &piece, const Verdict &v, const std::string &name, bool written)
{
    if (v.ok())
        message("block %llu: bits %llu to %llu, CRC 0x%08x checks, %llu bytes", ull(number), ull(piece.start),
                ull(piece.end), unsigned(piece.crc), ull(v.decoded));
    else
        message("block %llu: bits %llu to %llu, damaged (%s)", ull(number), ull(piece.start), ull(piece.end),
                v.bytesAfterEnd ? "bits after its end" : resultName(v.result));
    fprintf(stderr, written ? ": %s\n" : ": %s not written\n", name.c_str());
}

void recoverFile(const char *path)
{
    // Non-blocking, so that a pipe without a writer is refused rather than waited for.
    const int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        message("Can't open input file %s: %s.\n", path, strerror(errno));
        failAndExit();
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        message("Can't read the status of %s: %s.\n", path, strerror(errno));
        failAndExit();
    }
    if (S_ISDIR(st.st_mode)) {
        message("Input file %s is a directory.\n", path);
        failAndExit();
    }
    if (!S_ISREG(st.st_mode)) {
        message("Input file %s is not a normal file.\n", path);
        failAndExit();
    }
    const uint64_t size = uint64_t(st.st_size);
    const uint64_t fileBits = size * 8;

    static Scanner scanner;
    Mark mark;
    uint64_t blocks = 0;
    scannerInit(scanner, fd, size);
    while (scannerNext(scanner, mark)) blocks += mark.kind == MarkKind::Block;
    if (blocks == 0) {
        message("%s holds no block signature: nothing to recover.\n", path);
        setExit(EXIT_NOTHING);
        return;
    }
    const Names names = makeNames(path, blocks);

    scanner = Scanner{};
    scannerInit(scanner, fd, size);
    Tally tally;
    int level = 0;  // of the current stream's header; 0 when it was not found
    bool have = scannerNext(scanner, mark);
    bool lastWasEnd = false;
    // The block CRCs of the stream so far, folded as its trailer's CRC is, so
    // that a block lost without a trace (signature and all) is still noticed.
    uint32_t combined = 0;
    uint64_t streamBlocks = 0;
    bool defaultNoted = false;  // the default block size was announced for this stretch
    while (have) {
        Mark next;
        bool haveNext = scannerNext(scanner, next);
        if (mark.level != 0) {
            level = mark.level;
            combined = 0;
            streamBlocks = 0;
        }
        if (mark.kind == MarkKind::End) {
            lastWasEnd = true;
            level = 0;
            if (mark.bit + SIGNATURE_BITS + CRC_BITS > fileBits) {
                message("the file ends inside the end-of-stream trailer at bit %llu: truncated.\n",
                        ull(mark.bit));
                setExit(EXIT_DAMAGE);
            } else if (const uint32_t stored = bitsAt(fd, mark.bit + SIGNATURE_BITS, CRC_BITS);
                       stored != combined) {
                message("the stream ending at bit %llu has the combined CRC 0x%08x, but its %llu blocks "
                        "found give "
                        "0x%08x: blocks are missing or damaged.\n",
                        ull(mark.bit), unsigned(stored), ull(streamBlocks), unsigned(combined));
                setExit(EXIT_DAMAGE);
            }
            combined = 0;
            streamBlocks = 0;
            defaultNoted = false;
        } else {
            lastWasEnd = false;
            const uint64_t cut = haveNext ? next.bit : fileBits;
            Piece piece;
            piece.start = mark.bit;
            piece.end = cut;
            piece.level = level != 0 ? level : DEFAULT_LEVEL;
            const uint64_t crcAt = piece.start + SIGNATURE_BITS;
            piece.crc = crcAt + CRC_BITS <= piece.end ? bitsAt(fd, crcAt, CRC_BITS) : 0;
            Verdict verdict = judge(fd, piece);
            if (!verdict.ok()) findRealEnd(fd, piece, fileBits, verdict);
            const uint64_t number = ++tally.blocks;
            const std::string name = pieceName(names, number, verdict.ok());
            const bool written = writePiece(fd, piece, name, st.st_mode & 0777);
            reportBlock(number, piece, verdict, name, written);
            if (level == 0 && !defaultNoted)
                message(
                    "block %llu: no stream header before it; its piece and the next ones up to a header say "
                    "block size %d.\n",
                    ull(number), DEFAULT_LEVEL);
            defaultNoted = level == 0;
            // Signatures inside a block that checks are part of its data.
            while (haveNext && next.bit < piece.end) {
                message("the %s signature at bit %llu lies inside block %llu: not a start.\n",
                        next.kind == MarkKind::Block ? "block" : "end-of-stream", ull(next.bit), ull(number));
                haveNext = scannerNext(scanner, next);
            }
            if (haveNext && piece.end < cut) {
                message("bits %llu to %llu after block %llu hold no block that checks: data lost there.\n",
                        ull(piece.end), ull(cut), ull(number));
                setExit(EXIT_DAMAGE);
            }
            combined = (combined << 1 | combined >> 31) ^ piece.crc;
            ++streamBlocks;
            tally.written += written;
            if (verdict.ok()) {
                ++tally.good;
            } else {
                ++tally.damaged;
                setExit(EXIT_DAMAGE);
            }
        }
        mark = next;
        have = haveNext;
    }
    if (!lastWasEnd) {
        message("no end-of-stream signature after the last block: the file is truncated.\n");
        setExit(EXIT_DAMAGE);
    }
    message("%llu blocks found, %llu check, %llu damaged; %llu pieces written.\n", ull(tally.blocks),
            ull(tally.good), ull(tally.damaged), ull(tally.written));
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        progName = argv[0];
        for (const char *p = argv[0]; *p != '\0'; ++p)
            if (*p == '/') progName = p + 1;
    }
    const char *file = nullptr;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (!optionsDone && strcmp(word, "--") == 0) {
            optionsDone = true;
        } else if (!optionsDone && (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0)) {
            usage();
            return EXIT_ALL_CHECK;
        } else if (!optionsDone && word[0] == '-' && word[1] != '\0') {
            message("Bad flag `%s'\n", word);
            usage();
            return EXIT_TROUBLE;
        } else if (file != nullptr) {
            message("only one file at a time.\n");
            usage();
            return EXIT_TROUBLE;
        } else {
            file = word;
        }
    }
    if (file == nullptr) {
        usage();
        return EXIT_TROUBLE;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = signalCatcher;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

    recoverFile(file);
    return exitValue;
}
