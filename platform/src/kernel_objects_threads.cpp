// Threads, ids, sleeps and thread-local slots.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "kernel_objects_internal.h"
#include "os/os.h"
#include "platform/errors.h"
#include "platform/thread_safety.h"

namespace platform {
namespace {

// Sanitizer builds need far more stack than the caller's minimum suggests.
constexpr std::size_t kLeastStack = 256 * 1024;

}  // namespace

uint32_t currentThreadId() { return os::currentThreadId(); }

uint32_t currentProcessId() { return os::currentProcessId(); }

bool processAlive(uint32_t processId) { return os::processAlive(processId); }

void sleepMs(uint32_t ms) {
  if (ms == kInfinite) os::sleepForever();
  const uint64_t until = os::monotonicNs() + ms * uint64_t{1000000};
  while (!os::sleepUntil(until)) {
  }
}

// ---- threads ----

namespace {
struct ThreadCore {
  std::function<void()> body;
  os::NativeThread handle;
  std::atomic<uint32_t> id{0};
  std::atomic<bool> finished{false};
  sync::Mutex joinMutex;
  bool joined VT_GUARDED_BY(joinMutex) = false;

  void join() {
    if (os::isCallingThread(handle)) {
      // A thread that lets go of its own Thread object cannot join itself.
      sync::LockGuard lock(joinMutex);
      if (!joined) os::detachThread(handle);
      joined = true;
      return;
    }
    sync::LockGuard lock(joinMutex);
    if (!joined) os::joinThread(handle);
    joined = true;
  }
};

void* threadMain(void* arg) {
  // The running thread shares the core with its Thread object, which may go first.
  std::shared_ptr<ThreadCore> core = std::move(*static_cast<std::shared_ptr<ThreadCore>*>(arg));
  delete static_cast<std::shared_ptr<ThreadCore>*>(arg);
  core->id.store(currentThreadId(), std::memory_order_release);
  core->id.notify_all();
  core->body();
  core->body = nullptr;
  core->finished.store(true, std::memory_order_release);
  return nullptr;
}
}  // namespace

struct Thread::State {
  std::shared_ptr<ThreadCore> core;
};

Thread::Thread(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Thread> Thread::start(std::function<void()> body, std::size_t stackSize) {
  if (!body) {
    setLastError(err::kInvalidParameter);
    return nullptr;
  }
  auto core = std::make_shared<ThreadCore>();
  core->body = std::move(body);

  auto* arg = new std::shared_ptr<ThreadCore>(core);
  if (!os::startThread(&core->handle, std::max(stackSize, kLeastStack), threadMain, arg)) {
    delete arg;
    setLastError(err::kNotEnoughMemory);
    return nullptr;
  }
  core->id.wait(0, std::memory_order_acquire);
  auto state = std::make_unique<State>();
  state->core = std::move(core);
  return std::unique_ptr<Thread>(new Thread(std::move(state)));
}

Thread::~Thread() { state_->core->join(); }

uint32_t Thread::id() const { return state_->core->id.load(std::memory_order_acquire); }

void Thread::join() { state_->core->join(); }

bool Thread::finished() const { return state_->core->finished.load(std::memory_order_acquire); }

// ---- thread-local slots ----

namespace {

// Each slot's generation: odd while allocated. A value set on a thread counts only while the
// generation it was set under is current, so freeing a slot clears it on every thread at once.
std::array<std::atomic<uint32_t>, kTlsSlotCount> g_slotGeneration{};
sync::Mutex g_slotMutex;  // tlsAlloc and tlsFree, one at a time

struct TlsEntry {
  void* value;
  uint32_t generation;
};

struct TlsValues {
  std::unique_ptr<TlsEntry[]> entries;
  TlsEntry* get() {
    if (!entries) entries.reset(new TlsEntry[kTlsSlotCount]());
    return entries.get();
  }
};
thread_local TlsValues t_values;

}  // namespace

uint32_t tlsAlloc() {
  sync::LockGuard lock(g_slotMutex);
  for (uint32_t slot = 0; slot < kTlsSlotCount; ++slot) {
    uint32_t generation = g_slotGeneration[slot].load(std::memory_order_relaxed);
    if ((generation & 1) == 0) {
      g_slotGeneration[slot].store(generation + 1, std::memory_order_release);
      setLastError(err::kSuccess);
      return slot;
    }
  }
  setLastError(err::kNoMoreItems);
  return kTlsOutOfIndexes;
}

bool tlsFree(uint32_t slot) {
  sync::LockGuard lock(g_slotMutex);
  if (slot >= kTlsSlotCount || (g_slotGeneration[slot].load(std::memory_order_relaxed) & 1) == 0) {
    setLastError(err::kInvalidParameter);
    return false;
  }
  g_slotGeneration[slot].fetch_add(1, std::memory_order_release);
  return true;
}

void* tlsGetValue(uint32_t slot) {
  if (slot >= kTlsSlotCount) {
    setLastError(err::kInvalidParameter);
    return nullptr;
  }
  uint32_t generation = g_slotGeneration[slot].load(std::memory_order_acquire);
  setLastError(err::kSuccess);
  if ((generation & 1) == 0) return nullptr;
  const TlsEntry& entry = t_values.get()[slot];
  return entry.generation == generation ? entry.value : nullptr;
}

bool tlsSetValue(uint32_t slot, void* value) {
  if (slot >= kTlsSlotCount) {
    setLastError(err::kInvalidParameter);
    return false;
  }
  uint32_t generation = g_slotGeneration[slot].load(std::memory_order_acquire);
  if ((generation & 1) == 0) {
    setLastError(err::kInvalidParameter);
    return false;
  }
  t_values.get()[slot] = {value, generation};
  return true;
}

}  // namespace platform
