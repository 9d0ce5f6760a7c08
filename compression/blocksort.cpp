// Block sorting: the order of all cyclic rotations of a block (the input of the
// move-to-front stage). The main algorithm -- a two-byte radix sort, a
// three-way radix quicksort per bucket, and the derivation of further buckets
// from every finished big bucket -- is fast on ordinary data but can crawl on
// highly repetitive blocks, so it runs under a work budget. Short blocks and
// blocks that exhaust the budget go to the fallback algorithm, prefix doubling
// in O(n log^2 n) whatever the content.
//
// Everything works in the stream's work arrays; nothing is allocated here.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qklib_private.h"

namespace {

// ===================================================================
// Fallback algorithm
// ===================================================================

// Boundary bits: bit i set when a group of the sorted order starts at i.
inline void setBit(uint32_t *bits, int32_t i) { bits[i >> 5] |= (1u << (i & 31)); }
inline void clearBit(uint32_t *bits, int32_t i) { bits[i >> 5] &= ~(1u << (i & 31)); }
inline bool isSet(const uint32_t *bits, int32_t i) { return (bits[i >> 5] & (1u << (i & 31))) != 0; }
inline uint32_t wordOf(const uint32_t *bits, int32_t i) { return bits[i >> 5]; }
inline bool unaligned(int32_t i) { return (i & 31) != 0; }

void fallbackSimpleSort(uint32_t *fmap, const uint32_t *eclass, int32_t lo, int32_t hi)
{
    if (lo == hi) return;

    if (hi - lo > 3) {
        for (int32_t i = hi - 4; i >= lo; i--) {
            const uint32_t t = fmap[i];
            const uint32_t key = eclass[t];
            int32_t j = i + 4;
            for (; j <= hi && key > eclass[fmap[j]]; j += 4) fmap[j - 4] = fmap[j];
            fmap[j - 4] = t;
        }
    }

    for (int32_t i = hi - 1; i >= lo; i--) {
        const uint32_t t = fmap[i];
        const uint32_t key = eclass[t];
        int32_t j = i + 1;
        for (; j <= hi && key > eclass[fmap[j]]; j++) fmap[j - 1] = fmap[j];
        fmap[j - 1] = t;
    }
}

constexpr int kFallbackStack = 100;

inline void swapRange(uint32_t *a, int32_t p1, int32_t p2, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        const uint32_t t = a[p1 + i];
        a[p1 + i] = a[p2 + i];
        a[p2 + i] = t;
    }
}

void fallbackQSort3(uint32_t *fmap, const uint32_t *eclass, int32_t loSt, int32_t hiSt)
{
    int32_t stackLo[kFallbackStack];
    int32_t stackHi[kFallbackStack];
    int32_t sp = 0;
    int32_t r = 0;

    stackLo[sp] = loSt;
    stackHi[sp] = hiSt;
    sp++;

    while (sp > 0) {
        // The smaller part is always sorted first, so the depth stays near
        // log2 of the range; two pushes after a pop never pass 100 entries.
        QK_ASSERT(sp < kFallbackStack, 1004);
        sp--;
        const int32_t lo = stackLo[sp];
        const int32_t hi = stackHi[sp];
        if (hi - lo < 10) {
            fallbackSimpleSort(fmap, eclass, lo, hi);
            continue;
        }

        // Pseudo-random pivot choice keeps regular inputs off the worst case.
        r = ((r * 7621) + 1) % 32768;
        const int32_t r3 = r % 3;
        uint32_t med;
        if (r3 == 0)
            med = eclass[fmap[lo]];
        else if (r3 == 1)
            med = eclass[fmap[(lo + hi) >> 1]];
        else
            med = eclass[fmap[hi]];

        int32_t unLo = lo, ltLo = lo, unHi = hi, gtHi = hi;
        for (;;) {
            while (unLo <= unHi) {
                const int32_t d = static_cast<int32_t>(eclass[fmap[unLo]]) - static_cast<int32_t>(med);
                if (d == 0) {
                    std::swap(fmap[unLo], fmap[ltLo]);
                    ltLo++;
                    unLo++;
                    continue;
                }
                if (d > 0) break;
                unLo++;
            }
            while (unLo <= unHi) {
                const int32_t d = static_cast<int32_t>(eclass[fmap[unHi]]) - static_cast<int32_t>(med);
                if (d == 0) {
                    std::swap(fmap[unHi], fmap[gtHi]);
                    gtHi--;
                    unHi--;
                    continue;
                }
                if (d < 0) break;
                unHi--;
            }
            if (unLo > unHi) break;
            std::swap(fmap[unLo], fmap[unHi]);
            unLo++;
            unHi--;
        }

        if (gtHi < ltLo) continue;

        int32_t n = std::min(ltLo - lo, unLo - ltLo);
        swapRange(fmap, lo, unLo - n, n);
        int32_t m = std::min(hi - gtHi, gtHi - unHi);
        swapRange(fmap, unLo, hi - m + 1, m);

        n = lo + unLo - ltLo - 1;
        m = hi - (gtHi - unHi) + 1;

        if (n - lo > hi - m) {
            stackLo[sp] = lo;
            stackHi[sp] = n;
            sp++;
            stackLo[sp] = m;
            stackHi[sp] = hi;
            sp++;
        } else {
            stackLo[sp] = m;
            stackHi[sp] = hi;
            sp++;
            stackLo[sp] = lo;
            stackHi[sp] = n;
            sp++;
        }
    }
}

