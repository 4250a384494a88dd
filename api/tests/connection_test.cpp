// Handles, the thread registry and the life of a connection.
#include <fstream>
#include <functional>
#include <latch>

#include "monitor_double.h"

namespace mvltest {
namespace {

using ApiConnection = ConnectionTest;

// A thread's table starts with kFirstHandle (10) empty entries and handles index it directly. So
// the first connection gets 10 and a second port gets 11.
TEST_F(ApiConnection, HandlesStartAtTenAndTheSamePortKeepsItsHandle) {
  EXPECT_EQ(handle, 10);
  EXPECT_EQ(MVLSystem_IsInitialized(handle), 1) << "up before any answer of the monitor";
  int second = -1;
  ASSERT_EQ(MVLSystem_Initialize(&second, "K310", kPrinter, "LPT2:", nullptr), MVL_OK);
  EXPECT_EQ(second, 11);
  int again = 99;
  // A port that already has a live connection returns MVL_OK without writing the handle, so 99
  // stays.
  EXPECT_EQ(MVLSystem_Initialize(&again, "K310", kPrinter, kPort, nullptr), MVL_OK);
  EXPECT_EQ(again, 99) << "an established connection leaves the caller's variable alone";
  EXPECT_EQ(MVLSystem_Shutdown(second), MVL_OK);
}

// Shutting down the only connection empties the table, so releaseConnection unregisters the thread
// (count 0). The next Initialize builds a fresh table whose first handle is again 10.
TEST_F(ApiConnection, ShutdownEndsTheHandleAndTheNextInitializeYieldsTenAgain) {
  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  EXPECT_EQ(MVLSystem_IsInitialized(handle), 0);
  EXPECT_EQ(MVL_CMD_KnifeCut(handle), MVL_E_NO_CONNECTION);
  EXPECT_EQ(mvl::testing::registeredThreads(), 0);
  int fresh = -1;
  ASSERT_EQ(MVLSystem_Initialize(&fresh, "K310", kPrinter, kPort, nullptr), MVL_OK);
  EXPECT_EQ(fresh, 10);
  handle = fresh;
}

// The taker runs while Shutdown does. The first text it finds is the shutdown text, so nothing is
// written ahead of it.
TEST_F(ApiConnection, TheShutdownTextIsWrittenFirst) {
  std::thread taker([&] { EXPECT_EQ(monitor->take(), "1234567@MVL System System Shutdown " + monitor->threadIdText() + "\f"); });
  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  taker.join();
}

TEST_F(ApiConnection, AsyncQueriesNeedABlock) {
  EXPECT_EQ(MVLSystem_IsInitializedAsync(handle, nullptr), MVL_E_BAD_REQUEST);
  EXPECT_EQ(MVLSystem_IsShuttingDownAsync(handle, nullptr), MVL_E_BAD_REQUEST);
}

// Tables are per thread: currentTable reads the thread-local hook, so on another thread
// findConnection returns nullptr. Every export there returns MVL_E_NO_CONNECTION and IsInitialized
// returns 0.
TEST_F(ApiConnection, AnotherThreadsHandleIsUnknownToEveryExport) {
  MVL_REQUEST& block = newBlock(1);
  int out = 0;
  const std::function<int()> calls[] = {
      [&] { return MVLSystem_Shutdown(handle); },
      [&] { return MVLSystem_IsInitializedAsync(handle, &block); },
      [&] { return MVLSystem_IsShuttingDownAsync(handle, &block); },
      [&] { return MVLSystem_ClaimMICR(handle, &block); },
      [&] { return MVLSystem_ReleaseMICR(handle, &block); },
      [&] { return MVLSystem_RequestClaimedMICRNotification(handle, &block, 1); },
      [&] { return MVL_CMD_GenerateTone(handle); },
      [&] { return MVL_CMD_KnifeCut(handle); },
      [&] { return MVL_CMD_OpenCashDrawer(handle); },
      [&] { return MVL_CMD_OpenCashDrawer2(handle); },
      [&] { return MVL_CMD_ResetPrinter(handle); },
      [&] { return MVL_CMD_ResumePrinter(handle); },
      [&] { return MVL_CMD_SelectReceiptStation(handle); },
      [&] { return MVL_CMD_SelectSlipStation(handle); },
      [&] { return MVL_CMD_WriteRawData(handle, "x", "y"); },
      [&] { return MVL_CMD_WriteRemoteDiagnostics(handle, CMvlString("032")); },
      [&] { return MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("035"), &block); },
      [&] { return MVL_MICR_ReadAndEject(handle, &block); },
      [&] { return MVL_MICR_ReRead(handle, &block); },
      [&] { return MVL_MICR_ReadException(handle, &block, 22); },
      [&] { return MVL_MICR_SetAndStoreParseParams(handle, "p"); },
      [&] { return MVL_MICR_SetParseParams(handle, "p"); },
      [&] { return MVL_MICR_SetException(handle, 22, 14, 14); },
      [&] { return MVL_MICR_SetCommandTimeout(handle, 1); },
      [&] { return MVL_RT_SendRealTimeRequest(handle, 1); },
      [&] { return MVL_RT_SendRealTimeStatus(handle, 1, &block); },
      [&] { return MVL_RT_SendRealTimePrinterStatus(handle, &block); },
      [&] { return MVL_STAT_EASB(handle, 0, &block, 1); },
      [&] { return int{MVL_STAT_GetModelID(handle)}; },
      [&] { return int{MVL_STAT_GetTypeID(handle)}; },
      [&] { return int{MVL_STAT_GetROMVersion(handle)}; },
      [&] { return MVL_STAT_GetCashDrawerStatus(handle, &out); },
      [&] { return MVL_STAT_GetDoorStatus(handle, &out); },
      [&] { return MVL_STAT_GetMechanicalErrorStatus(handle, &out); },
      [&] { return MVL_STAT_GetKnifeStatus(handle, &out); },
      [&] { return MVL_STAT_IsUnrecoverableError(handle, &out); },
      [&] { return MVL_STAT_GetHeadOverTemperature(handle, &out); },
      [&] { return MVL_STAT_IsReceiptPaperLow(handle, &out); },
      [&] { return MVL_STAT_IsReceiptPaperExhausted(handle, &out); },
      [&] { return MVL_STAT_IsSlipPresent(handle, &out); },
      [&] { return MVL_STAT_IsSlipLeadingEdgePresent(handle, &out); },
      [&] { return MVL_STAT_IsSlipTrailingEdgePresent(handle, &out); },
      [&] { return MVL_STAT_IsSlipPaperSelected(handle, &out); },
      [&] { return MVL_STAT_IsSlipPaperPrintable(handle, &out); },
  };
  std::thread other([&] {
    for (std::size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), MVL_E_NO_CONNECTION) << "call " << i;
    EXPECT_EQ(MVLSystem_IsInitialized(handle), 0);
  });
  other.join();
  // The owning thread's connection is untouched: no command was written, and it still reports
  // initialized.
  EXPECT_FALSE(monitor->commandArrives(50)) << "nothing reached the connection";
  EXPECT_EQ(MVLSystem_IsInitialized(handle), 1);
}

