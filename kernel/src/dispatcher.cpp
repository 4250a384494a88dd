// Levels, spin locks, events, waits, the clock, timers, DPCs and work items.
//
// One dispatcher lock guards the state of every event and timer and the queues, as the NT
// dispatcher database does; waiters sleep on condition variables of that lock. Spin locks are
// real spinning locks on the driver's KSPIN_LOCK word. The objects' headers are the drivers' own
// structures, out of reach of the lock annotations: they are read and written only with the
// dispatcher lock held, through the functions below.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "internal.h"
#include "platform/thread_safety.h"

namespace kernel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Values stored in Header.Type. Only the two synchronization kinds are cleared by consume(), so a
// satisfied wait leaves the notification kinds signalled.
enum ObjectType : UCHAR {
  kNotificationEvent = 0,
  kSynchronizationEvent = 1,
  kNotificationTimer = 8,
  kSynchronizationTimer = 9
};

// One process-wide instance reached through D(). Every guarded field is read or changed only with
// lock held. The condition variables all wait on that same lock, so a state change and its notify
// cannot slip between a waiter's check and its sleep.
struct Dispatcher {
  platform::sync::Mutex lock;
  std::condition_variable waiters;  // events, timers, the driven clock
  std::condition_variable timerCv;  // the timer thread
  std::condition_variable dpcCv;    // the DPC thread
  std::condition_variable workCv;   // the worker threads
  std::condition_variable idleCv;   // settle(), advance()
  // Set by boot() and cleared by shutdown(). The timer, DPC and worker threads loop while it is
  // true.
  bool running VT_GUARDED_BY(lock) = false;
  bool driven VT_GUARDED_BY(lock) = false;
  uint64_t drivenNow VT_GUARDED_BY(lock) = 0;  // 100 ns units since boot, driven clock
  SteadyClock::time_point bootTime VT_GUARDED_BY(lock);
  // The number of threads now inside a timed waitLocked. waitForTimedWaiters() polls it so a test
  // can move the driven clock only once its waiters are asleep.
  int timedWaiters VT_GUARDED_BY(lock) = 0;
  // Unsorted, with the earliest timer found by a linear scan. A timer is in it exactly when its
  // Header.Inserted is TRUE.
  std::vector<PKTIMER> timers VT_GUARDED_BY(lock);
  // When the timer thread wakes next by itself (interrupt time; its earliest timer's due): a timer
  // set to fall due later needs no wake-up of that thread.
  uint64_t timerWakeAt VT_GUARDED_BY(lock) = UINT64_MAX;
  std::deque<PKDPC> dpcs VT_GUARDED_BY(lock);
  std::atomic<size_t> dpcsQueued{0};       // dpcs.size(), read without the lock by a lowering level
  int dpcRunning VT_GUARDED_BY(lock) = 0;  // one DPC at a time, on whichever thread runs them
  // Queued work items. An item's List.Flink is non-null while it is here, so a second queueing can
  // be caught.
  std::deque<PWORK_QUEUE_ITEM> work VT_GUARDED_BY(lock);
  int workRunning VT_GUARDED_BY(lock) = 0;
  std::vector<std::thread>
      threads;  // boot() and shutdown() only, on the thread that runs the kernel
};

Dispatcher& D() {
  // Allocated and never deleted, so threads and drivers can still reach it during process exit.
  static Dispatcher* d = new Dispatcher;  // outlives static destructors of drivers
  return *d;
}

// This thread's emulated level. Each thread starts at passive level, and the DPC thread raises its
// own to dispatch level.
thread_local KIRQL tIrql = PASSIVE_LEVEL;
struct Held {
  PKSPIN_LOCK lock;
  NtCallSite at;
};
// The spin locks this thread holds, oldest first, each with where it was taken, for the verifier
// reports.
thread_local std::vector<Held> tHeld;
// Set while this thread is inside runDpcsLocked, so a level drop inside a DPC routine does not
// start a nested run.
thread_local bool tRunningDpcs = false;

// System time at interrupt time 0: 2026-01-01 in 100 ns units since 1601.
constexpr uint64_t kBootSystemTime = 134116992000000000ull;
constexpr uint64_t kTimeIncrement = 156250;  // 15.625 ms per tick