// ===================================================================
// Induced sorting
// ===================================================================
//
// When all rotations of a block differ, their order is unique, so any correct
// sort finds the very order the two algorithms above find. Induced sorting
// finds it in linear time whatever the content: the block is turned to its
// least rotation, which is then smaller than each of its proper suffixes, so
// its rotations sort exactly as its suffixes do; the suffixes are sorted by
// induction from the sorted leftmost-smaller positions, recursing on their
// names where those are not yet distinct. Blocks with two equal rotations are
// left to the other algorithms, whose order among equal rotations is the one
// the stream records.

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
#if defined(__SSE2__)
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
template <class Symbol, class Found>
void classifySuffixes(const Symbol *text, int32_t n, uint32_t *sType, Found found)
{
    std::memset(sType, 0, sizeof(uint32_t) * bitWordCount(n));
    bool smaller = false;
    for (int32_t i = n - 2; i >= 0; --i) {
        const bool behind = smaller;
        smaller = text[i] < text[i + 1] || (text[i] == text[i + 1] && behind);
        sType[i >> 5] |= static_cast<uint32_t>(smaller) << (i & 31);
        if (behind && !smaller) found(i + 1);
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
// each leftmost-S suffix met there (S, behind an L) is left complemented.
template <bool markLeftmostS, class Symbol>
void induceSuffixes(const Symbol *text, int32_t *sa, int32_t n, int32_t symbols, const int32_t *counts,
                    int32_t *edge)
{
    bucketEdges(text, n, symbols, counts, edge, false);
    sa[edge[text[n - 1]]++] = n - 1;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t j = sa[i] - 1;
        if (j >= 0 && text[j] >= text[j + 1]) sa[edge[text[j]]++] = j;
    }
    bucketEdges(text, n, symbols, counts, edge, true);
    for (int32_t i = n - 1; i >= 0; --i) {
        const int32_t j = sa[i] - 1;
        if (j < 0) continue;
        const Symbol c = text[j + 1];
        const bool behindS = i >= edge[c];
        if (text[j] < c || (text[j] == c && behindS))
            sa[--edge[text[j]]] = j;
        else if (markLeftmostS && behindS)
            sa[i] = ~(j + 1);
    }
}

// The suffix array of text[0 .. n-1] over symbols [0, symbols), with an
// empty suffix smaller than all others behind it. `counts` is kept by the
// caller or null; `edge` holds `symbols` words. Deeper levels take their
// edges from `spareEdge` (at least n/2 words) and their type bits from
// `spareBits`. Leftmost-S positions are at least two apart and never first
// or last, so there are at most n/2: their names fit in the upper half of sa
// and the reduced problem in its two halves.
template <class Symbol>
void inducedSuffixSort(const Symbol *text, int32_t *sa, int32_t n, int32_t symbols, const int32_t *counts,
                       int32_t *edge, uint32_t *sType, int32_t *spareEdge, uint32_t *spareBits)
{
    // Leftmost-S substrings sorted by one induction from any order; they are
    // placed while the types are found.
    std::fill(sa, sa + n, -1);
    bucketEdges(text, n, symbols, counts, edge, true);
    classifySuffixes(text, n, sType, [&](int32_t p) { sa[--edge[text[p]]] = p; });
    induceSuffixes<true>(text, sa, n, symbols, counts, edge);

    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i)
        if (sa[i] < -1) sa[m++] = ~sa[i];

    // Names in sorted order, placed by position, then gathered in text order.
    // Two substrings that end at leftmost-S positions and have the same length
    // and symbols have the same types too, so length and symbols decide; each
    // slot holds its substring's length until its name replaces it. The last
    // substring runs into the end and is unique: length 0.
    std::fill(sa + m, sa + n, -1);
    int32_t last = -1;
    forEachLeftmostS(sType, n, [&](int32_t p) {
        if (last >= 0) sa[m + (last >> 1)] = p - last + 1;
        last = p;
    });
    if (last >= 0) sa[m + (last >> 1)] = 0;
    int32_t names = 0;
    int32_t previous = -1, previousLength = 0;
    for (int32_t i = 0; i < m; ++i) {
        const int32_t p = sa[i];
        const int32_t length = sa[m + (p >> 1)];
        if (length == 0 || length != previousLength ||
            std::memcmp(text + p, text + previous, sizeof(Symbol) * static_cast<size_t>(length)) != 0) {
            names++;
            previous = p;
            previousLength = length;
        }
        sa[m + (p >> 1)] = names - 1;
    }
    int32_t *reduced = sa + n - m;
    for (int32_t i = n - 1, j = n - 1; i >= m; --i)
        if (sa[i] >= 0) sa[j--] = sa[i];

    if (names < m) {
        inducedSuffixSort<int32_t>(reduced, sa, m, names, nullptr, spareEdge, spareBits, spareEdge,
                                   spareBits + bitWordCount(m));
    } else {
        for (int32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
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
        sa[--edge[text[p]]] = p;
    }
    induceSuffixes<false>(text, sa, n, symbols, counts, edge);
}

// ===================================================================
// Main algorithm
// ===================================================================

// Bit 21 of a bucket start marks a bucket whose order is final. Block
// positions stay below 2^21, so it never collides with a start value.
constexpr uint32_t BUCKET_DONE_FLAG = 1u << 21;
constexpr uint32_t START_MASK = ~BUCKET_DONE_FLAG;

constexpr int32_t incs[14] = {1,    4,    13,    40,    121,    364,    1093,
                              3280, 9841, 29524, 88573, 265720, 797161, 2391484};

// Unsigned big-endian loads: comparing them compares the bytes in order.
inline uint64_t loadOrdered64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline uint32_t loadOrdered32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

#if !defined(__SSE2__)
inline bool sameRanks(const uint16_t *a, const uint16_t *b)
{
    return std::memcmp(a, b, 8 * sizeof(uint16_t)) == 0;
}
#endif

// The comparison of two rotations past their first 12 bytes: 8 positions at
// a time, a byte and a partial rank each, with one wrap test and one budget
// unit per 8. With the offset d at most 15, the reads before the first wrap
// stay within the 34-entry overshoot of both arrays. Equal stretches are
// recognised a word at a time; the stretch holding the first difference is
// walked position by position, byte before rank, as the order requires. Kept
// out of line: most comparisons end within 12 bytes, and the sort loops stay
// lean without it.
[[gnu::noinline]] bool mainGtUTail(uint32_t i1, uint32_t i2, const uint8_t *block,
                                   const uint16_t *partialRank, uint32_t n, int32_t *workBudget)
{
    int32_t k = static_cast<int32_t>(n) + 8;
#if defined(__SSE2__)
    // One stretch of 8 positions: its first difference decides, the byte
    // before the rank at the same position.
    auto stretch8 = [&](bool &greater) {
        uint64_t b1, b2;
        std::memcpy(&b1, block + i1, 8);
        std::memcpy(&b2, block + i2, 8);
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i1));
        const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i2));
        const uint32_t rankSame = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(r1, r2)));
        if (b1 == b2 && rankSame == 0xffff) return false;
        // Little-endian loads: the lowest differing bit is in the first
        // differing byte.
        const int32_t byteAt = b1 == b2 ? 8 : std::countr_zero(b1 ^ b2) / 8;
        const int32_t rankAt = rankSame == 0xffff ? 8 : std::countr_zero(~rankSame) / 2;
        if (byteAt <= rankAt)
            greater = block[i1 + byteAt] > block[i2 + byteAt];
        else
            greater = partialRank[i1 + rankAt] > partialRank[i2 + rankAt];
        return true;
    };
    auto advance = [&](uint32_t by) {
        i1 += by;
        i2 += by;
        if (i1 >= n) i1 -= n;
        if (i2 >= n) i2 -= n;
    };
    bool greater = false;
    // The first stretch may start up to 26 positions past n; after it both
    // starts are below n, so 16 positions can be read before the next wrap
    // test, which is exact when at most one wrap falls in 16 (n >= 16; the
    // dispatcher sorts only blocks of 10000 bytes and more here).
    if (stretch8(greater)) return greater;
    advance(8);
    k -= 8;
    (*workBudget)--;
    const int32_t wideFrom = n >= 16 ? 8 : INT32_MAX;
    while (k >= 0) {
        if (k < wideFrom) {
            // Room for one more stretch only, or a block too short for two.
            if (stretch8(greater)) return greater;
            advance(8);
            k -= 8;
            (*workBudget)--;
            continue;
        }
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i1));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i2));
        const uint32_t byteSame = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b1, b2)));
        const __m128i rLo =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i1)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i2)));
        const __m128i rHi =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i1 + 8)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(partialRank + i2 + 8)));
        const uint32_t rankSame = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(rLo, rHi)));
        const uint32_t differ = ~(byteSame & rankSame) & 0xffff;
        if (differ != 0) {
            const int32_t at = std::countr_zero(differ);
            // A difference in the second stretch: the first one was spent.
            if (at >= 8) (*workBudget)--;
            if (((byteSame >> at) & 1) == 0) return block[i1 + at] > block[i2 + at];
            return partialRank[i1 + at] > partialRank[i2 + at];
        }
        advance(16);
        k -= 16;
        *workBudget -= 2;
    }
    return false;
