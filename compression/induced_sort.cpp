// SPDX-License-Identifier: MIT
// Induced sorting: the order of a block's rotations in linear time, for any
// block whose rotations all differ. No algorithm of the stream's definition
// sorts this way; the dispatcher (blocksort.cpp) uses it where it is faster
// and gives the very order the main and fallback sorts would give, since
// that order is then unique.
//
// The block is turned to its least rotation, which is then smaller than each
// of its proper suffixes, so its rotations sort exactly as its suffixes do;
// the suffixes are sorted by induction from the sorted leftmost-smaller
// positions, recursing on their names where those are not yet distinct (or,
// below the block's own level, where most are, settling the ties by prefix
// doubling).
// Blocks with two equal rotations are refused and left to the other sorters,
// whose order among equal rotations is the one the stream records.
//
// Everything works in the stream's work arrays; nothing is allocated here.
#include <algorithm>
#include <bit>
#include <cstring>

#include "blocksort_private.h"

#if defined(QK_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace qk2 {

namespace {

// How many bytes, up to n, the block read cyclically from positions a and c
// has in common; 8 bytes a step while neither read wraps.
inline int32_t commonLength(const uint8_t *block, int32_t n, int32_t a, int32_t c)
{
    int32_t k = 0;
    while (k < n) {
        if (a >= n) a -= n;
        if (c >= n) c -= n;
        if (a + 8 <= n && c + 8 <= n && k + 8 <= n) {
            uint64_t x, y;
            std::memcpy(&x, block + a, 8);
            std::memcpy(&y, block + c, 8);
            if (x == y) {
                k += 8;
                a += 8;
                c += 8;
                continue;
            }
            if constexpr (std::endian::native == std::endian::little) return k + std::countr_zero(x ^ y) / 8;
        }
        if (block[a] != block[c]) return k;
        k++;
        a++;
        c++;
    }
    return k;
}

// Start of the least rotation, or -1 when two rotations are equal. Two
// candidates b < c race, every other position below c being ruled out: after
// k equal bytes the greater of them and the k positions after it cannot start
// the least rotation. Each step of k + 1 comparisons moves b + c on by at
// least k + 1, so the time is linear.
int32_t leastRotation(const uint8_t *block, int32_t n)
{
    int32_t b = 0, c = 1;
    while (c < n) {
        // Most candidates lose at their first byte.
        const uint8_t lead = block[b];
#if defined(QK_HAVE_SSE2)
        // Sixteen bytes a step to the next one not above the lead.
        const __m128i leads = _mm_set1_epi8(static_cast<char>(lead));
        while (c + 16 <= n && block[c] > lead) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + c));
            const int notAbove = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, leads), x));
            if (notAbove != 0) {
                c += std::countr_zero(static_cast<unsigned>(notAbove));
                break;
            }
            c += 16;
        }
#endif
        while (c < n && block[c] > lead) c++;
        if (c == n) break;

        const int32_t k = commonLength(block, n, b, c);
        if (k == n) return -1;
        int32_t x = b + k, y = c + k;
        if (x >= n) x -= n;
        if (y >= n) y -= n;
        if (block[x] > block[y]) {
            const int32_t next = std::max(c + 1, b + k + 1);
            b = c;
            c = next;
        } else {
            c += k + 1;
        }
    }
    return b;
}

inline int32_t bitWordCount(int32_t n) { return (n + 31) >> 5; }

