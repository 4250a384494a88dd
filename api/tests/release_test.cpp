// Shutdown, release with its reasons, and the monitor ending a connection.
#include <chrono>
#include <future>
#include <mutex>

#include "exchange/names.h"

#include "monitor_double.h"

namespace mvltest {
namespace {

using ApiRelease = ConnectionTest;

TEST_F(ApiRelease, ReleaseHandsBackEveryBlockWithItsReason) {
  MVL_REQUEST& read = newBlock(1);
  MVL_REQUEST& realTime = newBlock(2);
  MVL_REQUEST& door = newBlock(3);
  MVL_REQUEST& knife = newBlock(4);
  MVL_REQUEST& ready = newBlock(5);
  ASSERT_EQ(MVLSystem_ClaimMICR(handle, nullptr), MVL_OK);
  ASSERT_TRUE(monitor->take());
  ASSERT_EQ(MVL_MICR_ReadAndEject(handle, &read), MVL_OK);
  ASSERT_TRUE(monitor->take());
  ASSERT_EQ(MVL_RT_SendRealTimeStatus(handle, 3, &realTime), MVL_OK);
  ASSERT_TRUE(monitor->take());
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_DOOR, &door, 1), MVL_OK);
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_KNIFE, &knife, 1), MVL_OK);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &ready), MVL_OK);
  ASSERT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  handle = -1;
  // initRequest, then the status-answer list, the pending list and the slots in order.
  struct Expect {
    MVL_REQUEST* block;
    uint32_t message;
    int32_t reason;
  };
  for (const Expect& e : {Expect{&ready, 5, 0}, Expect{&realTime, 2, MVL_REASON_TIMEOUT},
                          Expect{&read, 1, MVL_REASON_TIMEOUT}, Expect{&knife, 4, MVL_REASON_RELEASED},
                          Expect{&door, 3, MVL_REASON_RELEASED}}) {
    ASSERT_EQ(nextBlock(e.message), e.block);
    EXPECT_EQ(e.block->reason, e.reason);
    EXPECT_EQ(e.block->pending, 0);
  }
  EXPECT_TRUE(quiet()) << "nothing for the identification blocks";
}

TEST_F(ApiRelease, ABlockWithoutWindowIsCompletedSilently) {
  MVL_REQUEST& silent = newBlock(1, 0);
  ASSERT_EQ(MVL_MICR_ReRead(handle, &silent), MVL_OK);
  ASSERT_TRUE(monitor->take());
  post({11, 'A', 0x0D});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pendingOf(silent) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pendingOf(silent), 0);
  EXPECT_TRUE(quiet());
}

TEST_F(ApiRelease, TheShutdownRequestIsPostedOnceWhenTheListenerEnds) {
  MVL_REQUEST& stopping = newBlock(9);
  ASSERT_EQ(MVLSystem_IsShuttingDownAsync(handle, &stopping), MVL_OK);
  ASSERT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  handle = -1;
  ASSERT_EQ(nextBlock(9), &stopping);
  EXPECT_EQ(stopping.value, 1);
  EXPECT_EQ(stopping.reason, 0);
  EXPECT_TRUE(quiet());
}

TEST_F(ApiRelease, TheMonitorsShutdownRecordStopsTheConnectionUntilTheNextInitialize) {
  MVL_REQUEST& stopping = newBlock(9);
  ASSERT_EQ(MVLSystem_IsShuttingDownAsync(handle, &stopping), MVL_OK);
  MVL_REQUEST& ready = newBlock(5);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &ready), MVL_OK);
  // Records after the shutdown record are dropped.
  post({8, 0});
  ASSERT_EQ(nextBlock(9), &stopping);
  EXPECT_EQ(stopping.value, 1);
  EXPECT_EQ(MVLSystem_IsInitialized(handle), 0);
  EXPECT_EQ(MVL_CMD_KnifeCut(handle), MVL_E_EXCEPTION) << "its section is closed";
  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_E_EXCEPTION);
  int out = 0;
  EXPECT_EQ(MVL_STAT_GetDoorStatus(handle, &out), MVL_E_NOT_INITIALIZED);
  // Initialize for the same port releases the stopped record and makes a new one.
  int fresh = -1;
  ASSERT_EQ(MVLSystem_Initialize(&fresh, "K310", kPrinter, kPort, nullptr), MVL_OK);
  EXPECT_EQ(fresh, 10);
  ASSERT_EQ(nextBlock(5), &ready);
  EXPECT_EQ(ready.reason, 0);
  handle = fresh;
  EXPECT_EQ(MVLSystem_IsInitialized(handle), 1);
}

