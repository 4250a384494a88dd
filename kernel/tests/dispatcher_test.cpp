// Events, waits, timers, DPCs, work items and the driven clock.
#include <atomic>
#include <thread>

#include "kernel_test.h"

using namespace std::chrono_literals;

namespace {

// Builds a relative due time: NT times count 100 ns units, and a negative value means relative to
// now, so 20 ms is -200000.
LARGE_INTEGER relativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -10000 * ms;
  return t;
}

class DispatcherTest : public KernelTest {};

TEST_F(DispatcherTest, EventsOfBothKindsKeepOrConsumeTheirSignal) {
  struct Case {
    EVENT_TYPE type;
    bool stillSignalledAfterWait;
  } cases[] = {{NotificationEvent, true}, {SynchronizationEvent, false}};
  for (const auto& c : cases) {
    KEVENT event;
    KeInitializeEvent(&event, c.type, FALSE);
    // KeSetEvent returns the state before the call: 0 on a clear event, nonzero on one already
    // signalled.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1) << "the previous state is returned";
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // A notification event stays signalled for all waiters; a synchronization event is cleared by
    // the wait it satisfies.
    EXPECT_EQ(KeReadStateEvent(&event) != 0, c.stillSignalledAfterWait) << c.type;
    KeClearEvent(&event);
    // A zero timeout polls: on a clear event the wait returns STATUS_TIMEOUT at once instead of
    // blocking.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  }
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterPerSignal) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      ++woken;
    });
  }
  KeSetEvent(&event, 0, FALSE);
  while (woken.load() < 1) std::this_thread::yield();
  LARGE_INTEGER zero{};
  // The one signal went to one waiter: the event is clear again and the other still waits.
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  // Read only after one waiter has returned, so exactly one wakeup is expected from the single
  // signal.
  EXPECT_EQ(woken.load(), 1);
  // The second signal is for the remaining waiter, whose wait consumes it, so the event is clear
  // again after the joins.
  KeSetEvent(&event, 0, FALSE);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, WaitWithTimeOutEndsOnlyWhenTheDrivenClockPassesIt) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::thread waiter([&] {
    LARGE_INTEGER timeout = relativeMs(1000);
    result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  // The waiter must have registered its timed wait first; advancing earlier would move time before
  // its deadline is taken.
  ASSERT_TRUE(kernel::clock::waitForTimedWaiters(1));
  // The driven clock moves only on advance, so 999 of the 1000 ms leave the wait blocked, and the
  // last 1 ms ends it.
  kernel::clock::advance(999ms);
  EXPECT_EQ(result.load(), STATUS_PENDING) << "one millisecond early";
  kernel::clock::advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, DelayExecutionThreadRunsOnTheDrivenClock) {
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    // On the driven clock this takes no real time; only the advances below let it return.
    LARGE_INTEGER interval = relativeMs(300000);  // five minutes
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    done = true;
  });
  ASSERT_TRUE(kernel::clock::waitForTimedWaiters(1));
  kernel::clock::advance(4min);
  EXPECT_FALSE(done.load());
  kernel::clock::advance(1min);
  sleeper.join();
  EXPECT_TRUE(done.load());
}

// Record of DPC runs, kept under a mutex because the routines may run on threads other than the
// test's.
struct Fired {
  std::mutex lock;
  std::vector<int> order;
  std::vector<KIRQL> levels;
};

// context is a pair of the shared record and the number this DPC writes, so order shows which
// timer fired.
void recordDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* ctx = static_cast<std::pair<Fired*, int>*>(context);
  std::lock_guard lock(ctx->first->lock);
  ctx->first->order.push_back(ctx->second);
  ctx->first->levels.push_back(KeGetCurrentIrql());
}

TEST_F(DispatcherTest, TimersFireInDueOrderWithTheirDpcsAtDispatchLevel) {
  Fired fired;
  std::pair<Fired*, int> ctx[3] = {{&fired, 0}, {&fired, 1}, {&fired, 2}};
  KTIMER timers[3];
  KDPC dpcs[3];
  // Set in index order but due at 300, 100 and 200 ms, so the order 1, 2, 0 proves ordering by due
  // time rather than by setting.
  const LONGLONG dueMs[3] = {300, 100, 200};
  for (int i = 0; i < 3; ++i) {
    KeInitializeTimer(&timers[i]);
    KeInitializeDpc(&dpcs[i], recordDpc, &ctx[i]);
    // KeSetTimer returns whether the timer was already set, and a fresh one was not.
    EXPECT_FALSE(KeSetTimer(&timers[i], relativeMs(dueMs[i]), &dpcs[i]));
  }
  kernel::clock::advance(250ms);
  // At 250 ms, timers 1 and 2 have expired and are signalled; timer 0 waits for 300.
  EXPECT_TRUE(KeReadStateTimer(&timers[1]));
  EXPECT_FALSE(KeReadStateTimer(&timers[0]));
  kernel::clock::advance(50ms);
  std::lock_guard lock(fired.lock);
  EXPECT_EQ(fired.order, (std::vector<int>{1, 2, 0}));
  for (KIRQL level : fired.levels) EXPECT_EQ(level, DISPATCH_LEVEL);
}

