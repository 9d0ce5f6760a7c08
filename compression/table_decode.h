// SPDX-License-Identifier: MIT
// Table-driven symbol decoding, the block decoder's fast path. Per block and
// coding table, buildFastCodes fills a lookup table indexed by the next
// QK_FAST_CODE_BITS bits of input; fastSymbols decodes whole symbols through
// it with the input read ahead into a 64-bit buffer. It stops before any step
// that needs more (a long code, too little input, a group without a
// selector, the end of the block, any check that would fail) and leaves that
// symbol, from the same bit, to the careful loop of decompress.cpp, which
// reads exactly as the stream format's bit reader does.
//
// Included by decompress.cpp alone: everything here has internal linkage.
#pragma once

#include <cstdint>

#include "decompress_symbols.h"
#include "qklib_private.h"

namespace qk2 {

namespace {

// Fills the lookup table of one coding table by running the careful search of
// the symbol reads on every QK_FAST_CODE_BITS-bit prefix: an entry is exactly
// what those reads would find from these bits, so a hit may be taken at once.
// Whatever the careful reads would not settle within the prefix (longer codes,
// no code, a position or symbol outside the alphabet) stays 0 and is left to
// them, so hostile tables fail at the same bit as before.
//   entry bits 0..8   symbol (0 .. endSymbol)
//   entry bits 9..13  code length (1 .. QK_FAST_CODE_BITS)
void buildFastCodes(uint16_t *fast, const int32_t *maxCode, const int32_t *offset, const int32_t *symbols,
                    int32_t minLength, int32_t endSymbol)
{
    constexpr int32_t kBits = QK_FAST_CODE_BITS;
    for (int32_t x = 0; x < (1 << kBits); x++) {
        uint16_t entry = 0;
        for (int32_t n = minLength; n <= kBits; n++) {
            const int32_t value = x >> (kBits - n);
            if (value > maxCode[n]) continue;
            const int32_t p = value - offset[n];
            if (p >= 0 && p < QK_ALPHABET_LIMIT && symbols[p] >= 0 && symbols[p] <= endSymbol)
                entry = static_cast<uint16_t>(symbols[p] | (n << 9));
            break;
        }
        fast[x] = entry;
    }
}

// The symbol loop for the common case, entered where a symbol read begins.
// It decodes whole symbols by table lookup and acts on them as the careful
// loop would, and stops, with nothing of the pending symbol consumed, before
// any step that needs more than that. Input is read ahead into a local 64-bit
// buffer; the whole bytes not needed by the bits taken are handed back on
// the way out, so the input position is the one the one-byte-at-a-time reads
// give. Kept whole, above the usual length: it is the decoder's hot loop, and
// its working fields stay in registers only while it does not call out.
template <bool kSmall>
void fastSymbols(DecompressState *s, QkStream *strm, SymbolLoop &l)
{
    constexpr int32_t kBits = QK_FAST_CODE_BITS;
    const auto *in = reinterpret_cast<const uint8_t *>(strm->nextIn);
    const uint8_t *const inStart = in;
    const uint8_t *const inEnd = in + strm->availIn;
    uint64_t acc = s->bitBuffer & ((uint64_t{1} << s->bitCount) - 1u);
    int32_t have = s->bitCount;

    int32_t base = l.base;
    int32_t groupLeft = l.groupLeft;
    int32_t blockLength = l.blockLength;
    int32_t zeroRun = l.zeroRun;
    int32_t zeroRunWeight = l.zeroRunWeight;
    const int32_t blockLimit = l.blockLimit;
    const int32_t endSymbol = l.endSymbol;
    const uint16_t *fast = groupLeft > 0 ? s->fastCodes[l.groupTable] : nullptr;
    int32_t lastRead = 0;  // state of the last symbol read here, 0 before the first

    for (;;) {
        const int32_t readState = base;
        if (groupLeft == 0) {
            if (l.groupIndex + 1 >= l.selectorCount) break;
            l.groupIndex++;
            enterGroup(s, l);
            groupLeft = QK_GROUP_LENGTH;
            fast = s->fastCodes[l.groupTable];
        }
        if (have < kBits) {
            while (have <= 56 && in < inEnd) {
                acc = (acc << 8) | *in++;
                have += 8;
            }
            if (have < kBits) break;
        }
        const uint32_t entry = fast[(acc >> (have - kBits)) & ((1u << kBits) - 1u)];
        if (entry == 0) break;
        const int32_t symbol = static_cast<int32_t>(entry & 0x1FFu);

        if (symbol == RUN_ONE || symbol == RUN_TWO) {
            int32_t run = zeroRun;
            int32_t weight = zeroRunWeight;
            if (base != ST_RUN_SYM) {
                run = -1;
                weight = 1;
            }
            run += (symbol == RUN_ONE) ? weight : 2 * weight;
            if (run + 1 > blockLimit - blockLength) break;
            zeroRun = run;
            zeroRunWeight = 2 * weight;
            base = ST_RUN_SYM;
        } else {
            if (symbol == endSymbol) break;
            if (base == ST_RUN_SYM) {
                // The run this byte ends is stored first, then the byte: both
                // must fit, or the careful loop decides.
                const int32_t run = zeroRun + 1;
                if (run > blockLimit - blockLength - 1) break;
                storeZeroRun<kSmall>(s, blockLength, run);
                blockLength += run;
            } else if (blockLength >= blockLimit) {
                break;
            }
            storeByteAtRank<kSmall>(s, blockLength, symbol - 1);
            blockLength++;
            base = ST_BYTE_SYM;
        }
        have -= static_cast<int32_t>(entry >> 9);
        groupLeft--;
        lastRead = readState;
    }
    // As the careful reads leave it: a failure at the next group switch keeps
    // the state of the read before it, and a caller that goes on calling
    // after that failure resumes there.
    if (lastRead != 0) s->state = lastRead;

    const int32_t pulled = static_cast<int32_t>(in - inStart);
    const int32_t giveBack = pulled < have / 8 ? pulled : have / 8;
    const auto used = static_cast<uint32_t>(pulled - giveBack);
    // Eight bytes handed back leave no bit in hand (at most 64 are held).
    s->bitBuffer = giveBack < 8 ? static_cast<uint32_t>(acc >> (8 * giveBack)) : 0u;
    s->bitCount = have - 8 * giveBack;
    strm->nextIn += used;
    strm->availIn -= used;
    strm->totalInLo32 += used;
    if (strm->totalInLo32 < used) strm->totalInHi32++;

    l.base = base;
    l.groupLeft = groupLeft;
    l.blockLength = blockLength;
    l.zeroRun = zeroRun;
    l.zeroRunWeight = zeroRunWeight;
}

}  // namespace

}  // namespace qk2
