// Deliberately bad pointers: unmapped pages, read-only pages and blocks unmapped while the
// library holds them give result codes, never a fault.
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include "monitor_double.h"

namespace mvltest {
namespace {

// Two pages: the first read/write, the second unmapped or read-only.
class Pages {
 public:
  explicit Pages(int secondProtection) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    base_ = static_cast<char*>(::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (secondProtection == PROT_NONE) {
      ::munmap(base_ + page_, page_);
      unmapped_ = true;
    } else {
      ::mprotect(base_ + page_, page_, secondProtection);
    }
  }
  ~Pages() { ::munmap(base_, unmapped_ ? page_ : 2 * page_); }
  char* first() { return base_; }
  char* second() { return base_ + page_; }
  // An object of size bytes that starts in the first page and ends in the second.
  char* straddling(std::size_t size) { return second() - size / 2; }

 private:
  std::size_t page_;
  char* base_;
  bool unmapped_ = false;
};

using ApiBadPointers = ConnectionTest;

TEST_F(ApiBadPointers, BlocksThatCannotBeWrittenGiveMinus11) {
  Pages unmapped(PROT_NONE);
  Pages readOnly(PROT_READ);
  MVL_REQUEST* const bad[] = {
      nullptr,
      reinterpret_cast<MVL_REQUEST*>(unmapped.second()),
      reinterpret_cast<MVL_REQUEST*>(readOnly.second()),
      reinterpret_cast<MVL_REQUEST*>(unmapped.straddling(sizeof(MVL_REQUEST))),
      reinterpret_cast<MVL_REQUEST*>(readOnly.straddling(sizeof(MVL_REQUEST))),
  };
  ASSERT_EQ(MVLSystem_ClaimMICR(handle, nullptr), MVL_OK);
  ASSERT_TRUE(monitor->take());
  const std::function<int(MVL_REQUEST*)> calls[] = {
      [&](MVL_REQUEST* b) { return MVLSystem_IsInitializedAsync(handle, b); },
      [&](MVL_REQUEST* b) { return MVLSystem_IsShuttingDownAsync(handle, b); },
      [&](MVL_REQUEST* b) { return MVLSystem_RequestClaimedMICRNotification(handle, b, 1); },
      [&](MVL_REQUEST* b) { return MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("035"), b); },
      [&](MVL_REQUEST* b) { return MVL_MICR_ReadAndEject(handle, b); },
      [&](MVL_REQUEST* b) { return MVL_MICR_ReRead(handle, b); },
      [&](MVL_REQUEST* b) { return MVL_MICR_ReadException(handle, b, 1); },
      [&](MVL_REQUEST* b) { return MVL_RT_SendRealTimeStatus(handle, 1, b); },
      [&](MVL_REQUEST* b) { return MVL_RT_SendRealTimePrinterStatus(handle, b); },
      [&](MVL_REQUEST* b) { return MVL_STAT_EASB(handle, 0, b, 1); },
  };
  for (std::size_t c = 0; c < std::size(calls); ++c) {
    for (std::size_t b = 0; b < std::size(bad); ++b) {
      EXPECT_EQ(calls[c](bad[b]), MVL_E_BAD_REQUEST) << "call " << c << ", block " << b;
    }
  }
  EXPECT_FALSE(monitor->commandArrives(50)) << "nothing was sent for a bad block";
  // Claim and release send their command all the same and keep no block.
  for (MVL_REQUEST* b : bad) {
    EXPECT_EQ(MVLSystem_ReleaseMICR(handle, b), MVL_OK);
    ASSERT_TRUE(monitor->take());
  }
}

TEST_F(ApiBadPointers, TextsThatPointNowhereGiveMinus16) {
  Pages unmapped(PROT_NONE);
  // A text whose zero would lie in the unmapped page.
  char* unterminated = unmapped.second() - 8;
  std::memset(unterminated, 'x', 8);
  const char* const bad[] = {unmapped.second(), unterminated};
  ASSERT_EQ(MVLSystem_ClaimMICR(handle, nullptr), MVL_OK);
  ASSERT_TRUE(monitor->take());
  for (const char* text : bad) {
    EXPECT_EQ(MVL_CMD_WriteRawData(handle, text, nullptr), MVL_E_EXCEPTION);
    EXPECT_EQ(MVL_CMD_WriteRawData(handle, "ok", text), MVL_E_EXCEPTION);
    EXPECT_EQ(MVL_MICR_SetParseParams(handle, text), MVL_E_EXCEPTION);
    EXPECT_EQ(MVL_MICR_SetAndStoreParseParams(handle, text), MVL_E_EXCEPTION);
    int other = -1;
    EXPECT_EQ(MVLSystem_Initialize(&other, text, kPrinter, "LPT2:", nullptr), MVL_E_EXCEPTION);
    EXPECT_EQ(MVLSystem_Initialize(&other, "K310", text, "LPT2:", nullptr), MVL_E_EXCEPTION);
    EXPECT_EQ(MVLSystem_Initialize(&other, "K310", kPrinter, text, nullptr), MVL_E_EXCEPTION);
    EXPECT_EQ(other, -1);
  }
  EXPECT_FALSE(monitor->commandArrives(50));
  // Null texts are empty texts.
  EXPECT_EQ(MVL_CMD_WriteRawData(handle, nullptr, nullptr), MVL_OK);
  EXPECT_EQ(monitor->take(), "1234567@MVL Veltrane Command WriteRawData   " + monitor->threadIdText() + "\f");
}

TEST_F(ApiBadPointers, OutputsThatCannotBeWrittenGiveMinus16) {
  Pages unmapped(PROT_NONE);
  Pages readOnly(PROT_READ);
  int* const bad[] = {nullptr, reinterpret_cast<int*>(unmapped.second()),
                      reinterpret_cast<int*>(readOnly.second())};
  for (int* out : bad) {
    EXPECT_EQ(MVL_STAT_GetDoorStatus(handle, out), MVL_E_EXCEPTION);
    EXPECT_EQ(MVL_STAT_IsSlipPaperPrintable(handle, out), MVL_E_EXCEPTION);
    EXPECT_EQ(MVLSystem_Initialize(out, "K310", kPrinter, "LPT2:", nullptr), MVL_E_EXCEPTION);
  }
  // A heap output is probed and written.
  auto heap = std::make_unique<int>(-1);
  EXPECT_EQ(MVL_STAT_IsSlipPresent(handle, heap.get()), MVL_OK);
  EXPECT_EQ(*heap, 1);
  int second = -1;
  ASSERT_EQ(MVLSystem_Initialize(&second, "K310", kPrinter, "LPT2:", nullptr), MVL_OK);
  EXPECT_EQ(second, 11) << "the refused calls made no record";
  MVLSystem_Shutdown(second);
}

TEST_F(ApiBadPointers, BlocksUnmappedWhileHeldAreDroppedWithoutHoldingUpOthers) {
  // The first block lives on a page that is unmapped while the library holds it; the second,
  // behind it in the pending list, must still time out.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* doomed = new (mem) MVL_REQUEST(makeBlock(1, window));
  MVL_REQUEST& survivor = newBlock(2);
  auto* doomedSlot = new (static_cast<char*>(mem) + 1024) MVL_REQUEST(makeBlock(3, window));
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_DOOR, doomedSlot, 1), MVL_OK);
  ASSERT_EQ(MVL_MICR_ReRead(handle, doomed), MVL_OK);
  ASSERT_TRUE(monitor->take());
  ::munmap(mem, page);
  ASSERT_EQ(MVL_MICR_SetCommandTimeout(handle, 0), MVL_OK);
  BackgroundTaker taker(*monitor, 2);  // it may expire before its read is written
  ASSERT_EQ(MVL_MICR_ReRead(handle, &survivor), MVL_OK);
  EXPECT_EQ(nextBlock(2), &survivor);
  EXPECT_EQ(survivor.reason, MVL_REASON_TIMEOUT);
  ASSERT_EQ(taker.countContaining("System System Reset"), 1) << "the time-out's Reset command";
  // Answers and the release meet the unmapped blocks too.
  send({11, 'X', 0x0D, 1, 0x20, 0, 0, 0});
  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  handle = -1;
  EXPECT_TRUE(quiet());
}

}  // namespace
}  // namespace mvltest