// Bit i set: suffix i is smaller than suffix i+1 (S type); clear: greater (L
// type). The last suffix is greater than the empty one behind it.
// Each leftmost-S position is passed to `found`, from the last to the first.
//
// A word of 32 types at a time, from the last word: suffix i is S where its
// symbol is below the next, or equal to it with suffix i+1 S. The equal
// case spreads the type of the word's successor bits down through runs of
// equal symbols, one position per round until nothing changes: a round per
// position at worst (a word of equal symbols), one or two on ordinary data.
template <class Symbol, class Found>
void classifySuffixes(const Symbol *text, int32_t n, uint32_t *sType, Found found)
{
    const int32_t words = bitWordCount(n);
    uint32_t above = 0;  // type of the first position of the next word
    for (int32_t w = words - 1; w >= 0; --w) {
        const int32_t base = w << 5;
        // Positions base .. n-2 have a successor; n-1 and beyond stay L.
        const int32_t count = std::min<int32_t>(32, n - 1 - base);
        const Symbol *at = text + base;
        uint32_t less = 0, equal = 0;
#if defined(QK_HAVE_SSE2)
        if constexpr (sizeof(Symbol) == 1) {
            if (count == 32) {
                // Sixteen bytes against their successors at a time: at[k]
                // not below at[k + 1] exactly where the maximum is at[k].
                const auto load = [at](int32_t k) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + k));
                };
                const auto bits = [](__m128i x) { return static_cast<uint32_t>(_mm_movemask_epi8(x)); };
                const __m128i a0 = load(0), b0 = load(1), a1 = load(16), b1 = load(17);
                const uint32_t notBelow = bits(_mm_cmpeq_epi8(_mm_max_epu8(a0, b0), a0)) |
                                          bits(_mm_cmpeq_epi8(_mm_max_epu8(a1, b1), a1)) << 16;
                less = ~notBelow;
                equal = bits(_mm_cmpeq_epi8(a0, b0)) | bits(_mm_cmpeq_epi8(a1, b1)) << 16;
            }
        } else if constexpr (sizeof(Symbol) == 2) {
            if (count == 32) {
                // Eight names at a time, compared as signed numbers with the
                // top bit flipped; two rows of lane masks packed into one of
                // bytes give 16 bits.
                const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
                const auto load = [at, flip](int32_t k) {
                    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at + k)), flip);
                };
                const auto bits16 = [](__m128i x, __m128i y) {
                    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(x, y)));
                };
                for (int32_t half = 0; half < 2; ++half) {
                    const int32_t k = 16 * half;
                    const __m128i a0 = load(k), b0 = load(k + 1), a1 = load(k + 8), b1 = load(k + 9);
                    less |= bits16(_mm_cmplt_epi16(a0, b0), _mm_cmplt_epi16(a1, b1)) << k;
                    equal |= bits16(_mm_cmpeq_epi16(a0, b0), _mm_cmpeq_epi16(a1, b1)) << k;
                }
            }
        }
        if (sizeof(Symbol) > 2 || count != 32)
#endif
            for (int32_t k = 0; k < count; ++k) {
                less |= static_cast<uint32_t>(at[k] < at[k + 1]) << k;
                equal |= static_cast<uint32_t>(at[k] == at[k + 1]) << k;
            }
        uint32_t bits = less;
        for (;;) {
            const uint32_t spread = less | (equal & ((bits >> 1) | (above << 31)));
            if (spread == bits) break;
            bits = spread;
        }
        sType[w] = bits;
        above = bits & 1;
    }
    for (int32_t w = words - 1; w >= 0; --w) {
        const uint32_t below = w > 0 ? sType[w - 1] >> 31 : 1;  // position 0 is never leftmost S
        uint32_t leftmost = sType[w] & ~((sType[w] << 1) | below);
        while (leftmost != 0) {
            const int bit = 31 - std::countl_zero(leftmost);
            found((w << 5) + bit);
            leftmost &= ~(uint32_t{1} << bit);
        }
    }
}

// Calls `visit` with every leftmost-S position in increasing order, read off
// the type bits a word at a time.
template <class Visit>
void forEachLeftmostS(const uint32_t *sType, int32_t n, Visit visit)
{
    uint32_t carry = 1;  // position 0 is never leftmost S
    for (int32_t w = 0; w < bitWordCount(n); ++w) {
        const uint32_t sBits = sType[w];
        uint32_t leftmost = sBits & ~((sBits << 1) | carry);
        carry = sBits >> 31;
        while (leftmost != 0) {
            visit((w << 5) + std::countr_zero(leftmost));
            leftmost &= leftmost - 1;
        }
    }
}

