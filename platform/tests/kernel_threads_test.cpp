// Threads, ids, process liveness and thread-local slots.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/errors.h"
#include "platform/kernel_objects.h"

namespace {

using platform::Thread;

// The started thread records its kernel id and measured stack size, then blocks on a manual-reset
// event so finished() can be checked while it is still running. The 16 KiB request must still give
// a stack of at least 256 KiB.
TEST(KernelThreads, ThreadRunsWithItsOwnKernelIdAndAtLeastTheLeastStack) {
  std::atomic<uint32_t> seenId{0};
  std::atomic<std::size_t> stack{0};
  // The lambda captures release by reference, and it is assigned before start, so the thread never
  // reads a null pointer.
  platform::Event* release = nullptr;
  auto gate = platform::Event::create("", platform::Event::ResetMode::Manual, false);
  release = gate.get();
  auto thread = Thread::start(
      [&] {
        seenId = platform::currentThreadId();
        pthread_attr_t attr;
        // pthread_getattr_np fills attr with the running thread's real attributes, including the
        // stack size actually chosen, so attr has to be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        stack = size;
        release->wait(platform::kInfinite);
      },
      16 * 1024);
  ASSERT_TRUE(thread);
  EXPECT_NE(thread->id(), 0u);
  EXPECT_NE(thread->id(), platform::currentThreadId());
  EXPECT_EQ(platform::currentThreadId(), static_cast<uint32_t>(::gettid()));
  EXPECT_FALSE(thread->finished());
  gate->set();
  thread->join();
  // A second join on a thread that has already ended must return at once.
  thread->join();
  EXPECT_TRUE(thread->finished());
  EXPECT_EQ(seenId.load(), thread->id());
  EXPECT_GE(stack.load(), 256u * 1024);
}

// The thread destroys its own Thread object while still running, then signals done; the 10-second
// wait shows it got past that destruction. The gate keeps the thread from reading self before
// start's result has been assigned to it.
TEST(KernelThreads, AThreadMayDropItsOwnThreadObject) {
  auto done = platform::Event::create("", platform::Event::ResetMode::Manual, false);
  std::unique_ptr<Thread> self;
  auto gate = platform::Event::create("", platform::Event::ResetMode::Manual, false);
  self = Thread::start([&] {
    gate->wait(platform::kInfinite);
    self.reset();
    done->set();
  });
  gate->set();
  EXPECT_EQ(done->wait(10000), platform::WaitStatus::Signaled);
}

TEST(KernelThreads, ProcessAlive) {
  EXPECT_TRUE(platform::processAlive(platform::currentProcessId()));
  EXPECT_FALSE(platform::processAlive(0));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Dead but not collected yet, then collected.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(platform::processAlive(static_cast<uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::processAlive(static_cast<uint32_t>(child)));
}

// Each thread sees only its own slot value, and a new thread starts with null. Freeing the slot on
// this thread clears the value the other thread stored. Both seen* variables start as &mine, so a
// null proves the thread overwrote them.
TEST(KernelThreads, SlotValuesArePerThreadAndFreedOnEveryThread) {
  const uint32_t slot = platform::tlsAlloc();
  ASSERT_NE(slot, platform::kTlsOutOfIndexes);
  int mine = 0, theirs = 0;
  EXPECT_EQ(platform::tlsGetValue(slot), nullptr);
  ASSERT_TRUE(platform::tlsSetValue(slot, &mine));

  auto gate = platform::Event::create("", platform::Event::ResetMode::Auto, false);
  auto back = platform::Event::create("", platform::Event::ResetMode::Auto, false);
  void* seenBefore = &mine;
  void* seenAfterFree = &mine;
  auto thread = Thread::start([&] {
    seenBefore = platform::tlsGetValue(slot);
    EXPECT_TRUE(platform::tlsSetValue(slot, &theirs));
    back->set();
    gate->wait(platform::kInfinite);
    seenAfterFree = platform::tlsGetValue(slot);
  });
  // back means the thread has stored &theirs. Only then is the slot freed, and gate lets the
  // thread read it again.
  ASSERT_EQ(back->wait(10000), platform::WaitStatus::Signaled);
  EXPECT_EQ(platform::tlsGetValue(slot), &mine);
  ASSERT_TRUE(platform::tlsFree(slot));
  gate->set();
  thread->join();
  EXPECT_EQ(seenBefore, nullptr);
  EXPECT_EQ(seenAfterFree, nullptr);

  // A slot allocated again starts empty everywhere.
  ASSERT_EQ(platform::tlsAlloc(), slot);
  // This thread had stored &mine before the free, yet the reused slot reads null.
  EXPECT_EQ(platform::tlsGetValue(slot), nullptr);
  EXPECT_TRUE(platform::tlsFree(slot));
  // Freeing a slot twice fails and sets kInvalidParameter.
  EXPECT_FALSE(platform::tlsFree(slot));
  EXPECT_EQ(platform::lastError(), platform::err::kInvalidParameter);
  // kTlsSlotCount is one past the last valid index, so it is rejected.
  EXPECT_FALSE(platform::tlsSetValue(platform::kTlsSlotCount, &mine));
}

// Allocation stops at kTlsOutOfIndexes with kNoMoreItems, after exactly kTlsSlotCount slots. A
// freed slot is the next one handed out. Every slot is freed at the end.
TEST(KernelThreads, SlotsRunOut) {
  std::vector<uint32_t> slots;
  for (uint32_t slot; (slot = platform::tlsAlloc()) != platform::kTlsOutOfIndexes;) {
    slots.push_back(slot);
  }
  EXPECT_EQ(slots.size(), platform::kTlsSlotCount);
  EXPECT_EQ(platform::lastError(), platform::err::kNoMoreItems);
  ASSERT_TRUE(platform::tlsFree(slots[7]));
  EXPECT_EQ(platform::tlsAlloc(), slots[7]);
  for (uint32_t slot : slots) EXPECT_TRUE(platform::tlsFree(slot));
}

}  // namespace
