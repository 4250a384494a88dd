// Mutexes: ownership, recursion, existing names, abandonment, and waits that mix them with events.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fork_child.h"
#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "testsupport/temporary_root.h"

namespace fs = std::filesystem;
namespace err = platform::err;
using platform::Event;
using platform::Mutex;
using platform::WaitStatus;

namespace {

// One name used by the parent and by forked children, which open the object by that name.
constexpr char kSingleInstance[] = "__MUTEX_LIMIT_HUBSCOPE_APP_TO_ONE_INSTANCE__";
// In milliseconds; a wait reaches it only when something is broken.
constexpr uint32_t kLong = 10000;

class KernelMutex : public ::testing::Test {
 protected:
  testsupport::TemporaryRoot temporary_{"vt-mutex"};
  const fs::path& root_ = temporary_.path();
};

// create(name, true) hands the mutex out already owned, so the wait(0) takes a second level. The
// other thread can neither release nor take it, and two releases drop both levels before a third
// fails with kNotOwner.
TEST_F(KernelMutex, OwnerAcquiresRecursivelyAndOnlyTheOwnerReleases) {
  auto mutex = Mutex::create("", true);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(mutex->wait(0), WaitStatus::Signaled);  // second level
  uint32_t otherRelease = 0;
  WaitStatus otherWait = WaitStatus::Failed;
  std::thread other([&] {
    platform::setLastError(0);
    if (!mutex->release()) otherRelease = platform::lastError();
    otherWait = mutex->wait(0);
  });
  other.join();
  EXPECT_EQ(otherRelease, err::kNotOwner);
  EXPECT_EQ(otherWait, WaitStatus::Timeout);
  EXPECT_TRUE(mutex->release());
  EXPECT_TRUE(mutex->release());
  EXPECT_FALSE(mutex->release());
  EXPECT_EQ(platform::lastError(), err::kNotOwner);
}

TEST_F(KernelMutex, SecondCreatorOfANameIsToldAndDoesNotOwnIt) {
  auto first = Mutex::create(kSingleInstance, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::lastError(), err::kSuccess);
  // The child's create finds the name the parent owns. It gets a handle with existed set and
  // kAlreadyExists, but not ownership: release fails with kNotOwner and a 10 ms wait times out.
  // Each failed check returns its own exit code.
  pid_t child = forkChild([] {
    bool existed = false;
    auto second = Mutex::create(kSingleInstance, true, &existed);
    if (!second || !existed || platform::lastError() != err::kAlreadyExists) return 1;
    if (second->release() || platform::lastError() != err::kNotOwner) return 2;
    return second->wait(10) == WaitStatus::Timeout ? 0 : 3;
  });
  EXPECT_EQ(exitCodeOf(child), 0);
  EXPECT_TRUE(first->release());
}

TEST_F(KernelMutex, DeadOwnerLeavesItAbandoned) {
  struct Case {
    const char* name;
    bool ownerIsProcess;  // else a thread of this process
  };
  // Two ways for an owner to die, a killed process and a thread that ended without releasing, must
  // both leave the next waiter an Abandoned result.
  for (const Case& c : {Case{"held by a process", true}, Case{"held by a thread", false}}) {
    SCOPED_TRACE(c.name);
    auto mutex = Mutex::create(c.name, false);
    ASSERT_TRUE(mutex);
    if (c.ownerIsProcess) {
      auto ready = Event::create("ready", Event::ResetMode::Manual, false);
      pid_t child = forkChild([&] {
        auto mine = Mutex::open(c.name);
        if (!mine || mine->wait(kLong) != WaitStatus::Signaled) return 1;
        Event::open("ready")->set();
        ::pause();
        return 0;
      });
      // Waiting on ready makes sure the child owns the mutex before it is killed.
      ASSERT_EQ(ready->wait(kLong), WaitStatus::Signaled);
      EXPECT_EQ(mutex->wait(10), WaitStatus::Timeout);
      ::kill(child, SIGKILL);
      exitCodeOf(child);
    } else {
      // The thread takes the mutex and ends without releasing it.
      std::thread([&] { EXPECT_EQ(mutex->wait(0), WaitStatus::Signaled); }).join();
    }
    // Abandoned still hands the mutex over, which is why the release right after it succeeds.
    EXPECT_EQ(mutex->wait(kLong), WaitStatus::Abandoned);
    EXPECT_TRUE(mutex->release());
    EXPECT_EQ(mutex->wait(0), WaitStatus::Signaled);  // consistent again
    EXPECT_TRUE(mutex->release());
  }
}

TEST_F(KernelMutex, WaitAnyMixesMutexesAndEvents) {
  auto mutex = Mutex::create("m", false);
  auto event = Event::create("e", Event::ResetMode::Auto, false);
  platform::Waitable* objects[] = {mutex.get(), event.get()};

  // Free mutex first in the list: it wins and is owned.
  auto result = platform::waitAny(objects, 0);
  EXPECT_EQ(result.status, WaitStatus::Signaled);
  EXPECT_EQ(result.index, 0u);
  ASSERT_TRUE(mutex->release());

  // Held elsewhere: the event set later ends the wait.
  auto held = Event::create("held", Event::ResetMode::Manual, false);
  // The child takes m, reports it through held, sets e 20 ms later, and exits 20 ms after that.
  pid_t child = forkChild([] {
    auto m = Mutex::open("m");
    auto e = Event::open("e");
    if (!m || m->wait(0) != WaitStatus::Signaled) return 1;
    Event::open("held")->set();
    platform::sleepMs(20);
    e->set();
    platform::sleepMs(20);
    return 0;  // exits holding it
  });
  ASSERT_EQ(held->wait(kLong), WaitStatus::Signaled);
  // The child holds m, so only the event can end this wait, at index 1.
  result = platform::waitAny(objects, kLong);
  EXPECT_EQ(result.status, WaitStatus::Signaled);
  EXPECT_EQ(result.index, 1u);
  EXPECT_EQ(exitCodeOf(child), 0);
  // Once the child has exited still holding m, the next wait takes it with Abandoned at index 0.
  result = platform::waitAny(objects, kLong);
  EXPECT_EQ(result.status, WaitStatus::Abandoned);
  EXPECT_EQ(result.index, 0u);
  EXPECT_TRUE(mutex->release());
  // Free again, the mutex wins at index 0 even with a 5 ms wait, and the release gives it back.
  EXPECT_EQ(platform::waitAny(objects, 5).index, 0u);
  EXPECT_TRUE(mutex->release());
}

// Closing the last handle removes the file even while the mutex is owned. The next create
// therefore finds no existing object and gets a free mutex.
TEST_F(KernelMutex, ClosingTheLastHandleRemovesTheFile) {
  auto mutex = Mutex::create(kSingleInstance, true);
  EXPECT_FALSE(fs::is_empty(platform::objectDirectory()));
  mutex.reset();  // closed while owned
  EXPECT_TRUE(fs::is_empty(platform::objectDirectory()));
  bool existed = true;
  mutex = Mutex::create(kSingleInstance, false, &existed);
  EXPECT_FALSE(existed);
  EXPECT_EQ(mutex->wait(0), WaitStatus::Signaled);
}

}  // namespace
