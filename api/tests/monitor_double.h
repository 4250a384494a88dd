// Test helpers: a private machine root, a monitor played by the test (it opens a connection's
// section and events by name, takes command texts and writes answer batches the way the
// exchange rules ask of a monitor), and a fixture with one connection and a message window.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Veltrane310.h"
#include "commands.h"
#include "exchange/section.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/windows.h"
#include "testing.h"
#include "testsupport/temporary_root.h"

namespace mvltest {

// Sped-up library time: Shutdown's 2.5 s take 125 ms, a 1 s time-out 50 ms.
inline constexpr uint32_t kTimeDivisor = 20;
inline constexpr char kPort[] = "LPT1:";
inline constexpr char kPrinter[] = "K310 Receipt";

using Bytes = std::vector<uint8_t>;

class MonitorDouble {
 public:
  MonitorDouble(std::string port, uint32_t threadId)
      : port_(std::move(port)), tid_(std::to_string(threadId)) {}

  bool open() {
    section_ = platform::Section::open(
        mvl::commands::sectionName(platform::systemDirectory(), port_, tid_));
    command_ = platform::Event::open(mvl::commands::commandEventName(port_, tid_));
    answer_ = platform::Event::open(mvl::commands::answerEventName(port_, tid_));
    return section_ && command_ && answer_;
  }

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(section_->view().data()); }
  platform::Event& commandEvent() { return *command_; }
  platform::Event& answerEvent() { return *answer_; }

  // The next command text as it stands in the section (without its two leading blanks), taken
  // like a monitor takes it: read, clear the length byte, reset the command event.
  std::optional<std::string> take(uint32_t timeoutMs = 5000) {
    if (!taken_.empty()) {
      std::string text = std::move(taken_.front());
      taken_.pop_front();
      return text;
    }
    if (command_->wait(timeoutMs) != platform::WaitStatus::Signaled) return std::nullopt;
    return takeNow();
  }

  // Whether a command arrives within timeoutMs (without taking it).
  bool commandArrives(uint32_t timeoutMs) {
    return command_->wait(timeoutMs) == platform::WaitStatus::Signaled;
  }

  // Writes an answer batch once the library has read the previous one (taking a command that
  // is waiting first, for a later take()), and signals it.
  bool answer(const Bytes& batch) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (command_->isSet()) taken_.push_back(takeNow());
      if (!answer_->isSet() && exchange::take(section_->view(), static_cast<uint8_t>(batch.size()))) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    exchange::writePayload(section_->view(), batch);
    return answer_->set();
  }

  // Waits until the library has read the last batch (it zeroes the section).
  bool consumed(uint32_t timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (answer_->isSet() || bytes()[0] != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  const std::string& threadIdText() const { return tid_; }

 private:
  std::string takeNow() {
    const uint8_t length = bytes()[0];
    std::string text(reinterpret_cast<const char*>(bytes()) + 1, length);
    exchange::lengthByte(section_->view()).store(0);  // the payload may stay: only byte 0 frees it
    command_->reset();
    return text;
  }

  std::deque<std::string> taken_;
  std::string port_;
  std::string tid_;
  std::unique_ptr<platform::Section> section_;
  std::unique_ptr<platform::Event> command_;
  std::unique_ptr<platform::Event> answer_;
};

// Takes the next commands on a thread of its own as soon as each is signalled, as a monitor
// process does. For calls that can meet one of the library's own commands (a time-out's Reset)
// in the section: a test thread that takes only after its call returns would hold both up.
class BackgroundTaker {
 public:
  BackgroundTaker(MonitorDouble& monitor, std::size_t count)
      : thread_([this, &monitor, count] {
          while (commands_.size() < count) {
            std::optional<std::string> text = monitor.take();
            if (!text) return;
            commands_.push_back(std::move(*text));
          }
        }) {}

  // The commands taken, once all have come or a take has run out.
  std::vector<std::string> commands() {
    if (thread_.joinable()) thread_.join();
    return commands_;
  }

  // How many of the commands contain text.
  std::ptrdiff_t countContaining(std::string_view text) {
    const std::vector<std::string> all = commands();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& c) { return c.find(text) != std::string::npos; });
  }

 private:
  std::vector<std::string> commands_;
  std::jthread thread_;  // declared last: joined before commands_ goes
};

