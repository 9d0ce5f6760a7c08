// SPDX-License-Identifier: MIT
// The worker pool behind a threaded decompressing stream.
//
// Blocks are not byte-aligned and carry no length, so where the next block
// begins is known only once the one before it is decoded. The pool guesses:
// every bit offset of the input at which the 48-bit block signature occurs is
// a candidate start, and worker threads decode candidates speculatively, each
// in a decoder of its own started in the block-header state at that bit
// (QK2_decompressStartAt), with the very same decoder code. A worker that has
// decoded a block also runs the first stretch of its output stage into a
// buffer of its own, so that the inverse transform's walk is done off the
// caller's thread too.
//
// The caller's thread keeps the chain: one decoder, the chain decoder, that
// stands at the true end of the last block. A candidate's work is taken over
// only when it starts exactly at that bit: then the chain decoder and the
// candidate's decoder change places (the stream CRC and block count move
// along), the buffered output is copied out and the output stage goes on in
// the caller's window. A signature that occurs by chance inside block data is
// never at the chain's position, so it can only cost work. Whenever anything
// is unusual (no candidate at the position, a candidate that failed, the end
// of the stream) the chain decoder goes on from its position itself, on the
// caller's thread: that is the one-threaded decoder reading the same bits, so
// the same bytes come out before a failure and the same result comes back.
// Block CRCs are checked and folded on the caller's thread, in stream order.
//
// Input is taken from the caller into a ring of (threads + 1) / 2 of the
// largest blocks, at least two (threads + 1 blocks compressed to half); the
// decoders read it in place (in two pieces where it wraps). Bytes stay in the
// ring as long as the chain or a candidate may still read them. Mid-stream
// the stream takes input ahead of the one-threaded one, but never past the
// end of a possible trailer that the chain has not passed (the 48-bit end
// signature at any bit offset, then the 32-bit stream CRC): the true trailer
// is one of them, so at QK_STREAM_END the stream has taken exactly the bytes
// the one-threaded stream takes. A call hands back bytes it took in the same
// call and then found to lie past such a trailer.
//
// A call that brought input may return once it has taken it, leaving the
// workers at it; a call without new input waits for whatever the one-threaded
// call would have done with the input so far, so its result is that call's.
//
// Memory: threads + 1 decoders with their block vectors and output buffers of
// one block, and the ring, all through the stream's allocFn/freeFn, allocated
// once the stream header tells the block size. Each decoder costs a block
// more than a one-threaded stream, so from about ten threads up fewer
// candidates are decoded at once than there are threads asked for, and as
// many threads are started: the pool stays within threads x one stream's
// memory + 16 MB.
// Worker threads block every signal.
#include <cstdint>
#include <cstring>

#include <pthread.h>

#include "qklib_private.h"
#include "qklib_threads.h"