// Interrupt time in 100 ns units: the driven counter, or real time since boot. For example, 1.5 ms
// after boot gives 15000.
uint64_t nowLocked(const Dispatcher& d) VT_REQUIRES(d.lock) {
  if (d.driven) return d.drivenNow;
  auto since = SteadyClock::now() - d.bootTime;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() /
                               100);
}

// Turns a due interrupt time back into a steady-clock instant for waitUntil. It is only meaningful
// on the real clock.
SteadyClock::time_point realDeadline(const Dispatcher& d, uint64_t due) VT_REQUIRES(d.lock) {
  return d.bootTime + std::chrono::nanoseconds(static_cast<int64_t>(due) * 100);
}

// Due interrupt time from an NT time-out value (negative relative, positive absolute).
uint64_t dueFrom(const Dispatcher& d, LONGLONG value) VT_REQUIRES(d.lock) {
  // For example, at now = 500 a relative value of -10000000 (one second) gives due 10000500. An
  // absolute time at or before the boot system time gives 0, which is already due.
  uint64_t now = nowLocked(d);
  if (value < 0) return now + static_cast<uint64_t>(-value);
  uint64_t abs = static_cast<uint64_t>(value);
  return abs > kBootSystemTime ? abs - kBootSystemTime : 0;
}

// A dispatcher object counts as signalled for any positive SignalState.
bool signalled(DISPATCHER_HEADER* h) { return h->SignalState > 0; }
void consume(DISPATCHER_HEADER* h) {
  if (h->Type == kSynchronizationEvent || h->Type == kSynchronizationTimer) h->SignalState = 0;
}

// A DPC queued by a thread at dispatch level runs when that thread drops below it, as on the
// processor that queued it (runPendingDpcs); one queued from below dispatch level, or by the timer,
// wakes the DPC thread. Those already running DPCs run this one too before they stop.
enum class Wake { DpcThread, WhenLevelDrops };

// DPC Lock is used only as a queued marker, non-null while the DPC sits in dpcs. A DPC that is
// already queued keeps its first arguments, and *inserted is false.
void insertDpcLocked(Dispatcher& d, PKDPC dpc, PVOID a1, PVOID a2, Wake wake, bool* inserted)
    VT_REQUIRES(d.lock) {
  if (dpc->Lock) {
    *inserted = false;
    return;
  }
  dpc->Lock = reinterpret_cast<PULONG_PTR>(1);
  dpc->SystemArgument1 = a1;
  dpc->SystemArgument2 = a2;
  d.dpcs.push_back(dpc);
  // The count is mirrored into an atomic so runPendingDpcs can skip the lock when nothing is
  // queued.
  d.dpcsQueued.store(d.dpcs.size(), std::memory_order_relaxed);
  if (wake == Wake::DpcThread) d.dpcCv.notify_one();
  *inserted = true;
}

PKDPC takeDpcLocked(Dispatcher& d) VT_REQUIRES(d.lock) {
  PKDPC dpc = d.dpcs.front();
  d.dpcs.pop_front();
  d.dpcsQueued.store(d.dpcs.size(), std::memory_order_relaxed);
  // The marker is cleared as the DPC leaves the queue, before its routine runs, so the routine may
  // queue its own DPC again.
  dpc->Lock = nullptr;
  return dpc;
}

// Runs the queued DPCs one after another at dispatch level on this thread, while no other thread
// runs one. The lock is held on entry and on return; it is let go while a routine runs.
void runDpcsLocked(Dispatcher& d) VT_REQUIRES(d.lock) {
  tRunningDpcs = true;
  while (!d.dpcs.empty()) {
    PKDPC dpc = takeDpcLocked(d);
    // Fields are copied under the lock because, once it is let go, another thread may requeue the
    // DPC and overwrite SystemArgument1 and SystemArgument2.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    // While dpcRunning is non-zero, runPendingDpcs and the DPC thread leave the queue alone, which
    // keeps DPCs one at a time.
    ++d.dpcRunning;
    d.lock.unlock();
    routine(dpc, ctx, a1, a2);
    // After a report, the thread is put back to dispatch level with no locks, so the following
    // DPCs start from a sound state.
    if (tIrql != DISPATCH_LEVEL || !tHeld.empty()) {
      detail::report(verifier::Rule::IrqlMisuse, NtCallSite::current(),
                     "a DPC returned at another level or with a spin lock held");
      tHeld.clear();
      tIrql = DISPATCH_LEVEL;
    }
    d.lock.lock();
    --d.dpcRunning;
    // settle() and clock::advance() wait on idleCv for the DPC queue to drain.
    d.idleCv.notify_all();
  }
  tRunningDpcs = false;
}

