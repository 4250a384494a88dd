// The library against the real monitor stand-in, loaded by the Spooler service of a private
// machine: the initialisation job reaches it, its answers fill the cache, a command is answered.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "Veltrane310.h"
#include "platform/kernel_objects.h"
#include "platform/message_window.h"
#include "platform/spooler.h"
#include "platform/windows.h"
#include "testing.h"
#include "testsupport/test_machine.h"

namespace {

class ApiWithMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    mvl::testing::setTimeDivisor(20);  // Shutdown's fixed sleeps, sped up
    machine_.installK310("K310", "LPT1:");
    window_ = platform::createMessageWindow();
    ASSERT_NE(window_, 0u);
  }
  void TearDown() override {
    if (window_) {
      EXPECT_TRUE(platform::destroyWindow(window_));
    }
  }

  MVL_REQUEST* next(uint32_t message) {
    platform::Message m{};
    if (!platform::getMessage(window_, &m, 10000)) {
      ADD_FAILURE() << "no message " << message;
      return nullptr;
    }
    EXPECT_EQ(m.message, message);
    return reinterpret_cast<MVL_REQUEST*>(m.lParam);
  }

  testsupport::TestMachine machine_;
  platform::WindowHandle window_ = 0;
};

TEST_F(ApiWithMonitor, InitializeStatusAndAnAnsweredCommand) {
  int handle = -1;
  ASSERT_EQ(MVLSystem_Initialize(&handle, "K310", "K310", "LPT1:", nullptr), MVL_OK);
  EXPECT_EQ(handle, 10);
  std::vector<platform::spooler::JobRecord> jobs;
  ASSERT_TRUE(platform::spooler::enumJobRecords(&jobs));
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.front().documentName, "My Document");
  EXPECT_EQ(jobs.front().datatype, "RAW");
  const std::string job(jobs.front().data.begin(), jobs.front().data.end());
  EXPECT_EQ(job, "  1234567@MVL System System Initialize LPT1: K160 " +
                     std::to_string(platform::currentThreadId()) + "\f");

  // The monitor answers every initialisation job with ready, identification and status; a
  // second job for the same port lets the test wait for that answer by message.
  MVL_REQUEST ready{};
  ready.message = 0x8001;
  ready.window = window_;
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &ready), MVL_OK);
  int again = handle;
  ASSERT_EQ(MVLSystem_Initialize(&again, "K310", "K310", "LPT1:", nullptr), MVL_OK);
  ASSERT_EQ(next(0x8001), &ready);
  EXPECT_EQ(ready.pending, 0);
  EXPECT_EQ(MVL_STAT_GetModelID(handle), 0x31);
  EXPECT_EQ(MVL_STAT_GetTypeID(handle), 0x02);
  EXPECT_EQ(MVL_STAT_GetROMVersion(handle), 0x15);
  int out = -1;
  ASSERT_EQ(MVL_STAT_IsSlipPaperPrintable(handle, &out), MVL_OK);
  EXPECT_EQ(out, 0) << "the status block has arrived (before it the inverted bit reads 1)";

  MVL_REQUEST diagnostics{};
  diagnostics.message = 0x8002;
  diagnostics.window = window_;
  ASSERT_EQ(MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("131"), &diagnostics), MVL_OK);
  ASSERT_EQ(next(0x8002), &diagnostics);
  const std::string tally(reinterpret_cast<const char*>(diagnostics.data));
  EXPECT_FALSE(tally.empty());
  for (char c : tally) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << tally;

  EXPECT_EQ(MVL_CMD_KnifeCut(handle), MVL_OK);
  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  EXPECT_EQ(MVL_CMD_KnifeCut(handle), MVL_E_NO_CONNECTION);
}

// The way docs/library.md gives to wait for the printer's first word, as the page writes it. The
// monitor often answers the first initialisation before Initialize has returned.
TEST(ApiFirstWord, TheDocumentedWayWaitsForAWholeReadyBatch) {
  testsupport::TestMachine machine;
  machine.installK310("K310", "LPT1:");
  enum { MSG_READY = 0x8001 };
  VT_HWND window = VtCreateMessageWindow();
  ASSERT_NE(window, VT_HWND{});
  int handle = 0;
  ASSERT_EQ(MVLSystem_Initialize(&handle, "K310", "K310", "LPT1:", nullptr), MVL_OK);

  MVL_REQUEST ready{};
  ready.message = MSG_READY;
  ready.window = window;
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &ready), MVL_OK);
  ASSERT_EQ(MVLSystem_Initialize(&handle, "K310", "K310", "LPT1:", nullptr), MVL_OK);
  VT_MSG msg{};
  bool readySeen = false;
  while (VtGetMessage(window, &msg, 5000) == 1) {
    if (msg.message == MSG_READY) {
      readySeen = true;
      break;
    }
  }
  ASSERT_TRUE(readySeen) << "no ready answer within 5 s";
  EXPECT_EQ(MVL_STAT_GetModelID(handle), 0x31);
  int printable = -1;
  ASSERT_EQ(MVL_STAT_IsSlipPaperPrintable(handle, &printable), MVL_OK);
  EXPECT_EQ(printable, 0) << "the status block has arrived (before it the inverted bit reads 1)";

  mvl::testing::setTimeDivisor(20);  // Shutdown's fixed sleeps, sped up
  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  EXPECT_EQ(VtDestroyWindow(window), 1);
}

}  // namespace