namespace qk2 {

namespace {

enum SlotStatus : int32_t { SLOT_FREE, SLOT_QUEUED, SLOT_RUNNING, SLOT_DONE };

// What a worker's decode of a candidate came to.
enum SlotResult : int32_t {
    RESULT_BLOCK,   // a whole block decoded; the start of its output is buffered
    RESULT_SHORT,   // the input given so far ended inside the block
    RESULT_FAILED,  // the decoder found the bits no block
};

// One candidate block start and the decoder that works on it.
struct Slot {
    int32_t status;
    int32_t result;
    int32_t decoder;
    bool started;   // the decoder has begun at `start`
    int64_t start;  // bit offset of the candidate from the stream's first byte
    int64_t end;    // the decoder may read input bytes up to this offset
    int64_t pin;    // first input byte it may still read; kNoPin once it needs none
};

constexpr int64_t kNoPin = INT64_MAX;
constexpr int32_t kHeaderBytes = 4;
constexpr int32_t kBlockCandidates = 4096;  // more are dropped: their blocks are decoded on the chain
constexpr int32_t kEndCandidates = 256;     // more stop the input until the chain passes some
constexpr int32_t kTrailerBits = 48 + 32;   // end signature and stream CRC
// A slot whose input ran short resumes once this much more input is there
// (or sooner, when the chain needs it): slices of a few bytes would otherwise
// cost a hand-over each.
constexpr int64_t kResumeBytes = 1 << 16;

constexpr uint64_t signatureValue(const uint8_t (&bytes)[6])
{
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

constexpr uint64_t kSignatureMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kBlockSignature = signatureValue(QK_BLOCK_SIGNATURE);
constexpr uint64_t kEndSignature = signatureValue(QK_END_SIGNATURE);

// Input ring blocks for `threads` candidate decoders (see the memory note).
int64_t ringBlocks(int32_t threads) { return threads < 3 ? 2 : (threads + 1) / 2; }

// How many candidates are decoded at once for `threads` threads: one per
// thread while the pool's memory at the largest block size stays within
// threads x a one-threaded stream's memory + 16 MB, fewer beyond (each
// candidate's decoder costs an output buffer of a block more than a stream).
// Besides the decoders and the ring there are the stream's own state and the
// pool's records and offset queues, well under `kPoolRecords`.
int32_t decodersWithinBound(int32_t threads, bool small)
{
    constexpr int64_t block = 9 * QK_BLOCK_SIZE_UNIT;
    constexpr int64_t kPoolRecords = 1 << 18;
    const int64_t state = sizeof(DecompressState);
    const int64_t stream = state + (small ? block * 5 / 2 : block * 4);
    const int64_t budget = threads * stream + 16000000;
    const auto need = [&](int64_t count) {
        return state + kPoolRecords + (count + 1) * (stream + block) + ringBlocks(int32_t(count)) * block;
    };
    int32_t count = threads;
    while (count > 1 && need(count) > budget) count--;
    return count;
}

// What the chain does at a block boundary.
enum BoundaryStep { STEP_ADOPTED, STEP_WAIT, STEP_SERIAL };

// Sorted offsets in a fixed ring.
struct OffsetQueue {
    int64_t *items;
    int32_t capacity;
    int32_t head;
    int32_t count;
    int64_t front() const { return items[head]; }
    int64_t back() const { return items[(head + count - 1) % capacity]; }
    void push(int64_t v) { items[(head + count++) % capacity] = v; }
    void pop()
    {
        head = (head + 1) % capacity;
        count--;
    }
};

}  // namespace

struct DecodePool {
    QkStream *caller;
    bool small;
    int32_t threadCount;
    int32_t decoderCount;  // threadCount + 1: one per slot and the chain's
    DecompressState **decoders;
    QkStream *inner;  // decoders[i]->stream == &inner[i]; input totals are offsets in the stream
    uint8_t **outputs;
    int32_t *outputFill;
    int32_t outputCapacity;
    int32_t chain;
    int32_t pendingFrom;  // buffered output of the chain's block not yet copied out
    int32_t pendingTo;

    Slot *slots;
    int32_t slotCount;

    bool ready;       // the stream header is read and the ring and decoders are there
    bool definitive;  // this call brought no input: it does all that the input allows
    uint8_t *ring;
    int64_t capacity;
    int64_t ringBase;  // offsets in the stream: bytes [ringBase, ringEnd) are in the ring
    int64_t ringEnd;
    uint64_t scanRegister;  // the last eight bytes scanned
    int64_t scanned;
    OffsetQueue blockStarts;  // candidates not yet given to a slot
    OffsetQueue trailers;     // possible trailers the chain has not passed

