// SPDX-License-Identifier: MIT
// Output stage of the decompression driver: writes a linked block to the
// caller's output window, undoing the block sort (by walking the links the
// block decoder built), the randomisation and the first run-length stage,
// and keeping the block CRC.
//
// unRLE_obuf_to_output_FAST and unRLE_obuf_to_output_SMALL are the two forms,
// one per vector layout; QK2_qkDecompress (qklib.cpp) calls them while a block
// is being written. Each keeps one byte in hand to decide whether a run goes
// on, so a run survives a full output window. The careful form works byte by
// byte on the record's own fields and serves randomised blocks; the common
// case, a block without randomisation, has its hot fields in locals and takes
// the walk's bytes from the walk store, where the fast mode's plan left every
// segment of the walk, or from a buffer that the segmented walk fills by
// following many stretches of the links at once, or, for a block whose links
// are not one cycle, from the vectors one dependent read after another.
#include <algorithm>
#include <cstring>
#include <utility>

#include "qklib_private.h"

#if defined(QK_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace qk2 {

namespace {

constexpr int kWalkLanes = 16;  // segments followed at once
// Bytes a lane of the plan keeps of its segment (a power of two); segments
// are about QK_SEGMENT_SPACING long, few reach this.
constexpr uint32_t kStageBytes = 2048;
constexpr uint32_t kNotStored = 0xFFFFFFFFu;  // segmentStoreAt: the plan did not keep the segment
constexpr int kPieceLimit = 512;              // pieces walked together

// Calls f(0) .. f(kWalkLanes - 1), written out, so that each lane's state
// stays in its own register or stack slot.
template <class F>
inline void forEachLane(F &&f)
{
    [&]<int... k>(std::integer_sequence<int, k...>) { (f(k), ...); }
    (std::make_integer_sequence<int, kWalkLanes>{});
}

inline uint32_t segmentStart(const DecompressState *s, int32_t segment)
{
    return segment < s->regularSegments ? static_cast<uint32_t>(segment) << QK_SEGMENT_SHIFT
                                        : s->firstPosition;
}

// Only the multiples of the spacing and the first position are marked.
inline int32_t segmentAt(const DecompressState *s, uint32_t position)
{
    return (position & (QK_SEGMENT_SPACING - 1)) == 0 ? static_cast<int32_t>(position >> QK_SEGMENT_SHIFT)
                                                      : s->regularSegments;
}

// One step of a walk: the byte at vector position c, and c moved to the
// position that follows it. The fast vector holds both in one entry; the
// small vectors give the byte by the search in byteStarts and the link from
// its two parts.
struct FastStep {
    const uint32_t *tt;
    uint8_t operator()(uint32_t &c) const
    {
        const uint32_t e = tt[c];
        c = (e >> 8) & QK_LINK_MASK;
        return static_cast<uint8_t>(e);
    }
};

// The search starts at the byte of the multiple of the spacing below c: a
// block's 256 byte boundaries fall in few of its segments, so it rarely
// moves, and it stops at byteStarts[256], the block length, above every
// position.
struct SmallStep {
    const uint16_t *low16;
    const uint8_t *high4;
    const int32_t *byteStarts;
    const uint8_t *segmentByte;
    uint8_t operator()(uint32_t &c) const
    {
        int32_t b = segmentByte[c >> QK_SEGMENT_SHIFT];
        while (byteStarts[b + 1] <= static_cast<int32_t>(c)) b++;
        c = smallLinkIn(low16, high4, c);
        return static_cast<uint8_t>(b);
    }
};

// Keeps the segments (segmentLength, segmentNext, numbered as segmentAt
// numbers them from firstPosition) if they form the walk's one cycle, and
// sets up the first buffer's walk; false leaves the single walk to the caller.
template <class Step>
bool adoptSegments(DecompressState *s, Step step)
{
    const int32_t first = segmentAt(s, s->firstPosition);
    uint64_t total = 0;
    int32_t seen = 0;
    int32_t at = first;
    do {
        total += s->segmentLength[at];
        at = s->segmentNext[at];
        seen++;
    } while (at != first && seen < s->segmentCount);
    s->segmented = at == first && total == static_cast<uint64_t>(s->blockLength);
    if (!s->segmented) return false;
    s->frontSegment = first;
    s->frontCursor = s->firstPosition;
    s->frontLeft = s->segmentLength[first];
    s->walkBase = 0;
    s->walkFill = 0;
    uint32_t c = s->firstPosition;
    s->walkFirst[0] = step(c);
    s->walkFirst[1] = step(c);
    return true;
}

// A stretch of the walk: `length` steps from vector position `cursor`, its
// bytes at `offset` of the destination; walkPieces leaves in `cursor` the
// position after its last step.
struct Piece {
    uint32_t cursor;
    uint32_t offset;
    uint32_t length;
};

// Walks `count` pieces (at most kPieceLimit) into `out`. They are handed out
// longest first, so that no lane is left walking a long one alone at the end;
// kWalkLanes are walked in step, as many steps at a time as the shortest of
// them has left, and when no piece is left to hand out the rest finish one
// lane at a time.
template <class Step>
void walkPieces(Step step, Piece *pieces, int count, uint8_t *out)
{
    int order[kPieceLimit];
    for (int i = 0; i < count; i++) order[i] = i;
    std::sort(order, order + count, [&](int a, int b) {
        return pieces[a].length != pieces[b].length ? pieces[a].length > pieces[b].length : a < b;
    });

    uint32_t cursor[kWalkLanes];
    uint32_t left[kWalkLanes];
    uint8_t *to[kWalkLanes];
    int piece[kWalkLanes];
    int handed = 0;
    const auto begin = [&](int k) {
        piece[k] = order[handed++];
        const Piece &p = pieces[piece[k]];
        cursor[k] = p.cursor;
        left[k] = p.length;
        to[k] = out + p.offset;
    };
    const auto walk = [&](int k, uint32_t steps) {
        uint32_t c = cursor[k];
        uint8_t *o = to[k];
        for (uint32_t i = 0; i < steps; i++) o[i] = step(c);
        cursor[k] = c;
        to[k] = o + steps;
        left[k] -= steps;
    };
    int lanes = 0;
    if (count >= kWalkLanes) {
        for (int k = 0; k < kWalkLanes; k++) begin(k);
        lanes = kWalkLanes;
        for (;;) {
            uint32_t steps = left[0];
            for (int k = 1; k < kWalkLanes; k++) steps = left[k] < steps ? left[k] : steps;
            uint32_t c[kWalkLanes];
            forEachLane([&](int k) { c[k] = cursor[k]; });
            for (uint32_t i = 0; i < steps; i++) {
                forEachLane([&](int k) { to[k][i] = step(c[k]); });
            }
            bool exhausted = false;
            for (int k = 0; k < kWalkLanes; k++) {
                cursor[k] = c[k];
                to[k] += steps;
                left[k] -= steps;
                if (left[k] != 0) continue;
                pieces[piece[k]].cursor = cursor[k];
                if (handed < count) {
                    begin(k);
                } else {
                    piece[k] = -1;
                    exhausted = true;
                }
            }
            if (exhausted) break;
        }
    } else {
        while (lanes < count) begin(lanes++);
    }
    for (int k = 0; k < lanes; k++) {
        if (piece[k] < 0) continue;  // its piece was done when the last was handed out
        walk(k, left[k]);
        pieces[piece[k]].cursor = cursor[k];
    }
}

void setMarks(DecompressState *s, bool on)
{
    uint32_t *tt = s->fastVector;
    for (int32_t m = 0; m < s->regularSegments; m++) {
        uint32_t &e = tt[static_cast<uint32_t>(m) << QK_SEGMENT_SHIFT];
        e = on ? e | QK_WALK_MARK : e & ~QK_WALK_MARK;
    }
    uint32_t &e = tt[s->firstPosition];
    e = on ? e | QK_WALK_MARK : e & ~QK_WALK_MARK;
}

// The segments the plan did not keep (longer than a stage row) are walked
// again, into the store's room behind the kept ones, so that the whole walk is
// in the store, and the output starts at the first segment. The segments form
// one cycle through the block, so their lengths add up to the block length,
// which the store holds; false (never seen) where they would not fit.
bool storeTheRest(DecompressState *s, uint32_t storeFill)
{
    const auto storeSize = static_cast<uint32_t>(s->walkStoreSize);
    Piece pieces[kPieceLimit];
    int count = 0;
    for (int32_t g = 0; g < s->segmentCount; g++) {
        if (s->segmentStoreAt[g] != kNotStored) continue;
        const uint32_t length = s->segmentLength[g];
        if (length > storeSize - storeFill) return false;
        s->segmentStoreAt[g] = storeFill;
        pieces[count++] = Piece{segmentStart(s, g), storeFill, length};
        storeFill += length;
        if (count == kPieceLimit) {
            walkPieces(FastStep{s->fastVector}, pieces, count, s->walkStore);
            count = 0;
        }
    }
    walkPieces(FastStep{s->fastVector}, pieces, count, s->walkStore);
    s->walkBase = 0;
    s->walkFill = static_cast<int32_t>(s->segmentLength[s->frontSegment]);
    return true;
}

// Marks the segment starts and walks every segment, kWalkLanes at a time, to
// its length and the segment that follows it, then keeps the segments if
// they form the walk's one cycle. The walk's first position is the link at
// the origin; no marks are set yet when this runs. A walk from a mark stays in that mark's cycle of links, so it
// meets a mark again (its own at the latest) and every segment walk ends; the
// walks together take at most blockLength steps.
void planWalk(DecompressState *s)
{
    uint32_t *tt = s->fastVector;
    const auto n = static_cast<uint32_t>(s->blockLength);
    s->walkPlanned = true;
    s->firstPosition = (tt[s->originIndex] >> 8) & QK_LINK_MASK;
    s->regularSegments = static_cast<int32_t>((n + QK_SEGMENT_SPACING - 1) >> QK_SEGMENT_SHIFT);
    const bool firstIsRegular = (s->firstPosition & (QK_SEGMENT_SPACING - 1)) == 0;
    s->segmentCount = s->regularSegments + (firstIsRegular ? 0 : 1);
    setMarks(s, true);

    // kWalkLanes segments are walked in step, their state in locals so that
    // the reads of one step do not wait on each other; a step in which any
    // lane meets a mark is settled lane by lane. Lengths count from a shared
    // step number. When no segment is left to begin, the last few finish one
    // lane at a time.
    //
    // Each lane also puts the bytes it reads into its row of `stage`, at the
    // index the read has in its segment (the read that meets a mark lands
    // one past the end), and a finished segment shorter than a row is copied
    // to the walk store while the store has room, so that the output reads it
    // there instead of walking it again. Indices wrap round a row, so a
    // longer segment leaves only bytes that are not used; storeTheRest walks
    // such segments again.
    uint32_t cursor[kWalkLanes];
    uint32_t base[kWalkLanes];  // step number at which the lane's length was 0
    int32_t segment[kWalkLanes];
    uint8_t stage[kWalkLanes][kStageBytes];
    uint32_t step = 0;
    int32_t nextSegment = 0;
    uint32_t storeFill = 0;
    const auto storeSize = static_cast<uint32_t>(s->walkStoreSize);
    const auto begin = [&](int k) {
        segment[k] = nextSegment++;
        const uint32_t e = tt[segmentStart(s, segment[k])];
        cursor[k] = (e >> 8) & QK_LINK_MASK;
        stage[k][0] = static_cast<uint8_t>(e);
        base[k] = step - 1;  // the start itself is one byte
    };
    const auto finish = [&](int k) {
        const uint32_t length = step - base[k];
        s->segmentLength[segment[k]] = length;
        s->segmentNext[segment[k]] = static_cast<uint16_t>(segmentAt(s, cursor[k]));
        uint32_t at = kNotStored;
        if (length < kStageBytes && length <= storeSize - storeFill) {
            std::memcpy(s->walkStore + storeFill, stage[k], length);
            at = storeFill;
            storeFill += length;
        }
        s->segmentStoreAt[segment[k]] = at;
    };
    int lanes = 0;
    if (s->segmentCount >= kWalkLanes) {
        for (int k = 0; k < kWalkLanes; k++) begin(k);
        lanes = kWalkLanes;
        for (;;) {
            uint32_t e[kWalkLanes];
            uint32_t any = 0;
            forEachLane([&](int k) {
                e[k] = tt[cursor[k]];
                any |= e[k];
                stage[k][(step - base[k]) & (kStageBytes - 1)] = static_cast<uint8_t>(e[k]);
            });
            bool out = false;
            if ((any & QK_WALK_MARK) != 0) {
                for (int k = 0; k < kWalkLanes; k++) {
                    if ((e[k] & QK_WALK_MARK) == 0) continue;
                    finish(k);
                    if (nextSegment < s->segmentCount) {
                        begin(k);
                        base[k]++;  // its start is counted, the step's read is not its
                        e[k] = cursor[k] << 8;
                    } else {
                        segment[k] = -1;  // done; the others go on below, one at a time
                        out = true;
                    }
                }
            }
            forEachLane([&](int k) { cursor[k] = e[k] >> 8; });
            step++;
            if (out) break;
        }
    } else {
        while (lanes < s->segmentCount) begin(lanes++);
    }
    for (int k = 0; k < lanes; k++) {
        if (segment[k] < 0) continue;
        for (;;) {
            const uint32_t e = tt[cursor[k]];
            if ((e & QK_WALK_MARK) != 0) break;
            stage[k][(step - base[k]) & (kStageBytes - 1)] = static_cast<uint8_t>(e);
            cursor[k] = e >> 8;
            base[k]--;
        }
        finish(k);
    }

    // One cycle through every segment, from the first byte's, or none of this.
    if (!adoptSegments(s, FastStep{tt})) {
        setMarks(s, false);
        return;
    }
    if (storeSize >= n && !storeTheRest(s, storeFill)) {
        setMarks(s, false);
        s->segmented = false;
    }
}

// The next stretch of the walk, up to a buffer: whole segments in block order
// and, where the buffer ends inside one, the part of it that fits.
template <class Step>
void refillWalk(DecompressState *s, Step step)
{
    const int32_t n = s->blockLength;
    s->walkBase += s->walkFill;

    Piece pieces[kPieceLimit];
    int count = 0;
    bool cut = false;  // the last piece ends inside its segment
    uint32_t fill = 0;
    while (fill < QK_WALK_BUFFER && count < kPieceLimit && s->walkBase + static_cast<int32_t>(fill) < n) {
        const uint32_t room = QK_WALK_BUFFER - fill;
        const uint32_t take = s->frontLeft < room ? s->frontLeft : room;
        pieces[count++] = Piece{s->frontCursor, fill, take};
        fill += take;
        if (take < s->frontLeft) {
            s->frontLeft -= take;
            cut = true;
            break;
        }
        s->frontSegment = s->segmentNext[s->frontSegment];
        s->frontCursor = segmentStart(s, s->frontSegment);
        s->frontLeft = s->segmentLength[s->frontSegment];
    }
    s->walkFill = static_cast<int32_t>(fill);
    walkPieces(step, pieces, count, s->walkBuffer);
    if (cut) s->frontCursor = pieces[count - 1].cursor;
}

inline void writeOutByte(DecompressState *s, QkStream *strm)
{
    *strm->nextOut = static_cast<char>(s->outByte);
    s->blockChecksum = crcUpdate(s->blockChecksum, s->outByte);
    strm->nextOut++;
    strm->availOut--;
    if (++strm->totalOutLo32 == 0) strm->totalOutHi32++;
}

// Taking one byte from the vector, with de-randomisation where the block has it.
struct TakeFast {
    int32_t operator()(DecompressState *s) const
    {
        const uint32_t e = s->fastVector[s->cursor];
        s->cursor = e >> 8;
        int32_t k = static_cast<int32_t>(e & 0xFFu);
        if (s->randomised) k ^= randomisationMask(s);
        s->takenCount++;
        return k;
    }
};

struct TakeSmall {
    int32_t operator()(DecompressState *s) const
    {
        int32_t k = QK2_indexIntoF(static_cast<int32_t>(s->cursor), s->byteStarts);
        s->cursor = smallLink(s, s->cursor);
        if (s->randomised) k ^= randomisationMask(s);
        s->takenCount++;
        return k;
    }
};

// The output stage written out step by step on the record's own fields; the
// small forms and the randomised fast form use it. One byte is always kept in
// hand (nextByte) to decide whether a run goes on; after four equal bytes the
// next one is the run's count byte. True means corrupt: the block ended right
// after four equal bytes, where its count byte is missing.
template <class Take>
bool unRLE_careful(DecompressState *s, Take take)
{
    QkStream *strm = s->stream;
    const int32_t end = s->blockLength + 1;  // the walk yields one byte past the block
    for (;;) {
        for (;;) {
            if (strm->availOut == 0) return false;
            if (s->outRunLeft == 0) break;
            writeOutByte(s, strm);
            s->outRunLeft--;
        }
        if (s->takenCount == end) return false;
        if (s->takenCount > end) return true;

        // Up to three equal bytes join the run as they are taken; a byte that
        // differs, or the end of the block, ends it.
        s->outByte = static_cast<uint8_t>(s->nextByte);
        bool fourth = true;
        for (int32_t equal = 1; equal <= 3 && fourth; equal++) {
            s->outRunLeft = equal;
            const int32_t k = take(s);
            if (s->takenCount == end) {
                fourth = false;
            } else if (k != s->nextByte) {
                s->nextByte = k;
                fourth = false;
            }
        }
        if (!fourth) continue;
        // Four equal bytes: the next one is the count of further copies.
        s->outRunLeft = take(s) + 4;
        s->nextByte = take(s);
    }
}

// Where the fast output stage takes the walk's bytes from: the vector itself,
// one dependent read after another, or the buffer that a segmented block's
// walk is gathered into. Both yield the same bytes in the same order,
// including the walk's steps past the end of the block, which only a corrupt
// block reaches.
struct ChainSource {
    static constexpr bool kContiguous = false;
    const uint32_t *tt;
    uint32_t cursor;
    int32_t take(int32_t /*index*/)
    {
        const uint32_t e = tt[cursor];
        cursor = e >> 8;
        return static_cast<int32_t>(e & 0xFFu);
    }
    void save(DecompressState *s) const { s->cursor = cursor; }
};

// The small vectors' walk: the byte of a position is the one whose range of
// byteStarts holds it, and the link is split over the two arrays.
struct SmallChainSource {
    static constexpr bool kContiguous = false;
    const uint16_t *low16;
    const uint8_t *high4;
    const int32_t *byteStarts;
    uint32_t cursor;
    int32_t take(int32_t /*index*/)
    {
        const int32_t k = QK2_indexIntoF(static_cast<int32_t>(cursor), byteStarts);
        cursor = smallLinkIn(low16, high4, cursor);
        return k;
    }
    void save(DecompressState *s) const { s->cursor = cursor; }
};

template <class Step>
struct BufferSource {
    static constexpr bool kContiguous = false;
    DecompressState *s;
    Step step;
    const uint8_t *buffer;
    int32_t base;
    int32_t bufferEnd;
    int32_t blockLength;
    int32_t take(int32_t index)
    {
        if (index >= bufferEnd) {
            if (index >= blockLength) return s->walkFirst[index - blockLength];
            refillWalk(s, step);
            base = s->walkBase;
            bufferEnd = base + s->walkFill;
        }
        return buffer[index - base];
    }
    void save(DecompressState *) const {}
};

// The walk read straight from the store, one segment after another in block
// order; walkBase and walkFill are the current segment's place in the walk
// and its length.
struct StoreSource {
    static constexpr bool kContiguous = true;
    DecompressState *s;
    const uint8_t *segment;  // the current segment's bytes in the store
    int32_t base;
    int32_t segmentEnd;
    int32_t blockLength;
    // Every segment is at least its start long, so one step moves on.
    void advance()
    {
        const int32_t next = s->segmentNext[s->frontSegment];
        s->frontSegment = next;
        s->walkBase = segmentEnd;
        s->walkFill = static_cast<int32_t>(s->segmentLength[next]);
        segment = s->walkStore + s->segmentStoreAt[next];
        base = segmentEnd;
        segmentEnd = base + s->walkFill;
    }
    int32_t take(int32_t index)
    {
        if (index >= segmentEnd) {
            if (index >= blockLength) return s->walkFirst[index - blockLength];
            advance();
        }
        return segment[index - base];
    }
    // The walk's bytes from `index` on that lie together in the store (none
    // past the block).
    uint32_t stretch(int32_t index, const uint8_t **at)
    {
        if (index >= segmentEnd) {
            if (index >= blockLength) return 0;
            advance();
        }
        *at = segment + (index - base);
        return static_cast<uint32_t>(segmentEnd - index);
    }
    void save(DecompressState *) const {}
};

// The first i below n - 3 where p[i .. i + 3] are equal, or n.
uint32_t firstFourEqual(const uint8_t *p, uint32_t n)
{
    uint32_t i = 0;
#if defined(QK_HAVE_SSE2)
    for (; i + 19 <= n; i += 16) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
        const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 2));
        const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 3));
        const __m128i equal = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a0, a1), _mm_cmpeq_epi8(a1, a2)),
                                            _mm_cmpeq_epi8(a2, a3));
        const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(equal));
        if (mask != 0) return i + static_cast<uint32_t>(__builtin_ctz(mask));
    }
