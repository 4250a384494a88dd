// The library and the Spooler service's monitor end a connection together: a thread that ends
// without Shutdown leaves nothing behind in the service, and a service that dies is noticed by
// its clients, whose waiting requests come back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Veltrane310.h"
#include "platform/spooler.h"
#include "platform/windows.h"
#include "testing.h"
#include "testsupport/sanitizers.h"
#include "testsupport/test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPort[] = "LPT1:";
constexpr char kPrinter[] = "K310";

class ApiWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    mvl::testing::setTimeDivisor(20);  // Shutdown's fixed sleeps
    machine_.installK310(kPrinter, kPort);
    window_ = platform::createMessageWindow();
    ASSERT_NE(window_, 0u);
  }
  void TearDown() override {
    if (window_) {
      EXPECT_TRUE(platform::destroyWindow(window_));
    }
  }

  pid_t servicePid() {
    std::ifstream in(machine_.root() / "run" / "spoolerd.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  struct Figures {
    std::size_t threads = 0, descriptors = 0, objectFiles = 0;
    bool operator==(const Figures&) const = default;
  };
  Figures figures(pid_t service) {
    auto count = [](const fs::path& dir) {
      std::error_code ec;
      std::size_t n = 0;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
      return n;
    };
    const fs::path proc = "/proc/" + std::to_string(service);
    return {count(proc / "task"), count(proc / "fd"), count(machine_.root() / "run" / "objects")};
  }

  // A connection of the calling thread whose monitor side has answered.
  int connect() {
    int handle = -1;
    if (MVLSystem_Initialize(&handle, kPrinter, kPrinter, kPort, nullptr) != MVL_OK) return -1;
    MVL_REQUEST ready{};
    ready.message = 0x8001;
    ready.window = window_;
    int again = handle;
    // The first ready answer may come before the block is attached; a second job is answered again.
    if (MVLSystem_IsInitializedAsync(handle, &ready) != MVL_OK ||
        MVLSystem_Initialize(&again, kPrinter, kPrinter, kPort, nullptr) != MVL_OK) {
      return -1;
    }
    platform::Message m{};
    while (platform::getMessage(window_, &m, 10000)) {
      if (reinterpret_cast<MVL_REQUEST*>(m.lParam) == &ready) return handle;
    }
    return -1;
  }

  std::string monitorState() {
    std::string answer;
    if (!platform::spooler::monitorControl("MVL Language Monitor", "state", &answer)) {
      return "(the monitor did not answer)";
    }
    return answer;
  }

  testsupport::TestMachine machine_;
  platform::WindowHandle window_ = 0;
};

TEST_F(ApiWithService, ThreadsThatEndWithoutShutdownLeaveNothingInTheService) {
  const pid_t service = servicePid();
  ASSERT_GT(service, 0);
  // One ended thread first: the monitor's log and its first port are there from then on.
  std::thread([&] { EXPECT_GE(connect(), 0); }).join();
  auto settled = [&](const Figures& baseline) {
    const auto deadline = Clock::now() + 10s;
    while (figures(service) != baseline && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return figures(service);
  };
  // The baseline is taken once the service's figures hold still for two seconds: a slow
  // machine may still be closing that thread's connections (under ThreadSanitizer one was still
  // open after half a second without change). (Asking the service anything here would open a
  // connection of its own.)
  Figures before = figures(service);
  for (auto deadline = Clock::now() + 10s, still = Clock::now(); Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    const Figures now = figures(service);
    if (now != before) {
      before = now;
      still = Clock::now();
    } else if (Clock::now() - still >= 2s) {
      break;
    }
  }

  // The last of them claims the MICR and ends with the claim.
  // A fifth of them under a sanitizer: each costs it several times as much, and the figures
  // must come back exactly all the same; the optimised tree runs all thousand.
  constexpr int kEnded = testsupport::kSanitized ? 200 : 1000;
  constexpr int kAtOnce = 8;
  std::atomic<int> connected{0};
  for (int round = 0; round < kEnded / kAtOnce; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i) {
      const bool claim = round == kEnded / kAtOnce - 1 && i == 0;
      threads.emplace_back([&, claim] {
        int handle = -1;
        if (MVLSystem_Initialize(&handle, kPrinter, kPrinter, kPort, nullptr) != MVL_OK) return;
        ++connected;
        if (claim) MVLSystem_ClaimMICR(handle, nullptr);
      });
    }
    for (auto& t : threads) t.join();
  }
  const Figures after = settled(before);
  std::printf("service %d before: %zu threads, %zu descriptors, %zu object files; after %d ended threads: "
              "%zu threads, %zu descriptors, %zu object files\n",
              static_cast<int>(service), before.threads, before.descriptors, before.objectFiles, kEnded,
              after.threads, after.descriptors, after.objectFiles);
  EXPECT_EQ(connected.load(), kEnded);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.objectFiles, before.objectFiles);
  EXPECT_NE(monitorState().find("connections: none"), std::string::npos) << monitorState();
  EXPECT_NE(monitorState().find("MICR: owner none"), std::string::npos) << "the ended thread's claim is free";
}

