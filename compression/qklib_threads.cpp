// SPDX-License-Identifier: MIT
// The worker pool behind a threaded compressing stream.
//
// The compression driver (qklib.cpp) cuts blocks exactly as it does on one
// thread; each cut block goes to a slot of its own (a CompressState with its
// own work arrays), a worker thread sorts and codes it there from an empty bit
// writer, and the driver joins the slots' bits in cut order into one buffer,
// shifting them to the stream's bit position. The stream's header, trailer and
// combined CRC are written by the driver while joining, so they are in order.
//
// Bytes leave the join buffer by the single-threaded bit writer's rule: whole
// bytes of every bit before the last write of a block (its final code), all
// of them once the trailer is written. So every flush and the finish hand out
// exactly the bytes the single-threaded stream hands out.
//
// Memory. A block needs its workArray2 (the block bytes, the sorters' scratch,
// then its coded bytes) from the first byte cut until its bits are joined,
// but workArray1 and the bucket table only while it is being coded. So the
// slots hold a CompressState and a workArray2 each, and each worker owns one
// workArray1 and one bucket table that it lends to the slot it codes. With
// threads + 3 slots, the driver can cut up to two blocks beyond the one being
// filled and the ones being coded: a slow block at the head of the order then
// holds up the others only once two more have finished behind it. In all:
// threads x (one stream's arrays) + 3 workArray2 + the join buffer, all through
// the stream's allocFn/freeFn; only the threads' own stacks come from the
// system.
#include <cstring>

#include <pthread.h>

#include "qklib_private.h"
#include "qklib_threads.h"

namespace qk2 {

namespace {

enum SlotStatus : int32_t { SLOT_FREE, SLOT_FILLING, SLOT_QUEUED, SLOT_RUNNING, SLOT_DONE };

struct Job {
    int32_t slot;
    bool first;  // the stream header goes before it
    bool last;   // the trailer goes after it
};

// What a worker lends to the slot it codes.
struct WorkSet {
    CompressPool *pool;
    uint32_t *workArray1;
    uint32_t *bucketTable;
};

// Slots beyond one per thread (see the memory note above).
constexpr int32_t kSpareSlots = 2;

}  // namespace

struct CompressPool {
    int32_t threadCount;
    int32_t slotCount;
    CompressState **slots;
    int32_t *status;
    Job *jobs;  // ring of slotCount, in cut order
    int32_t jobHead;
    int32_t jobCount;
    int32_t filling;  // slot s->blockBytes belongs to; -1 when none

    pthread_mutex_t mutex;
    pthread_cond_t workReady;
    pthread_cond_t workDone;
    bool stopping;
    pthread_t *workers;
    WorkSet *workSets;  // one per thread
    int32_t workerCount;