// Called where this thread's level drops below dispatch level.
void runPendingDpcs() {
  // Still at or above dispatch level, or already inside a DPC run: the DPCs wait for the outer
  // drop or run.
  if (tIrql >= DISPATCH_LEVEL || tRunningDpcs) return;
  Dispatcher& d = D();
  // A relaxed read, taken without the lock. A zero count returns without taking the dispatcher
  // lock.
  if (d.dpcsQueued.load(std::memory_order_relaxed) == 0) return;
  platform::sync::LockGuard lock(d.lock);
  if (d.dpcs.empty() || d.dpcRunning > 0) return;  // whoever runs DPCs now runs these too
  // With spin locks still held, runDpcsLocked would find them after each routine and report them;
  // before boot there is no run to join. Either way the DPC thread is woken instead of running the
  // DPCs here.
  if (!tHeld.empty() || !d.running) {
    d.dpcCv.notify_one();
    return;
  }
  // The DPCs run at dispatch level, and the caller's lowered level is restored afterwards.
  const KIRQL level = tIrql;
  tIrql = DISPATCH_LEVEL;
  runDpcsLocked(d);
  tIrql = level;
}

void removeTimerLocked(Dispatcher& d, PKTIMER t) VT_REQUIRES(d.lock) {
  auto it = std::find(d.timers.begin(), d.timers.end(), t);
  if (it != d.timers.end()) d.timers.erase(it);
  // Marked not inserted even if it was absent from the list.
  t->Header.Inserted = FALSE;
}

// It wakes every waiter, since a notification timer satisfies all of them. A periodic timer is put
// back due one period after its previous due, not after now.
void expireLocked(Dispatcher& d, PKTIMER t) VT_REQUIRES(d.lock) {
  removeTimerLocked(d, t);
  t->Header.SignalState = 1;
  d.waiters.notify_all();
  if (t->Period > 0) {
    // Period is in milliseconds and DueTime in 100 ns units. For example, a 100 ms period adds
    // 1000000.
    t->DueTime.QuadPart += static_cast<uint64_t>(t->Period) * 10000;
    t->Header.Inserted = TRUE;
    d.timers.push_back(t);
  }
  if (t->Dpc) {
    bool ignored;
    insertDpcLocked(d, t->Dpc, nullptr, nullptr, Wake::DpcThread, &ignored);
  }
}

PKTIMER earliestLocked(Dispatcher& d) VT_REQUIRES(d.lock) {
  PKTIMER best = nullptr;
  for (PKTIMER t : d.timers) {
    if (!best || t->DueTime.QuadPart < best->DueTime.QuadPart) best = t;
  }
  return best;
}

// Expires one timer at a time, then rescans, so a periodic timer that is due again is seen again.
// With a driven clock it sleeps without a deadline until advance() or KeSetTimerEx notifies
// timerCv.
void timerThread() {
  Dispatcher& d = D();
  platform::sync::UniqueLock lock(d.lock);
  while (d.running) {
    PKTIMER t = earliestLocked(d);
    if (!t) {
      // With no timers, any KeSetTimerEx due is below UINT64_MAX and so wakes this thread.
      d.timerWakeAt = UINT64_MAX;
      lock.wait(d.timerCv);
      continue;
    }
    uint64_t now = nowLocked(d);
    if (t->DueTime.QuadPart <= now) {
      expireLocked(d, t);
      continue;
    }
    d.timerWakeAt = t->DueTime.QuadPart;
    if (d.driven) {
      lock.wait(d.timerCv);
    } else {
      lock.waitUntil(d.timerCv, realDeadline(d, t->DueTime.QuadPart));
    }
  }
}

void dpcThread() {
  Dispatcher& d = D();
  // This thread stays at dispatch level for its whole life, as the DPCs it runs expect.
  tIrql = DISPATCH_LEVEL;
  platform::sync::UniqueLock lock(d.lock);
  while (true) {
    // It sleeps until there are DPCs and nobody is running any, or until shutdown leaves the queue
    // empty. After shutdown it still drains whatever is queued before exiting.
    while (!((!d.running && d.dpcs.empty()) || (!d.dpcs.empty() && d.dpcRunning == 0)))
      lock.wait(d.dpcCv);
    if (d.dpcs.empty()) break;
    runDpcsLocked(d);
  }
}

