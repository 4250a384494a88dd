// One clock for every sleep, tick and bounded wait of the library, so that tests can run the
// fixed delays (Shutdown's 2.5 s, the watcher's 50 ms ticks) faster. libVeltrane310.so never
// changes the rate: only tests linking the core library call testing::setTimeDivisor.
#pragma once
#include <cstdint>

namespace mvl::clock {

// ms of library time in real milliseconds (at least 1 for a non-zero ms).
uint32_t scaled(uint32_t ms);
// Sleeps ms of library time.
void sleepMs(uint32_t ms);
// Short pause of a polling loop (about 1 ms of real time, shorter when sped up).
void pause();

}  // namespace mvl::clock
