// Block coder: the bit writer, the stream header and trailer, and the coding
// of one block. A block is sorted (blocksort.cpp), turned into move-to-front
// ranks with zero runs written as bijective base-two digits, and the symbols
// are Huffman-coded with two to six tables, one chosen per group of 50 symbols
// by four rounds of refinement. All output goes into the state's outputBytes
// area, right behind the block in the second work array.
#include <cstdio>
#include <cstring>

#include "qklib_private.h"

// ===================================================================
// Bit writer
// ===================================================================
// Pending bits sit at the top of bitBuffer, the oldest highest. Whole bytes
// leave only at the start of the next write or in bsFinishWrite, so up to 31
// bits may wait between calls (and across blocks: blocks are not aligned).

void QK2_bsInitWrite(CompressState *s)
{
    s->bitBuffer = 0;
    s->bitCount = 0;
}

namespace {

inline void bsW(CompressState *s, int32_t n, uint32_t value)
{
    while (s->bitCount >= 8) {
        s->outputBytes[s->outputCount] = static_cast<uint8_t>(s->bitBuffer >> 24);
        s->outputCount++;
        s->bitBuffer <<= 8;
        s->bitCount -= 8;
    }
    // After the flush at most 7 bits are pending, so n <= 24 always fits.
    s->bitBuffer |= value << (32 - s->bitCount - n);
    s->bitCount += n;
}

void bsFinishWrite(CompressState *s)
{
    while (s->bitCount > 0) {
        s->outputBytes[s->outputCount] = static_cast<uint8_t>(s->bitBuffer >> 24);
        s->outputCount++;
        s->bitBuffer <<= 8;
        s->bitCount -= 8;
    }
}

inline void bsPutUChar(CompressState *s, uint8_t c)
{
    bsW(s, 8, c);
}

void bsPutUInt32(CompressState *s, uint32_t u)
{
    bsW(s, 8, (u >> 24) & 0xff);
    bsW(s, 8, (u >> 16) & 0xff);
    bsW(s, 8, (u >> 8) & 0xff);
    bsW(s, 8, u & 0xff);
}

// ===================================================================
// Move-to-front and zero-run coding
// ===================================================================

void makeMaps_e(CompressState *s)
{
    s->usedByteCount = 0;
    for (int v = 0; v < 256; v++) {
        if (s->byteUsed[v]) {
            s->byteRank[v] = static_cast<uint8_t>(s->usedByteCount);
            s->usedByteCount++;
        }
    }
}

void generateMTFValues(CompressState *s)
{
    makeMaps_e(s);
    const int32_t endOfBlock = s->usedByteCount + 1;
    for (int32_t i = 0; i <= endOfBlock; i++) s->symbolFreq[i] = 0;

    const uint32_t *ptr = s->sortedIndex;
    const uint8_t *block = s->blockBytes;
    // Written over sortedIndex: after i entries are read at most i symbols
    // are written, so no 32-bit entry is overwritten before it is read.
    uint16_t *mtf = s->mtfOutput;
    int32_t *freq = s->symbolFreq;
    const int32_t n = s->blockLength;

    // Entries past the used values hold numbers no used value has, so the
    // fixed-width probes below never match them.
    uint8_t list[256];
    for (int i = 0; i < 256; i++) list[i] = static_cast<uint8_t>(i);

    int32_t w = 0;
    int32_t zeros = 0;
    auto emitZeroRun = [&]() {
        zeros--;
        for (;;) {
            const int symbol = (zeros & 1) ? RUN_TWO : RUN_ONE;
            mtf[w++] = static_cast<uint16_t>(symbol);
            freq[symbol]++;
            if (zeros < 2) break;
            zeros = (zeros - 2) / 2;
        }
        zeros = 0;
    };

    for (int32_t i = 0; i < n; i++) {
        int32_t j = static_cast<int32_t>(ptr[i]) - 1;
        if (j < 0) j += n;
        const uint8_t x = s->byteRank[block[j]];
        if (list[0] == x) {
            zeros++;
            continue;
        }
        if (zeros > 0) emitZeroRun();
        // Ranks 1 to 3 are the common case on compressible data and are
        // moved in place; deeper ranks are found with a vectorised search and
        // one block move, which beats a byte-at-a-time shift on data whose
        // ranks spread over the whole list.
        int32_t r;
        if (list[1] == x) {
            r = 1;
            list[1] = list[0];
        } else if (list[2] == x) {
            r = 2;
            list[2] = list[1];
            list[1] = list[0];
        } else if (list[3] == x) {
            r = 3;
            list[3] = list[2];
            list[2] = list[1];
            list[1] = list[0];
        } else {
            // x is in the list: every byte of the block is a used value.
            const void *hit = std::memchr(list + 4, x, 256 - 4);
            r = static_cast<int32_t>(static_cast<const uint8_t *>(hit) - list);
            std::memmove(list + 1, list, static_cast<size_t>(r));
        }
        list[0] = x;
        mtf[w++] = static_cast<uint16_t>(r + 1);
        freq[r + 1]++;
    }
    if (zeros > 0) emitZeroRun();

    mtf[w++] = static_cast<uint16_t>(endOfBlock);
    freq[endOfBlock]++;
    s->symbolCount = w;
}

// ===================================================================
// Table selection and entropy coding
// ===================================================================

constexpr uint8_t kCostInside = 0;
constexpr uint8_t kCostOutside = 15;
constexpr int kRefinementPasses = 4;
constexpr int32_t kCostSentinel = 999999999;

int32_t tableCountFor(int32_t symbolCount)
{
    if (symbolCount < 200) return 2;
    if (symbolCount < 600) return 3;
    if (symbolCount < 1200) return 4;
    if (symbolCount < 2400) return 5;
    return 6;
}

void sendMTFValues(CompressState *s)
{
    const int32_t alphaSize = s->usedByteCount + 2;
    const int32_t symbolCount = s->symbolCount;
    const uint16_t *mtf = s->mtfOutput;
    const int32_t verbosity = s->verbosity;

    if (verbosity >= 3)
        std::fprintf(stderr, "      %d in block, %d after MTF & 1-2 coding, %d+2 syms in use\n", s->blockLength,
                     symbolCount, s->usedByteCount);

    for (int t = 0; t < QK_TABLE_LIMIT; t++)
        for (int32_t v = 0; v < alphaSize; v++) s->codeLengths[t][v] = kCostOutside;

    QK_ASSERT(symbolCount > 0, 3001);
    const int32_t tables = tableCountFor(symbolCount);

    // Initial ranges: table T-1 favours the lowest symbols, table 0 the highest.
    {
        int32_t remaining = symbolCount;
        int32_t gs = 0;
        for (int32_t p = tables; p >= 1; p--) {
            const int32_t target = remaining / p;
            int32_t ge = gs - 1;
            int32_t taken = 0;
            while (taken < target && ge < alphaSize - 1) {
                ge++;
                taken += s->symbolFreq[ge];
            }
            if (ge > gs && p != tables && p != 1 && ((tables - p) % 2 == 1)) {
                taken -= s->symbolFreq[ge];
                ge--;
            }
            if (verbosity >= 3)
                std::fprintf(stderr, "      initial group %d, [%d .. %d], has %d syms (%4.1f%%)\n", p, gs, ge, taken,
                             (100.0 * static_cast<float>(taken)) / static_cast<float>(symbolCount));
            for (int32_t v = 0; v < alphaSize; v++)
                s->codeLengths[p - 1][v] = (v >= gs && v <= ge) ? kCostInside : kCostOutside;
            gs = ge + 1;
            remaining -= taken;
        }
    }

    int32_t selectorCount = 0;
    for (int pass = 0; pass < kRefinementPasses; pass++) {
        int32_t uses[QK_TABLE_LIMIT];
        for (int32_t t = 0; t < tables; t++) {
            uses[t] = 0;
            for (int32_t v = 0; v < alphaSize; v++) s->groupFreq[t][v] = 0;
        }
        if (tables == 6) {
            for (int32_t v = 0; v < alphaSize; v++) {
                s->packedLengths[v][0] = (uint32_t{s->codeLengths[1][v]} << 16) | s->codeLengths[0][v];
                s->packedLengths[v][1] = (uint32_t{s->codeLengths[3][v]} << 16) | s->codeLengths[2][v];
                s->packedLengths[v][2] = (uint32_t{s->codeLengths[5][v]} << 16) | s->codeLengths[4][v];
            }
        }

        selectorCount = 0;
        int32_t passCost = 0;
        for (int32_t gs = 0; gs < symbolCount;) {
            int32_t ge = gs + QK_GROUP_LENGTH - 1;
            if (ge >= symbolCount) ge = symbolCount - 1;

            uint16_t cost[QK_TABLE_LIMIT] = {};
            if (tables == 6 && ge - gs + 1 == QK_GROUP_LENGTH) {
                // Two 16-bit costs per word: 50 symbols of at most 17 bits
                // stay below 65536, so no carry crosses the halves.
                uint32_t c01 = 0, c23 = 0, c45 = 0;
                for (int32_t i = gs; i <= ge; i++) {
                    const uint32_t *packed = s->packedLengths[mtf[i]];
                    c01 += packed[0];
                    c23 += packed[1];
                    c45 += packed[2];
                }
                cost[0] = static_cast<uint16_t>(c01 & 0xffff);
                cost[1] = static_cast<uint16_t>(c01 >> 16);
                cost[2] = static_cast<uint16_t>(c23 & 0xffff);
                cost[3] = static_cast<uint16_t>(c23 >> 16);
                cost[4] = static_cast<uint16_t>(c45 & 0xffff);
                cost[5] = static_cast<uint16_t>(c45 >> 16);
            } else {
                for (int32_t i = gs; i <= ge; i++) {
                    const uint16_t symbol = mtf[i];
                    for (int32_t t = 0; t < tables; t++)
                        cost[t] = static_cast<uint16_t>(cost[t] + s->codeLengths[t][symbol]);
                }
            }

            // Strict comparison: ties go to the lowest table number.
            int32_t bestCost = kCostSentinel;
            int32_t best = -1;
            for (int32_t t = 0; t < tables; t++) {
                if (cost[t] < bestCost) {
                    bestCost = cost[t];
                    best = t;
                }
            }
            passCost += bestCost;
            uses[best]++;
            s->selectors[selectorCount] = static_cast<uint8_t>(best);
            selectorCount++;

            int32_t *bestFreq = s->groupFreq[best];
            for (int32_t i = gs; i <= ge; i++) bestFreq[mtf[i]]++;

            gs = ge + 1;
        }

        if (verbosity >= 3) {
            std::fprintf(stderr, "      pass %d: size is %d, grp uses are ", pass + 1, passCost / 8);
            for (int32_t t = 0; t < tables; t++) std::fprintf(stderr, "%d ", uses[t]);
            std::fprintf(stderr, "\n");
        }

        for (int32_t t = 0; t < tables; t++)
            QK2_hbMakeCodeLengths(s->codeLengths[t], s->groupFreq[t], alphaSize, QK_MAX_CODE_LENGTH_WRITTEN);
    }

    QK_ASSERT(tables < 8, 3002);
    QK_ASSERT(selectorCount < 32768 && selectorCount <= QK_SELECTOR_LIMIT, 3003);

    {
        uint8_t list[QK_TABLE_LIMIT];
        for (int32_t t = 0; t < tables; t++) list[t] = static_cast<uint8_t>(t);
        for (int32_t g = 0; g < selectorCount; g++) {
            const uint8_t wanted = s->selectors[g];
            int32_t r = 0;
            uint8_t carried = list[0];
            while (wanted != carried) {
                r++;
                const uint8_t next = list[r];
                list[r] = carried;
                carried = next;
            }
            list[0] = carried;
            s->selectorRanks[g] = static_cast<uint8_t>(r);
        }
    }

    for (int32_t t = 0; t < tables; t++) {
        int32_t minLength = 32;
        int32_t maxLength = 0;
        for (int32_t v = 0; v < alphaSize; v++) {
            if (s->codeLengths[t][v] > maxLength) maxLength = s->codeLengths[t][v];
            if (s->codeLengths[t][v] < minLength) minLength = s->codeLengths[t][v];
        }
        QK_ASSERT(!(maxLength > QK_MAX_CODE_LENGTH_WRITTEN), 3004);
        QK_ASSERT(!(minLength < 1), 3005);
        QK2_hbAssignCodes(s->codeWords[t], s->codeLengths[t], minLength, maxLength, alphaSize);
    }

    // Byte map: 16 range flags, then the 16 byte flags of every used range.
    {
        bool rangeUsed[16];
        for (int k = 0; k < 16; k++) {
            rangeUsed[k] = false;
            for (int m = 0; m < 16; m++)
                if (s->byteUsed[k * 16 + m]) rangeUsed[k] = true;
        }
        const int32_t before = s->outputCount;
        for (int k = 0; k < 16; k++) bsW(s, 1, rangeUsed[k] ? 1 : 0);
        for (int k = 0; k < 16; k++) {
            if (!rangeUsed[k]) continue;
            for (int m = 0; m < 16; m++) bsW(s, 1, s->byteUsed[k * 16 + m] ? 1 : 0);
        }
        if (verbosity >= 3) std::fprintf(stderr, "      bytes: mapping %d, ", s->outputCount - before);
    }

    {
        const int32_t before = s->outputCount;
        bsW(s, 3, static_cast<uint32_t>(tables));
        bsW(s, 15, static_cast<uint32_t>(selectorCount));
        for (int32_t g = 0; g < selectorCount; g++) {
            for (int32_t j = 0; j < s->selectorRanks[g]; j++) bsW(s, 1, 1);
            bsW(s, 1, 0);
        }
        if (verbosity >= 3) std::fprintf(stderr, "selectors %d, ", s->outputCount - before);
    }

    // Code lengths as deltas: the start length is symbol 0's length.
    {
        const int32_t before = s->outputCount;
        for (int32_t t = 0; t < tables; t++) {
            int32_t current = s->codeLengths[t][0];
            bsW(s, 5, static_cast<uint32_t>(current));
            for (int32_t v = 0; v < alphaSize; v++) {
                while (current < s->codeLengths[t][v]) {
                    bsW(s, 2, 2);
                    current++;
                }
                while (current > s->codeLengths[t][v]) {
                    bsW(s, 2, 3);
                    current--;
                }
                bsW(s, 1, 0);
            }
        }
        if (verbosity >= 3) std::fprintf(stderr, "code lengths %d, ", s->outputCount - before);
    }

    {
        const int32_t before = s->outputCount;
        int32_t group = 0;
        // The bit writer's fields are kept in locals for the symbol loop,
        // the only place where it runs per symbol.
        uint32_t buffer = s->bitBuffer;
        int32_t count = s->bitCount;
        int32_t outCount = s->outputCount;
        uint8_t *out = s->outputBytes;
        for (int32_t gs = 0; gs < symbolCount;) {
            int32_t ge = gs + QK_GROUP_LENGTH - 1;
            if (ge >= symbolCount) ge = symbolCount - 1;
            QK_ASSERT(s->selectors[group] < tables, 3006);
            const int sel = s->selectors[group];
            const uint8_t *lengths = s->codeLengths[sel];
            const int32_t *codes = s->codeWords[sel];
            for (int32_t i = gs; i <= ge; i++) {
                while (count >= 8) {
                    out[outCount++] = static_cast<uint8_t>(buffer >> 24);
                    buffer <<= 8;
                    count -= 8;
                }
                const int32_t length = lengths[mtf[i]];
                buffer |= static_cast<uint32_t>(codes[mtf[i]]) << (32 - count - length);
                count += length;
            }
            gs = ge + 1;
            group++;
        }
        s->bitBuffer = buffer;
        s->bitCount = count;
        s->outputCount = outCount;
        QK_ASSERT(group == selectorCount, 3007);
        if (verbosity >= 3) std::fprintf(stderr, "codes %d\n", s->outputCount - before);
    }
}

}  // namespace