#else
    do {
        if (loadOrdered64(block + i1) == loadOrdered64(block + i2) &&
            sameRanks(partialRank + i1, partialRank + i2)) {
            i1 += 8;
            i2 += 8;
        } else {
            for (int t = 0; t < 8; t++) {
                const uint8_t c1 = block[i1];
                const uint8_t c2 = block[i2];
                if (c1 != c2) return c1 > c2;
                const uint16_t r1 = partialRank[i1];
                const uint16_t r2 = partialRank[i2];
                if (r1 != r2) return r1 > r2;
                i1++;
                i2++;
            }
        }
        if (i1 >= n) i1 -= n;
        if (i2 >= n) i2 -= n;
        k -= 8;
        (*workBudget)--;
    } while (k >= 0);

    return false;
#endif
}

// The first 12 bytes of a rotation as two big-endian numbers, so that
// comparing them compares the bytes in order.
struct RotationHead {
    uint64_t first8;
    uint32_t next4;
};

inline RotationHead headAt(const uint8_t *block, uint32_t i)
{
    return {loadOrdered64(block + i), loadOrdered32(block + i + 8)};
}

// True if the rotation at i1 is greater than the one at i2, false if smaller
// or equal; `head2` is the head of i2, taken once by a caller that compares
// one entry with many. The first 12 bytes are compared without bookkeeping.
inline bool mainGtU(uint32_t i1, uint32_t i2, const RotationHead &head2, const uint8_t *block,
                    const uint16_t *partialRank, uint32_t n, int32_t *workBudget)
{
    const uint64_t first8 = loadOrdered64(block + i1);
    if (first8 != head2.first8) return first8 > head2.first8;
    const uint32_t next4 = loadOrdered32(block + i1 + 8);
    if (next4 != head2.next4) return next4 > head2.next4;
    return mainGtUTail(i1 + 12, i2 + 12, block, partialRank, n, workBudget);
}