// The monitor's side ends, by its record or by going away: what waits for an answer comes back
// at once with reason 1 (none can come any more); subscriptions stay until the release.
TEST_F(ApiRelease, WaitingRequestsComeBackWhenTheMonitorsSideEnds) {
  enum class End { Record, ServingReleased, ServingOwnerDied };
  for (End end : {End::Record, End::ServingReleased, End::ServingOwnerDied}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The monitor's side owns the serving mutex on a thread of its own while it serves.
    std::unique_ptr<platform::Mutex> serving;
    std::mutex gate;
    std::unique_lock hold(gate);
    std::thread owner;
    if (end != End::Record) {
      std::promise<void> owned;
      owner = std::thread([&] {
        serving = platform::Mutex::create(exchange::servingMutexName(kPort, monitor->threadIdText()), true);
        owned.set_value();
        std::lock_guard wait(gate);
        if (end == End::ServingReleased) serving.reset();  // its owner closes it: released
      });
      owned.get_future().wait();
      ASSERT_TRUE(serving || end == End::ServingReleased);
    }
    MVL_REQUEST& reread = newBlock(1);
    MVL_REQUEST& realTime = newBlock(2);
    MVL_REQUEST& door = newBlock(3);
    ASSERT_EQ(MVL_MICR_ReRead(handle, &reread), MVL_OK);
    ASSERT_TRUE(monitor->take());
    ASSERT_EQ(MVL_RT_SendRealTimeStatus(handle, 3, &realTime), MVL_OK);
    ASSERT_TRUE(monitor->take());
    ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_DOOR, &door, 1), MVL_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(MVLSystem_IsInitialized(handle), 1) << "served: nothing ends";

    if (end == End::Record) post({8});
    hold.unlock();  // the owner ends (holding the mutex when its owner died)
    if (owner.joinable()) owner.join();
    // Status answers first, then the pending list, each from last to first, as a release does.
    EXPECT_EQ(nextBlock(2, 2000), &realTime);
    EXPECT_EQ(nextBlock(1, 2000), &reread);
    EXPECT_EQ(realTime.reason, MVL_REASON_TIMEOUT);
    EXPECT_EQ(reread.reason, MVL_REASON_TIMEOUT);
    EXPECT_EQ(MVLSystem_IsInitialized(handle), 0);
    EXPECT_TRUE(quiet()) << "the subscription stays attached";
    serving.reset();

    int fresh = -1;
    ASSERT_EQ(MVLSystem_Initialize(&fresh, "K310", kPrinter, kPort, nullptr), MVL_OK);
    EXPECT_EQ(nextBlock(3), &door);
    EXPECT_EQ(door.reason, MVL_REASON_RELEASED);
    handle = fresh;
    ASSERT_TRUE(monitor->open());
  }
}

// The one test that runs on the library's real time.
TEST(ApiShutdown, BlocksAtLeastTwoAndAHalfSeconds) {
  testsupport::TemporaryRoot root{"mvl-api"};
  mvl::testing::setTimeDivisor(1);
  int h = -1;
  ASSERT_EQ(MVLSystem_Initialize(&h, "K310", kPrinter, kPort, nullptr), MVL_OK);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(MVLSystem_Shutdown(h), MVL_OK);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(MVL_CMD_KnifeCut(h), MVL_E_NO_CONNECTION);
}

}  // namespace
}  // namespace mvltest
