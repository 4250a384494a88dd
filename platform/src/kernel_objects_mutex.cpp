// Mutexes owned by a thread of any process: a robust, process-shared pthread mutex in the
// object's file, with the recursion counted beside it. The kernel marks the mutex when its
// owner dies, which is what makes an abandoned mutex visible to the next waiter.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "kernel_objects_internal.h"
#include "platform/errors.h"

namespace platform {
namespace {

using detail::MutexLayout;
using detail::ObjectKind;
using detail::SharedObject;
using detail::TryResult;

static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "the robust futex word leads the mutex");

// The robust futex word: the owner's thread id, or 0 / the owner-died mark.
uint32_t ownerOf(MutexLayout* layout) {
  auto* lockWord = reinterpret_cast<uint32_t*>(&layout->mutex);
  return std::atomic_ref<uint32_t>(*lockWord).load(std::memory_order_relaxed) & FUTEX_TID_MASK;
}

bool ownedByCaller(MutexLayout* layout) { return ownerOf(layout) == currentThreadId(); }

TryResult acquired(MutexLayout* layout, int rc) {
  switch (rc) {
    case 0:
      layout->recursion = 1;
      if (layout->abandoned) {
        layout->abandoned = 0;
        return TryResult::Abandoned;
      }
      return TryResult::Signaled;
    case EOWNERDEAD:
      pthread_mutex_consistent(&layout->mutex);
      layout->recursion = 1;
      layout->abandoned = 0;
      return TryResult::Abandoned;
    case EBUSY:
    case ETIMEDOUT:
      return TryResult::NotReady;
    default:
      setLastError(err::kInvalidHandle);
      return TryResult::Failed;
  }
}

bool validMutex(const std::byte* data, std::size_t size) {
  if (size < sizeof(MutexLayout)) return false;
  const auto* layout = reinterpret_cast<const MutexLayout*>(data);
  return layout->magic == detail::kMutexMagic && layout->version == detail::kLayoutVersion;
}

}  // namespace

namespace detail {

TryResult lockMutex(Waitable::Impl& impl, uint32_t timeoutMs) {
  MutexLayout* layout = impl.mutex;
  if (ownedByCaller(layout)) {
    if (layout->recursion == UINT32_MAX) {
      setLastError(err::kNotEnoughMemory);
      return TryResult::Failed;
    }
    ++layout->recursion;
    return TryResult::Signaled;
  }
  if (timeoutMs == 0) return acquired(layout, pthread_mutex_trylock(&layout->mutex));
  if (timeoutMs == kInfinite) return acquired(layout, pthread_mutex_lock(&layout->mutex));

  // Timed waits look at the mutex in growing slices: the timed lock of the C library keys its
  // time-out to the real-time clock and is not understood by the race detector when it reports
  // a dead owner.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000000000LL + now.tv_nsec + timeoutMs * 1000000LL;
  long long sliceNs = 50000;
  for (;;) {
    TryResult r = acquired(layout, pthread_mutex_trylock(&layout->mutex));
    if (r != TryResult::NotReady) return r;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = deadline - (now.tv_sec * 1000000000LL + now.tv_nsec);
    if (left <= 0) return TryResult::NotReady;
    const long long nap = std::min(left, sliceNs);
    const timespec pause{static_cast<time_t>(nap / 1000000000LL), static_cast<long>(nap % 1000000000LL)};
    ::nanosleep(&pause, nullptr);
    sliceNs = std::min(sliceNs * 2, 2000000LL);
  }
}

}  // namespace detail

struct Mutex::State {
  std::unique_ptr<SharedObject> object;
  MutexLayout* layout = nullptr;
  Waitable::Impl impl{Waitable::Impl::Kind::Mutex};
};

Mutex::Mutex(std::unique_ptr<State> state) : state_(std::move(state)) {}

Mutex::~Mutex() {
  MutexLayout* layout = state_->layout;
  uint32_t owner = ownerOf(layout);
  if (owner == currentThreadId()) {
    // A locked robust mutex must not stay on the thread's list once its memory is unmapped, so
    // closing the owner's handle lets the mutex go, as abandoned: its holder never released it.
    layout->recursion = 0;
    layout->abandoned = 1;
    pthread_mutex_unlock(&layout->mutex);
  } else if (owner != 0 && ::syscall(SYS_tgkill, ::getpid(), owner, 0) == 0) {
    // Held by another thread of this process: its robust list still points into the mapping.
    state_->object->keepMappingForever();
  }
}

std::unique_ptr<Mutex> Mutex::create(std::string_view name, bool initiallyOwned, bool* existed) {
  bool found = false;
  SharedObject::Recipe recipe{};
  recipe.kind = ObjectKind::Mutex;
  recipe.name = name;
  recipe.createSize = sizeof(MutexLayout);
  recipe.mayCreate = true;
  recipe.init = [&](std::byte* data, std::size_t) {
    auto* layout = reinterpret_cast<MutexLayout*>(data);
    layout->magic = detail::kMutexMagic;
    layout->version = detail::kLayoutVersion;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&layout->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // Owned before anyone else can see it.
    if (initiallyOwned) acquired(layout, pthread_mutex_lock(&layout->mutex));
  };
  recipe.discard = [&](std::byte* data) {
    auto* layout = reinterpret_cast<MutexLayout*>(data);
    if (initiallyOwned) pthread_mutex_unlock(&layout->mutex);
    pthread_mutex_destroy(&layout->mutex);
  };
  recipe.valid = validMutex;
  auto object = SharedObject::acquire(recipe, &found);
  if (existed) *existed = found;
  if (!object) return nullptr;
  uint32_t error = lastError();
  auto state = std::make_unique<State>();
  state->layout = reinterpret_cast<MutexLayout*>(object->data());
  state->object = std::move(object);
  state->impl.mutex = state->layout;
  auto mutex = std::unique_ptr<Mutex>(new Mutex(std::move(state)));
  setLastError(error);
  return mutex;
}

std::unique_ptr<Mutex> Mutex::open(std::string_view name) {
  SharedObject::Recipe recipe{};
  recipe.kind = ObjectKind::Mutex;
  recipe.name = name;
  recipe.mayCreate = false;
  recipe.valid = validMutex;
  auto object = SharedObject::acquire(recipe, nullptr);
  if (!object) return nullptr;
  auto state = std::make_unique<State>();
  state->layout = reinterpret_cast<MutexLayout*>(object->data());
  state->object = std::move(object);
  state->impl.mutex = state->layout;
  return std::unique_ptr<Mutex>(new Mutex(std::move(state)));
}

bool Mutex::release() {
  MutexLayout* layout = state_->layout;
  if (!ownedByCaller(layout)) {
    setLastError(err::kNotOwner);
    return false;
  }
  if (--layout->recursion == 0) pthread_mutex_unlock(&layout->mutex);
  return true;
}

Waitable::Impl& Mutex::impl() { return state_->impl; }

}  // namespace platform