// edge[c] = first slot of symbol c's bucket, or one past its last with `ends`.
// Without kept counts they are counted again from the text into `edge`.
template <class Symbol>
void bucketEdges(const Symbol *text, int32_t n, int32_t symbols, const int32_t *counts, int32_t *edge,
                 bool ends)
{
    if (counts == nullptr) {
        std::memset(edge, 0, sizeof(int32_t) * symbols);
        for (int32_t i = 0; i < n; ++i) edge[text[i]]++;
        counts = edge;
    }
    int32_t sum = 0;
    for (int32_t c = 0; c < symbols; ++c) {
        const int32_t here = counts[c];
        sum += here;
        edge[c] = ends ? sum : sum - here;
    }
}

// The induction scans read the text at the suffixes they meet and write
// their neighbours into buckets all over the array; text and array are
// larger than the second-level cache, so the symbols of a slot far ahead are
// fetched early, then, for a nearer slot, the place its neighbour will go
// (over the reduced text, whose alphabet is large, the bucket edge itself
// before that). A slot ahead may still change before the scan reaches it,
// and a bucket's edge moves on: then a fetch is wasted, nothing else. Slots
// outside the array, or holding no suffix, fetch a harmless address.
constexpr int32_t PREFETCH_TEXT = 64;
constexpr int32_t PREFETCH_EDGE = 40;
constexpr int32_t PREFETCH_SLOT = 24;

template <int32_t step, class Symbol>
inline void prefetchAhead(const Symbol *text, const int32_t *sa, int32_t n, const int32_t *edge, int32_t i)
{
    const auto inside = [n](int32_t x) { return static_cast<uint32_t>(x) < static_cast<uint32_t>(n); };
    const int32_t textSlot = i + step * PREFETCH_TEXT;
    if (inside(textSlot)) {
        const int32_t j = sa[textSlot] - 1;
        __builtin_prefetch(text + (inside(j) ? j : 0), 0, 3);
    }
    if constexpr (sizeof(Symbol) > 1) {
        const int32_t edgeSlot = i + step * PREFETCH_EDGE;
        if (inside(edgeSlot)) {
            const int32_t j = sa[edgeSlot] - 1;
            if (inside(j)) __builtin_prefetch(edge + text[j], 0, 3);
        }
    }
    const int32_t slot = i + step * PREFETCH_SLOT;
    if (inside(slot)) {
        const int32_t j = sa[slot] - 1;
        if (inside(j)) {
            const int32_t target = edge[text[j]] + (step > 0 ? 0 : -1);
            if (inside(target)) __builtin_prefetch(sa + target, 1, 3);
        }
    }
}

// Suffixes next to each other in sorted order mostly have the same symbol
// before them, so most stores of an induction scan go to the bucket of the
// store before: that bucket's fill position is kept here, in a register,
// while the run lasts (its edge entry is then stale), rather than taken
// through memory, a load waiting on the store before, at every step.
class BucketFill {
  public:
    explicit BucketFill(int32_t *edge) : edge_(edge) {}

    // Bucket c's fill position, for the store to change.
    int32_t &operator()(int32_t c)
    {
        if (c != runSymbol_) {
            if (runSymbol_ >= 0) edge_[runSymbol_] = runFill_;
            runSymbol_ = c;
            runFill_ = edge_[c];
        }
        return runFill_;
    }
    // Bucket c's fill position as it stands.
    int32_t edgeOf(int32_t c) const { return c == runSymbol_ ? runFill_ : edge_[c]; }
    // For a new scan, once the edges are set afresh.
    void restart() { runSymbol_ = -1; }

  private:
    int32_t *edge_;
    int32_t runSymbol_ = -1;
    int32_t runFill_ = 0;
};