constexpr int32_t kLocalSort = 32;

// mainSimpleSort on a range of at most kLocalSort entries: the entries and
// their first 8 bytes at offset d are kept in local arrays, so most
// comparisons are between two numbers at hand and only ties on those 8 bytes
// look further into the block. The comparisons, their order and the budget
// spent are those of mainSimpleSort; when the budget runs out the range is
// left as it was, since the whole result is then discarded.
void mainSimpleSortLocal(uint32_t *ptr, const uint8_t *block, const uint16_t *partialRank, int32_t n,
                         int32_t lo, int32_t count, int32_t hp, int32_t d, int32_t *workBudget)
{
    uint32_t entry[kLocalSort];
    uint64_t first8[kLocalSort];
    const uint32_t ud = static_cast<uint32_t>(d);
    const uint32_t un = static_cast<uint32_t>(n);
    for (int32_t x = 0; x < count; x++) {
        entry[x] = ptr[lo + x];
        first8[x] = loadOrdered64(block + entry[x] + ud);
    }
    for (; hp >= 0; hp--) {
        const int32_t h = incs[hp];
        int32_t i = h;
        for (;;) {
            for (int step = 0; step < 3; step++) {
                if (i >= count) goto nextIncrement;
                const uint32_t v = entry[i];
                const uint64_t vFirst8 = first8[i];
                int32_t j = i;
                for (;;) {
                    const uint64_t other = first8[j - h];
                    bool greater;
                    if (other != vFirst8) {
                        greater = other > vFirst8;
                    } else {
                        const uint32_t o = entry[j - h] + ud;
                        const uint32_t next1 = loadOrdered32(block + o + 8);
                        const uint32_t next2 = loadOrdered32(block + v + ud + 8);
                        greater = next1 != next2
                                      ? next1 > next2
                                      : mainGtUTail(o + 12, v + ud + 12, block, partialRank, un, workBudget);
                    }
                    if (!greater) break;
                    entry[j] = entry[j - h];
                    first8[j] = other;
                    j -= h;
                    if (j <= h - 1) break;
                }
                entry[j] = v;
                first8[j] = vFirst8;
                i++;
            }
            if (*workBudget < 0) return;
        }
    nextIncrement:;
    }
    for (int32_t x = 0; x < count; x++) ptr[lo + x] = entry[x];
}

void mainSimpleSort(uint32_t *ptr, const uint8_t *block, const uint16_t *partialRank, int32_t n, int32_t lo,
                    int32_t hi, int32_t d, int32_t *workBudget)
{
    const int32_t count = hi - lo + 1;
    if (count < 2) return;

    int32_t hp = 0;
    while (incs[hp] < count) hp++;
    hp--;
    if (count <= kLocalSort) {
        mainSimpleSortLocal(ptr, block, partialRank, n, lo, count, hp, d, workBudget);
        return;
    }

    const uint32_t un = static_cast<uint32_t>(n);
    const uint32_t ud = static_cast<uint32_t>(d);
    for (; hp >= 0; hp--) {
        const int32_t h = incs[hp];
        int32_t i = lo + h;
        for (;;) {
            // Three insertion steps between budget checks.
            for (int step = 0; step < 3; step++) {
                if (i > hi) goto nextIncrement;
                const uint32_t v = ptr[i];
                const RotationHead vHead = headAt(block, v + ud);
                int32_t j = i;
                while (mainGtU(ptr[j - h] + ud, v + ud, vHead, block, partialRank, un, workBudget)) {
                    ptr[j] = ptr[j - h];
                    j -= h;
                    if (j <= lo + h - 1) break;
                }
                ptr[j] = v;
                i++;
            }
            if (*workBudget < 0) return;
        }
    nextIncrement:;
    }
}

inline uint8_t mmed3(uint8_t a, uint8_t b, uint8_t c)
{
    if (a > b) std::swap(a, b);
    if (b > c) {
        b = c;
        if (a > b) b = a;
    }
    return b;
}

constexpr int kMainStack = 100;
constexpr int kQSortSmall = 20;
constexpr int kQSortDepth = 14;

