// Threads, ids, sleeps and thread-local slots.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "kernel_objects_internal.h"
#include "platform/errors.h"

namespace platform {
namespace {

// Sanitizer builds need far more stack than the caller's minimum suggests.
constexpr std::size_t kLeastStack = 256 * 1024;

thread_local uint32_t t_threadId = 0;

struct ForkHook {
  // The child's only thread has a new id; forget the parent's.
  ForkHook() { pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; }); }
};
ForkHook g_forkHook;

}  // namespace

uint32_t currentThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<uint32_t>(::gettid());
  return t_threadId;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool processAlive(uint32_t processId) {
  if (processId == 0 || processId > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(processId), 0) != 0 && errno != EPERM) return false;
  // A zombie has died; only its parent has not collected it yet.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", processId);
  FILE* f = std::fopen(path, "re");
  if (!f) return true;
  char buffer[512];
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  // The state follows the parenthesised command name, which may itself hold ')'.
  const char* close = nullptr;
  for (const char* p = buffer; *p; ++p) {
    if (*p == ')') close = p;
  }
  if (!close || close[1] == '\0' || close[2] == '\0') return true;
  return close[2] != 'Z' && close[2] != 'X';
}

void sleepMs(uint32_t ms) {
  if (ms == kInfinite) {
    for (;;) ::pause();
  }
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// ---- threads ----

namespace {
struct ThreadCore {
  std::function<void()> body;
  pthread_t handle{};
  std::atomic<uint32_t> id{0};
  std::atomic<bool> finished{false};
  std::mutex joinMutex;
  bool joined = false;

  void join() {
    if (pthread_equal(handle, pthread_self())) {
      // A thread that lets go of its own Thread object cannot join itself.
      std::lock_guard lock(joinMutex);
      if (!joined) pthread_detach(handle);
      joined = true;
      return;
    }
    std::lock_guard lock(joinMutex);
    if (!joined) pthread_join(handle, nullptr);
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

  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t stack = std::max(stackSize, kLeastStack);
  stack = (stack + page - 1) / page * page;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack);
  auto* arg = new std::shared_ptr<ThreadCore>(core);
  if (rc == 0) rc = pthread_create(&core->handle, &attr, threadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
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
std::mutex g_slotMutex;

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
  std::lock_guard lock(g_slotMutex);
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
  std::lock_guard lock(g_slotMutex);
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