#endif
    for (; i + 3 < n; i++)
        if (p[i] == p[i + 1] && p[i + 1] == p[i + 2] && p[i + 2] == p[i + 3]) return i;
    return n;
}

constexpr uint32_t kStretchMin = 16;  // shorter stretches are left to fastOutput's loop

// Where the byte in hand x0 begins a group and the walk's next bytes x1, x2,
// ... lie together in the store: x0 and the bytes after it are written as
// they are, up to and not including the first one that is the fourth of four
// equal bytes, the end of the stretch, the window's end or the block's final
// byte (fastOutput's loop writes those); the byte after the written ones is
// taken into hand with the count of the equal bytes before it in its group.
// What is written, taken and counted is what the loop would have done byte by
// byte. True when the window is full.
template <class Source>
bool copyStretch(Source &source, char *&out, uint32_t &avail, int32_t &taken, int32_t &next, int32_t &group,
                 int32_t last)
{
    const uint8_t *p = nullptr;  // x1, x2, ...
    const uint32_t have = source.stretch(taken, &p);
    uint32_t c = static_cast<uint32_t>(last - taken);
    c = c < have ? c : have;
    c = c < avail ? c : avail;
    if (c < kStretchMin) return false;
    // Four equal bytes end at x3 (with x0) or at x(i + 4) for p[i .. i + 3].
    const uint32_t fourth = next == p[0] && p[0] == p[1] && p[1] == p[2] ? 3 : firstFourEqual(p, c) + 4;
    c = fourth < c ? fourth : c;
    const int32_t x0 = next;
    out[0] = static_cast<char>(x0);
    std::memcpy(out + 1, p, c - 1);
    out += c;
    avail -= c;
    taken += static_cast<int32_t>(c);
    next = p[c - 1];
    // x(c - 1), x(c - 2), x(c - 3) equal to it, down to x0 at most (c >= 3).
    group = 0;
    for (uint32_t k = 1; k <= 3; k++) {
        if ((k < c ? p[c - 1 - k] : x0) != next) break;
        group++;
    }
    return avail == 0;
}