    pthread_mutex_t mutex;
    pthread_cond_t workReady;
    pthread_cond_t workDone;
    bool stopping;
    pthread_t *workers;
    int32_t workerCount;
};

namespace {

int64_t totalIn(const QkStream *stream) { return int64_t{stream->totalInHi32} << 32 | stream->totalInLo32; }

void setTotalIn(QkStream *stream, int64_t total)
{
    stream->totalInLo32 = static_cast<uint32_t>(total);
    stream->totalInHi32 = static_cast<uint32_t>(total >> 32);
}

void addTotal(unsigned int *lo, unsigned int *hi, uint32_t count)
{
    *lo += count;
    if (*lo < count) ++*hi;
}

// The decoder's position: the next bit it reads.
int64_t bitPosition(const DecodePool *p, int32_t decoder)
{
    return totalIn(&p->inner[decoder]) * 8 - p->decoders[decoder]->bitCount;
}

// The fields QK2_qkDecompressInit gives a new stream's state.
void initDecoder(DecompressState *d, QkStream *stream, bool small)
{
    std::memset(d, 0, sizeof(DecompressState));
    d->stream = stream;
    d->pool = nullptr;
    d->state = ST_MAGIC_1;
    d->smallMode = small;
}

void freeDecoder(QkStream *stream, DecompressState *d)
{
    if (d == nullptr) return;
    freeBytes(stream, d->fastVector);
    freeBytes(stream, d->smallLow16);
    freeBytes(stream, d->smallHigh4);
    freeBytes(stream, d);
}

// Runs the block decoder on the ring's bytes from the decoder's input position
// up to `end`, in two pieces where the ring wraps. The decoder's result: QK_OK
// with a state other than ST_OUTPUT means the input ran out at `end`.
int decodeFromRing(DecodePool *p, int32_t decoder, int64_t end)
{
    DecompressState *d = p->decoders[decoder];
    QkStream *in = &p->inner[decoder];
    for (;;) {
        const int64_t at = totalIn(in);
        const int64_t offset = at % p->capacity;
        const int64_t left = end - at;
        const int64_t piece = left < p->capacity - offset ? left : p->capacity - offset;
        in->nextIn = reinterpret_cast<const char *>(p->ring + offset);
        in->availIn = static_cast<unsigned int>(piece);
        const int r = QK2_decompress(d);
        if (r != QK_OK || d->state == ST_OUTPUT) return r;
        if (piece == left) return QK_OK;
    }
}

// A worker's job: decode the slot's candidate as far as its input goes and,
// when the block is whole, run its output stage into the decoder's buffer.
void runSlot(DecodePool *p, Slot job, Slot *result)
{
    DecompressState *d = p->decoders[job.decoder];
    QkStream *in = &p->inner[job.decoder];
    if (!job.started) {
        const int64_t first = job.start / 8;
        QK2_decompressStartAt(d, p->ring[first % p->capacity], static_cast<int32_t>(job.start % 8));
        setTotalIn(in, first + 1);
    }
    const int r = decodeFromRing(p, job.decoder, job.end);
    result->pin = totalIn(in);
    if (r != QK_OK) {
        result->result = RESULT_FAILED;
        result->pin = kNoPin;
    } else if (d->state != ST_OUTPUT) {
        result->result = RESULT_SHORT;
    } else {
        in->nextOut = reinterpret_cast<char *>(p->outputs[job.decoder]);
        in->availOut = static_cast<unsigned int>(p->outputCapacity);
        // A corrupt block is taken over all the same: its output stage
        // reports the fault again, after the same bytes, in the caller's call.
        if (p->small)
            unRLE_obuf_to_output_SMALL(d);
        else
            unRLE_obuf_to_output_FAST(d);
        p->outputFill[job.decoder] = p->outputCapacity - static_cast<int32_t>(in->availOut);
        result->result = RESULT_BLOCK;
    }
}

void *workerLoop(void *argument)
{
    auto *p = static_cast<DecodePool *>(argument);
    Lock lock(&p->mutex);
    for (;;) {
        // The earliest candidate first: the chain waits for it soonest.
        Slot *slot = nullptr;
        for (int32_t i = 0; i < p->slotCount; i++) {
            Slot &s = p->slots[i];
            if (s.status == SLOT_QUEUED && (slot == nullptr || s.start < slot->start)) slot = &s;
        }
        if (slot == nullptr) {
            if (p->stopping) return nullptr;
            pthread_cond_wait(&p->workReady, &p->mutex);
            continue;
        }
        slot->status = SLOT_RUNNING;
        const Slot job = *slot;
        Slot result = job;
        pthread_mutex_unlock(&p->mutex);
        runSlot(p, job, &result);
        pthread_mutex_lock(&p->mutex);
        slot->result = result.result;
        slot->pin = result.pin;
        slot->started = true;
        slot->status = SLOT_DONE;
        pthread_cond_broadcast(&p->workDone);
    }
}

// Fewer workers than asked for still decode every candidate.
bool startWorkers(DecodePool *p)
{
    p->workerCount =
        startThreads(p->workers, p->threadCount, workerLoop, [p](int32_t) { return static_cast<void *>(p); });
    return p->workerCount > 0;
}

void stopWorkers(DecodePool *p)
{
    stopThreads(&p->mutex, &p->workReady, &p->stopping, p->workers, p->workerCount);
    p->workerCount = 0;
}

void releasePool(DecodePool *p)
{
    QkStream *stream = p->caller;
    for (int32_t i = 0; i < p->decoderCount; i++) {
        if (p->decoders != nullptr) freeDecoder(stream, p->decoders[i]);
        if (p->outputs != nullptr) freeBytes(stream, p->outputs[i]);
    }
    freeBytes(stream, p->decoders);
    freeBytes(stream, p->outputs);
    freeBytes(stream, p->outputFill);
    freeBytes(stream, p->inner);
    freeBytes(stream, p->slots);
    freeBytes(stream, p->workers);
    freeBytes(stream, p->ring);
    freeBytes(stream, p->blockStarts.items);
    freeBytes(stream, p->trailers.items);
    pthread_cond_destroy(&p->workDone);
    pthread_cond_destroy(&p->workReady);
    pthread_mutex_destroy(&p->mutex);
    freeBytes(stream, p);
}

// Once the header tells the block size: the ring, the slots' decoders with
// their vectors, and every decoder's output buffer.
bool prepareBlocks(DecodePool *p)
{
    QkStream *stream = p->caller;
    const int32_t digit = p->decoders[p->chain]->blockSize100k;
    const int32_t blockBytes = digit * QK_BLOCK_SIZE_UNIT;
    // Sized for the memory bound of about one stream's memory per thread: the
    // ring holds threads + 1 blocks compressed to half their size (fewer of
    // blocks that do not compress). A worker walks a block's output as far
    // as a block's size, which is all of it unless the block holds runs; the
    // caller's thread then only copies it out.
    p->capacity = ringBlocks(p->threadCount) * blockBytes;
    p->outputCapacity = blockBytes;
    // What an earlier failed attempt got is kept, so a call after
    // QK_MEM_ERROR tries only for the rest.
    if (p->ring == nullptr) p->ring = static_cast<uint8_t *>(allocBytes(stream, size_t(p->capacity)));
    if (p->ring == nullptr) return false;
    for (int32_t i = 0; i < p->decoderCount; i++) {
        if (p->outputs[i] == nullptr)
            p->outputs[i] = static_cast<uint8_t *>(allocBytes(stream, size_t(blockBytes)));
        if (p->outputs[i] == nullptr) return false;
        if (i == p->chain) continue;
        if (p->decoders[i] == nullptr) {
            auto *d = static_cast<DecompressState *>(allocBytes(stream, sizeof(DecompressState)));
            if (d == nullptr) return false;
            initDecoder(d, &p->inner[i], p->small);
            p->decoders[i] = d;
        }
        DecompressState *d = p->decoders[i];
        if (d->fastVector == nullptr && d->smallLow16 == nullptr && QK2_decompressAllocate(d, digit) != QK_OK)
            return false;
    }
    // The workers look at the slots already.
    Lock lock(&p->mutex);
    for (int32_t i = 0, slot = 0; i < p->decoderCount; i++) {
        if (i == p->chain) continue;
        p->slots[slot] = Slot{SLOT_FREE, RESULT_FAILED, i, false, 0, 0, kNoPin};
        slot++;
    }
    p->ringBase = p->ringEnd = p->scanned = totalIn(&p->inner[p->chain]);
    p->ready = true;
    return true;
}

// The stream header, read by the chain decoder straight from the caller's
// window and never a byte past it, so that the ring starts at the first block.
int readHeader(DecodePool *p)
{
    QkStream *caller = p->caller;
    QkStream *in = &p->inner[p->chain];
    DecompressState *d = p->decoders[p->chain];
    const auto missing = static_cast<unsigned int>(kHeaderBytes - totalIn(in));
    in->nextIn = caller->nextIn;
    in->availIn = caller->availIn < missing ? caller->availIn : missing;
    const unsigned int given = in->availIn;
    const int r = QK2_decompress(d);
    const unsigned int used = given - in->availIn;
    caller->nextIn += used;
    caller->availIn -= used;
    addTotal(&caller->totalInLo32, &caller->totalInHi32, used);
    if (r != QK_OK || d->state != ST_BLOCK_SIG_1) return r;
    return prepareBlocks(p) ? QK_OK : QK_MEM_ERROR;
}

// Gives back to the caller the bytes past `end` that this call took.
void giveBack(DecodePool *p, int64_t end)
{
    const auto excess = static_cast<uint32_t>(p->ringEnd - end);
    QkStream *caller = p->caller;
    caller->nextIn -= excess;
    caller->availIn += excess;
    const uint32_t lo = caller->totalInLo32;
    caller->totalInLo32 = lo - excess;
    if (lo < excess) caller->totalInHi32--;
    p->ringEnd = end;
}

// Bits 8 to 23 of the scan register are whole bytes of a signature that ends
// in its low byte, whatever the shift: a table of the sixteen values they can
// then hold lets the scan look at the shifts only where one of them is there,
// about one byte in four thousand of other data.
struct SignatureFilter {
    uint64_t words[1024];
};

constexpr SignatureFilter makeSignatureFilter()
{
    SignatureFilter filter{};
    for (uint64_t signature : {kBlockSignature, kEndSignature})
        for (int shift = 0; shift < 8; shift++) {
            const auto middle = static_cast<uint32_t>(signature >> (8 - shift)) & 0xFFFFu;
            filter.words[middle >> 6] |= uint64_t{1} << (middle & 63);
        }
    return filter;
}

constexpr SignatureFilter kSignatureFilter = makeSignatureFilter();

inline bool maySignature(uint64_t reg)
{
    const auto middle = static_cast<uint32_t>(reg >> 8) & 0xFFFFu;
    return (kSignatureFilter.words[middle >> 6] >> (middle & 63) & 1) != 0;
}

// Finds the signatures that the bytes just taken complete, at every bit
// offset. A possible trailer ahead of the chain bounds the input at the end of
// its stream CRC; bytes past that bound, taken in this call, go back.
void scanInput(DecodePool *p, int64_t chainBit)
{
    while (p->scanned < p->ringEnd) {
        if (p->trailers.count > p->trailers.capacity - 8) {
            giveBack(p, p->scanned);
            return;
        }
        // The bytes up to the ring's end or the wrap, whichever is first.
        const int64_t first = p->scanned;
        const int64_t offset = first % p->capacity;
        const uint8_t *bytes = p->ring + offset;
        int64_t stop = p->ringEnd - first < p->capacity - offset ? p->ringEnd : first + p->capacity - offset;
        uint64_t reg = p->scanRegister;
        int64_t k = first;
        while (k < stop) {
            reg = (reg << 8) | bytes[k - first];
            if (!maySignature(reg)) {
                k++;
                continue;
            }
            for (int shift = 7; shift >= 0; shift--) {
                const uint64_t v = (reg >> shift) & kSignatureMask;
                const int64_t at = 8 * k - 40 - shift;
                if (v == kBlockSignature && p->blockStarts.count < p->blockStarts.capacity)
                    p->blockStarts.push(at);
                if (v == kEndSignature && at >= chainBit) {
                    p->trailers.push(at);
                    const int64_t bound = (at + kTrailerBits + 7) / 8;
                    if (bound < p->ringEnd) giveBack(p, bound);
                }
            }
            k++;
            if (p->ringEnd < stop) stop = p->ringEnd;
            // A full trailer queue is handled at the top, from the next byte.
            if (p->trailers.count > p->trailers.capacity - 8) break;
        }
        p->scanRegister = reg;
        p->scanned = k;
    }
}

// The first input byte that the chain or a slot may still read.
int64_t ringFloor(const DecodePool *p, int64_t chainBit)
{
    int64_t floor = chainBit / 8;
    for (int32_t i = 0; i < p->slotCount; i++) {
        const Slot &s = p->slots[i];
        // A slot the chain has passed is freed before it runs again.
        const bool live = s.status == SLOT_RUNNING || (s.status != SLOT_FREE && s.start >= chainBit);
        if (live && s.pin < floor) floor = s.pin;
    }
    return floor;
}

// Takes what input the ring has room for and the trailer bound allows; true
// when it took any.
bool takeInput(DecodePool *p)
{
    QkStream *caller = p->caller;
    const int64_t chainBit = bitPosition(p, p->chain);
    {
        Lock lock(&p->mutex);
        p->ringBase = ringFloor(p, chainBit);
    }
    while (p->trailers.count > 0 && p->trailers.front() < chainBit) p->trailers.pop();
    int64_t room = p->ringBase + p->capacity - p->ringEnd;
    if (p->trailers.count > 0) {
        const int64_t bound = (p->trailers.front() + kTrailerBits + 7) / 8;
        if (bound - p->ringEnd < room) room = bound - p->ringEnd;
    }
    const int64_t count = room < int64_t{caller->availIn} ? room : int64_t{caller->availIn};
    if (count <= 0) return false;
    const int64_t offset = p->ringEnd % p->capacity;
    const int64_t first = count < p->capacity - offset ? count : p->capacity - offset;
    std::memcpy(p->ring + offset, caller->nextIn, size_t(first));
    std::memcpy(p->ring, caller->nextIn + first, size_t(count - first));
    caller->nextIn += count;
    caller->availIn -= static_cast<unsigned int>(count);
    addTotal(&caller->totalInLo32, &caller->totalInHi32, static_cast<uint32_t>(count));
    p->ringEnd += count;
    scanInput(p, chainBit);
    return true;
}

// Frees the slots the chain has passed, gives slots with a short input the
// input that came since, and gives free slots the next candidates.
void dispatch(DecodePool *p)
{
    const int64_t chainBit = bitPosition(p, p->chain);
    while (p->blockStarts.count > 0 && p->blockStarts.front() < chainBit) p->blockStarts.pop();
    bool queued = false;
    Lock lock(&p->mutex);
    for (int32_t i = 0; i < p->slotCount; i++) {
        Slot &s = p->slots[i];
        if ((s.status == SLOT_QUEUED || s.status == SLOT_DONE) && s.start < chainBit) {
            s.status = SLOT_FREE;
            s.pin = kNoPin;
        }
        const bool resume = p->definitive || p->caller->availIn > 0 || p->ringEnd - s.end >= kResumeBytes;
        if (s.status == SLOT_DONE && s.result == RESULT_SHORT && s.end < p->ringEnd && resume) {
            s.end = p->ringEnd;
            s.status = SLOT_QUEUED;
            queued = true;
        }
    }
    for (int32_t i = 0; i < p->slotCount && p->blockStarts.count > 0; i++) {
        Slot &s = p->slots[i];
        if (s.status != SLOT_FREE) continue;
        const int64_t start = p->blockStarts.front();
        p->blockStarts.pop();
        s = Slot{SLOT_QUEUED, RESULT_FAILED, s.decoder, false, start, p->ringEnd, start / 8};
        queued = true;
    }
    if (queued) pthread_cond_broadcast(&p->workReady);
}

// The chain decoder and the slot's decoder change places; the chain's stream
// CRC and block count go with it.
void adopt(DecodePool *p, Slot &slot)
{
    DecompressState *from = p->decoders[p->chain];
    DecompressState *to = p->decoders[slot.decoder];
    to->streamChecksum = from->streamChecksum;
    to->blockNumber = from->blockNumber + 1;
    const int32_t previous = p->chain;
    p->chain = slot.decoder;
    p->pendingFrom = 0;
    p->pendingTo = slot.result == RESULT_BLOCK ? p->outputFill[p->chain] : 0;
    slot.decoder = previous;
    slot.status = SLOT_FREE;
    slot.pin = kNoPin;
}

// The bits from `bit` to the end of the ring begin the block signature (or
// are fewer than the first byte of either signature).
bool signaturePrefix(const DecodePool *p, int64_t bit)
{
    const int64_t have = p->ringEnd * 8 - bit;
    if (have >= 48) return false;
    if (have < 8) return true;
    uint64_t bits = 0;
    for (int64_t b = bit / 8; b < p->ringEnd; b++) bits = (bits << 8) | p->ring[b % p->capacity];
    bits &= (uint64_t{1} << have) - 1u;
    return bits == kBlockSignature >> (48 - have);
}

// The chain stands at a block boundary: take over the candidate there, wait
// for more input, or decode on this thread. A call that brought input and
// has taken all of it may leave work running instead of waiting for it: the
// caller comes back with more input, or with none, and then it waits.
BoundaryStep atBoundary(DecodePool *p)
{
    const int64_t chainBit = bitPosition(p, p->chain);
    const bool moreInput = p->caller->availIn > 0;
    const bool mayLeave = !p->definitive && !moreInput;
    Lock lock(&p->mutex);
    for (;;) {
        Slot *slot = nullptr;
        bool staleRunning = false;
        for (int32_t i = 0; i < p->slotCount; i++) {
            Slot &s = p->slots[i];
            if (s.status != SLOT_FREE && s.start == chainBit) slot = &s;
            if (s.status == SLOT_RUNNING && s.start < chainBit) staleRunning = true;
        }
        if (slot == nullptr) {
            if (p->blockStarts.count > 0 && p->blockStarts.front() == chainBit && staleRunning) {
                // Its slot is coming free.
                if (mayLeave) return STEP_WAIT;
                pthread_cond_wait(&p->workDone, &p->mutex);
                pthread_mutex_unlock(&p->mutex);
                dispatch(p);
                pthread_mutex_lock(&p->mutex);
                continue;
            }
            if (!moreInput && signaturePrefix(p, chainBit)) return STEP_WAIT;
            return STEP_SERIAL;
        }
        if (slot->status != SLOT_DONE) {
            if (mayLeave) return STEP_WAIT;
            pthread_cond_wait(&p->workDone, &p->mutex);
            continue;
        }
        if (slot->result == RESULT_BLOCK) {
            adopt(p, *slot);
            return STEP_ADOPTED;
        }
        if (slot->result == RESULT_FAILED) {
            slot->status = SLOT_FREE;
            return STEP_SERIAL;
        }
        if (slot->end < p->ringEnd) {
            slot->end = p->ringEnd;
            slot->status = SLOT_QUEUED;
            pthread_cond_broadcast(&p->workReady);
            if (mayLeave) return STEP_WAIT;
            continue;
        }
        // The block has used all the input there is. With none left to take,
        // the one-threaded decoder waits here too; with input that the ring
        // cannot take, the chain goes on from where the slot stopped.
        if (!moreInput) return STEP_WAIT;
        adopt(p, *slot);
        return STEP_ADOPTED;
    }
}

// Copies buffered output of the chain's block to the caller's window; true
// when none is left.
bool copyPending(DecodePool *p)
{
    QkStream *caller = p->caller;
    uint32_t count = static_cast<uint32_t>(p->pendingTo - p->pendingFrom);
    if (caller->availOut < count) count = caller->availOut;
    if (count > 0) {
        std::memcpy(caller->nextOut, p->outputs[p->chain] + p->pendingFrom, count);
        p->pendingFrom += static_cast<int32_t>(count);
        caller->nextOut += count;
        caller->availOut -= count;
        addTotal(&caller->totalOutLo32, &caller->totalOutHi32, count);
    }
    return p->pendingFrom == p->pendingTo;
}

// The driver's output step on the chain decoder, into the caller's window.
int writeChainBlock(DecodePool *p)
{
    QkStream *caller = p->caller;
    QkStream *in = &p->inner[p->chain];
    in->nextOut = caller->nextOut;
    in->availOut = caller->availOut;
    const int r = QK2_writeBlock(p->decoders[p->chain]);
    const uint32_t written = caller->availOut - in->availOut;
    caller->nextOut = in->nextOut;
    caller->availOut = in->availOut;
    addTotal(&caller->totalOutLo32, &caller->totalOutHi32, written);
    return r;
}

// The chain decoder reads on from its position on this thread, taking input
// as it needs it, until a block is ready, the stream ends, it fails, or the
// caller's input is used up.
int decodeChain(DecodePool *p)
{
    for (;;) {
        const int r = decodeFromRing(p, p->chain, p->ringEnd);
        if (r != QK_OK || p->decoders[p->chain]->state == ST_OUTPUT) return r;
        if (p->caller->availIn == 0) return QK_OK;
        if (!takeInput(p)) {
            // Only slots the chain has passed can hold the ring; wait for them.
            Lock lock(&p->mutex);
            bool running = false;
            for (int32_t i = 0; i < p->slotCount; i++)
                running = running || p->slots[i].status == SLOT_RUNNING;
            if (!running) return QK_OK;
            pthread_cond_wait(&p->workDone, &p->mutex);
        }
        dispatch(p);
    }
}

}  // namespace

bool QK2_decodePoolStart(DecompressState *s, int threads)
{
    QkStream *stream = s->stream;
    threads = decodersWithinBound(threads, s->smallMode);
    auto *p = static_cast<DecodePool *>(allocBytes(stream, sizeof(DecodePool)));
    if (p == nullptr) return false;
    std::memset(p, 0, sizeof(DecodePool));
    pthread_mutex_init(&p->mutex, nullptr);
    pthread_cond_init(&p->workReady, nullptr);
    pthread_cond_init(&p->workDone, nullptr);
    p->caller = stream;
    p->small = s->smallMode;
    p->threadCount = threads;
    p->decoderCount = threads + 1;
    p->slotCount = threads;
    const auto n = size_t(p->decoderCount);
    p->decoders = static_cast<DecompressState **>(allocBytes(stream, n * sizeof(DecompressState *)));
    p->outputs = static_cast<uint8_t **>(allocBytes(stream, n * sizeof(uint8_t *)));
    p->outputFill = static_cast<int32_t *>(allocBytes(stream, n * sizeof(int32_t)));
    p->inner = static_cast<QkStream *>(allocBytes(stream, n * sizeof(QkStream)));
    p->slots = static_cast<Slot *>(allocBytes(stream, size_t(threads) * sizeof(Slot)));
    p->workers = static_cast<pthread_t *>(allocBytes(stream, size_t(threads) * sizeof(pthread_t)));
    p->blockStarts =
        OffsetQueue{static_cast<int64_t *>(allocBytes(stream, kBlockCandidates * sizeof(int64_t))),
                    kBlockCandidates, 0, 0};
    p->trailers = OffsetQueue{static_cast<int64_t *>(allocBytes(stream, kEndCandidates * sizeof(int64_t))),
                              kEndCandidates, 0, 0};
    for (size_t i = 0; i < n; i++) {
        if (p->decoders != nullptr) p->decoders[i] = nullptr;
        if (p->outputs != nullptr) p->outputs[i] = nullptr;
    }
    bool ok = p->decoders != nullptr && p->outputs != nullptr && p->outputFill != nullptr &&
              p->inner != nullptr && p->slots != nullptr && p->workers != nullptr &&
              p->blockStarts.items != nullptr && p->trailers.items != nullptr;
    if (ok) {
        for (size_t i = 0; i < n; i++) {
            p->outputFill[i] = 0;
            std::memset(&p->inner[i], 0, sizeof(QkStream));
            p->inner[i].allocFn = stream->allocFn;
            p->inner[i].freeFn = stream->freeFn;
            p->inner[i].opaque = stream->opaque;
        }
        for (int32_t i = 0; i < threads; i++)
            p->slots[i] = Slot{SLOT_FREE, RESULT_FAILED, 0, false, 0, 0, kNoPin};
        // The chain decoder reads the stream header; the others are made
        // once it has told the block size.
        p->chain = 0;
        auto *d = static_cast<DecompressState *>(allocBytes(stream, sizeof(DecompressState)));
        ok = d != nullptr;
        if (ok) {
            initDecoder(d, &p->inner[0], p->small);
            d->verbosity = s->verbosity;
            p->decoders[0] = d;
        }
    }
    if (ok) ok = startWorkers(p);
    if (!ok) {
        stopWorkers(p);
        releasePool(p);
        return false;
    }
    s->pool = p;
    return true;
}

void QK2_decodePoolStop(DecompressState *s)
{
    DecodePool *p = s->pool;
    if (p == nullptr) return;
    stopWorkers(p);
    releasePool(p);
    s->pool = nullptr;
}

// The one-threaded driver's loop, with the chain decoder in place of the
// stream's own and a block boundary as the point where a candidate's work may
// be taken over.
int QK2_decodePoolRun(DecompressState *s)
{
    DecodePool *p = s->pool;
    p->definitive = p->caller->availIn == 0;
    if (!p->ready) {
        const int r = readHeader(p);
        if (!p->ready) return r;
    }
    for (;;) {
        DecompressState *d = p->decoders[p->chain];
        if (d->state == ST_IDLE) return QK_SEQUENCE_ERROR;
        if (!copyPending(p)) return QK_OK;
        if (d->state == ST_OUTPUT) {
            const int written = writeChainBlock(p);
            if (written != QK_OK) return written;
            if (d->state == ST_OUTPUT) return QK_OK;
        }
        takeInput(p);
        dispatch(p);
        if (d->state == ST_BLOCK_SIG_1) {
            const BoundaryStep step = atBoundary(p);
            if (step == STEP_ADOPTED) continue;
            if (step == STEP_WAIT) return QK_OK;
        }
        const int r = decodeChain(p);
        d = p->decoders[p->chain];
        if (r == QK_STREAM_END)
            return d->expectedStreamChecksum == d->streamChecksum ? QK_STREAM_END : QK_DATA_ERROR;
        if (d->state != ST_OUTPUT) return r;
    }
}

}  // namespace qk2

using namespace qk2;

int QK2_qkDecompressInitThreads(QkStream *stream, int verbosity, int small, int threads)
{
    if (threads < 0) return QK_PARAM_ERROR;
    const int rc = QK2_qkDecompressInit(stream, verbosity, small);
    // The decoder's diagnostics (verbosity 2 and up) are printed as a block
    // is decoded, so such a stream decodes its blocks in order here.
    if (rc != QK_OK || threads <= 1 || verbosity >= 2) return rc;
    auto *s = static_cast<DecompressState *>(stream->state);
    if (!QK2_decodePoolStart(s, threads)) {
        QK2_qkDecompressEnd(stream);
        return QK_MEM_ERROR;
    }
    return QK_OK;
}