// The name stored in a block is cut to 47 characters and terminated. Filling printerName with 'x'
// first proves the library writes the terminator. The handle, thread id and format tag are filled
// in as well.
TEST_F(ApiConnection, PrinterNameIsCutToFortySevenCharacters) {
  const std::string longName(60, 'P');
  int second = -1;
  ASSERT_EQ(MVLSystem_Initialize(&second, "K310", longName.c_str(), "LPT2:", nullptr), MVL_OK);
  MVL_REQUEST& block = newBlock(1);
  std::memset(block.printerName, 'x', sizeof block.printerName);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(second, &block), MVL_OK);
  EXPECT_EQ(std::string(block.printerName), longName.substr(0, 47));
  EXPECT_EQ(block.handle, second);
  EXPECT_EQ(block.threadId, platform::currentThreadId());
  EXPECT_EQ(block.formatTag, MVL_FORMAT_TAG);
  EXPECT_EQ(MVLSystem_Shutdown(second), MVL_OK);
  EXPECT_EQ(nextBlock(1), &block) << "handed back at release";
}

// Open file descriptors and mappings of files under the machine root (named objects).
std::size_t objectsInUse(const std::filesystem::path& root) {
  // Counts descriptors whose link target starts with the root and /proc/self/maps lines naming it.
  // A descriptor or mapping leaked by a repeated Initialize would raise the count.
  const std::string prefix = root.string();
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(prefix)) ++n;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(prefix) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(ApiConnection, InitializingAnEstablishedConnectionAgainOpensNothingNew) {
  int again = handle;
  // The warm-up call makes sure any object the reuse path opens once is already in before. The
  // twenty calls after it must leave the count unchanged.
  ASSERT_EQ(MVLSystem_Initialize(&again, "K310", kPrinter, kPort, nullptr), MVL_OK);  // warm-up
  const std::size_t before = objectsInUse(root.path());
  EXPECT_GT(before, 0u);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(MVLSystem_Initialize(&again, "K310", kPrinter, kPort, nullptr), MVL_OK);
  EXPECT_EQ(objectsInUse(root.path()), before);
  // The reused connection still talks on the same objects.
  ASSERT_EQ(MVL_CMD_KnifeCut(handle), MVL_OK);
  EXPECT_TRUE(monitor->take().has_value());
}