TEST_F(DispatcherTest, SettingACancelledOrPendingTimerReportsWhetherItWasSet) {
  Fired fired;
  std::pair<Fired*, int> ctx{&fired, 7};
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, recordDpc, &ctx);
  EXPECT_FALSE(KeSetTimer(&timer, relativeMs(100), &dpc));
  // The 500 ms due time replaces 100 ms, so at 200 ms the timer is still pending and KeCancelTimer
  // finds it set; the second cancel finds nothing.
  EXPECT_TRUE(KeSetTimer(&timer, relativeMs(500), &dpc)) << "re-arming replaces the first due time";
  kernel::clock::advance(200ms);
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  kernel::clock::advance(1s);
  std::lock_guard lock(fired.lock);
  EXPECT_TRUE(fired.order.empty());
}

TEST_F(DispatcherTest, PeriodicTimerFiresEachPeriodAndZeroDelayFiresAtOnce) {
  Fired fired;
  std::pair<Fired*, int> ctx{&fired, 1};
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, recordDpc, &ctx);
  // First due at 10 ms and then every 10 ms: within 35 ms it expires at 10, 20 and 30, which is
  // three DPC runs.
  KeSetTimerEx(&timer, relativeMs(10), 10, &dpc);
  kernel::clock::advance(35ms);
  {
    std::lock_guard lock(fired.lock);
    EXPECT_EQ(fired.order.size(), 3u);
  }
  KeCancelTimer(&timer);
  KeSetTimer(&timer, relativeMs(0), &dpc);  // due now: fires without the clock moving
  // The zero-delay expiry may complete on another thread, so this polls for up to about a second
  // of real time.
  for (int i = 0; i < 1000 && !KeReadStateTimer(&timer); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  // The expiry queued the DPC; it must have run before ctx and the timer go out of scope.
  ASSERT_TRUE(kernel::settle());
}

TEST_F(DispatcherTest, DpcQueuedTwiceRunsOnce) {
  Fired fired;
  std::pair<Fired*, int> ctx{&fired, 5};
  KDPC dpc;
  KeInitializeDpc(&dpc, recordDpc, &ctx);
  // Hold the DPCs back with a spin lock their first routine needs, so both inserts land while
  // the DPC is still queued.
  KSPIN_LOCK gate;
  KeInitializeSpinLock(&gate);
  struct GateCtx {
    PKSPIN_LOCK gate;
  } g{&gate};
  KDPC blocker;
  KeInitializeDpc(&blocker, [](PKDPC, PVOID c, PVOID, PVOID) {
    auto* gc = static_cast<GateCtx*>(c);
    KeAcquireSpinLockAtDpcLevel(gc->gate);
    KeReleaseSpinLockFromDpcLevel(gc->gate);
  }, &g);
  KIRQL irql;
  KeAcquireSpinLock(&gate, &irql);
  // Inserted while the test holds gate at raised level, so neither DPC has run yet. The second
  // insert of dpc finds it still queued and returns FALSE, and only one run is recorded.
  EXPECT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  KeReleaseSpinLock(&gate, irql);
  ASSERT_TRUE(kernel::settle());
  std::lock_guard lock(fired.lock);
  EXPECT_EQ(fired.order, (std::vector<int>{5}));
}

TEST_F(DispatcherTest, DpcRunsOnTheThreadThatQueuedItAtDispatchLevelWhenItsLevelDrops) {
  struct Seen {
    std::thread::id thread;
    KIRQL level = PASSIVE_LEVEL;
    std::atomic<int> runs{0};
  };
  // Captures the thread, level and run count so each case can check where and how the DPC ran.
  auto record = [](PKDPC, PVOID c, PVOID, PVOID) {
    auto* seen = static_cast<Seen*>(c);
    seen->thread = std::this_thread::get_id();
    seen->level = KeGetCurrentIrql();
    ++seen->runs;
  };
  struct Case {
    const char* how;
    bool spinLock;  // lowered by a spin lock's release, or by KeLowerIrql
  } cases[] = {{"spin lock", true}, {"raised level", false}};
  for (const auto& c : cases) {
    Seen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, record, &seen);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Both ways raise this thread to DISPATCH_LEVEL, so the DPC queued here waits for this
    // thread's level to drop.
    if (c.spinLock) KeAcquireSpinLock(&lock, &old);
    else KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    if (c.spinLock) KeReleaseSpinLock(&lock, old);
    else KeLowerIrql(old);
    // Ran before the call that lowered the level returned, at dispatch level, here.
    EXPECT_EQ(seen.runs.load(), 1) << c.how;
    EXPECT_EQ(seen.thread, std::this_thread::get_id()) << c.how;
    EXPECT_EQ(seen.level, DISPATCH_LEVEL) << c.how;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.how;
  }
  // Queued at passive level no level drops here: the DPC thread runs it.
  Seen seen;
  KDPC dpc;
  KeInitializeDpc(&dpc, record, &seen);
  ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  ASSERT_TRUE(kernel::settle());
  EXPECT_EQ(seen.runs.load(), 1);
  // With no level to drop on this thread, the DPC ran on another thread, still at DISPATCH_LEVEL.
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.level, DISPATCH_LEVEL);
}

