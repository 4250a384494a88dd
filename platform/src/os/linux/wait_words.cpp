// Time and waits on shared words: the monotonic clock and futexes.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "os/os.h"

#ifndef SYS_futex_waitv
// Gives a monotonic clock in nanoseconds, absolute sleeps on it, and futex waits and wakes on
// 32-bit words that other processes may share. Every deadline is absolute monotonic nanoseconds,
// turned into a timespec by toTimespec. A single word waits through waitOnWord. Several words wait
// through futex_waitv; when the kernel answers ENOSYS, g_noWaitv records that and later calls
// sleep at most a millisecond before the caller looks again.
#define SYS_futex_waitv 449
#endif

namespace platform::os {
namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;

// For example, 2500000000 ns becomes 2 seconds and 500000000 nanoseconds.
timespec toTimespec(uint64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

// Relaxed access is enough: a stale false only costs one more ENOSYS call.
bool g_noWaitv = false;  // set once when the kernel lacks futex_waitv

}  // namespace

uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

bool sleepUntil(uint64_t deadlineNs) {
  const timespec until = toTimespec(deadlineNs);
  // clock_nanosleep returns its error number instead of setting errno; only EINTR counts as an
  // early end.
  return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != EINTR;
}

void sleepForever() {
  for (;;) ::pause();
}

// Futex calls on shared memory: never FUTEX_PRIVATE_FLAG, other processes wait on the word.
void waitOnWord(uint32_t* word, uint32_t expected, const uint64_t* deadlineNs) {
  timespec until{};
  // FUTEX_WAIT_BITSET takes an absolute timeout on the monotonic clock, unlike FUTEX_WAIT's
  // relative one, so the deadline is passed as it is.
  if (deadlineNs) until = toTimespec(*deadlineNs);
  ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadlineNs ? &until : nullptr, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void wakeAllOnWord(uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void waitOnAnyWord(uint32_t* const* words, std::size_t count, const uint64_t* deadlineNs) {
  // An all-zero seen array makes the wait last while every word is 0; count must not exceed
  // kMaxWaitWords.
  const uint32_t zeros[kMaxWaitWords] = {};
  waitWhileUnchanged(words, zeros, count, deadlineNs);
}

void waitWhileUnchanged(uint32_t* const* words, const uint32_t* seen, std::size_t count,
                        const uint64_t* deadlineNs) {
  if (count == 1) {
    waitOnWord(words[0], seen[0], deadlineNs);
    return;
  }
  timespec until{};
  if (deadlineNs) until = toTimespec(*deadlineNs);
  if (!__atomic_load_n(&g_noWaitv, __ATOMIC_RELAXED)) {
    struct futex_waitv waiters[kMaxWaitWords];
    std::memset(waiters, 0, sizeof waiters);
    for (std::size_t i = 0; i < count; ++i) {
      waiters[i].val = seen[i];
      waiters[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
      waiters[i].flags = FUTEX_32;
    }
    // futex_waitv's timeout is absolute on the named clock, the same one monotonicNs reads.
    long rc = ::syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u,
                        deadlineNs ? &until : nullptr, CLOCK_MONOTONIC);
    // Any other outcome, such as woken, timed out, value already changed or interrupted, just
    // returns, and the caller looks again.
    if (rc >= 0 || errno != ENOSYS) return;
    __atomic_store_n(&g_noWaitv, true, __ATOMIC_RELAXED);
  }
  // Older kernels: look again every millisecond.
  uint64_t slice = monotonicNs() + 1000000ULL;
  // The poll slice ends at the deadline when that comes sooner.
  if (deadlineNs && *deadlineNs < slice) slice = *deadlineNs;
  sleepUntil(slice);
}

}  // namespace platform::os