// The common case, a block without randomisation, with the hot fields in
// locals; they and the output total are written back once per call. The
// block CRC is taken over the bytes written in the call after the walk, so
// that the walk is all the loop waits on.
//
// The byte in hand is written before the next one is taken, and
// s->groupCount remembers how many equal bytes of its group are already out,
// so the test for a run is a select rather than a branch. Only a fourth equal
// byte, after which the count byte follows, takes a branch. The bytes written
// and the point where a corrupt block is reported are those of the careful
// form above.
template <class Source>
bool fastOutput(DecompressState *s, Source source)
{
    QkStream *strm = s->stream;
    const int32_t end = s->blockLength + 1;
    const int32_t last = s->blockLength;  // taken == last: the block's final byte is in hand
    uint8_t outByte = s->outByte;
    int32_t runLeft = s->outRunLeft;
    int32_t taken = s->takenCount;
    int32_t next = s->nextByte;
    int32_t group = s->groupCount;
    char *out = strm->nextOut;
    char *const outAtStart = out;
    uint32_t avail = strm->availOut;
    const uint32_t availAtStart = avail;
    bool corrupt = false;

    for (;;) {
        if (runLeft > 0) {
            const uint32_t n =
                static_cast<uint32_t>(runLeft) < avail ? static_cast<uint32_t>(runLeft) : avail;
            std::memset(out, outByte, n);
            out += n;
            avail -= n;
            runLeft -= static_cast<int32_t>(n);
        }
        if (avail == 0) break;
        if (taken == end) break;
        if (taken > end) {
            corrupt = true;
            break;
        }
        for (;;) {
            if constexpr (Source::kContiguous) {
                if (group == 0 && copyStretch(source, out, avail, taken, next, group, last)) break;
            }
            *out++ = static_cast<char>(next);
            avail--;
            if (++group == 4) {
                // The count byte and the byte after the run are taken unchecked,
                // as the careful form does; the checks above follow the run.
                outByte = static_cast<uint8_t>(next);
                runLeft = source.take(taken);
                next = source.take(taken + 1);
                taken += 2;
                group = 0;
                break;
            }
            if (taken == last) {
                taken = end;  // the walk's extra step past the block is not needed
                break;
            }
            const int32_t k = source.take(taken);
            taken++;
            group = k == next ? group : 0;
            next = k;
            if (avail == 0) break;
        }
    }

    const uint32_t written = availAtStart - avail;
    strm->totalOutLo32 += written;
    if (strm->totalOutLo32 < written) strm->totalOutHi32++;
    strm->nextOut = out;
    strm->availOut = avail;
    s->blockChecksum = crcStretch(s->blockChecksum, reinterpret_cast<const uint8_t *>(outAtStart),
                                  static_cast<size_t>(out - outAtStart));
    s->outByte = outByte;
    s->outRunLeft = runLeft;
    s->takenCount = taken;
    s->nextByte = next;
    s->groupCount = group;
    source.save(s);
    return corrupt;
}

}  // namespace

