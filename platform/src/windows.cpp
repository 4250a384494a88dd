// The process's window table: queued message windows and sink windows.
#include "platform/windows.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <unordered_map>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "platform/thread_safety.h"

namespace platform {
namespace {

// As many posted messages as one queue holds before posting fails (a reader that stopped
// taking them must not make the poster run out of memory).
constexpr std::size_t kQueueLimit = 10000;

struct Window {
  std::function<void(const Message&)> sink;  // empty for a queued window
  sync::Mutex mutex;
  std::condition_variable changed;
  std::deque<Message> queue VT_GUARDED_BY(mutex);
  bool destroyed VT_GUARDED_BY(mutex) = false;
  int sinkCalls VT_GUARDED_BY(mutex) = 0;  // sink calls in progress
  // Readable while the queue holds a message; made on first ask.
  int readyFd VT_GUARDED_BY(mutex) = -1;

  ~Window() {
    if (readyFd >= 0) os::closeFile(readyFd);
  }
  // After the queue changed: the fd follows the queue's emptiness.
  void updateReadyFd(bool wasEmpty) VT_REQUIRES(mutex) {
    if (readyFd < 0) return;
    if (wasEmpty && (!queue.empty() || destroyed)) {
      os::raiseReady(readyFd);
    } else if (!wasEmpty && queue.empty() && !destroyed) {
      os::lowerReady(readyFd);
    }
  }
  bool takeable() const VT_REQUIRES(mutex) { return destroyed || !queue.empty(); }
};

struct WindowTable {
  sync::Mutex mutex;
  std::unordered_map<WindowHandle, std::shared_ptr<Window>> windows VT_GUARDED_BY(mutex);
  WindowHandle next VT_GUARDED_BY(mutex) = 0x00010000;
};

WindowTable& table() {
  static auto* instance = new WindowTable;  // outlives every static destructor that posts
  return *instance;
}

// The windows whose sinks run on this thread (a sink may destroy its own window).
thread_local const Window* t_inSink = nullptr;

std::shared_ptr<Window> find(WindowHandle handle) {
  WindowTable& t = table();
  sync::LockGuard lock(t.mutex);
  auto it = t.windows.find(handle);
  return it == t.windows.end() ? nullptr : it->second;
}

WindowHandle add(std::shared_ptr<Window> window) {
  WindowTable& t = table();
  sync::LockGuard lock(t.mutex);
  // Handles go up and wrap; one is reused only after four billion others.
  WindowHandle handle;
  do {
    handle = t.next++;
  } while (handle == 0 || t.windows.contains(handle));
  t.windows.emplace(handle, std::move(window));
  return handle;
}

}  // namespace

WindowHandle createMessageWindow() { return add(std::make_shared<Window>()); }

WindowHandle createWindow(std::function<void(const Message&)> sink) {
  if (!sink) {
    setLastError(err::kInvalidParameter);
    return 0;
  }
  auto window = std::make_shared<Window>();
  window->sink = std::move(sink);
  return add(std::move(window));
}

bool destroyWindow(WindowHandle handle) {
  std::shared_ptr<Window> window;
  {
    WindowTable& t = table();
    sync::LockGuard lock(t.mutex);
    auto it = t.windows.find(handle);
    if (it == t.windows.end()) {
      setLastError(err::kInvalidWindowHandle);
      return false;
    }
    window = std::move(it->second);
    t.windows.erase(it);
  }
  sync::UniqueLock lock(window->mutex);
  const bool wasEmpty = window->queue.empty();
  window->destroyed = true;
  window->queue.clear();
  window->updateReadyFd(wasEmpty);
  window->changed.notify_all();
  // Once destroyWindow returns, no sink call is running (other than the caller's own).
  const int own = t_inSink == window.get() ? 1 : 0;
  while (window->sinkCalls > own) lock.wait(window->changed);
  return true;
}

bool isWindow(WindowHandle handle) { return find(handle) != nullptr; }

bool postMessage(WindowHandle handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<Window> window = find(handle);
  if (!window) {
    setLastError(err::kInvalidWindowHandle);
    return false;
  }
  const Message posted{handle, message, wParam, lParam};
  if (window->sink) {
    {
      sync::LockGuard lock(window->mutex);
      if (window->destroyed) {
        setLastError(err::kInvalidWindowHandle);
        return false;
      }
      ++window->sinkCalls;
    }
    const Window* outer = t_inSink;
    t_inSink = window.get();
    window->sink(posted);
    t_inSink = outer;
    sync::LockGuard lock(window->mutex);
    if (--window->sinkCalls == 0) window->changed.notify_all();
    return true;
  }
  sync::LockGuard lock(window->mutex);
  if (window->destroyed) {
    setLastError(err::kInvalidWindowHandle);
    return false;
  }
  if (window->queue.size() >= kQueueLimit) {
    setLastError(err::kNotEnoughQuota);
    return false;
  }
  const bool wasEmpty = window->queue.empty();
  window->queue.push_back(posted);
  window->updateReadyFd(wasEmpty);
  window->changed.notify_one();
  return true;
}

bool getMessage(WindowHandle handle, Message* out, uint32_t timeoutMs) {
  std::shared_ptr<Window> window = find(handle);
  if (!window || window->sink || !out) {
    setLastError(window && !out ? err::kInvalidParameter : err::kInvalidWindowHandle);
    return false;
  }
  sync::UniqueLock lock(window->mutex);
  if (timeoutMs == kInfinite) {
    while (!window->takeable()) lock.wait(window->changed);
  } else {
    // A look without a wait (the GUI's drain after each wake) never sleeps: a timed wait on the
    // condition blocks in the kernel even for a deadline already past, and gives up the CPU.
    if (timeoutMs != 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (!window->takeable()) {
        if (lock.waitUntil(window->changed, deadline) == std::cv_status::timeout) break;
      }
    }
    if (!window->takeable()) {
      setLastError(err::kWaitTimeout);
      return false;
    }
  }
  if (window->destroyed) {
    setLastError(err::kInvalidWindowHandle);
    return false;
  }
  *out = window->queue.front();
  window->queue.pop_front();
  window->updateReadyFd(false);
  return true;
}

int messageWindowFd(WindowHandle handle) {
  std::shared_ptr<Window> window = find(handle);
  if (!window || window->sink) {
    setLastError(err::kInvalidWindowHandle);
    return -1;
  }
  sync::LockGuard lock(window->mutex);
  if (window->readyFd < 0) {
    window->readyFd = os::makeReadyDescriptor();
    if (window->readyFd < 0) {
      setLastError(err::kNotEnoughMemory);
      return -1;
    }
    if (!window->queue.empty()) os::raiseReady(window->readyFd);
  }
  return window->readyFd;
}

}  // namespace platform