TEST_F(ApiWithService, AServiceThatDiesEndsItsConnectionsWithinASecond) {
  const int handle = connect();
  ASSERT_GE(handle, 0);
  MVL_REQUEST claim{}, read{}, status{}, door{};
  for (auto [block, message] : {std::pair{&claim, 0x8101u}, {&read, 0x8102u}, {&status, 0x8103u}, {&door, 0x8104u}}) {
    block->message = message;
    block->window = window_;
  }
  ASSERT_EQ(MVLSystem_ClaimMICR(handle, &claim), MVL_OK);
  platform::Message m{};
  ASSERT_TRUE(platform::getMessage(window_, &m, 10000));
  ASSERT_EQ(m.lParam, reinterpret_cast<intptr_t>(&claim));
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_DOOR, &door, 1), MVL_OK);
  ASSERT_EQ(MVL_MICR_ReadAndEject(handle, &read), MVL_OK);  // waits for a cheque that never comes
  ASSERT_EQ(MVL_MICR_SetCommandTimeout(handle, 600), MVL_OK);
  ASSERT_EQ(MVLSystem_IsInitialized(handle), 1);

  const pid_t service = [&] {
    std::ifstream in(machine_.root() / "run" / "spoolerd.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }();
  ASSERT_GT(service, 0);
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(service, SIGKILL), 0);

  ASSERT_TRUE(platform::getMessage(window_, &m, 5000)) << "the waiting read is handed back";
  const auto noticed = Clock::now() - killed;
  std::printf("the service's end noticed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  EXPECT_EQ(m.lParam, reinterpret_cast<intptr_t>(&read));
  EXPECT_EQ(read.reason, MVL_REASON_TIMEOUT);
  EXPECT_EQ(read.pending, 0);
  EXPECT_LT(noticed, 1s);
  EXPECT_EQ(MVLSystem_IsInitialized(handle), 0);
  int out = -1;
  EXPECT_EQ(MVL_STAT_GetDoorStatus(handle, &out), MVL_E_NOT_INITIALIZED);
  EXPECT_EQ(MVL_RT_SendRealTimePrinterStatus(handle, &status), MVL_E_EXCEPTION) << "nothing can be sent";
  EXPECT_FALSE(platform::getMessage(window_, &m, 100)) << "the subscription stays until the release";
  // The owning thread releases it as after the monitor's end-of-connection record.
  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_E_EXCEPTION);
  int fresh = -1;
  EXPECT_EQ(MVLSystem_Initialize(&fresh, kPrinter, kPrinter, kPort, nullptr), MVL_OK);
  ASSERT_TRUE(platform::getMessage(window_, &m, 5000));
  EXPECT_EQ(m.lParam, reinterpret_cast<intptr_t>(&door));
  EXPECT_EQ(door.reason, MVL_REASON_RELEASED);
  MVLSystem_Shutdown(fresh);
}

}  // namespace