void workerThread() {
  Dispatcher& d = D();
  platform::sync::UniqueLock lock(d.lock);
  // Workers exit only once running is false and the queue is empty, so queued items still run
  // during shutdown.
  while (true) {
    while (d.running && d.work.empty()) lock.wait(d.workCv);
    if (d.work.empty()) break;
    PWORK_QUEUE_ITEM item = d.work.front();
    d.work.pop_front();
    // The queued marker is cleared before the routine runs, so the routine may queue the same item
    // again.
    item->List.Flink = nullptr;
    ++d.workRunning;
    lock.unlock();
    item->WorkerRoutine(item->Parameter);
    if (tIrql != PASSIVE_LEVEL || !tHeld.empty()) {
      detail::report(verifier::Rule::IrqlMisuse, NtCallSite::current(),
                     "a work item returned at a raised level or with a spin lock held");
      tHeld.clear();
      tIrql = PASSIVE_LEVEL;
    }
    lock.lock();
    --d.workRunning;
    d.idleCv.notify_all();
  }
}

// Waits on the dispatcher lock until pred() or the due interrupt time (no due: for ever).
// Returns false on time-out.
template <class Pred>
bool waitLocked(Dispatcher& d, platform::sync::UniqueLock& lock, const uint64_t* due, Pred pred)
    VT_REQUIRES(d.lock) {
  // An untimed wait sleeps on waiters until pred holds, woken by KeSetEvent, timer expiry or
  // advance().
  if (!due) {
    while (!pred()) lock.wait(d.waiters);
    return true;
  }
  // The count is raised and idleCv notified before the first sleep, so waitForTimedWaiters sees
  // this thread.
  ++d.timedWaiters;
  d.idleCv.notify_all();
  bool ok = true;
  while (!pred()) {
    // The predicate is checked first, so a signalled object wins even when the due time has
    // already passed. Otherwise a due time of 0 times out at once.
    if (nowLocked(d) >= *due) {
      ok = false;
      break;
    }
    if (d.driven) {
      // On the driven clock, time moves only in advance(), which notifies waiters.
      lock.wait(d.waiters);
    } else {
      lock.waitUntil(d.waiters, realDeadline(d, *due));
    }
  }
  --d.timedWaiters;
  return ok;
}

}  // namespace

// ---- boot -------------------------------------------------------------------------------
void boot(const BootOptions& options) {
  Dispatcher& d = D();
  {
    platform::sync::LockGuard lock(d.lock);
    // A second boot while running does nothing and starts no new threads.
    if (d.running) return;
    d.running = true;
    d.driven = options.drivenClock;
    d.drivenNow = 0;
    d.bootTime = SteadyClock::now();
    d.timerWakeAt = UINT64_MAX;
  }
  d.threads.emplace_back(timerThread);
  d.threads.emplace_back(dpcThread);
  // At least one worker always runs, even when delayedWorkers is zero or negative.
  for (int i = 0; i < std::max(1, options.delayedWorkers); ++i)
    d.threads.emplace_back(workerThread);
  detail::ioBoot();
  detail::registryBoot();
}

void shutdown() {
  Dispatcher& d = D();
  {
    platform::sync::LockGuard lock(d.lock);
    if (!d.running) return;
  }
  // Lets queued DPCs and work items finish for up to five seconds before the threads are told to
  // stop.
  settle(std::chrono::seconds(5));
  {
    platform::sync::LockGuard lock(d.lock);
    d.running = false;
    // The timers are dropped so the timer thread's loop ends without expiring them. Each dropped
    // timer's Header.Inserted is left as it was.
    d.timers.clear();
    d.timerCv.notify_all();
    d.dpcCv.notify_all();
    d.workCv.notify_all();
    d.waiters.notify_all();
  }
  // The DPC and worker threads drain their queues before their loops end.
  for (auto& t : d.threads) t.join();
  d.threads.clear();
  {
    platform::sync::LockGuard lock(d.lock);
    // The queued markers are cleared so those DPCs can be queued again after a later boot.
    for (PKDPC dpc : d.dpcs) dpc->Lock = nullptr;
    d.dpcs.clear();
    d.dpcsQueued.store(0, std::memory_order_relaxed);
    d.work.clear();
  }
  detail::ioShutdown();
  detail::poolShutdown();
}

bool booted() {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  return d.running;
}