// From the leftmost-S suffixes at the ends of their buckets: the L suffixes
// in a forward scan (the last suffix first, induced by the empty one), then
// all S suffixes in a backward scan. Empty slots hold -1.
//
// The types come from the symbols, which lie side by side: in the forward
// scan every suffix met is L or leftmost S, so j is L exactly when its symbol
// is not below that of j+1. In the backward scan a suffix met at slot i of
// bucket c is S exactly when i is at or above the bucket's lower edge of S
// suffixes placed so far (all S suffixes above i are placed before the scan
// reaches i), which decides the case of equal symbols. With `markLeftmostS`
// each leftmost-S suffix met there (S, behind an L) is listed, in the order
// met, from the top of the array down over slots the scan has left behind
// (it has passed at least as many slots as it has listed suffixes, and it
// stores only below the slot it reads); returns how many.
template <bool markLeftmostS, class Symbol>
int32_t induceSuffixes(const Symbol *text, int32_t *sa, int32_t n, int32_t symbols, const int32_t *counts,
                       int32_t *edge)
{
    BucketFill fillOf(edge);
    bucketEdges(text, n, symbols, counts, edge, false);
    sa[edge[text[n - 1]]++] = n - 1;
    for (int32_t i = 0; i < n; ++i) {
        prefetchAhead<1>(text, sa, n, edge, i);
        const int32_t j = sa[i] - 1;
        if (j >= 0 && text[j] >= text[j + 1]) sa[fillOf(text[j])++] = j;
    }
    bucketEdges(text, n, symbols, counts, edge, true);
    fillOf.restart();
    int32_t top = n;
    for (int32_t i = n - 1; i >= 0; --i) {
        prefetchAhead<-1>(text, sa, n, edge, i);
        const int32_t j = sa[i] - 1;
        if (j < 0) continue;
        const Symbol c = text[j + 1];
        const bool behindS = i >= fillOf.edgeOf(c);
        if (text[j] < c || (text[j] == c && behindS))
            sa[--fillOf(text[j])] = j;
        else if (markLeftmostS && behindS)
            sa[--top] = j + 1;
    }
    return n - top;
}

// The block's own level, where positions fit in 20 bits: each suffix p >= 1
// in the array carries the byte before it, p | text[p - 1] << 20 (packed),
// which decides its predecessor's type and bucket when the scans reach it.
// That byte was read beside text[p] when p was placed, so the scans' random
// reads of the text feed only the values they store, never a branch or an
// address. The scans go bucket by bucket, so the bucket's own byte, the one
// at p, is known too. Empty slots hold -1, suffix 0 plain 0.
constexpr int32_t POSITION_BITS = 20;
constexpr int32_t POSITION_MASK = (1 << POSITION_BITS) - 1;
static_assert(1000000 <= POSITION_MASK, "a block's positions fit below the byte");

inline int32_t packed(const uint8_t *text, int32_t p)
{
    return p > 0 ? p | int32_t{text[p - 1]} << POSITION_BITS : 0;
}

