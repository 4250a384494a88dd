// Calls from worker threads into the GUI thread that wait for their answer, and waits on the GUI
// thread that keep serving those calls. A worker that writes into a widget while the GUI thread
// waits for that worker therefore never deadlocks: the GUI thread's wait runs the call. Waits
// serve posted calls, posted messages and painting, but no user input, so the operator cannot
// re-enter a handler that is waiting.
#pragma once
#include <QObject>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QEventLoop;

namespace appkit {

bool onGuiThread();

// Makes the GUI thread's call queue; called on the GUI thread before workers call in (message
// windows, waits and the application object do it). Calls made before it exists fail.
void prepareGuiCalls();

// Runs fn on the GUI thread and returns when it has run (at once on the GUI thread). False when
// the GUI thread no longer serves calls (the application is gone), fn then has not run.
bool callOnGui(std::function<void()> fn);

template <class F>
auto callOnGuiFor(F&& fn) -> std::optional<decltype(fn())> {
  std::optional<decltype(fn())> result;
  if (!callOnGui([&] { result.emplace(fn()); })) return std::nullopt;
  return result;
}

// A wait of the GUI thread for a condition that other threads change and announce with wake().
class ServingWait {
 public:
  ServingWait();
  ~ServingWait();
  ServingWait(const ServingWait&) = delete;
  ServingWait& operator=(const ServingWait&) = delete;

  // True as soon as done() holds (checked at the start and after each wake), false when
  // the time runs out first. GUI thread only.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Any thread: the condition may have changed.
  void wake();

  struct Shared;  // the wait's state, shared with wakers

 private:
  std::shared_ptr<Shared> shared_;
};

// Sleeps on the GUI thread for the time given while serving as ServingWait does.
void servingSleep(std::chrono::milliseconds time);

}  // namespace appkit
