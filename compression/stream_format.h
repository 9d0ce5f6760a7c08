// SPDX-License-Identifier: MIT
// The facts of the compressed stream that both sides of the library share:
// the header magic, the two 48-bit signatures, the limits of a block's
// fields and the symbols they code, and the numbered reads of the resumable
// decoder, which the decompression driver tests too. The writer (compress.cpp)
// and the reader (decompress.cpp) take them from here and nowhere else.
#pragma once

#include <cstdint>

// ---- Stream header ----
// Three magic bytes, then the block-size digit '1' .. '9'; with digit d no
// block holds more than d * QK_BLOCK_SIZE_UNIT run-length coded bytes.
constexpr uint8_t QK_STREAM_MAGIC[3] = {0x51, 0x4B, 0x68};
constexpr int QK_LEVEL_MIN = 1;
constexpr int QK_LEVEL_MAX = 9;
constexpr int32_t QK_BLOCK_SIZE_UNIT = 100000;

// ---- Signatures, both bit-aligned after the header ----
constexpr uint8_t QK_BLOCK_SIGNATURE[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr uint8_t QK_END_SIGNATURE[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
static_assert(QK_BLOCK_SIGNATURE[0] != QK_END_SIGNATURE[0], "the first byte tells a block from the trailer");

// ---- Field limits ----
inline constexpr int QK_GROUP_LENGTH = 50;     // symbols per group, one selector each
inline constexpr int QK_TABLE_LIMIT = 6;       // most coding tables in a block
inline constexpr int QK_ALPHABET_LIMIT = 258;  // 256 byte ranks + 2 run digits
// One selector per group of the largest block, plus two.
inline constexpr int QK_SELECTOR_LIMIT = 2 + (QK_LEVEL_MAX * QK_BLOCK_SIZE_UNIT / QK_GROUP_LENGTH);
inline constexpr int QK_CODE_LENGTH_LIMIT = 20;        // longest code a reader accepts
inline constexpr int QK_MAX_CODE_LENGTH_WRITTEN = 17;  // longest code the writer builds
// The origin index may exceed the largest block by this much when read; it
// is held against the block's real length once the block is decoded.
constexpr int32_t QK_ORIGIN_SLACK = 10;
static_assert(QK_SELECTOR_LIMIT == 18002);

inline constexpr int RUN_ONE = 0;  // run digit of weight 1
inline constexpr int RUN_TWO = 1;  // run digit of weight 2

// ---- The decoder's reads ----
// Every read of the block decoder has a number; DecompressState::state holds
// the pending one, so a call that ran out of input resumes inside it. The
// driver tests ST_IDLE and ST_OUTPUT by value and takes every number from
// ST_MAGIC_1 up as "still reading". The numbers are part of the decoder's
// contract and are never renumbered.
enum DecoderState : int32_t {
    ST_IDLE = 1,          // the stream has ended
    ST_OUTPUT = 2,        // a block is being written by the output stage
    ST_MAGIC_1 = 10,      // stream header: 'Q', 'K', 'h' (10 .. 12)
    ST_MAGIC_3 = 12,      //
    ST_LEVEL_DIGIT = 13,  // block-size digit
    ST_BLOCK_SIG_1 = 14,  // 0x31 (a block follows) or 0x17 (the trailer follows)
    ST_BLOCK_SIG_6 = 19,  // block signature bytes 2 .. 6 (15 .. 19)
    ST_BLOCK_CRC_1 = 20,  // block CRC, most significant byte first (20 .. 23)
    ST_BLOCK_CRC_4 = 23,
    ST_RAND_BIT = 24,        // randomised flag
    ST_ORIGIN_1 = 25,        // origin index, most significant byte first (25 .. 27)
    ST_ORIGIN_3 = 27,        //
    ST_RANGE_BIT = 28,       // a range-map bit
    ST_BYTE_BIT = 29,        // a byte-map bit
    ST_TABLE_COUNT = 30,     // 3 bits
    ST_SELECTOR_COUNT = 31,  // 15 bits
    ST_SELECTOR_BIT = 32,    // a bit of a selector's unary code
    ST_START_LENGTH = 33,    // 5-bit start length of a code-length table
    ST_LENGTH_MORE = 34,     // continue bit of a symbol's length
    ST_LENGTH_STEP = 35,     // direction bit of a length step
    // Symbol reads, in pairs: the first state takes the code's first bits,
    // the one after it (+1) each further bit.
    ST_FIRST_SYM = 36,     // the block's first symbol
    ST_RUN_SYM = 38,       // the symbol after a run digit
    ST_BYTE_SYM = 40,      // the symbol after a byte
    ST_END_SIG_2 = 42,     // end signature bytes 2 .. 6 (42 .. 46)
    ST_END_SIG_6 = 46,     //
    ST_STREAM_CRC_1 = 47,  // stream CRC, most significant byte first (47 .. 50)
    ST_STREAM_CRC_4 = 50,
};