// induceSuffixes over the block's bytes, with packed entries. With a
// `column` (the final induction) each slot of the backward scan holds its
// suffix for good when the scan reaches it, and no later step reads it: the
// scan leaves there the suffix's place in the block, turned by `start`
// positions, and the byte before it in column.
template <bool markLeftmostS>
int32_t induceBytes(const uint8_t *text, int32_t *sa, int32_t n, const int32_t *counts, int32_t *edge,
                    int32_t start, uint8_t *column)
{
    BucketFill fillOf(edge);
    // The text byte a slot ahead will store, and, nearer, the place it will
    // store it (a bucket's edge may move on before: a wasted fetch only).
    const auto prefetch = [&](int32_t textSlot, int32_t slot) {
        if (static_cast<uint32_t>(textSlot) < static_cast<uint32_t>(n)) {
            const int32_t v = sa[textSlot];
            if (v > 0) __builtin_prefetch(text + std::max((v & POSITION_MASK) - 2, 0), 0, 3);
        }
        if (static_cast<uint32_t>(slot) < static_cast<uint32_t>(n)) {
            const int32_t v = sa[slot];
            if (v > 0) __builtin_prefetch(sa + std::min(edge[v >> POSITION_BITS], n - 1), 1, 3);
        }
    };

    bucketEdges(text, n, 256, counts, edge, false);
    sa[edge[text[n - 1]]++] = packed(text, n - 1);
    for (int32_t c = 0, i = 0; c < 256; ++c) {
        for (const int32_t end = i + counts[c]; i < end; ++i) {
            prefetch(i + PREFETCH_TEXT, i + PREFETCH_SLOT);
            const int32_t v = sa[i];
            if (v <= 0) continue;
            const int32_t before = v >> POSITION_BITS;
            if (before >= c) sa[fillOf(before)++] = packed(text, (v & POSITION_MASK) - 1);
        }
    }
    bucketEdges(text, n, 256, counts, edge, true);
    fillOf.restart();
    int32_t top = n;
    for (int32_t c = 255, i = n - 1; c >= 0; --c) {
        for (const int32_t begin = i + 1 - counts[c]; i >= begin; --i) {
            prefetch(i - PREFETCH_TEXT, i - PREFETCH_SLOT);
            const int32_t v = sa[i];
            if (v <= 0) {
                // Suffix 0, the least, at slot 0.
                if (column != nullptr && v == 0) {
                    column[i] = text[n - 1];
                    sa[i] = start;
                }
                continue;
            }
            const int32_t p = v & POSITION_MASK;
            const int32_t before = v >> POSITION_BITS;
            const bool behindS = i >= fillOf.edgeOf(c);
            if (before < c || (before == c && behindS))
                sa[--fillOf(before)] = packed(text, p - 1);
            else if (markLeftmostS && behindS)
                sa[--top] = p;
            if (column != nullptr) {
                column[i] = static_cast<uint8_t>(before);
                const int32_t place = p + start;
                sa[i] = place >= n ? place - n : place;
            }
        }
    }
    return n - top;
}