// A zeroed block with a message number and a window.
inline MVL_REQUEST makeBlock(uint32_t message, platform::WindowHandle window) {
  MVL_REQUEST block{};
  block.message = message;
  block.window = window;
  return block;
}

inline int32_t pendingOf(MVL_REQUEST& block) {
  return std::atomic_ref<int32_t>(block.pending).load(std::memory_order_acquire);
}

// One connection of the test's main thread, a message window and the monitor double.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mvl::testing::setTimeDivisor(kTimeDivisor);
    window = platform::createMessageWindow();
    ASSERT_NE(window, 0u);
    ASSERT_EQ(MVLSystem_Initialize(&handle, "K310", kPrinter, kPort, nullptr), MVL_OK);
    monitor = std::make_unique<MonitorDouble>(kPort, platform::currentThreadId());
    ASSERT_TRUE(monitor->open());
  }
  void TearDown() override {
    // A command the test left untaken holds the section: the library refuses to write Shutdown
    // over it (-13), and the connection would outlive the fixture's blocks.
    for (int i = 0; monitor && i < 64 && monitor->commandArrives(0); ++i) monitor->take(0);
    if (handle >= 0 && MVLSystem_Shutdown(handle) == MVL_E_EXCEPTION) {
      // Stopped by the monitor: Initialize for the same port releases it.
      int fresh = -1;
      if (MVLSystem_Initialize(&fresh, "K310", kPrinter, kPort, nullptr) == MVL_OK) MVLSystem_Shutdown(fresh);
    }
    if (window) {
      EXPECT_TRUE(platform::destroyWindow(window));
    }
  }

  // A zeroed block that outlives the connection (the fixture releases it in TearDown).
  MVL_REQUEST& newBlock(uint32_t message, platform::WindowHandle target = kOwnWindow) {
    return blocks_.emplace_back(makeBlock(message, target == kOwnWindow ? window : target));
  }
  static constexpr platform::WindowHandle kOwnWindow = 0xFFFFFFFFu;

  // The next message of the window (nullopt on time-out).
  std::optional<platform::Message> next(uint32_t timeoutMs = 5000) {
    platform::Message m{};
    if (!platform::getMessage(window, &m, timeoutMs)) return std::nullopt;
    return m;
  }
  // The block of the next message, checking that it carries message and first parameter 0.
  MVL_REQUEST* nextBlock(uint32_t message, uint32_t timeoutMs = 5000) {
    auto m = next(timeoutMs);
    if (!m) {
      ADD_FAILURE() << "no message " << message;
      return nullptr;
    }
    EXPECT_EQ(m->message, message);
    EXPECT_EQ(m->wParam, 0u);
    return reinterpret_cast<MVL_REQUEST*>(m->lParam);
  }
  bool quiet(uint32_t ms = 100) { return !next(ms).has_value(); }

  // Writes an answer batch as the monitor. What this thread did before is handed over to the
  // listener first: the real order runs through the shared-memory event, which ThreadSanitizer
  // cannot follow from one mapping to another.
  void post(const Bytes& batch) {
    mvl::testing::handOver(handle);
    ASSERT_TRUE(monitor->answer(batch));
  }
  // The same, then waits until the listener has dispatched the batch and posted its messages.
  void send(const Bytes& batch) {
    const uint64_t before = mvl::testing::batchesHandled(handle);
    post(batch);
    ASSERT_TRUE(handled(before));
  }
  bool handled(uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mvl::testing::batchesHandled(handle) == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  void answerIdentification(uint8_t model = 0x31, uint8_t type = 0x02, uint8_t rom = 0x15) {
    send({5, model, 5, type, 5, rom});
  }

  testsupport::TemporaryRoot root{"mvl-api"};
  std::deque<MVL_REQUEST> blocks_;  // destroyed after TearDown has released the connection
  platform::WindowHandle window = 0;
  int handle = -1;
  std::unique_ptr<MonitorDouble> monitor;
};

}  // namespace mvltest
