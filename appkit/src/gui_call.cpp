// Cross-thread calls posted to the application object, and event-loop waits without user input.
#include "appkit/gui_call.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <deque>

#include "appkit/message_window.h"

namespace appkit {

// Returns false while no application object exists. Before one is made, every thread counts as off
// the GUI thread, so callOnGui then goes through the caller, which does not exist yet either.
bool onGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// The mutex guards both fields. loop is non-null only while wait() runs its event loop, and woken
// records a wake() that has not yet been consumed. Together they let a wake() from any thread
// either quit a running loop or make the next pass of wait() skip the loop.
struct ServingWait::Shared {
  std::mutex mutex;
  QEventLoop* loop = nullptr;  // the loop of the wait in progress
  bool woken = false;
};

namespace {

// finished and ran are written and read under GuiCaller's mutex_. finished without ran means the
// caller was destroyed before this call ran, and call() then returns false.
struct Call {
  std::function<void()> fn;
  bool finished = false;
  bool ran = false;
};

// The GUI thread's call queue. Calls travel in a deque under a std::mutex and the GUI thread is
// woken through a platform message window (its descriptor and socket notifier), so every hand-over
// between threads is one that sanitizers and readers can follow.
class GuiCaller : public QObject {
 public:
  // The object is parented to the application object, so it dies with it. Constructing its
  // MessageWindow calls prepareGuiCalls again while s_instance is still null, and the creating
  // flag in ensure() is what stops that inner call from building a second caller.
  GuiCaller() : QObject(QCoreApplication::instance()) {
    window_ = std::make_unique<MessageWindow>(this);
    window_->on(kRun, [this](uintptr_t, intptr_t) {
      runPending();
      return 0;
    });
    // Quits the loop of each registered wait whose woken flag is set. It checks under that wait's
    // mutex, so the loop pointer cannot be cleared halfway through.
    window_->on(kWake, [this](uintptr_t, intptr_t) {
      for (ServingWait::Shared* w : waits_) {
        std::lock_guard lock(w->mutex);
        if (w->woken && w->loop) w->loop->quit();
      }
      return 0;
    });
  }
  // Marks every queued call finished without ran and wakes their blocked threads, so each of them
  // returns false. closed_ makes later calls fail at once. The compare-exchange clears the
  // instance only if it still points at this object.
  ~GuiCaller() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const std::shared_ptr<Call>& c : queue_) c->finished = true;  // not run
    queue_.clear();
    changed_.notify_all();
    GuiCaller* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
  }

  static GuiCaller* instance() { return s_instance.load(); }
  static void ensure() {
    static bool creating = false;  // GUI thread only: the caller's own window asks again
    if (s_instance.load() || creating || !onGuiThread()) return;
    creating = true;
    s_instance.store(new GuiCaller);
    creating = false;
  }

  // GUI thread: the waits in progress, innermost last.
  void enter(ServingWait::Shared* w) { waits_.push_back(w); }
  void leave(ServingWait::Shared* w) { std::erase(waits_, w); }
  void wake() { VtPostMessage(window_->handle(), kWake, 0, 0); }

  // Blocks the calling thread until the GUI thread has run fn, or until the caller is destroyed.
  // The shared_ptr keeps the Call alive for both threads. The predicate is checked under mutex_,
  // so a completion that arrives before the wait begins is not lost.
  bool call(std::function<void()> fn) {
    auto c = std::make_shared<Call>();
    c->fn = std::move(fn);
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    queue_.push_back(c);
    VtPostMessage(window_->handle(), kRun, 0, 0);
    changed_.wait(lock, [&] { return c->finished; });
    return c->ran;
  }

 private:
  static constexpr uint32_t kRun = 1;
  static constexpr uint32_t kWake = 2;

  // Drains the whole queue on each kRun, in posting order. The lock is taken only to pop, so fn
  // runs without mutex_ held. Later kRun messages whose calls were already taken find the queue
  // empty and return.
  void runPending() {
    while (true) {
      std::shared_ptr<Call> c;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        c = queue_.front();
        queue_.pop_front();
      }
      c->fn();
      std::lock_guard lock(mutex_);
      c->finished = true;
      c->ran = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool closed_ = false;
  std::unique_ptr<MessageWindow> window_;
  std::vector<ServingWait::Shared*> waits_;
  static std::atomic<GuiCaller*> s_instance;
};

std::atomic<GuiCaller*> GuiCaller::s_instance{nullptr};

}  // namespace

void prepareGuiCalls() { GuiCaller::ensure(); }

// On the GUI thread fn runs inline, because queueing it would wait on the very thread that has to
// run it. Elsewhere the result is false when no caller has been made, which happens when
// prepareGuiCalls never ran on the GUI thread.
bool callOnGui(std::function<void()> fn) {
  if (onGuiThread()) {
    fn();
    return true;
  }
  GuiCaller* caller = GuiCaller::instance();
  return caller ? caller->call(std::move(fn)) : false;
}

ServingWait::ServingWait() : shared_(std::make_shared<Shared>()) { prepareGuiCalls(); }
ServingWait::~ServingWait() = default;

// The flag is set before the post. If the wait has not reached its loop yet, the flag alone makes
// its next pass re-check done instead of sleeping.
void ServingWait::wake() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->woken = true;
  }
  if (GuiCaller* caller = GuiCaller::instance()) caller->wake();
}

// done is re-checked after every way the loop can end: wake, timer or kWake. Since user input is
// excluded, only timers, posted events and socket notifiers run meanwhile. false comes back only
// once the deadline has passed. Rounding up means 0.4 ms left still waits 1 ms rather than
// spinning.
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
    // The clamp to 2^30 ms keeps the int cast from overflowing. A longer timeout simply goes round
    // the loop again with a freshly computed remainder.
    timer.start(static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    GuiCaller* caller = GuiCaller::instance();
    // Registers the wait so kWake can find and quit this loop. Nested waits stack up, with the
    // innermost last.
    if (caller) caller->enter(shared_.get());
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (caller) caller->leave(shared_.get());
    {
      // A wake that arrives as the loop ends is dropped here, which loses nothing because done is
      // checked again next.
      std::lock_guard lock(shared_->mutex);
      shared_->loop = nullptr;
      shared_->woken = false;
    }
  }
}

// done is never true, so this returns only after time has passed. Posted calls and socket events
// are served throughout, and wake() cannot end it early.
void servingSleep(std::chrono::milliseconds time) {
  ServingWait wait;
  wait.wait([] { return false; }, time);
}

}  // namespace appkit