void mainQSort3(uint32_t *ptr, const uint8_t *block, const uint16_t *partialRank, int32_t n, int32_t loSt,
                int32_t hiSt, int32_t dSt, int32_t *workBudget)
{
    // The overflow check allows 99 entries before a pop; three pushes may then
    // follow, so the arrays hold two more than the checked limit.
    int32_t stackLo[kMainStack + 2];
    int32_t stackHi[kMainStack + 2];
    int32_t stackD[kMainStack + 2];
    int32_t sp = 0;

    auto push = [&](int32_t lo, int32_t hi, int32_t d) {
        stackLo[sp] = lo;
        stackHi[sp] = hi;
        stackD[sp] = d;
        sp++;
    };
    auto key = [&](int32_t x, int32_t d) -> int32_t { return block[ptr[x] + d]; };

    push(loSt, hiSt, dSt);
    while (sp > 0) {
        QK_ASSERT(sp < kMainStack, 1001);
        sp--;
        const int32_t lo = stackLo[sp];
        const int32_t hi = stackHi[sp];
        int32_t d = stackD[sp];

        if (hi - lo < kQSortSmall || d > kQSortDepth) {
            mainSimpleSort(ptr, block, partialRank, n, lo, hi, d, workBudget);
            if (*workBudget < 0) return;
            continue;
        }

        // A range whose keys are all equal at d is pushed back unchanged at
        // d + 1 (the partition below exchanges every entry with itself), so
        // such depths are passed over at once, eight bytes a test, exactly
        // as far as the partition would go: to the first depth with two
        // different keys, or past kQSortDepth.
        if (block[ptr[lo] + d] == block[ptr[hi] + d]) {
            const uint64_t first = loadOrdered64(block + ptr[lo] + d);
            uint64_t differ = 0;
            for (int32_t x = lo + 1; x <= hi; x++) {
                differ |= loadOrdered64(block + ptr[x] + d) ^ first;
                if (differ >> 56) break;
            }
            if (!(differ >> 56)) {
                const int32_t equalDepths = differ == 0 ? 8 : std::countl_zero(differ) / 8;
                d += equalDepths;
                if (equalDepths == 8 || d > kQSortDepth) {
                    push(lo, hi, std::min(d, kQSortDepth + 1));
                    continue;
                }
            }
        }

        const int32_t med = mmed3(block[ptr[lo] + d], block[ptr[hi] + d], block[ptr[(lo + hi) >> 1] + d]);

        int32_t unLo = lo, ltLo = lo, unHi = hi, gtHi = hi;
        for (;;) {
            while (unLo <= unHi) {
                const int32_t delta = key(unLo, d) - med;
                if (delta == 0) {
                    std::swap(ptr[unLo], ptr[ltLo]);
                    ltLo++;
                    unLo++;
                    continue;
                }
                if (delta > 0) break;
                unLo++;
            }
            while (unLo <= unHi) {
                const int32_t delta = key(unHi, d) - med;
                if (delta == 0) {
                    std::swap(ptr[unHi], ptr[gtHi]);
                    gtHi--;
                    unHi--;
                    continue;
                }
                if (delta < 0) break;
                unHi--;
            }
            if (unLo > unHi) break;
            std::swap(ptr[unLo], ptr[unHi]);
            unLo++;
            unHi--;
        }

        if (gtHi < ltLo) {
            push(lo, hi, d + 1);
            continue;
        }

        int32_t k = std::min(ltLo - lo, unLo - ltLo);
        swapRange(ptr, lo, unLo - k, k);
        int32_t k2 = std::min(hi - gtHi, gtHi - unHi);
        swapRange(ptr, unLo, hi - k2 + 1, k2);

        const int32_t lessEnd = lo + unLo - ltLo - 1;
        const int32_t greaterStart = hi - (gtHi - unHi) + 1;

        int32_t partLo[3] = {lo, greaterStart, lessEnd + 1};
        int32_t partHi[3] = {lessEnd, hi, greaterStart - 1};
        int32_t partD[3] = {d, d, d + 1};
        auto size = [&](int p) { return partHi[p] - partLo[p]; };
        auto swapParts = [&](int a, int b) {
            std::swap(partLo[a], partLo[b]);
            std::swap(partHi[a], partHi[b]);
            std::swap(partD[a], partD[b]);
        };
        // Largest first on the stack, so the smallest part is popped next.
        if (size(0) < size(1)) swapParts(0, 1);
        if (size(1) < size(2)) swapParts(1, 2);
        if (size(0) < size(1)) swapParts(0, 1);

        push(partLo[0], partHi[0], partD[0]);
        push(partLo[1], partHi[1], partD[1]);
        push(partLo[2], partHi[2], partD[2]);
    }
}

}  // namespace