bool unRLE_obuf_to_output_FAST(DecompressState *s)
{
    if (s->randomised) return unRLE_careful(s, TakeFast{});
    if (!s->walkPlanned) planWalk(s);
    if (s->segmented && s->walkStoreSize >= s->blockLength)
        return fastOutput(s, StoreSource{s, s->walkStore + s->segmentStoreAt[s->frontSegment], s->walkBase,
                                         s->walkBase + s->walkFill, s->blockLength});
    if (s->segmented)
        return fastOutput(s, BufferSource<FastStep>{s, FastStep{s->fastVector}, s->walkBuffer, s->walkBase,
                                                    s->walkBase + s->walkFill, s->blockLength});
    return fastOutput(s, ChainSource{s->fastVector, s->cursor});
}

bool unRLE_obuf_to_output_SMALL(DecompressState *s)
{
    if (s->randomised) return unRLE_careful(s, TakeSmall{});
    // The link reversal has left the segments of the small vectors' walk
    // (linkBlock); they are looked at once, at the block's first call.
    const SmallStep step{s->smallLow16, s->smallHigh4, s->byteStarts, s->segmentByte};
    if (!s->walkPlanned) {
        s->walkPlanned = true;
        adoptSegments(s, step);
    }
    if (s->segmented)
        return fastOutput(s, BufferSource<SmallStep>{s, step, s->walkBuffer, s->walkBase,
                                                     s->walkBase + s->walkFill, s->blockLength});
    return fastOutput(s, SmallChainSource{s->smallLow16, s->smallHigh4, s->byteStarts, s->cursor});
}

}  // namespace qk2
