// Message windows, sink windows, registered messages and their C API.
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/message_window.h"
#include "testsupport/temporary_root.h"

namespace fs = std::filesystem;
namespace err = platform::err;
using platform::Message;

namespace {

// Gives each test its own temporary root named from "vt-windows". root_ is declared after
// temporary_, so it binds to an already constructed member.
class Windows : public ::testing::Test {
 protected:
  testsupport::TemporaryRoot temporary_{"vt-windows"};
  const fs::path& root_ = temporary_.path();
};

TEST_F(Windows, QueuedMessagesComeInOrderAndTimeOut) {
  auto window = platform::createMessageWindow();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(platform::isWindow(window));
  // wParam is unsigned and lParam signed, so the -1 and -2 come back unchanged.
  ASSERT_TRUE(platform::postMessage(window, 0x401, 1, -1));
  ASSERT_TRUE(platform::postMessage(window, 0x402, 2, -2));
  Message m{};
  ASSERT_TRUE(platform::getMessage(window, &m, 0));
  EXPECT_EQ(m.window, window);
  EXPECT_EQ(m.message, 0x401u);
  EXPECT_EQ(m.wParam, 1u);
  EXPECT_EQ(m.lParam, -1);
  ASSERT_TRUE(platform::getMessage(window, &m, 0));
  EXPECT_EQ(m.message, 0x402u);
  // With the queue empty, a 10 ms wait ends in failure with kWaitTimeout.
  EXPECT_FALSE(platform::getMessage(window, &m, 10));
  EXPECT_EQ(platform::lastError(), err::kWaitTimeout);
  EXPECT_TRUE(platform::destroyWindow(window));
}

// A look at an empty queue with no time to wait answers at once, without sleeping in the kernel:
// the GUI drains its queue this way after every wake, and a sleep there costs the notification
// the rest of its time slice on a busy machine.
TEST_F(Windows, LookingAtAnEmptyQueueDoesNotSleep) {
  auto window = platform::createMessageWindow();
  ASSERT_NE(window, 0u);
  // ru_nvcsw counts this thread's voluntary context switches, which a sleep in the kernel raises.
  auto voluntarySwitches = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  };
  Message m{};
  constexpr int kLooks = 1000;
  const long before = voluntarySwitches();
  int timedOut = 0;
  for (int i = 0; i < kLooks; ++i) {
    if (!platform::getMessage(window, &m, 0) && platform::lastError() == err::kWaitTimeout) ++timedOut;
  }
  const long slept = voluntarySwitches() - before;
  EXPECT_EQ(timedOut, kLooks);
  // Allowing fewer than 100 switches over 1000 looks tolerates incidental ones while catching a
  // sleep in each look.
  EXPECT_LT(slept, kLooks / 10) << "each look slept in the kernel";
  EXPECT_TRUE(platform::destroyWindow(window));
}

TEST_F(Windows, DestroyedWindowsAreHarmless) {
  auto window = platform::createMessageWindow();
  ASSERT_TRUE(platform::postMessage(window, 0x500, 0, 0));
  ASSERT_TRUE(platform::destroyWindow(window));  // drops the pending message

  EXPECT_FALSE(platform::isWindow(window));
  // After destruction, posting, reading and destroying again all fail, and the first two set
  // kInvalidWindowHandle.
  EXPECT_FALSE(platform::postMessage(window, 0x401, 0, 0));
  EXPECT_EQ(platform::lastError(), err::kInvalidWindowHandle);
  Message m{};
  EXPECT_FALSE(platform::getMessage(window, &m, 0));
  EXPECT_EQ(platform::lastError(), err::kInvalidWindowHandle);
  EXPECT_FALSE(platform::destroyWindow(window));
  // Handle 0 is never a window.
  EXPECT_FALSE(platform::postMessage(0, 0x401, 0, 0));

  auto next = platform::createMessageWindow();
  EXPECT_NE(next, window);  // a handle is not handed out again soon
  EXPECT_TRUE(platform::destroyWindow(next));
}

TEST_F(Windows, BlockedReaderWakesWithInvalidHandleWhenItsWindowGoes) {
  auto window = platform::createMessageWindow();
  // An unnamed manual-reset event starting unset. The reader sets it just before blocking in
  // getMessage.
  auto started = platform::Event::create("", platform::Event::ResetMode::Manual, false);
  std::atomic<uint32_t> code{0};
  std::thread reader([&] {
    Message m{};
    started->set();
    if (!platform::getMessage(window, &m, platform::kInfinite)) code = platform::lastError();
  });
  started->wait(platform::kInfinite);
  // The short sleep makes it likely the reader is already blocked. If it is not, getMessage on a
  // destroyed window still fails with kInvalidWindowHandle, so the expectation holds either way.
  platform::sleepMs(5);
  EXPECT_TRUE(platform::destroyWindow(window));
  reader.join();
  EXPECT_EQ(code.load(), err::kInvalidWindowHandle);
}