TEST_F(DispatcherTest, DpcsOfSeveralThreadsNeverRunAtOnce) {
  struct Shared {
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
    std::atomic<int> inserted{0};
  } shared;
  auto routine = [](PKDPC, PVOID c, PVOID, PVOID) {
    auto* s = static_cast<Shared*>(c);
    // A nonzero count on entry means another DPC routine is inside at the same moment.
    if (s->running.fetch_add(1) != 0) ++s->overlaps;
    std::this_thread::yield();  // another thread's lowering comes in now, if it may
    s->running.fetch_sub(1);
    ++s->runs;
  };
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      KDPC dpc;
      KeInitializeDpc(&dpc, routine, &shared);
      KSPIN_LOCK lock;
      KeInitializeSpinLock(&lock);
      for (int i = 0; i < kRounds; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // Only inserts that returned TRUE are counted; an insert onto a still-queued DPC adds no
        // run, so runs must equal inserted exactly.
        if (KeInsertQueueDpc(&dpc, nullptr, nullptr)) ++shared.inserted;
        KeReleaseSpinLock(&lock, old);
      }
      ASSERT_TRUE(kernel::settle());  // the DPC object lives on this stack
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(shared.runs.load(), shared.inserted.load());
}

TEST_F(DispatcherTest, WorkItemsQueuedFromDispatchLevelRunAtPassiveLevel) {
  struct Ctx {
    std::mutex lock;
    std::vector<int> order;
    std::vector<KIRQL> levels;
  } ctx;
  struct Item {
    WORK_QUEUE_ITEM item;
    Ctx* ctx;
    int n;
  } items[3];
  for (int i = 0; i < 3; ++i) {
    items[i].ctx = &ctx;
    items[i].n = i;
    ExInitializeWorkItem(&items[i].item, [](PVOID p) {
      auto* it = static_cast<Item*>(p);
      std::lock_guard lock(it->ctx->lock);
      it->ctx->order.push_back(it->n);
      it->ctx->levels.push_back(KeGetCurrentIrql());
    }, &items[i]);
  }
  // Queued from dispatch level, as a DPC would.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Queuing from DISPATCH_LEVEL is allowed, but the routines run later at PASSIVE_LEVEL.
  for (auto& it : items) ExQueueWorkItem(&it.item, DelayedWorkQueue);
  KeLowerIrql(old);
  ASSERT_TRUE(kernel::settle());
  std::lock_guard lock(ctx.lock);
  ASSERT_EQ(ctx.order.size(), 3u);
  for (KIRQL level : ctx.levels) EXPECT_EQ(level, PASSIVE_LEVEL);
}

TEST_F(DispatcherTest, TickCountAndSystemTimeFollowTheClock) {
  LARGE_INTEGER ticks0, time0, ticks1, time1;
  KeQueryTickCount(&ticks0);
  KeQuerySystemTime(&time0);
  kernel::clock::advance(1s);
  KeQueryTickCount(&ticks1);
  KeQuerySystemTime(&time1);
  // One second is 10,000,000 units of 100 ns in system time.
  EXPECT_EQ(time1.QuadPart - time0.QuadPart, 10000000);
  // Ticks count whole increments, so the tick time is one second rounded down to a multiple of the
  // increment; with an increment of 30000 that would be 333 ticks, or 9,990,000 units.
  EXPECT_EQ((ticks1.QuadPart - ticks0.QuadPart) * KeQueryTimeIncrement(), 10000000 - 10000000 % KeQueryTimeIncrement());
  // An absolute due time in system time works like the relative one.
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  // A positive due time is absolute system time, and 5,000,000 units is 500 ms after time1.
  due.QuadPart = time1.QuadPart + 5000000;
  KeSetTimer(&timer, due, nullptr);
  kernel::clock::advance(499ms);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  kernel::clock::advance(1ms);
  EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(DispatcherTest, SpinLockExcludesOtherThreadsAndRaisesTheLevel) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      KIRQL irql;
      KeAcquireSpinLock(&lock, &irql);
      // Holding a spin lock keeps the thread at DISPATCH_LEVEL; the release restores the passive
      // level checked after the loop.
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      ++counter;
      KeReleaseSpinLock(&lock, irql);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // counter is a plain long touched only under the lock, so any lost update would show as a total
  // below 2 × 20000.
  EXPECT_EQ(counter, 40000);
}

class RealClockTest : public KernelTest {
 protected:
  void SetUp() override {
    // Cleared before calling KernelTest::SetUp, so the base setup runs with it already false.
    drivenClock_ = false;
    KernelTest::SetUp();
  }
};

TEST_F(RealClockTest, TimeOutsRunOnTheRealClockWhenNotDriven) {
  EXPECT_FALSE(kernel::clock::driven());
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = relativeMs(20);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  // Without a driven clock, the wait blocks for real time, at least the 20 ms asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, relativeMs(5), nullptr);
  // A timer is a waitable object: the untimed wait returns once the 5 ms real-time expiry signals
  // it.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

}  // namespace
