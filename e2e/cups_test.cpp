// A printer that is also a CUPS queue: the library's initialisation job goes through a private
// CUPS server and the kit's backend to the Spooler service, and the monitor answers as ever.
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Veltrane310.h"
#include "platform/errors.h"
#include "platform/message_window.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "testsupport/cups_server.h"
#include "testsupport/test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void routeThroughCups(const std::string& printer, const std::string& queue, const std::string& server) {
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::Key::open(platform::registry::Root::LocalMachine,
                                          "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + printer,
                                          &key),
            0u);
  ASSERT_EQ(key.setString("CUPS Queue", queue), 0u);
  ASSERT_EQ(key.setString("CUPS Server", server), 0u);
}

TEST(CupsPath, InitialisationJobReachesTheMonitorThroughCupsAndTheConnectionWorks) {
  testsupport::TestMachine machine;
  machine.installK310();
  testsupport::CupsServer cups(machine.root());
  cups.addQueue("K310", "LPT1:");
  routeThroughCups("K310", "K310", cups.socketPath());

  const VT_HWND window = VtCreateMessageWindow();
  ASSERT_NE(window, 0u);
  int handle = -1;
  ASSERT_EQ(MVLSystem_Initialize(&handle, "K310", "K310", "LPT1:", nullptr), MVL_OK);

  // The monitor's identification answer shows that it took the job and opened the connection.
  ASSERT_TRUE(waitUntil([&] { return MVL_STAT_GetModelID(handle) > 0; }, 30s))
      << "CUPS log:\n" << cups.errorLog();

  // It came the CUPS way: CUPS ran the job, and the service recorded the same bytes.
  std::vector<platform::spooler::JobRecord> jobs;
  ASSERT_TRUE(platform::spooler::enumJobRecords(&jobs));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].documentName, "My Document");
  EXPECT_EQ(jobs[0].datatype, "RAW");
  EXPECT_EQ(jobs[0].monitorName, "MVL Language Monitor");
  const std::string data(jobs[0].data.begin(), jobs[0].data.end());
  EXPECT_THAT(data, StartsWith("  1234567@MVL System System Initialize LPT1: K160 "));
  EXPECT_THAT(cups.errorLog(), HasSubstr("[Job 1]"));

  // Commands and status on the connection it made.
  ASSERT_EQ(MVL_CMD_OpenCashDrawer(handle), MVL_OK);
  int drawer = 0;
  EXPECT_TRUE(waitUntil(
      [&] { return MVL_STAT_GetCashDrawerStatus(handle, &drawer) == MVL_OK && drawer == 1; }, 10s));

  MVL_REQUEST block{};
  block.message = 0x8001;
  block.window = window;
  ASSERT_EQ(MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("135"), &block), MVL_OK);
  VT_MSG msg{};
  ASSERT_EQ(VtGetMessage(window, &msg, 10000), 1);
  EXPECT_EQ(msg.lParam, reinterpret_cast<intptr_t>(&block));
  EXPECT_EQ(block.pending, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data), "0");

  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  VtDestroyWindow(window);
}

TEST(CupsPath, PortJobGoesToThePrinterOfThatPortOnly) {
  testsupport::TestMachine machine;
  machine.installK310();
  const std::vector<uint8_t> data{'x'};
  platform::spooler::DocInfo1 doc{"doc", std::nullopt, "RAW"};
  EXPECT_FALSE(platform::spooler::submitPortJob("LPT9:", doc, data));
  EXPECT_EQ(platform::lastError(), platform::err::kUnknownPort);
  EXPECT_TRUE(platform::spooler::submitPortJob("LPT1:", doc, data));
}

}  // namespace
