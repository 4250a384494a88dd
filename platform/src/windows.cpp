// The process's window table: queued message windows and sink windows.
#include "platform/windows.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "os/os.h"

namespace platform {
namespace {

// As many posted messages as one queue holds before posting fails (a reader that stopped
// taking them must not make the poster run out of memory).
constexpr std::size_t kQueueLimit = 10000;

struct Window {
  std::function<void(const Message&)> sink;  // empty for a queued window
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> queue;
  bool destroyed = false;
  int sinkCalls = 0;  // sink calls in progress
  int readyFd = -1;   // readable while the queue holds a message; made on first ask

  ~Window() {
    if (readyFd >= 0) os::closeFile(readyFd);
  }
  // Called with mutex held after the queue changed: the fd follows the queue's emptiness.
  void updateReadyFd(bool wasEmpty) {
    if (readyFd < 0) return;
    if (wasEmpty && (!queue.empty() || destroyed)) {
      os::raiseReady(readyFd);
    } else if (!wasEmpty && queue.empty() && !destroyed) {
      os::lowerReady(readyFd);
    }
  }
};

struct WindowTable {
  std::mutex mutex;
  std::unordered_map<WindowHandle, std::shared_ptr<Window>> windows;
  WindowHandle next = 0x00010000;
};

WindowTable& table() {
  static auto* instance = new WindowTable;  // outlives every static destructor that posts
  return *instance;
}

// The windows whose sinks run on this thread (a sink may destroy its own window).
thread_local const Window* t_inSink = nullptr;

std::shared_ptr<Window> find(WindowHandle handle) {
  WindowTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.windows.find(handle);
  return it == t.windows.end() ? nullptr : it->second;
}

WindowHandle add(std::shared_ptr<Window> window) {
  WindowTable& t = table();
  std::lock_guard lock(t.mutex);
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
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(handle);
    if (it == t.windows.end()) {
      setLastError(err::kInvalidWindowHandle);
      return false;
    }
    window = std::move(it->second);
    t.windows.erase(it);
  }
  std::unique_lock lock(window->mutex);
  const bool wasEmpty = window->queue.empty();
  window->destroyed = true;
  window->queue.clear();
  window->updateReadyFd(wasEmpty);
  window->changed.notify_all();
  // Once destroyWindow returns, no sink call is running (other than the caller's own).
  const int own = t_inSink == window.get() ? 1 : 0;
  window->changed.wait(lock, [&] { return window->sinkCalls <= own; });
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
      std::lock_guard lock(window->mutex);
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
    std::lock_guard lock(window->mutex);
    if (--window->sinkCalls == 0) window->changed.notify_all();
    return true;
  }
  std::lock_guard lock(window->mutex);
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
  std::unique_lock lock(window->mutex);
  auto ready = [&] { return window->destroyed || !window->queue.empty(); };
  if (timeoutMs == kInfinite) {
    window->changed.wait(lock, ready);
  } else if (!window->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    setLastError(err::kWaitTimeout);
    return false;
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
  std::lock_guard lock(window->mutex);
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