void fallbackSort(uint32_t *fmap, uint32_t *eclass, uint32_t *bhtab, int32_t n, int32_t verbosity)
{
    int32_t byteBucket[257];
    int32_t byteCountCopy[256];
    uint8_t *block = reinterpret_cast<uint8_t *>(eclass);

    if (verbosity >= 4) std::fprintf(stderr, "        bucket sorting ...\n");
    for (int32_t &count : byteBucket) count = 0;
    for (int32_t i = 0; i < n; i++) byteBucket[block[i]]++;
    for (int b = 0; b < 256; b++) byteCountCopy[b] = byteBucket[b];
    for (int b = 1; b < 257; b++) byteBucket[b] += byteBucket[b - 1];

    for (int32_t i = 0; i < n; i++) {
        const uint8_t b = block[i];
        const int32_t k = byteBucket[b] - 1;
        byteBucket[b] = k;
        fmap[k] = static_cast<uint32_t>(i);
    }

    const int32_t words = 2 + (n / 32);
    for (int32_t i = 0; i < words; i++) bhtab[i] = 0;
    for (int b = 0; b < 256; b++) setBit(bhtab, byteBucket[b]);
    // Sentinels past the end (set, clear, set, ...) stop both searches below
    // within two positions of n.
    for (int32_t k = 0; k < 32; k++) {
        setBit(bhtab, n + 2 * k);
        clearBit(bhtab, n + 2 * k + 1);
    }

    int32_t h = 1;
    for (;;) {
        if (verbosity >= 4) std::fprintf(stderr, "        depth %6d has ", h);

        int32_t group = 0;
        for (int32_t i = 0; i < n; i++) {
            if (isSet(bhtab, i)) group = i;
            int32_t p = static_cast<int32_t>(fmap[i]) - h;
            if (p < 0) p += n;
            eclass[p] = static_cast<uint32_t>(group);
        }

        int32_t unfinished = 0;
        int32_t r = -1;
        for (;;) {
            // Next group with more than one member: skip set bits (singleton
            // groups), a whole word at a time where possible.
            int32_t k = r + 1;
            while (isSet(bhtab, k) && unaligned(k)) k++;
            if (isSet(bhtab, k)) {
                while (wordOf(bhtab, k) == 0xffffffffu) k += 32;
                while (isSet(bhtab, k)) k++;
            }
            const int32_t l = k - 1;
            if (l >= n) break;
            while (!isSet(bhtab, k) && unaligned(k)) k++;
            if (!isSet(bhtab, k)) {
                while (wordOf(bhtab, k) == 0x00000000u) k += 32;
                while (!isSet(bhtab, k)) k++;
            }
            r = k - 1;
            if (r >= n) break;

            if (r > l) {
                unfinished += r - l + 1;
                fallbackQSort3(fmap, eclass, l, r);
                // Members whose next-h groups differ start new groups.
                int64_t current = -1;
                for (int32_t i = l; i <= r; i++) {
                    const uint32_t g = eclass[fmap[i]];
                    if (current != g) {
                        setBit(bhtab, i);
                        current = g;
                    }
                }
            }
        }

        if (verbosity >= 4) std::fprintf(stderr, "%6d unresolved strings\n", unfinished);

        h *= 2;
        if (h > n || unfinished == 0) break;
    }

    // The sorted order lists rotations by first byte, so the i-th sorted
    // rotation starts with the i-th smallest byte of the block.
    if (verbosity >= 4) std::fprintf(stderr, "        reconstructing block ...\n");
    int32_t b = 0;
    for (int32_t i = 0; i < n; i++) {
        while (byteCountCopy[b] == 0) {
            b++;
            QK_ASSERT(b < 256, 1005);
        }
        byteCountCopy[b]--;
        block[fmap[i]] = static_cast<uint8_t>(b);
    }
}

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

    auto *sa = reinterpret_cast<int32_t *>(sortedIndex);
    inducedSuffixSort<uint8_t>(text, sa, n, 256, counts, edge, sType, spareEdge, sType + bitWordCount(n));
    for (int32_t i = 0; i < n; ++i) {
        int32_t p = sa[i] + start;
        if (p >= n) p -= n;
        sortedIndex[i] = static_cast<uint32_t>(p);
    }
    return true;
}