TEST_F(Windows, SinkRunsOnThePostingThreadAndDestroyWaitsForIt) {
  std::atomic<std::thread::id> sinkThread{};
  std::atomic<int> calls{0};
  // A sink window has no queue; its callback is run by postMessage itself, and wParam 3 below adds
  // 3 to calls.
  auto window = platform::createWindow([&](const Message& m) {
    sinkThread = std::this_thread::get_id();
    calls += static_cast<int>(m.wParam);
  });
  ASSERT_NE(window, 0u);
  Message m{};
  EXPECT_FALSE(platform::getMessage(window, &m, 0));  // not a queued window
  EXPECT_EQ(platform::lastError(), err::kInvalidWindowHandle);
  std::thread poster([&] { EXPECT_TRUE(platform::postMessage(window, 0x400, 3, 0)); });
  // The id is taken before join, because a joined thread's get_id returns the default id.
  const auto posterId = poster.get_id();
  poster.join();
  EXPECT_EQ(sinkThread.load(), posterId);
  EXPECT_EQ(calls.load(), 3);

  // A sink may destroy its own window.
  platform::WindowHandle self = 0;
  // The lambda captures self by reference, so it sees the handle assigned here before the post
  // below calls it.
  self = platform::createWindow([&](const Message&) { EXPECT_TRUE(platform::destroyWindow(self)); });
  EXPECT_TRUE(platform::postMessage(self, 0x400, 0, 0));
  EXPECT_FALSE(platform::isWindow(self));
  EXPECT_TRUE(platform::destroyWindow(window));
}

TEST_F(Windows, PostingFromManyThreadsLosesNothing) {
  auto window = platform::createMessageWindow();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, so each poster uses its own message number 0x400 + t.
    posters.emplace_back([=] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(platform::postMessage(window, 0x400 + t, i, 0));
    });
  }
  // Holds each poster's next expected wParam, indexed by message minus 0x400. Messages from
  // different posters may interleave.
  std::vector<uintptr_t> next(kThreads, 0);
  for (int taken = 0; taken < kThreads * kEach; ++taken) {
    Message m{};
    ASSERT_TRUE(platform::getMessage(window, &m, 10000));
    EXPECT_EQ(m.wParam, next[m.message - 0x400]++);  // each poster's order is kept
  }
  for (auto& p : posters) p.join();
  EXPECT_TRUE(platform::destroyWindow(window));
}

TEST_F(Windows, AFullQueueRefusesMorePosts) {
  auto window = platform::createMessageWindow();
  int posted = 0;
  while (platform::postMessage(window, 0x400, 0, 0) && posted <= 10000) ++posted;
  EXPECT_EQ(posted, 10000);
  EXPECT_EQ(platform::lastError(), err::kNotEnoughQuota);
  Message m{};
  // Taking one message frees one slot, so the next post succeeds.
  ASSERT_TRUE(platform::getMessage(window, &m, 0));
  EXPECT_TRUE(platform::postMessage(window, 0x400, 0, 0));
  EXPECT_TRUE(platform::destroyWindow(window));
}

