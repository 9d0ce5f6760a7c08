// SPDX-License-Identifier: MIT
// What the two worker pools share (qklib_threads.cpp for compressing streams,
// qklib_threads_decode.cpp for decompressing ones): the scoped lock, the
// stream's allocator for the pools' memory, and the starting and stopping of
// worker threads. Library-private, like qklib_private.h.
#pragma once

#include <csignal>
#include <cstdint>
#include <initializer_list>

#include <pthread.h>

#include "qklib.h"

namespace qk2 {

// Holds a pool's mutex for a scope.
class Lock {
  public:
    explicit Lock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Lock() { pthread_mutex_unlock(mutex_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

// The stream's allocFn takes an int count: a larger request is refused here.
inline void *allocBytes(QkStream *stream, size_t bytes)
{
    if (bytes > INT32_MAX) return nullptr;
    return stream->allocFn(stream->opaque, static_cast<int>(bytes), 1);
}

inline void freeBytes(QkStream *stream, void *p)
{
    if (p != nullptr) stream->freeFn(stream->opaque, p);
}

// Creates up to `wanted` threads running routine(argument(i)), with signals
// blocked while they are created, so that they start with them blocked:
// signals are the caller's thread's to act on. The faults a thread raises
// itself stay open, so that a crash in a worker reaches the program's fault
// handler (which cleans up) instead of killing the process unannounced.
// Returns how many started; fewer than asked for still do all the work.
template <class Argument>
int32_t startThreads(pthread_t *threads, int32_t wanted, void *(*routine)(void *), Argument argument)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int32_t started = 0;
    while (started < wanted && pthread_create(&threads[started], nullptr, routine, argument(started)) == 0)
        started++;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Sets `stopping` under the lock, wakes every thread waiting on `wake`, and
// joins the `count` threads, which finish the job they are on first.
inline void stopThreads(pthread_mutex_t *mutex, pthread_cond_t *wake, bool *stopping, pthread_t *threads,
                        int32_t count)
{
    {
        Lock lock(mutex);
        *stopping = true;
    }
    pthread_cond_broadcast(wake);
    for (int32_t i = 0; i < count; i++) pthread_join(threads[i], nullptr);
}

}  // namespace qk2
