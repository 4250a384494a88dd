// The shared mutex: a robust, process-shared pthread mutex. The kernel marks it when its owner
// dies, which is what makes an abandoned mutex visible to the next locker.
#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "os/os.h"

namespace platform::os {
namespace {

static_assert(sizeof(pthread_mutex_t) <= kProcessMutexBytes);
static_assert(alignof(pthread_mutex_t) <= alignof(ProcessMutex));
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0,
              "the robust futex word leads the mutex");

pthread_mutex_t* native(ProcessMutex& mutex) {
  return reinterpret_cast<pthread_mutex_t*>(mutex.storage);
}

LockResult result(ProcessMutex& mutex, int rc) {
  switch (rc) {
    case 0:
      return LockResult::Acquired;
    case EOWNERDEAD:
      pthread_mutex_consistent(native(mutex));
      return LockResult::OwnerDied;
    case EBUSY:
    case ETIMEDOUT:
      return LockResult::Busy;
    default:
      return LockResult::Failed;
  }
}

}  // namespace

void initProcessMutex(ProcessMutex& mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(native(mutex), &attr);
  pthread_mutexattr_destroy(&attr);
}

void destroyProcessMutex(ProcessMutex& mutex) { pthread_mutex_destroy(native(mutex)); }

LockResult lockProcessMutex(ProcessMutex& mutex) {
  return result(mutex, pthread_mutex_lock(native(mutex)));
}

LockResult tryLockProcessMutex(ProcessMutex& mutex) {
  return result(mutex, pthread_mutex_trylock(native(mutex)));
}

void unlockProcessMutex(ProcessMutex& mutex) { pthread_mutex_unlock(native(mutex)); }

// The robust futex word: the owner's thread id, or 0 / the owner-died mark.
uint32_t processMutexOwner(ProcessMutex& mutex) {
  auto* lockWord = reinterpret_cast<uint32_t*>(mutex.storage);
  return std::atomic_ref<uint32_t>(*lockWord).load(std::memory_order_relaxed) & FUTEX_TID_MASK;
}

}  // namespace platform::os