TEST_F(Windows, RegisteredMessagesAgreeAcrossProcessesAndCase) {
  const uint32_t refresh = platform::registerWindowMessage("ZTV_USB_TO_HUBSCOPE_REFRESH_MSG");
  const uint32_t taskbar = platform::registerWindowMessage("TaskbarCreated");
  // Registered messages fall in 0xC000 through 0xFFFF.
  EXPECT_GE(refresh, 0xC000u);
  EXPECT_LE(refresh, 0xFFFFu);
  EXPECT_GE(taskbar, 0xC000u);
  EXPECT_NE(refresh, taskbar);
  // Names are matched without regard to case, while an empty name or a null pointer yields 0.
  EXPECT_EQ(platform::registerWindowMessage("ztv_usb_to_hubscope_refresh_msg"), refresh);
  EXPECT_EQ(platform::registerWindowMessage(""), 0u);
  EXPECT_EQ(VtRegisterWindowMessage(nullptr), 0u);

  // The child uses the C API in a new process, so its matches must come from the root's file. Exit
  // code 0 means both checks passed.
  pid_t child = ::fork();
  if (child == 0) {
    // A fresh process: no cache, only the root's file.
    bool same = VtRegisterWindowMessage("taskbarcreated") == taskbar &&
                VtRegisterWindowMessage("Line\nbreak") != 0;
    ::_exit(same ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  // A status of 0 means the child exited normally with code 0.
  EXPECT_EQ(status, 0);
  // The child registered "Line\nbreak" after TaskbarCreated. This case-insensitive lookup is
  // expected to return that later, higher number, showing the parent sees what the child stored.
  const uint32_t odd = platform::registerWindowMessage("LINE\nBREAK");
  EXPECT_GT(odd, taskbar);
}

// The C API returns 1 for success. VtGetMessage returns 0 for an empty queue, and -1 for a null
// message or a destroyed window. VtDestroyWindow and VtPostMessage return 0 on a destroyed window.
TEST_F(Windows, CApi) {
  VT_HWND window = VtCreateMessageWindow();
  ASSERT_NE(window, 0u);
  VT_MSG msg{};
  EXPECT_EQ(VtGetMessage(window, &msg, 0), 0);
  EXPECT_EQ(VtPostMessage(window, 0x8001, 7, -7), 1);
  EXPECT_EQ(VtGetMessage(window, &msg, VT_INFINITE), 1);
  EXPECT_EQ(msg.window, window);
  EXPECT_EQ(msg.message, 0x8001u);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, -7);
  EXPECT_EQ(VtGetMessage(window, nullptr, 0), -1);
  EXPECT_EQ(VtDestroyWindow(window), 1);
  EXPECT_EQ(VtDestroyWindow(window), 0);
  EXPECT_EQ(VtPostMessage(window, 0x8001, 0, 0), 0);
  EXPECT_EQ(VtGetMessage(window, &msg, 0), -1);
}

// The descriptor of a queued window polls readable exactly while a message waits, from any
// posting thread, and wakes a watcher when the window goes.
TEST_F(Windows, ReadyDescriptorFollowsTheQueue) {
  // Readable means poll reports exactly one descriptor with POLLIN before the timeout.
  auto readable = [](int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
  };
  const platform::WindowHandle window = platform::createMessageWindow();
  ASSERT_TRUE(platform::postMessage(window, 1, 0, 0));  // waits before the fd is asked for
  const int fd = platform::messageWindowFd(window);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::messageWindowFd(window), fd);  // one descriptor per window
  // The message posted before the descriptor existed already makes it readable.
  EXPECT_TRUE(readable(fd, 0));

  Message m{};
  ASSERT_TRUE(platform::getMessage(window, &m, 0));
  EXPECT_FALSE(readable(fd, 0));

  // Posted from another thread: poll wakes; two messages keep it readable until both are taken.
  std::thread poster([&] {
    EXPECT_TRUE(platform::postMessage(window, 2, 0, 0));
    EXPECT_TRUE(platform::postMessage(window, 3, 0, 0));
  });
  // Blocks up to 10 s until the other thread's first post makes the descriptor readable.
  EXPECT_TRUE(readable(fd, 10000));
  poster.join();
  ASSERT_TRUE(platform::getMessage(window, &m, 0));
  EXPECT_EQ(m.message, 2u);
  // One message is still queued, so the descriptor stays readable until it is taken.
  EXPECT_TRUE(readable(fd, 0));
  ASSERT_TRUE(platform::getMessage(window, &m, 0));
  EXPECT_EQ(m.message, 3u);
  EXPECT_FALSE(readable(fd, 0));

  EXPECT_EQ(VtGetMessageWindowFd(window), fd);
  ASSERT_TRUE(platform::destroyWindow(window));
  // After destruction the window has no descriptor, and the code is kInvalidWindowHandle.
  EXPECT_EQ(platform::messageWindowFd(window), -1);
  EXPECT_EQ(platform::lastError(), err::kInvalidWindowHandle);

  // Sink windows and unknown handles have no descriptor.
  const platform::WindowHandle sink = platform::createWindow([](const Message&) {});
  EXPECT_EQ(platform::messageWindowFd(sink), -1);
  EXPECT_EQ(VtGetMessageWindowFd(0), -1);
  EXPECT_TRUE(platform::destroyWindow(sink));
}

// A watcher blocked in poll learns that its window was destroyed.
TEST_F(Windows, ReadyDescriptorWakesWhenTheWindowGoes) {
  const platform::WindowHandle window = platform::createMessageWindow();
  const int fd = ::dup(platform::messageWindowFd(window));  // outlives the window's own copy
  ASSERT_GE(fd, 0);
  std::thread destroyer([&] { EXPECT_TRUE(platform::destroyWindow(window)); });
  pollfd p{fd, POLLIN, 0};
  // The watcher's poll returns one ready descriptor once the window is destroyed on the other
  // thread, instead of running to the 10 s timeout.
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  destroyer.join();
  ::close(fd);
}

}  // namespace
