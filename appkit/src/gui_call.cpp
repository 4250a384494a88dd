// Cross-thread calls posted to the application object, and event-loop waits without user input.
#include "appkit/gui_call.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace appkit {

bool onGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

namespace {

struct CallState {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool ran = false;
};

// Travels inside the posted call; if Qt drops the call unrun (the application went away), its
// destructor still lets the caller go.
struct CallTicket {
  std::shared_ptr<CallState> state;
  explicit CallTicket(std::shared_ptr<CallState> s) : state(std::move(s)) {}
  CallTicket(CallTicket&& other) noexcept = default;
  CallTicket(const CallTicket& other) = default;
  void finish(bool ran) const {
    std::lock_guard lock(state->mutex);
    if (state->finished) return;
    state->finished = true;
    state->ran = ran;
    state->changed.notify_all();
  }
};

}  // namespace

bool callOnGui(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    fn();
    return true;
  }
  auto state = std::make_shared<CallState>();
  // The last copy of the posted call gone without a run (Qt dropped it): the caller is let go.
  auto ticket = std::shared_ptr<int>(new int(0), [state](int* p) {
    delete p;
    CallTicket(state).finish(false);
  });
  const bool posted = QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn), state, ticket]() mutable {
        fn();
        CallTicket(state).finish(true);
      },
      Qt::QueuedConnection);
  ticket.reset();
  if (!posted) return false;
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->finished; });
  return state->ran;
}

struct ServingWait::Shared {
  std::mutex mutex;
  QEventLoop* loop = nullptr;  // the loop of the wait in progress
  bool woken = false;
};

ServingWait::ServingWait() : shared_(std::make_shared<Shared>()) {}
ServingWait::~ServingWait() = default;

void ServingWait::wake() {
  std::lock_guard lock(shared_->mutex);
  shared_->woken = true;
  if (shared_->loop) QMetaObject::invokeMethod(shared_->loop, &QEventLoop::quit, Qt::QueuedConnection);
}

bool ServingWait::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (done()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->woken) {
        shared_->woken = false;
        continue;
      }
      shared_->loop = &loop;
    }
    timer.start(static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->loop = nullptr;
      shared_->woken = false;
    }
  }
}

void servingSleep(std::chrono::milliseconds time) {
  ServingWait wait;
  wait.wait([] { return false; }, time);
}

}  // namespace appkit