namespace {

// A trial of the main algorithm that may stop early: once it has spent more
// than `allowance` units plus `perSorted` eighths of a unit for every entry
// its quicksorts have put in order, the block is judged too costly for it.
struct SortPace {
    int32_t budgetStart;
    int32_t allowance;
    int32_t perSorted;
};

void mainSortPaced(uint32_t *ptr, uint8_t *block, uint16_t *partialRank, uint32_t *ftab, int32_t n,
                   int32_t verbosity, int32_t *workBudget, const SortPace *pace)
{
    int32_t bucketOrder[256];
    bool bigBucketDone[256];
    int32_t fillStart[256];
    int32_t fillEnd[256];

    auto bigSize = [&](int32_t b) { return static_cast<int32_t>(ftab[(b + 1) << 8] - ftab[b << 8]); };

    if (verbosity >= 4) std::fprintf(stderr, "        main sort initialise ...\n");

    for (int32_t i = 0; i <= 65536; i++) ftab[i] = 0;
    {
        // Counted per run of equal buckets, as in the placement below.
        uint32_t j = static_cast<uint32_t>(block[0]) << 8;
        uint32_t runJ = 0x10000;
        uint32_t runCount = 0;
        for (int32_t i = n - 1; i >= 0; i--) {
            j = (j >> 8) | (static_cast<uint32_t>(block[i]) << 8);
            if (j != runJ) {
                ftab[runJ] += runCount;
                runJ = j;
                runCount = 0;
            }
            runCount++;
        }
        ftab[runJ] += runCount;
    }

    for (int32_t i = 0; i < SORT_OVERSHOOT; i++) block[n + i] = block[i];
    std::memset(partialRank, 0, static_cast<size_t>(n + SORT_OVERSHOOT) * sizeof(uint16_t));
    if (verbosity >= 4) std::fprintf(stderr, "        bucket sorting ...\n");

    for (int32_t i = 1; i <= 65536; i++) ftab[i] += ftab[i - 1];

    {
        // A run of equal bytes gives the same bucket again and again; its
        // fill position stays in a register for the run.
        uint32_t s = static_cast<uint32_t>(block[0]) << 8;
        // Entry 65536 is not a bucket: the first write-back leaves it as it is.
        uint32_t runS = 0x10000;
        uint32_t runFill = ftab[0x10000];
        for (int32_t i = n - 1; i >= 0; i--) {
            s = (s >> 8) | (static_cast<uint32_t>(block[i]) << 8);
            if (s != runS) {
                ftab[runS] = runFill;
                runS = s;
                runFill = ftab[s];
            }
            ptr[--runFill] = static_cast<uint32_t>(i);
        }
        ftab[runS] = runFill;
    }

    for (int32_t b = 0; b < 256; b++) {
        bigBucketDone[b] = false;
        bucketOrder[b] = b;
    }
    {
        int32_t h = 1;
        do h = 3 * h + 1;
        while (h <= 256);
        do {
            h = h / 3;
            for (int32_t i = h; i <= 255; i++) {
                const int32_t v = bucketOrder[i];
                int32_t j = i;
                while (bigSize(bucketOrder[j - h]) > bigSize(v)) {
                    bucketOrder[j] = bucketOrder[j - h];
                    j = j - h;
                    if (j <= (h - 1)) break;
                }
                bucketOrder[j] = v;
            }
        } while (h != 1);
    }

    int32_t sortedCount = 0;
    for (int32_t i = 0; i <= 255; i++) {
        const int32_t ss = bucketOrder[i];

        // Quicksort the small buckets of ss that no earlier derivation has
        // already put in order; (ss, ss) is filled by the derivation below.
        for (int32_t j = 0; j <= 255; j++) {
            if (j == ss) continue;
            const int32_t sb = (ss << 8) + j;
            if (!(ftab[sb] & BUCKET_DONE_FLAG)) {
                const int32_t lo = static_cast<int32_t>(ftab[sb] & START_MASK);
                const int32_t hi = static_cast<int32_t>(ftab[sb + 1] & START_MASK) - 1;
                if (hi > lo) {
                    if (verbosity >= 4)
                        std::fprintf(stderr, "        qsort [0x%x, 0x%x]   done %d   this %d\n", ss, j,
                                     sortedCount, hi - lo + 1);
                    mainQSort3(ptr, block, partialRank, n, lo, hi, 2, workBudget);
                    sortedCount += hi - lo + 1;
                    if (*workBudget < 0) return;
                    if (pace != nullptr && int64_t{pace->budgetStart} - *workBudget >
                                               pace->allowance + int64_t{sortedCount} * pace->perSorted / 8) {
                        *workBudget = -1;
                        return;
                    }
                }
            }
            ftab[sb] |= BUCKET_DONE_FLAG;
        }

        // Big bucket ss is now in order, so walking it and emitting each
        // predecessor into the bucket of its first byte orders bucket (c, ss)
        // for every c without a single comparison.
        QK_ASSERT(!bigBucketDone[ss], 1006);
        for (int32_t c = 0; c <= 255; c++) {
            fillStart[c] = static_cast<int32_t>(ftab[(c << 8) + ss] & START_MASK);
            fillEnd[c] = static_cast<int32_t>(ftab[(c << 8) + ss + 1] & START_MASK) - 1;
        }
        // Predecessors come in runs of equal bytes (the property the whole
        // transform rests on), so the fill position of the current byte is
        // kept in a register while the run lasts instead of going through
        // memory for every entry. The scan from the bucket's start fills each
        // bucket upward from fillStart, the one from its end downward from
        // fillEnd; each stops where it reaches bucket (ss, ss)'s own fill.
        const auto copyPredecessors = [&](int32_t k, int32_t *fill, auto direction) {
            constexpr int32_t step = decltype(direction)::value;
            int32_t runC = -1;
            int32_t runFill = 0;
            for (;; k += step) {
                const int32_t limit = runC == ss ? runFill : fill[ss];
                if (step > 0 ? k >= limit : k <= limit) break;
                int32_t p = static_cast<int32_t>(ptr[k]) - 1;
                if (p < 0) p += n;
                const int32_t c = block[p];
                if (bigBucketDone[c]) continue;
                if (c != runC) {
                    if (runC >= 0) fill[runC] = runFill;
                    runC = c;
                    runFill = fill[c];
                }
                ptr[runFill] = static_cast<uint32_t>(p);
                runFill += step;
            }
            if (runC >= 0) fill[runC] = runFill;
        };
        copyPredecessors(static_cast<int32_t>(ftab[ss << 8] & START_MASK), fillStart,
                         std::integral_constant<int32_t, 1>{});
        copyPredecessors(static_cast<int32_t>(ftab[(ss + 1) << 8] & START_MASK) - 1, fillEnd,
                         std::integral_constant<int32_t, -1>{});
        // The scans must meet, or (every position in bucket (ss, ss)) both do nothing.
        QK_ASSERT((fillStart[ss] - 1 == fillEnd[ss]) || (fillStart[ss] == 0 && fillEnd[ss] == n - 1), 1007);
        for (int32_t c = 0; c <= 255; c++) ftab[(c << 8) + ss] |= BUCKET_DONE_FLAG;

        // Ranks inside the finished big bucket let later comparisons stop
        // early; nothing compares against the last one.
        bigBucketDone[ss] = true;
        if (i < 255) {
            const int32_t bbStart = static_cast<int32_t>(ftab[ss << 8] & START_MASK);
            const int32_t bbSize = static_cast<int32_t>(ftab[(ss + 1) << 8] & START_MASK) - bbStart;
            int32_t shifts = 0;
            while ((bbSize >> shifts) > 65534) shifts++;
            for (int32_t j = bbSize - 1; j >= 0; j--)
                partialRank[ptr[bbStart + j]] = static_cast<uint16_t>(j >> shifts);
            // The mirror behind the block follows the ranks of its first
            // positions, which only this loop changes.
            if (n >= SORT_OVERSHOOT)
                std::memcpy(partialRank + n, partialRank, SORT_OVERSHOOT * sizeof(uint16_t));
            else
                std::memcpy(partialRank + n, partialRank, static_cast<size_t>(n) * sizeof(uint16_t));
            QK_ASSERT(((bbSize - 1) >> shifts) <= 65535, 1002);
        }
    }

    if (verbosity >= 4)
        std::fprintf(stderr, "        %d pointers, %d sorted, %d scanned\n", n, sortedCount, n - sortedCount);
}

}  // namespace

