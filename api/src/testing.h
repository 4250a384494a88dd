// Hooks for the library's own tests and benchmarks. They live in the static core library only;
// libVeltrane310.so exports none of them and runs on real time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Veltrane310.h"

namespace mvl::testing {

// Runs every sleep, tick and bounded wait of the library divisor times faster (1: real time).
void setTimeDivisor(uint32_t divisor);

// Locks and unlocks the calling thread's connection's mutexes, so that everything this thread
// did so far happens before the workers' next step in ThreadSanitizer's eyes (a test playing the
// monitor orders them through the shared-memory events, which it cannot follow).
void handOver(int handle);

// How many times the listener of the calling thread's connection has handled the answer
// event (read the section, dispatched, posted); 0 for an unknown handle.
uint64_t batchesHandled(int handle);

// Number of threads in the list of calling threads.
int registeredThreads();
// Puts the calling thread into the list of calling threads without a table, as a registration whose
// slot could not be had leaves it; false when it is registered already or the list is full.
[[nodiscard]] bool registerWithoutTable();

// Runs an answer batch through the dispatcher of a connection that exists only in memory (no
// section, no workers), with the given blocks attached first: pending (MICR, claim, release,
// diagnostics, notification), status answers (real-time) and EASB slots (index = slot).
// Returns the blocks posted, in order.
struct DispatchResult {
  std::vector<MVL_REQUEST*> posted;
  bool monitorShutdown = false;
  bool statusInvalid = false;
  bool initialized = false;
  uint8_t status[4] = {};
  uint8_t modelId = 0, typeId = 0, romVersion = 0;
};
DispatchResult dispatchBatch(std::span<const uint8_t> batch, std::span<MVL_REQUEST* const> pending,
                             std::span<MVL_REQUEST* const> statusAnswers,
                             std::span<MVL_REQUEST* const> easb, uint32_t threadId);

}  // namespace mvl::testing