TEST(ApiSection, ASectionThatCannotBeHadGivesMinus18AndLeavesTheRecordUnestablished) {
  testsupport::TemporaryRoot root{"mvl-api"};
  mvl::testing::setTimeDivisor(kTimeDivisor);
  // Someone already holds a section of that name, too small for the exchange.
  const std::string tid = std::to_string(platform::currentThreadId());
  // Creating this 16-byte section first makes the library's own section creation for LPT7: on this
  // thread fail.
  auto squatter = platform::Section::create(mvl::commands::sectionName(platform::systemDirectory(), "LPT7:", tid), 16);
  ASSERT_TRUE(squatter);
  int h = -1;
  EXPECT_EQ(MVLSystem_Initialize(&h, "K310", kPrinter, "LPT7:", nullptr), MVL_E_SECTION);
  EXPECT_EQ(h, 10) << "the record was made before the section";
  EXPECT_EQ(MVLSystem_IsInitialized(h), 0);
  // Unlike an unknown handle, the record answers KnifeCut with MVL_E_EXCEPTION.
  EXPECT_EQ(MVL_CMD_KnifeCut(h), MVL_E_EXCEPTION) << "no section to write into";
  int again = -1;
  EXPECT_EQ(MVLSystem_Initialize(&again, "K310", kPrinter, "LPT7:", nullptr), MVL_E_SECTION);
  // The failed record keeps index 10, so a retry on the same port takes 11.
  EXPECT_EQ(again, 11) << "an unestablished record is not reused";
}

// Fifty threads each open a different port and then block on finish, so all fifty are registered
// at once, each with handle 10 in its own table. The list holds kRegistryCapacity (50) entries, so
// a 51st thread is refused.
TEST(ApiThreadRegistry, AFiftyFirstLiveThreadIsRefusedAndEndedThreadsLeaveNoEntry) {
  testsupport::TemporaryRoot root{"mvl-api"};
  mvl::testing::setTimeDivisor(kTimeDivisor);
  constexpr int kThreads = 50;
  // registered lets the main thread check the count only after every thread has initialized;
  // finish keeps all of them alive until then.
  std::latch registered(kThreads);
  std::latch finish(1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      int h = -1;
      const std::string port = "P" + std::to_string(i);
      if (MVLSystem_Initialize(&h, "K310", kPrinter, port.c_str(), nullptr) != MVL_OK || h != 10) ++failures;
      registered.count_down();
      finish.wait();
      // Ends without Shutdown.
    });
  }
  registered.wait();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mvl::testing::registeredThreads(), kThreads);
  std::thread([&] {
    int h = -1;
    EXPECT_EQ(MVLSystem_Initialize(&h, "K310", kPrinter, "P51", nullptr), MVL_E_NO_CONNECTION);
  }).join();
  // The threads end without Shutdown. Each ExitHook releases its connection, and the emptied table
  // unregisters the thread, so the count returns to 0 and a new thread registers again.
  finish.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(mvl::testing::registeredThreads(), 0);
  std::thread([&] {
    int h = -1;
    EXPECT_EQ(MVLSystem_Initialize(&h, "K310", kPrinter, "P52", nullptr), MVL_OK);
    EXPECT_EQ(h, 10);
    EXPECT_EQ(MVLSystem_Shutdown(h), MVL_OK);
  }).join();
}