void mainSort(uint32_t *ptr, uint8_t *block, uint16_t *partialRank, uint32_t *ftab, int32_t n,
              int32_t verbosity, int32_t *workBudget)
{
    mainSortPaced(ptr, block, partialRank, ftab, n, verbosity, workBudget, nullptr);
}

// The pace of budget spending beyond which the main algorithm hands a block
// to induced sorting: units allowed before any pace is judged (per 64
// positions), and eighths of a unit per entry its quicksorts have sorted.
// Fixed from timings of both sorters on text, binaries and repetitive data.
constexpr int32_t PACE_ALLOWANCE_PER64 = 8;
constexpr int32_t PACE_PER_SORTED = 4;

// Below this many bits of the next byte left open by the byte before it
// (text, markup, tables), induced sorting beats the main algorithm from the
// start; above it (machine code, compressed or random data) the main
// algorithm's radix buckets settle most entries within a few bytes.
constexpr double INDUCE_BELOW_BITS = 4.2;

// c * log2(c) to about 0.006 bits of log2(c): the exponent exactly, the
// fraction from the next 8 bits of c through a table.
double countTimesLog2(uint32_t c)
{
    static const auto fractionLog = [] {
        std::array<double, 257> table{};
        for (int i = 0; i <= 256; i++) table[i] = std::log2(1.0 + i / 256.0);
        return table;
    }();
    const int exponent = 31 - std::countl_zero(c);
    const uint32_t fraction = exponent >= 8 ? (c >> (exponent - 8)) & 255u : (c << (8 - exponent)) & 255u;
    return c * (exponent + fractionLog[fraction]);
}

// The entropy of a byte given the one before it, in bits, estimated from
// the pairs at every third position (a stride that no alignment of binary
// data shares); pairCounts is scratch for 65536 counts.
double nextByteBits(const uint8_t *block, int32_t n, uint32_t *pairCounts)
{
    std::fill(pairCounts, pairCounts + 65536, 0u);
    uint32_t byteCounts[256] = {};
    int32_t pairs = 0;
    for (int32_t i = 0; i + 1 < n; i += 3, pairs++) pairCounts[(block[i] << 8) | block[i + 1]]++;
    double pairSum = 0, byteSum = 0;
    for (int32_t pair = 0; pair < 65536; pair++) {
        const uint32_t c = pairCounts[pair];
        if (c == 0) continue;
        byteCounts[pair >> 8] += c;
        pairSum += countTimesLog2(c);
    }
    for (uint32_t c : byteCounts)
        if (c != 0) byteSum += countTimesLog2(c);
    return (byteSum - pairSum) / pairs;
}

void QK2_blockSort(CompressState *s)
{
    uint32_t *ptr = s->sortedIndex;
    uint8_t *block = s->blockBytes;
    uint32_t *ftab = s->bucketTable;
    const int32_t n = s->blockLength;
    const int32_t verbosity = s->verbosity;

    if (n < 10000) {
        fallbackSort(s->workArray1, s->workArray2, ftab, n, verbosity);
    } else {
        // partialRank sits behind the block and its overshoot, 16-bit aligned.
        int32_t offset = n + SORT_OVERSHOOT;
        if (offset & 1) offset++;
        uint16_t *partialRank = reinterpret_cast<uint16_t *>(block + offset);

        int32_t w = s->workFactor;
        if (w < 1) w = 1;
        if (w > 100) w = 100;
        const int32_t budgetStart = n * ((w - 1) / 3);
        int32_t workBudget = budgetStart;

        // Where the sort reports nothing about its work, a text-like block,
        // or one on which the main algorithm spends its budget fast, is better
        // sorted by induction: unless two of its rotations are equal, that
        // finds the same order the main algorithm or the fallback would, in
        // linear time. A block with equal rotations takes the whole way below,
        // for the order among them.
        bool sorted = false;
        if (verbosity < 2) {
            if (nextByteBits(block, n, ftab) < INDUCE_BELOW_BITS) {
                sorted = inducedSort(ptr, s->workArray2, ftab, n);
            } else {
                const SortPace pace = {budgetStart, n / 64 * PACE_ALLOWANCE_PER64, PACE_PER_SORTED};
                mainSortPaced(ptr, block, partialRank, ftab, n, verbosity, &workBudget, &pace);
                sorted = workBudget >= 0 || inducedSort(ptr, s->workArray2, ftab, n);
                workBudget = budgetStart;
            }
        }

        if (!sorted) {
            mainSort(ptr, block, partialRank, ftab, n, verbosity, &workBudget);
            if (verbosity >= 3)
                std::fprintf(stderr, "      %d work, %d block, ratio %5.2f\n", budgetStart - workBudget, n,
                             static_cast<float>(budgetStart - workBudget) / static_cast<float>(n));

            if (workBudget < 0) {
                if (verbosity >= 2)
                    std::fprintf(stderr, "    too repetitive; using fallback sorting algorithm\n");
                fallbackSort(s->workArray1, s->workArray2, ftab, n, verbosity);
            }
        }
    }

    s->originIndex = -1;
    int32_t i = 0;
#if defined(__SSE2__)
    // Four entries per test; the first hit is then found entry by entry.
    for (; i + 4 <= n; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ptr + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(four, _mm_setzero_si128())) != 0) break;
    }
#endif
    for (; i < n; i++) {
        if (ptr[i] == 0) {
            s->originIndex = i;
            break;
        }
    }
    QK_ASSERT(s->originIndex != -1, 1003);
}