    // Joined bits from bit 0 of `joined`; bytes [copied, released) may go out.
    uint8_t *joined;
    int64_t joinedBits;
    int32_t released;
    int32_t copied;
};

namespace {

void freeSlot(QkStream *stream, CompressState *slot)
{
    if (slot == nullptr) return;
    freeBytes(stream, slot->workArray2);
    freeBytes(stream, slot);
}

// A slot with a one-threaded stream's fields and its workArray2; the views of
// workArray1 and the bucket table are set by the worker that codes it.
CompressState *newSlot(const CompressState *s)
{
    QkStream *stream = s->stream;
    auto *slot = static_cast<CompressState *>(allocBytes(stream, sizeof(CompressState)));
    if (slot == nullptr) return nullptr;
    std::memset(slot, 0, sizeof(CompressState));
    const int n = 100000 * s->blockSize100k;
    slot->workArray2 = static_cast<uint32_t *>(allocBytes(stream, size_t(n + SORT_OVERSHOOT) * 4));
    if (slot->workArray2 == nullptr) {
        freeSlot(stream, slot);
        return nullptr;
    }
    slot->stream = s->stream;
    slot->blockSize100k = s->blockSize100k;
    slot->blockCapacity = s->blockCapacity;
    slot->workFactor = s->workFactor;
    slot->verbosity = s->verbosity;
    slot->blockBytes = reinterpret_cast<uint8_t *>(slot->workArray2);
    return slot;
}

// Gives a slot the worker's arrays under the views a one-threaded stream has,
// or (null set) takes them back.
void lendWorkSet(CompressState *slot, const WorkSet *set)
{
    slot->workArray1 = set != nullptr ? set->workArray1 : nullptr;
    slot->bucketTable = set != nullptr ? set->bucketTable : nullptr;
    slot->sortedIndex = slot->workArray1;
    slot->mtfOutput = reinterpret_cast<uint16_t *>(slot->workArray1);
}

// Room for a block's coded bytes (they fit behind the block in workArray2),
// plus the bits held back, the header and the trailer.
size_t joinCapacity(const CompressState *s)
{
    return size_t(100000 * s->blockSize100k + SORT_OVERSHOOT) * 4 + 64;
}

void *workerLoop(void *argument)
{
    const auto *set = static_cast<const WorkSet *>(argument);
    CompressPool *pool = set->pool;
    Lock lock(&pool->mutex);
    for (;;) {
        int32_t slot = -1;
        for (int32_t i = 0; i < pool->jobCount && slot < 0; i++) {
            const int32_t candidate = pool->jobs[(pool->jobHead + i) % pool->slotCount].slot;
            if (pool->status[candidate] == SLOT_QUEUED) slot = candidate;
        }
        if (slot < 0) {
            if (pool->stopping) return nullptr;
            pthread_cond_wait(&pool->workReady, &pool->mutex);
            continue;
        }
        pool->status[slot] = SLOT_RUNNING;
        pthread_mutex_unlock(&pool->mutex);
        CompressState *block = pool->slots[slot];
        lendWorkSet(block, set);
        QK2_compressBlock(block, false);
        lendWorkSet(block, nullptr);
        pthread_mutex_lock(&pool->mutex);
        pool->status[slot] = SLOT_DONE;
        pthread_cond_broadcast(&pool->workDone);
    }
}

void stopWorkers(CompressPool *pool)
{
    stopThreads(&pool->mutex, &pool->workReady, &pool->stopping, pool->workers, pool->workerCount);
    pool->workerCount = 0;
}

void releasePool(QkStream *stream, CompressPool *pool)
{
    if (pool->slots != nullptr)
        for (int32_t i = 0; i < pool->slotCount; i++) freeSlot(stream, pool->slots[i]);
    freeBytes(stream, pool->slots);
    freeBytes(stream, pool->status);
    freeBytes(stream, pool->jobs);
    freeBytes(stream, pool->workers);
    if (pool->workSets != nullptr)
        for (int32_t i = 0; i < pool->threadCount; i++) {
            freeBytes(stream, pool->workSets[i].workArray1);
            freeBytes(stream, pool->workSets[i].bucketTable);
        }
    freeBytes(stream, pool->workSets);
    freeBytes(stream, pool->joined);
    pthread_cond_destroy(&pool->workDone);
    pthread_cond_destroy(&pool->workReady);
    pthread_mutex_destroy(&pool->mutex);
    freeBytes(stream, pool);
}

// Appends one byte at bit position joinedBits; the bits past the position in
// its byte are zero, so OR-ing keeps what is there.
inline void appendByte(CompressPool *pool, uint8_t b)
{
    const int64_t index = pool->joinedBits >> 3;
    const int shift = static_cast<int>(pool->joinedBits & 7);
    if (shift == 0) {
        pool->joined[index] = b;
    } else {
        pool->joined[index] = static_cast<uint8_t>(pool->joined[index] | (b >> shift));
        pool->joined[index + 1] = static_cast<uint8_t>(b << (8 - shift));
    }
    pool->joinedBits += 8;
}

// The top `count` bits of `bits` (at most 32; the rest zero).
void appendTopBits(CompressPool *pool, uint32_t bits, int32_t count)
{
    const int32_t bytes = (count + 7) / 8;
    for (int32_t i = 0; i < bytes; i++) appendByte(pool, static_cast<uint8_t>(bits >> (24 - 8 * i)));
    pool->joinedBits -= 8 * bytes - count;
}

void appendBytes(CompressPool *pool, const uint8_t *bytes, int32_t count)
{
    if ((pool->joinedBits & 7) == 0) {
        std::memcpy(pool->joined + (pool->joinedBits >> 3), bytes, size_t(count));
        pool->joinedBits += int64_t{count} * 8;
        return;
    }
    for (int32_t i = 0; i < count; i++) appendByte(pool, bytes[i]);
}

void appendUInt32(CompressPool *pool, uint32_t u)
{
    for (int shift = 24; shift >= 0; shift -= 8) appendByte(pool, static_cast<uint8_t>(u >> shift));
}

// Moves the bytes not yet released (the bits held back) to the front.
void compactJoined(CompressPool *pool)
{
    const int32_t held = static_cast<int32_t>((pool->joinedBits + 7) >> 3) - pool->released;
    std::memmove(pool->joined, pool->joined + pool->released, size_t(held));
    pool->joinedBits -= int64_t{pool->released} * 8;
    pool->released = 0;
    pool->copied = 0;
}

// Writes the oldest job's bits and frees its slot.
void joinJob(CompressState *s, CompressPool *pool, const Job &job)
{
    compactJoined(pool);
    CompressState *slot = pool->slots[job.slot];
    bool wrote = false;
    int64_t lastWrite = 0;
    if (job.first) {
        appendBytes(pool, QK_STREAM_MAGIC, sizeof QK_STREAM_MAGIC);
        appendByte(pool, static_cast<uint8_t>('0' + s->blockSize100k));
        lastWrite = pool->joinedBits - 8;
        wrote = true;
    }
    if (slot->blockLength > 0) {
        s->streamChecksum = (s->streamChecksum << 1) | (s->streamChecksum >> 31);
        s->streamChecksum ^= slot->blockChecksum;
        appendBytes(pool, slot->outputBytes, slot->outputCount);
        appendTopBits(pool, slot->bitBuffer, slot->bitCount);
        lastWrite = pool->joinedBits - slot->lastCodeLength;
        wrote = true;
    }
    if (job.last) {
        appendBytes(pool, QK_END_SIGNATURE, sizeof QK_END_SIGNATURE);
        appendUInt32(pool, s->streamChecksum);
        pool->released = static_cast<int32_t>((pool->joinedBits + 7) >> 3);
    } else if (wrote) {
        pool->released = static_cast<int32_t>(lastWrite >> 3);
    }
}

// Fewer workers than asked for still code every block.
bool startWorkers(CompressPool *pool)
{
    pool->workerCount = startThreads(pool->workers, pool->threadCount, workerLoop,
                                     [pool](int32_t i) { return static_cast<void *>(&pool->workSets[i]); });
    return pool->workerCount > 0;
}

}  // namespace

bool QK2_poolStart(CompressState *s, int threads)
{
    QkStream *stream = s->stream;
    auto *pool = static_cast<CompressPool *>(allocBytes(stream, sizeof(CompressPool)));
    if (pool == nullptr) return false;
    std::memset(pool, 0, sizeof(CompressPool));
    pthread_mutex_init(&pool->mutex, nullptr);
    pthread_cond_init(&pool->workReady, nullptr);
    pthread_cond_init(&pool->workDone, nullptr);
    pool->threadCount = threads;
    pool->slotCount = threads + 1 + kSpareSlots;
    pool->filling = -1;
    const size_t slotCount = size_t(pool->slotCount);
    pool->slots = static_cast<CompressState **>(allocBytes(stream, slotCount * sizeof(CompressState *)));
    pool->status = static_cast<int32_t *>(allocBytes(stream, slotCount * sizeof(int32_t)));
    pool->jobs = static_cast<Job *>(allocBytes(stream, slotCount * sizeof(Job)));
    pool->workers = static_cast<pthread_t *>(allocBytes(stream, size_t(threads) * sizeof(pthread_t)));
    pool->workSets = static_cast<WorkSet *>(allocBytes(stream, size_t(threads) * sizeof(WorkSet)));
    pool->joined = static_cast<uint8_t *>(allocBytes(stream, joinCapacity(s)));
    bool ok = pool->slots != nullptr && pool->status != nullptr && pool->jobs != nullptr &&
              pool->workers != nullptr && pool->workSets != nullptr && pool->joined != nullptr;
    if (pool->workSets != nullptr) {
        const size_t n = size_t(100000) * size_t(s->blockSize100k);
        for (int32_t i = 0; i < threads; i++) {
            WorkSet &set = pool->workSets[i];
            set.pool = pool;
            set.workArray1 = ok ? static_cast<uint32_t *>(allocBytes(stream, n * 4)) : nullptr;
            set.bucketTable = ok ? static_cast<uint32_t *>(allocBytes(stream, 65537 * 4)) : nullptr;
            ok = ok && set.workArray1 != nullptr && set.bucketTable != nullptr;
        }
    }
    if (pool->slots != nullptr)
        for (int32_t i = 0; i < pool->slotCount; i++) pool->slots[i] = nullptr;
    for (int32_t i = 0; ok && i < pool->slotCount; i++) {
        pool->slots[i] = newSlot(s);
        pool->status[i] = SLOT_FREE;
        ok = pool->slots[i] != nullptr;
    }
    if (ok) ok = startWorkers(pool);
    if (!ok) {
        stopWorkers(pool);
        releasePool(stream, pool);
        return false;
    }
    s->pool = pool;
    return QK2_poolTakeSlot(s);
}

void QK2_poolStop(CompressState *s)
{
    CompressPool *pool = s->pool;
    if (pool == nullptr) return;
    stopWorkers(pool);
    releasePool(s->stream, pool);
    s->pool = nullptr;
    s->blockBytes = nullptr;
}

void QK2_poolSubmit(CompressState *s, bool lastBlock)
{
    CompressPool *pool = s->pool;
    const int32_t index = pool->filling;
    CompressState *slot = pool->slots[index];
    // The slot codes from an empty bit writer and never writes the header:
    // block number 1 is only what makes compressBlock write it.
    slot->blockLength = s->blockLength;
    slot->blockChecksum = s->blockChecksum;
    std::memcpy(slot->byteUsed, s->byteUsed, sizeof slot->byteUsed);
    slot->blockNumber = 2;
    slot->outputCount = 0;
    slot->outputBytes = slot->blockBytes + slot->blockLength;
    slot->bitBuffer = 0;
    slot->bitCount = 0;
    {
        Lock lock(&pool->mutex);
        pool->jobs[(pool->jobHead + pool->jobCount) % pool->slotCount] =
            Job{index, s->blockNumber == 1, lastBlock};
        pool->jobCount++;
        pool->status[index] = s->blockLength > 0 ? SLOT_QUEUED : SLOT_DONE;
    }
    pool->filling = -1;
    s->blockBytes = nullptr;
    if (s->blockLength > 0) pthread_cond_signal(&pool->workReady);
}

bool QK2_poolTakeSlot(CompressState *s)
{
    CompressPool *pool = s->pool;
    Lock lock(&pool->mutex);
    for (int32_t i = 0; i < pool->slotCount; i++) {
        if (pool->status[i] != SLOT_FREE) continue;
        pool->status[i] = SLOT_FILLING;
        pool->filling = i;
        s->blockBytes = pool->slots[i]->blockBytes;
        return true;
    }
    return false;
}

bool QK2_poolJoin(CompressState *s, bool wait)
{
    CompressPool *pool = s->pool;
    if (pool->copied < pool->released) return false;
    Job job;
    {
        Lock lock(&pool->mutex);
        if (pool->jobCount == 0) return false;
        job = pool->jobs[pool->jobHead];
        if (pool->status[job.slot] != SLOT_DONE) {
            if (!wait) return false;
            while (pool->status[job.slot] != SLOT_DONE) pthread_cond_wait(&pool->workDone, &pool->mutex);
        }
    }
    joinJob(s, pool, job);
    Lock lock(&pool->mutex);
    pool->jobHead = (pool->jobHead + 1) % pool->slotCount;
    pool->jobCount--;
    pool->status[job.slot] = SLOT_FREE;
    return true;
}

bool QK2_poolCopyOutput(CompressState *s)
{
    CompressPool *pool = s->pool;
    QkStream *stream = s->stream;
    uint32_t count = static_cast<uint32_t>(pool->released - pool->copied);
    if (stream->availOut < count) count = stream->availOut;
    if (count == 0) return false;
    std::memcpy(stream->nextOut, pool->joined + pool->copied, count);
    pool->copied += static_cast<int32_t>(count);
    stream->availOut -= count;
    stream->nextOut += count;
    const uint32_t sum = stream->totalOutLo32 + count;
    if (sum < stream->totalOutLo32) stream->totalOutHi32++;
    stream->totalOutLo32 = sum;
    return true;
}

bool QK2_poolOutputPending(const CompressState *s) { return s->pool->copied < s->pool->released; }

bool QK2_poolIdle(const CompressState *s)
{
    CompressPool *pool = s->pool;
    Lock lock(&pool->mutex);
    return pool->jobCount == 0 && pool->copied >= pool->released;
}

}  // namespace qk2