// The thread ends without Shutdown, so its exit hook hands back both blocks. Each is posted to the
// window with the number given to makeBlock: first the pending ReRead (8) with a timeout reason,
// then the door subscription (7) with a released reason.
TEST(ApiThreadRegistry, AThreadEndingWithoutShutdownHandsBackItsBlocks) {
  testsupport::TemporaryRoot root{"mvl-api"};
  mvl::testing::setTimeDivisor(kTimeDivisor);
  const platform::WindowHandle window = platform::createMessageWindow();
  MVL_REQUEST subscription = makeBlock(7, window);
  MVL_REQUEST read = makeBlock(8, window);
  std::thread([&] {
    int h = -1;
    ASSERT_EQ(MVLSystem_Initialize(&h, "K310", kPrinter, kPort, nullptr), MVL_OK);
    ASSERT_EQ(MVL_STAT_EASB(h, MVL_EASB_DOOR, &subscription, 1), MVL_OK);
    ASSERT_EQ(MVL_MICR_ReRead(h, &read), MVL_OK);
  }).join();
  platform::Message m{};
  ASSERT_TRUE(platform::getMessage(window, &m, 5000));
  EXPECT_EQ(m.message, 8u);
  EXPECT_EQ(read.reason, MVL_REASON_TIMEOUT);
  ASSERT_TRUE(platform::getMessage(window, &m, 5000));
  EXPECT_EQ(m.message, 7u);
  EXPECT_EQ(subscription.reason, MVL_REASON_RELEASED);
  EXPECT_EQ(mvl::testing::registeredThreads(), 0);
}

// registerWithoutTable leaves an entry with this thread's id but no table, as a failed slot
// allocation does. registerCurrentThread takes that entry over instead of adding one, so the count
// stays 1 and Shutdown brings it to 0.
TEST(ApiThreadRegistry, ARegisteredThreadWithoutTableCanStillInitialize) {
  testsupport::TemporaryRoot root{"mvl-api"};
  mvl::testing::setTimeDivisor(kTimeDivisor);
  ASSERT_TRUE(mvl::testing::registerWithoutTable());
  int h = -1;
  ASSERT_EQ(MVLSystem_Initialize(&h, "K310", kPrinter, kPort, nullptr), MVL_OK);
  EXPECT_EQ(h, 10);
  EXPECT_EQ(mvl::testing::registeredThreads(), 1);
  EXPECT_EQ(MVLSystem_Shutdown(h), MVL_OK);
  EXPECT_EQ(mvl::testing::registeredThreads(), 0);
}

// With every thread-local slot taken, tlsAlloc fails in registerCurrentThread, which clears the
// entry it had claimed and returns nullptr. Initialize then reports MVL_E_NO_CONNECTION and the
// count stays 0.
TEST(ApiThreadRegistry, NoFreeThreadLocalSlotGivesMinus17AndKeepsNoEntry) {
  testsupport::TemporaryRoot root{"mvl-api"};
  mvl::testing::setTimeDivisor(kTimeDivisor);
  std::vector<uint32_t> taken;
  // Allocates until the platform reports kTlsOutOfIndexes, keeping each slot so it can be freed
  // later.
  for (uint32_t s; (s = platform::tlsAlloc()) != platform::kTlsOutOfIndexes;) taken.push_back(s);
  int h = -1;
  EXPECT_EQ(MVLSystem_Initialize(&h, "K310", kPrinter, kPort, nullptr), MVL_E_NO_CONNECTION);
  EXPECT_EQ(mvl::testing::registeredThreads(), 0);
  // With the slots freed, the next Initialize registers normally and gets handle 10.
  for (uint32_t s : taken) EXPECT_TRUE(platform::tlsFree(s));
  ASSERT_EQ(MVLSystem_Initialize(&h, "K310", kPrinter, kPort, nullptr), MVL_OK);
  EXPECT_EQ(h, 10);
  EXPECT_EQ(MVLSystem_Shutdown(h), MVL_OK);
}

}  // namespace
}  // namespace mvltest