bool settle(std::chrono::milliseconds limit) {
  Dispatcher& d = D();
  const auto deadline = SteadyClock::now() + limit;
  platform::sync::UniqueLock lock(d.lock);
  // Idle means both queues are empty and no DPC or work item is mid-run.
  while (!(d.dpcs.empty() && d.dpcRunning == 0 && d.work.empty() && d.workRunning == 0)) {
    if (lock.waitUntil(d.idleCv, deadline) == std::cv_status::timeout) {
      // On time-out the state is read once more under the lock, so an idle reached at the deadline
      // still returns true.
      return d.dpcs.empty() && d.dpcRunning == 0 && d.work.empty() && d.workRunning == 0;
    }
  }
  return true;
}

namespace clock {

bool driven() {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  return d.driven;
}

uint64_t interruptTime() {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  return nowLocked(d);
}

void advance(std::chrono::nanoseconds by) {
  Dispatcher& d = D();
  platform::sync::UniqueLock lock(d.lock);
  if (!d.driven) return;
  // Nanoseconds become 100 ns units, dropping the remainder. For example, at drivenNow 0 with by =
  // 10 ms the target is 100000: timers due at 30000 and 70000 expire with the clock at those
  // values in turn, and the clock then ends at 100000.
  const uint64_t target = d.drivenNow + static_cast<uint64_t>(by.count() / 100);
  while (true) {
    PKTIMER t = earliestLocked(d);
    if (!t || t->DueTime.QuadPart > target) break;
    // A timer already overdue expires at the current time; the clock never moves back.
    if (t->DueTime.QuadPart > d.drivenNow) d.drivenNow = t->DueTime.QuadPart;
    expireLocked(d, t);
    d.waiters.notify_all();
    // The DPCs of this moment run before time moves on.
    while (d.running && !(d.dpcs.empty() && d.dpcRunning == 0)) lock.wait(d.idleCv);
  }
  d.drivenNow = target;
  d.waiters.notify_all();
  // Timed waiters recheck their due times, and the timer thread rescans for the next due.
  d.timerCv.notify_all();
}

bool waitForTimedWaiters(int count, std::chrono::milliseconds limit) {
  Dispatcher& d = D();
  const auto deadline = SteadyClock::now() + limit;
  platform::sync::UniqueLock lock(d.lock);
  // The count may fall again after the wait returns; only reaching count is checked.
  while (d.timedWaiters < count) {
    if (lock.waitUntil(d.idleCv, deadline) == std::cv_status::timeout)
      return d.timedWaiters >= count;
  }
  return true;
}

}  // namespace clock