// ===================================================================
// One block
// ===================================================================

void QK2_compressBlock(CompressState *s, bool lastBlock)
{
    if (s->blockLength > 0) {
        s->blockChecksum = ~s->blockChecksum;
        s->streamChecksum = (s->streamChecksum << 1) | (s->streamChecksum >> 31);
        s->streamChecksum ^= s->blockChecksum;
        if (s->blockNumber > 1) s->outputCount = 0;
        if (s->verbosity >= 2)
            std::fprintf(stderr, "    block %d: crc = 0x%08x, combined CRC = 0x%08x, size = %d\n", s->blockNumber,
                         s->blockChecksum, s->streamChecksum, s->blockLength);
        QK2_blockSort(s);
    }

    // The coded bytes go right behind the block, over the no longer needed
    // sort scratch.
    s->outputBytes = s->blockBytes + s->blockLength;

    if (s->blockNumber == 1) {
        QK2_bsInitWrite(s);
        bsPutUChar(s, 0x51);
        bsPutUChar(s, 0x4B);
        bsPutUChar(s, 0x68);
        bsPutUChar(s, static_cast<uint8_t>('0' + s->blockSize100k));
    }

    if (s->blockLength > 0) {
        static constexpr uint8_t kBlockSignature[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
        for (uint8_t b : kBlockSignature) bsPutUChar(s, b);
        bsPutUInt32(s, s->blockChecksum);
        bsW(s, 1, 0);  // never randomised
        bsW(s, 24, static_cast<uint32_t>(s->originIndex));
        generateMTFValues(s);
        sendMTFValues(s);
    }

    if (lastBlock) {
        static constexpr uint8_t kEndSignature[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
        for (uint8_t b : kEndSignature) bsPutUChar(s, b);
        bsPutUInt32(s, s->streamChecksum);
        if (s->verbosity >= 2) std::fprintf(stderr, "    final combined CRC = 0x%08x\n   ", s->streamChecksum);
        bsFinishWrite(s);
    }
}
