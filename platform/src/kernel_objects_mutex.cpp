// Mutexes owned by a thread of any process: a robust, process-shared pthread mutex in the
// object's file, with the recursion counted beside it. The kernel marks the mutex when its
// owner dies, which is what makes an abandoned mutex visible to the next waiter.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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
      return TryResult::Signaled;
    case EOWNERDEAD:
      pthread_mutex_consistent(&layout->mutex);
      layout->recursion = 1;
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

  // The mutex times out on the real-time clock; the monotonic deadline decides when to stop,
  // so a clock step neither cuts a wait short nor stretches it.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  for (;;) {
    timespec now{}, wall{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long leftNs = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    if (leftNs <= 0) return acquired(layout, pthread_mutex_trylock(&layout->mutex));
    ::clock_gettime(CLOCK_REALTIME, &wall);
    long long wallNs = wall.tv_nsec + leftNs;
    wall.tv_sec += static_cast<time_t>(wallNs / 1000000000LL);
    wall.tv_nsec = static_cast<long>(wallNs % 1000000000LL);
    int rc = pthread_mutex_timedlock(&layout->mutex, &wall);
    if (rc != ETIMEDOUT) return acquired(layout, rc);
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
    // Closing the owner's handle lets the mutex go: a locked robust mutex must not stay on the
    // thread's list once its memory is unmapped.
    layout->recursion = 0;
    pthread_mutex_unlock(&layout->mutex);
  } else if (owner != 0 && ::syscall(SYS_tgkill, ::getpid(), owner, 0) == 0) {
    // Held by another thread of this process: its robust list still points into the mapping.
    state_->object->keepMappingForever();
  }
}

std::unique_ptr<Mutex> Mutex::create(std::string_view name, bool initiallyOwned, bool* existed) {
  bool found = false;
  SharedObject::Spec spec{};
  spec.kind = ObjectKind::Mutex;
  spec.name = name;
  spec.createSize = sizeof(MutexLayout);
  spec.mayCreate = true;
  spec.init = [&](std::byte* data, std::size_t) {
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
  spec.discard = [&](std::byte* data) {
    auto* layout = reinterpret_cast<MutexLayout*>(data);
    if (initiallyOwned) pthread_mutex_unlock(&layout->mutex);
    pthread_mutex_destroy(&layout->mutex);
  };
  spec.valid = validMutex;
  auto object = SharedObject::acquire(spec, &found);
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
  SharedObject::Spec spec{};
  spec.kind = ObjectKind::Mutex;
  spec.name = name;
  spec.mayCreate = false;
  spec.valid = validMutex;
  auto object = SharedObject::acquire(spec, nullptr);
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
