// Lock annotations that clang checks at compile time (-Wthread-safety), and the in-process mutex
// and locks that carry them: a member marked VT_GUARDED_BY(m) read or written without m held,
// or a helper marked VT_REQUIRES(m) called without it, fails the clang build. Under other
// compilers the annotations expand to nothing and the types cost what std::mutex costs.
//
// sync::Mutex is a thread mutex inside one process; platform::Mutex (kernel_objects.h) is the
// named one that processes share.
#ifndef VELTRANE_PLATFORM_THREAD_SAFETY_H
#define VELTRANE_PLATFORM_THREAD_SAFETY_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT_THREAD_ANNOTATION(x)
#endif

#define VT_CAPABILITY(name) VT_THREAD_ANNOTATION(capability(name))
#define VT_SCOPED_CAPABILITY VT_THREAD_ANNOTATION(scoped_lockable)
#define VT_GUARDED_BY(m) VT_THREAD_ANNOTATION(guarded_by(m))
#define VT_PT_GUARDED_BY(m) VT_THREAD_ANNOTATION(pt_guarded_by(m))
#define VT_ACQUIRED_BEFORE(...) VT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VT_ACQUIRED_AFTER(...) VT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VT_REQUIRES(...) VT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VT_ACQUIRE(...) VT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VT_RELEASE(...) VT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VT_TRY_ACQUIRE(...) VT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VT_EXCLUDES(...) VT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VT_ASSERT_CAPABILITY(m) VT_THREAD_ANNOTATION(assert_capability(m))
#define VT_RETURN_CAPABILITY(m) VT_THREAD_ANNOTATION(lock_returned(m))
#define VT_NO_THREAD_SAFETY_ANALYSIS VT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform::sync {

class VT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VT_ACQUIRE() { mutex_.lock(); }
  void unlock() VT_RELEASE() { mutex_.unlock(); }
  bool try_lock() VT_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

// Holds the mutex for its scope (std::lock_guard).
class VT_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Mutex& mutex) VT_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~LockGuard() VT_RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& mutex_;
};

// Holds the mutex for its scope, may let it go and take it again, and waits on a
// std::condition_variable. The analysis takes the mutex as held across a wait, which is what
// the caller sees: the wait gives it back before it returns.
class VT_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) VT_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() VT_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() VT_ACQUIRE() { lock_.lock(); }
  void unlock() VT_RELEASE() { lock_.unlock(); }

  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }
  template <class Rep, class Period>
  std::cv_status waitFor(std::condition_variable& cv,
                         const std::chrono::duration<Rep, Period>& span) {
    return cv.wait_for(lock_, span);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform::sync

#endif