namespace detail {

int spinLocksHeld() { return static_cast<int>(tHeld.size()); }

bool checkMayWait(const NtCallSite& at) {
  if (!tHeld.empty()) {
    report(verifier::Rule::SpinLockHeldAcrossWait, at,
           "a wait while holding the spin lock acquired at " + where(tHeld.back().at));
    return false;
  }
  // A held spin lock is checked first, so when both faults hold, only the spin-lock one is
  // reported.
  if (tIrql >= DISPATCH_LEVEL) {
    report(verifier::Rule::WaitAtRaisedLevel, at, "a wait at level " + std::to_string(tIrql));
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace kernel

using namespace kernel;

// ---- levels -----------------------------------------------------------------------------
KIRQL KeGetCurrentIrql() { return tIrql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql, NtCallSite where) {
  // The misuse is reported, but the level is still set as asked.
  if (newIrql < tIrql) {
    detail::report(verifier::Rule::IrqlMisuse, where, "KeRaiseIrql to a lower level");
  }
  *oldIrql = tIrql;
  tIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql, NtCallSite where) {
  // A raise through KeLowerIrql is reported and ignored; the level stays.
  if (newIrql > tIrql) {
    detail::report(verifier::Rule::IrqlMisuse, where, "KeLowerIrql to a higher level");
    return;
  }
  tIrql = newIrql;
  // Lowering below dispatch level runs DPCs queued at the higher level, as on the processor that
  // queued them.
  runPendingDpcs();
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old = tIrql;
  // It never lowers: a thread already above dispatch level gets its own level back and keeps it.
  if (tIrql < DISPATCH_LEVEL) tIrql = DISPATCH_LEVEL;
  return old;
}

// ---- spin locks -------------------------------------------------------------------------
namespace {

ULONG_PTR threadToken() {
  // The address of a thread-local variable differs between living threads and is never zero, so it
  // marks the owner in the lock word.
  static thread_local char token;
  return reinterpret_cast<ULONG_PTR>(&token);
}

bool takeLock(PKSPIN_LOCK lock, const NtCallSite& where) {
  // A lock this thread already holds would spin for ever, so it is reported and not taken.
  for (const Held& h : tHeld) {
    if (h.lock == lock) {
      detail::report(verifier::Rule::SpinLockAcquiredTwice, where,
                     "the spin lock is already held by this thread since " + detail::where(h.at));
      return false;
    }
  }
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR me = threadToken();
  for (int spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, me, std::memory_order_acquire)) break;
    // After 65 failed attempts each retry yields the processor, so a waiting thread does not
    // starve the holder.
    if (spins > 64) sched_yield();
  }
  tHeld.push_back({lock, where});
  return true;
}

// NOLINTNEXTLINE(readability-non-const-parameter): the lock word is cleared through an atomic_ref.
bool dropLock(PKSPIN_LOCK lock, const NtCallSite& where) {
  auto it = std::find_if(tHeld.begin(), tHeld.end(), [&](const Held& h) { return h.lock == lock; });
  if (it == tHeld.end()) {
    detail::report(verifier::Rule::SpinLockNotHeld, where,
                   "release of a spin lock this thread does not hold");
    return false;
  }
  // A release out of order is reported, but the lock is still released.
  if (it + 1 != tHeld.end()) {
    detail::report(
        verifier::Rule::SpinLockReleasedOutOfOrder, where,
        "released before the spin lock acquired later at " + detail::where(tHeld.back().at));
  }
  tHeld.erase(it);
  // The release store pairs with takeLock's acquire exchange, so writes made under the lock are
  // seen by the next holder.
  std::atomic_ref<ULONG_PTR>(*lock).store(0, std::memory_order_release);
  return true;
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql, NtCallSite where) {
  *oldIrql = tIrql;
  if (tIrql > DISPATCH_LEVEL)
    detail::report(verifier::Rule::IrqlMisuse, where, "spin lock above dispatch level");
  if (takeLock(lock, where)) tIrql = DISPATCH_LEVEL;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql, NtCallSite where) {
  // A lock not held leaves the level untouched.
  if (!dropLock(lock, where)) return;
  // After restoring the level, runPendingDpcs runs DPCs only when this thread is below dispatch
  // level and holds no other spin lock.
  tIrql = newIrql;
  runPendingDpcs();
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock, NtCallSite where) {
  if (tIrql < DISPATCH_LEVEL) {
    detail::report(verifier::Rule::IrqlMisuse, where,
                   "KeAcquireSpinLockAtDpcLevel below dispatch level");
  }
  takeLock(lock, where);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock, NtCallSite where) { dropLock(lock, where); }

// ---- events -----------------------------------------------------------------------------
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  // Zeroing leaves SignalState 0 and Inserted false unless set below.
  std::memset(event, 0, sizeof *event);
  event->Header.Type = type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
  event->Header.SignalState = state ? 1 : 0;
  InitializeListHead(&event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT event, LONG, BOOLEAN) {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  // Every waiter wakes. For a synchronization event the first to retake the lock clears it, and
  // the rest see it unsignalled and sleep again.
  d.waiters.notify_all();
  return previous;
}

LONG KeResetEvent(PRKEVENT event) {
  platform::sync::LockGuard lock(D().lock);
  LONG previous = event->Header.SignalState;
  // No notify is needed, since no wait waits for an object to become unsignalled.
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
  platform::sync::LockGuard lock(D().lock);
  return event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout, NtCallSite where) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  // A zero time-out never blocks, so it is allowed at any level or with spin locks held.
  const bool poll = timeout && timeout->QuadPart == 0;
  if (!poll && !detail::checkMayWait(where)) return STATUS_UNSUCCESSFUL;
  Dispatcher& d = D();
  platform::sync::UniqueLock lock(d.lock);
  uint64_t due = 0;
  // A zero time-out becomes due 0 through dueFrom's absolute branch, which is always reached, so
  // an unsignalled object returns STATUS_TIMEOUT at once.
  if (timeout) due = dueFrom(d, timeout->QuadPart);
  bool ok = waitLocked(d, lock, timeout ? &due : nullptr, [&] { return signalled(header); });
  if (!ok) return STATUS_TIMEOUT;
  // Done under the same lock hold as the wait, so only one waiter can take a synchronization
  // object's signal.
  consume(header);
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval,
                                NtCallSite where) {
  if (!interval) return STATUS_INVALID_PARAMETER;
  if (!detail::checkMayWait(where)) return STATUS_UNSUCCESSFUL;
  Dispatcher& d = D();
  platform::sync::UniqueLock lock(d.lock);
  uint64_t due = dueFrom(d, interval->QuadPart);
  // The predicate never holds, so the wait always runs to its due time.
  waitLocked(d, lock, &due, [] { return false; });
  return STATUS_SUCCESS;
}

// ---- timers and DPCs ----------------------------------------------------------------------
void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  std::memset(timer, 0, sizeof *timer);
  timer->Header.Type = type == NotificationTimer ? kNotificationTimer : kSynchronizationTimer;
  InitializeListHead(&timer->Header.WaitListHead);
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  // Returns whether the timer was already set, and that earlier setting is replaced.
  BOOLEAN wasSet = timer->Header.Inserted;
  if (wasSet) removeTimerLocked(d, timer);
  timer->DueTime.QuadPart = dueFrom(d, dueTime.QuadPart);
  // A timer set again is unsignalled until its new due time.
  timer->Header.SignalState = 0;
  timer->Period = periodMs;
  timer->Dpc = dpc;
  timer->Header.Inserted = TRUE;
  d.timers.push_back(timer);
  // The timer thread is woken only if the new due time is earlier than its planned wake. For
  // example, with timerWakeAt at 5000000, a due time of 3000000 wakes it and one of 8000000 does
  // not.
  if (timer->DueTime.QuadPart < d.timerWakeAt) d.timerCv.notify_all();
  return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  BOOLEAN wasSet = timer->Header.Inserted;
  // The signal state is left as it is.
  if (wasSet) removeTimerLocked(d, timer);
  return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  platform::sync::LockGuard lock(D().lock);
  return timer->Header.SignalState > 0;
}

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  std::memset(dpc, 0, sizeof *dpc);
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

