// Posted window messages reach their handlers on the GUI thread; cross-thread calls that wait
// are served while the GUI thread itself waits, and such waits take no user input.
#include "appkit/message_window.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "appkit/gui_call.h"
#include "gui_test_support.h"
#include "platform/machine_root.h"
#include "testsupport/temporary_root.h"

namespace fs = std::filesystem;

namespace {

class MessageRouting : public ::testing::Test {
 protected:
  testsupport::TemporaryRoot temporary_{"vt-appkit"};
  const fs::path& root_ = temporary_.path();
};

TEST_F(MessageRouting, PostsFromManyThreadsRunTheirHandlersOnTheGuiThreadInOrder) {
  appkit::MessageWindow window;
  std::vector<std::pair<int, intptr_t>> seen;  // (thread, sequence) as handled
  bool allOnGui = true;
  for (uint32_t m : {0x8001u, 0x8002u}) {
    window.on(m, [&, m](uintptr_t wParam, intptr_t lParam) {
      allOnGui = allOnGui && appkit::onGuiThread();
      seen.emplace_back(static_cast<int>(m - 0x8001u) * 100 + static_cast<int>(wParam), lParam);
      return 0;
    });
  }
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        VtPostMessage(window.handle(), 0x8001u + static_cast<uint32_t>(t % 2), static_cast<uintptr_t>(t), i);
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(guitest::waitUntil([&] { return seen.size() == kThreads * kEach; }));
  EXPECT_TRUE(allOnGui);
  // Each poster's messages come in the order it posted them.
  std::map<int, intptr_t> last;
  for (auto [who, seq] : seen) {
    auto it = last.find(who);
    if (it != last.end()) {
      EXPECT_EQ(seq, it->second + 1) << who;
    }
    last[who] = seq;
  }
  EXPECT_EQ(last.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(MessageRouting, UnhandledMessagesAreDroppedAndPendingOnesCanBeRunAtOnce) {
  appkit::MessageWindow window;
  int handled = 0;
  window.on(7, [&](uintptr_t, intptr_t) { return ++handled; });
  VtPostMessage(window.handle(), 9, 0, 0);
  VtPostMessage(window.handle(), 7, 0, 0);
  VtPostMessage(window.handle(), 7, 0, 0);
  EXPECT_EQ(window.dispatchPending(), 3);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(window.dispatchPending(), 0);
  EXPECT_EQ(window.send(7, 0, 0), 3);  // sent: runs now and answers
  EXPECT_EQ(window.send(9, 0, 0), 0);
}

TEST_F(MessageRouting, PostsToAWindowThatIsGoneFail) {
  VT_HWND handle = 0;
  {
    appkit::MessageWindow window;
    handle = window.handle();
    EXPECT_EQ(VtPostMessage(handle, 1, 0, 0), 1);
  }
  EXPECT_EQ(VtPostMessage(handle, 1, 0, 0), 0);
}

TEST_F(MessageRouting, SendFromAWorkerRunsOnTheGuiThreadAndAnswers) {
  appkit::MessageWindow window;
  window.on(2064, [&](uintptr_t, intptr_t lParam) -> intptr_t {
    return appkit::onGuiThread() ? lParam * 2 : -1;
  });
  std::atomic<intptr_t> answer{0};
  std::thread worker([&] { answer = window.send(2064, 0, 21); });
  ASSERT_TRUE(guitest::waitUntil([&] { return answer.load() != 0; }));
  worker.join();
  EXPECT_EQ(answer.load(), 42);
}

TEST_F(MessageRouting, RegisteredNamesGiveOneNumber) {
  const uint32_t a = appkit::registerMessage("K310 Refresh");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(appkit::registerMessage("k310 refresh"), a);
  EXPECT_NE(appkit::registerMessage("Other"), a);
}

// The GUI thread waits for a worker that is itself in a call into the GUI thread: the wait
// serves the call, so both finish.
TEST(GuiCalls, WaitOnTheGuiThreadServesTheWorkersCalls) {
  appkit::ServingWait ended;
  std::atomic<bool> done{false};
  int linesWritten = 0;  // touched on the GUI thread only
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(appkit::callOnGui([&] { ++linesWritten; }));
    }
    done = true;
    ended.wake();
  });
  EXPECT_TRUE(ended.wait([&] { return done.load(); }, std::chrono::seconds(30)));
  worker.join();
  EXPECT_EQ(linesWritten, 50);
  // A value comes back too.
  std::optional<int> value;
  std::atomic<bool> answered{false};
  std::thread asker([&] {
    value = appkit::callOnGuiFor([] { return appkit::onGuiThread() ? 7 : 0; });
    answered = true;
    ended.wake();
  });
  EXPECT_TRUE(ended.wait([&] { return answered.load(); }, std::chrono::seconds(30)));
  asker.join();
  EXPECT_EQ(value, 7);
}

TEST(GuiCalls, WaitRunsOutWhileServingPostedCalls) {
  int served = 0;
  QMetaObject::invokeMethod(qApp, [&] { ++served; }, Qt::QueuedConnection);
  const auto start = std::chrono::steady_clock::now();
  appkit::ServingWait wait;
  EXPECT_FALSE(wait.wait([] { return false; }, std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(served, 1);
}

// A wake that comes before the wait starts is not lost.
TEST(GuiCalls, EarlyWakeIsKept) {
  appkit::ServingWait wait;
  std::atomic<bool> flag{false};
  std::thread t([&] {
    flag = true;
    wait.wake();
  });
  t.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait.wait([&] { return flag.load(); }, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