// Whether a[0 .. length-1] equals b[0 .. length-1]; substrings between
// leftmost-S positions are mostly a few symbols long, too short to pay for a
// call of memcmp.
template <class Symbol>
inline bool sameSymbols(const Symbol *a, const Symbol *b, int32_t length)
{
    constexpr int32_t perWord = 8 / sizeof(Symbol);
    int32_t k = 0;
    for (; k + perWord <= length; k += perWord) {
        uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (x != y) return false;
    }
    for (; k < length; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

// A reduced text whose names are mostly distinct is nearly sorted by its
// first name already; prefix doubling then settles the few ties in a handful
// of rounds over those ties alone, far cheaper than a further level of
// induction. Entries of a group share their first h names; a group's rank is
// its last slot, so refining a group keeps every rank consistent with the
// order and a rank set early in a round only gives finer information
// (ties at the same depth resolve faster). Spending is bounded: once the
// groups re-sorted hold DOUBLING_WORK_PER_ENTRY entries per text entry in
// all, the sort gives up and the caller sorts by induction as before, so
// repetitive texts pay at most that much (each group sorted in O(g log g))
// on top of the linear sort. On text and machine code the ties settle within
// about two entries' work per entry.
constexpr int32_t DOUBLING_WORK_PER_ENTRY = 4;
constexpr int32_t DOUBLING_LOCAL = 32;
constexpr int32_t GROUP_END_MARK = 1 << 30;

// The suffix array of text[0 .. m-1] in sa[0 .. m-1], suffixes past the end
// counting as smaller; `rank` and `ring` hold m words each. False, with sa,
// rank and ring overwritten but text as it was, when the ties need too much
// work.
bool sortByDoubling(const int32_t *text, int32_t *sa, int32_t m, int32_t names, int32_t *rank, int32_t *ring)
{
    // Unsorted groups as (first, last) slot pairs in the ring: live groups are
    // disjoint and at least two entries long, so at most m/2 are ever held.
    const int32_t capacity = m / 2;
    if (capacity < 1) return false;

    // By first name; the counts use the ring's room until the ring starts.
    int32_t *start = ring;
    std::fill(start, start + names, 0);
    for (int32_t i = 0; i < m; ++i) start[text[i]]++;
    int32_t sum = 0;
    for (int32_t c = 0; c < names; ++c) {
        const int32_t here = start[c];
        start[c] = sum;
        sum += here;
    }
    for (int32_t i = 0; i < m; ++i) sa[start[text[i]]++] = i;

    int32_t head = 0, live = 0;
    const auto push = [&](int32_t first, int32_t last) {
        int32_t at = head + live;
        if (at >= capacity) at -= capacity;
        ring[2 * at] = first;
        ring[2 * at + 1] = last;
        live++;
    };
    for (int32_t k = m - 1, last = m - 1; k >= 0; --k) {
        if (k < m - 1 && text[sa[k]] != text[sa[k + 1]]) {
            if (last > k + 1) push(k + 1, last);
            last = k;
        }
        rank[sa[k]] = last;
        if (k == 0 && last > 0) push(0, last);
    }

    int64_t work = 0;
    const int64_t workLimit = int64_t{DOUBLING_WORK_PER_ENTRY} * m;
    for (int32_t h = 1; live > 0; h = h < m ? 2 * h : m) {
        const auto key = [&](int32_t p) { return p + h < m ? rank[p + h] : -1; };
        for (int32_t round = live; round > 0; --round) {
            const int32_t first = ring[2 * head], last = ring[2 * head + 1];
            if (++head == capacity) head = 0;
            live--;
            const int32_t size = last - first + 1;
            work += size;
            if (work > workLimit) return false;
            if (size <= DOUBLING_LOCAL) {
                // Keys read once, before any rank of the group changes.
                int32_t keys[DOUBLING_LOCAL], entries[DOUBLING_LOCAL];
                for (int32_t x = 0; x < size; ++x) {
                    int32_t j = x;
                    const int32_t p = sa[first + x], v = key(p);
                    for (; j > 0 && keys[j - 1] > v; --j) {
                        keys[j] = keys[j - 1];
                        entries[j] = entries[j - 1];
                    }
                    keys[j] = v;
                    entries[j] = p;
                }
                for (int32_t x = size - 1, end = size - 1; x >= 0; --x) {
                    if (x < size - 1 && keys[x] != keys[x + 1]) {
                        if (end > x + 1) push(first + x + 1, first + end);
                        end = x;
                    }
                    sa[first + x] = entries[x];
                    rank[entries[x]] = first + end;
                    if (x == 0 && end > 0) push(first, first + end);
                }
                continue;
            }
            std::sort(sa + first, sa + last + 1, [&](int32_t a, int32_t b) { return key(a) < key(b); });
            // Where each new group ends, marked in its entry while every key
            // is still the one sorted by; then the ranks.
            for (int32_t k = first; k < last; ++k)
                if (key(sa[k]) != key(sa[k + 1])) sa[k] |= GROUP_END_MARK;
            for (int32_t k = last, end = last; k >= first; --k) {
                if (sa[k] & GROUP_END_MARK) {
                    sa[k] &= ~GROUP_END_MARK;
                    if (end > k + 1) push(k + 1, end);
                    end = k;
                }
                rank[sa[k]] = end;
                if (k == first && end > first) push(first, end);
            }
        }
    }
    return true;
}

// Names distinct in at least this share of a reduced text (in 1/16ths) send
// it to prefix doubling first: below the block's level, and at the block's
// own level (machine code, 0.33-0.45 there, against text's 0.08-0.19).
constexpr int32_t DOUBLING_FROM_SIXTEENTHS = 8;
constexpr int32_t BLOCK_DOUBLING_FROM_SIXTEENTHS = 5;

// The suffix array of text[0 .. n-1] over symbols [0, symbols), with an
// empty suffix smaller than all others behind it. `counts` is kept by the
// caller or null; `edge` holds `symbols` words. Deeper levels take their
// edges from `spareEdge` (at least n/2 words) and their type bits from
// `spareBits`. Leftmost-S positions are at least two apart and never first
// or last, so there are at most n/2: their names fit in the upper half of sa
// and the reduced problem in its two halves.
template <class Symbol>
void inducedSuffixSort(const Symbol *text, int32_t *sa, int32_t n, int32_t symbols, const int32_t *counts,
                       int32_t *edge, uint32_t *sType, int32_t *spareEdge, uint32_t *spareBits,
                       int32_t start = 0, uint8_t *column = nullptr)
{
    // Leftmost-S substrings sorted by one induction from any order; they are
    // placed while the types are found.
    std::fill(sa, sa + n, -1);
    bucketEdges(text, n, symbols, counts, edge, true);
    // They come listed at the top, the greatest first, so in increasing
    // order from slot n - m.
    int32_t m;
    if constexpr (sizeof(Symbol) == 1) {
        classifySuffixes(text, n, sType, [&](int32_t p) { sa[--edge[text[p]]] = packed(text, p); });
        m = induceBytes<true>(text, sa, n, counts, edge, 0, nullptr);
    } else {
        classifySuffixes(text, n, sType, [&](int32_t p) { sa[--edge[text[p]]] = p; });
        m = induceSuffixes<true>(text, sa, n, symbols, counts, edge);
    }
    const int32_t *sortedLms = sa + n - m;

    // Names in sorted order, placed by position, then gathered in text order.
    // Two substrings that end at leftmost-S positions and have the same length
    // and symbols have the same types too, so length and symbols decide; slot
    // p / 2 holds the length of the substring at p until its name replaces it
    // (below slot n - m, as p < n - 1). The last substring runs into the end
    // and is unique: length 0.
    int32_t last = -1;
    forEachLeftmostS(sType, n, [&](int32_t p) {
        if (last >= 0) sa[last >> 1] = p - last + 1;
        last = p;
    });
    if (last >= 0) sa[last >> 1] = 0;
    int32_t names = 0;
    int32_t previous = -1, previousLength = 0;
    for (int32_t i = 0; i < m; ++i) {
        // The slots are read in sorted order, so at random places.
        if (i + PREFETCH_TEXT < m) {
            const int32_t ahead = sortedLms[i + PREFETCH_TEXT];
            __builtin_prefetch(sa + (ahead >> 1), 1, 3);
            __builtin_prefetch(text + ahead, 0, 3);
        }
        const int32_t p = sortedLms[i];
        const int32_t length = sa[p >> 1];
        if (length == 0 || length != previousLength || !sameSymbols(text + p, text + previous, length)) {
            names++;
            previous = p;
            previousLength = length;
        }
        sa[p >> 1] = names - 1;
    }
    // Over the sorted list, which is no longer needed: slot n - m + k takes
    // the name of the k-th leftmost-S position, read from below slot n - m.
    int32_t *reduced = sa + n - m;
    int32_t gathered = 0;
    forEachLeftmostS(sType, n, [&](int32_t p) { reduced[gathered++] = sa[p >> 1]; });

    // Below the block's own level m is at most a quarter of the block, so
    // the spare edges (half a block's words, nothing live in them here) hold
    // the doubling's ranks and groups, 2m words. At the block's level the
    // ranks take the gap between the reduced problem's halves where it is
    // m words wide.
    bool doubled = false;
    if (names < m) {
        if constexpr (sizeof(Symbol) > 1)
            doubled = int64_t{names} * 16 >= int64_t{m} * DOUBLING_FROM_SIXTEENTHS &&
                      sortByDoubling(reduced, sa, m, names, spareEdge, spareEdge + m);
        else
            doubled = int64_t{names} * 16 >= int64_t{m} * BLOCK_DOUBLING_FROM_SIXTEENTHS && 3 * m <= n &&
                      sortByDoubling(reduced, sa, m, names, sa + m, spareEdge);
    }
    if (names == m) {
        for (int32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
    } else if (!doubled) {
        // The reduced problem uses sa[0 .. m-1] and its text the last m
        // slots; where the gap between holds a count per name, every bucket
        // scan of the deeper level reads its edges from there instead of
        // counting the reduced text again.
        int32_t *reducedCounts = nullptr;
        if (names <= n - 2 * m) {
            reducedCounts = sa + m;
            std::fill(reducedCounts, reducedCounts + names, 0);
            for (int32_t i = 0; i < m; ++i) reducedCounts[reduced[i]]++;
        }
        // Text's names mostly fit in 16 bits (few distinct substrings between
        // leftmost-S positions): the reduced text then takes half the room
        // and stays in cache far better while the deeper level reads it at
        // random. Narrowed in place: slot i is read before its bytes are
        // written, being at or above them.
        uint32_t *deeperBits = spareBits + bitWordCount(m);
        if (names <= 65536) {
            auto *narrow = reinterpret_cast<uint16_t *>(reduced);
            for (int32_t i = 0; i < m; ++i) narrow[i] = static_cast<uint16_t>(reduced[i]);
            inducedSuffixSort<uint16_t>(narrow, sa, m, names, reducedCounts, spareEdge, spareBits, spareEdge,
                                        deeperBits);
        } else {
            inducedSuffixSort<int32_t>(reduced, sa, m, names, reducedCounts, spareEdge, spareBits, spareEdge,
                                       deeperBits);
        }
    }

    // The leftmost-S suffixes in their final order, at their buckets' ends.
    int32_t found = 0;
    forEachLeftmostS(sType, n, [&](int32_t p) { reduced[found++] = p; });
    for (int32_t i = 0; i < m; ++i) sa[i] = reduced[sa[i]];
    std::fill(sa + m, sa + n, -1);
    bucketEdges(text, n, symbols, counts, edge, true);
    for (int32_t i = m - 1; i >= 0; --i) {
        const int32_t p = sa[i];
        sa[i] = -1;
        if constexpr (sizeof(Symbol) == 1)
            sa[--edge[text[p]]] = packed(text, p);
        else
            sa[--edge[text[p]]] = p;
    }
    if constexpr (sizeof(Symbol) == 1)
        induceBytes<false>(text, sa, n, counts, edge, start, column);
    else
        induceSuffixes<false>(text, sa, n, symbols, counts, edge);
}

}  // namespace

bool inducedSort(uint32_t *sortedIndex, uint32_t *blockArea, uint32_t *bucketTable, int32_t n)
{
    // The bucket table holds the byte counts and edges and every level's type
    // bits, at most n/16 words in all, with one word of rounding per level.
    if (n < 2 || n > 1000000) return false;
    auto *block = reinterpret_cast<uint8_t *>(blockArea);
    const int32_t start = leastRotation(block, n);
    if (start < 0) return false;

    // The least rotation goes just behind the block, the deeper levels'
    // edges (at most n/2 words) behind that: 4n + 3 bytes in all.
    const uint8_t *text = block;
    if (start != 0) {
        std::memcpy(block + n, block + start, static_cast<size_t>(n - start));
        std::memcpy(block + n + (n - start), block, static_cast<size_t>(start));
        text = block + n;
    }
    int32_t *spareEdge = reinterpret_cast<int32_t *>(blockArea) + (n + 1) / 2;
    auto *counts = reinterpret_cast<int32_t *>(bucketTable);
    int32_t *edge = counts + 256;
    uint32_t *sType = bucketTable + 512;
    std::fill(counts, counts + 256, 0);
    for (int32_t i = 0; i < n; ++i) counts[text[i]]++;

    // The last induction turns the suffixes back into rotations of the block
    // and leaves the last column where the deeper levels' edges were.
    auto *sa = reinterpret_cast<int32_t *>(sortedIndex);
    inducedSuffixSort<uint8_t>(text, sa, n, 256, counts, edge, sType, spareEdge, sType + bitWordCount(n),
                               start, inducedLastColumn(blockArea, n));
    return true;
}

}  // namespace qk2