// Returns FALSE if the DPC is already queued, and keeps that DPC's earlier arguments.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2) {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  bool inserted;
  // At dispatch level this thread runs it when its level drops (a DPC routine's own thread runs it
  // next); below, no level will drop, so the DPC thread runs it.
  const Wake wake = tIrql >= DISPATCH_LEVEL ? Wake::WhenLevelDrops : Wake::DpcThread;
  insertDpcLocked(d, dpc, arg1, arg2, wake, &inserted);
  return inserted;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  auto it = std::find(d.dpcs.begin(), d.dpcs.end(), dpc);
  if (it == d.dpcs.end()) return FALSE;
  d.dpcs.erase(it);
  d.dpcsQueued.store(d.dpcs.size(), std::memory_order_relaxed);
  dpc->Lock = nullptr;
  // The queue may now be empty, which settle() and advance() wait for.
  d.idleCv.notify_all();
  return TRUE;
}

// ---- time -------------------------------------------------------------------------------
ULONGLONG KeQueryInterruptTime() { return clock::interruptTime(); }
ULONG KeQueryTimeIncrement() { return static_cast<ULONG>(kTimeIncrement); }
void KeQueryTickCount(PLARGE_INTEGER tickCount) {
  // Ticks are interrupt time divided by 156250. For example, an interrupt time of 312500 gives a
  // tick count of 2.
  tickCount->QuadPart = static_cast<LONGLONG>(clock::interruptTime() / kTimeIncrement);
}
void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  // System time is the boot system time plus the interrupt time, in the same 100 ns units.
  currentTime->QuadPart = static_cast<LONGLONG>(kBootSystemTime + clock::interruptTime());
}

// ---- work items -------------------------------------------------------------------------
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE, NtCallSite where) {
  Dispatcher& d = D();
  platform::sync::LockGuard lock(d.lock);
  // A non-null Flink marks an item still in the queue. A second queueing is reported and dropped.
  if (item->List.Flink != nullptr) {
    detail::report(verifier::Rule::WorkItemQueuedTwice, where,
                   "a work item queued while it is still queued");
    return;
  }
  // The item's own list entry serves as the non-null marker, and workerThread clears it when it
  // takes the item.
  item->List.Flink = &item->List;
  d.work.push_back(item);
  d.workCv.notify_one();
}
