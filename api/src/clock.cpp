/*
 * Scales all library delays by one process-wide divisor, set only through testing::setTimeDivisor,
 * where 0 is stored as 1. scaled, sleepMs and pause each read the divisor afresh, so a change
 * applies to the next wait.
 */
#include "clock.h"

#include <time.h>

#include <atomic>

#include "testing.h"

namespace mvl {
namespace {
std::atomic<uint32_t> g_divisor{1};

void sleepMicroseconds(uint64_t us) {
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  // An interrupted nanosleep leaves the remaining time in ts, so the loop still completes the full
  // sleep.
  while (::nanosleep(&ts, &ts) != 0) {
  }
}
}  // namespace

namespace testing {
void setTimeDivisor(uint32_t divisor) { g_divisor.store(divisor ? divisor : 1); }
}  // namespace testing

namespace clock {

uint32_t scaled(uint32_t ms) {
  const uint32_t d = g_divisor.load(std::memory_order_relaxed);
  if (ms == 0 || d == 1) return ms;
  const uint32_t r = ms / d;
  return r ? r : 1;
}

void sleepMs(uint32_t ms) {
  const uint32_t d = g_divisor.load(std::memory_order_relaxed);
  sleepMicroseconds(static_cast<uint64_t>(ms) * 1000 / d);
}

void pause() {
  const uint32_t d = g_divisor.load(std::memory_order_relaxed);
  sleepMicroseconds(d == 1 ? 1000 : 200);
}

}  // namespace clock
}  // namespace mvl
