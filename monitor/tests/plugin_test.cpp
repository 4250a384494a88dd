// The plug-in in the Spooler service: the initialisation job through the spooler, print jobs,
// scenario events through k310ctl, and the service's stop ending every connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "answers.h"
#include "k310.h"
#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "platform/spooler.h"
#include "support/test_client.h"
#include "testsupport/test_machine.h"

namespace {

using namespace std::chrono_literals;
using mvltest::TestClient;
namespace spooler = platform::spooler;
namespace text = mvltest::text;
namespace code = mvlmon::code;

// Submits a RAW job the way the library submits its initialisation job.
bool submitJob(const std::string& printer, const std::string& data) {
  spooler::Printer handle;
  if (!spooler::openPrinter(printer, &handle)) return false;
  uint32_t written = 0;
  const bool ok = spooler::startDocPrinter(handle, {"My Document", std::nullopt, "RAW"}) &&
                  spooler::startPagePrinter(handle) &&
                  spooler::writePrinter(handle, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, &written) &&
                  spooler::endPagePrinter(handle) && spooler::endDocPrinter(handle);
  const bool closed = spooler::closePrinter(handle);
  return ok && closed && written == data.size();
}

struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun k310ctl(const testsupport::TestMachine& machine, const std::string& arguments) {
  const std::string command = "'" + (testsupport::buildDirectory() / "bin" / "k310ctl").string() + "' --root '" +
                              machine.root().string() + "' " + arguments + " 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class MonitorPlugin : public ::testing::Test {
 protected:
  void SetUp() override { machine_.installK310("K310", "LPT1:"); }

  testsupport::TestMachine machine_;
};

TEST_F(MonitorPlugin, InitializationJobBringsReadyIdentificationAndStatus) {
  const uint32_t tid = platform::currentThreadId();
  TestClient client("LPT1:", tid);  // the library makes its objects before it submits the job
  ASSERT_TRUE(submitJob("K310", text::initialize("LPT1:", tid)));
  const auto batch = client.readBatch(10s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<uint8_t>{0, 5, 0x31, 5, 0x02, 5, 0x15, 1, 0x00, 0x00, 0x60, 0x03}));

  // A plain print job on the port is printed by the emulated printer.
  ASSERT_TRUE(submitJob("K310", "first line\nsecond line\n"));
  client.send(text::readRemoteDiagnostics("131", tid));
  const auto lines = client.waitFor(code::kDiagnostics);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->text, "2");
}

TEST_F(MonitorPlugin, ToolDrivesTheEmulatorAndShowsStateAndLog) {
  const uint32_t tid = mvltest::fakeThreadId(1);
  TestClient client("LPT1:", tid);
  ASSERT_TRUE(submitJob("K310", text::initialize("LPT1:", tid)));
  ASSERT_TRUE(client.waitFor(code::kStatus, 10s));

  const ToolRun door = k310ctl(machine_, "door open");
  EXPECT_EQ(door.status, 0) << door.output;
  EXPECT_EQ(door.output, "LPT1: door open (status 28 00 60 03)\n");
  const auto status = client.waitFor(code::kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->operands, (std::vector<uint8_t>{0x28, 0x00, 0x60, 0x03}));

  const ToolRun refused = k310ctl(machine_, "--port LPT1: drawer-closed 7");
  EXPECT_EQ(refused.status, 64) << refused.output;  // a usage error, refused before it is sent
  EXPECT_EQ(k310ctl(machine_, "slip in").status, 0);
  EXPECT_EQ(k310ctl(machine_, "slip in").status, 1);  // the station already holds a slip

  const ToolRun state = k310ctl(machine_, "state");
  EXPECT_EQ(state.status, 0);
  EXPECT_NE(state.output.find("port LPT1:\n  status 28 00 00 03\n"), std::string::npos) << state.output;
  EXPECT_NE(state.output.find("connections: " + std::to_string(tid)), std::string::npos) << state.output;

  const ToolRun log = k310ctl(machine_, "log 100");
  EXPECT_EQ(log.status, 0);
  EXPECT_NE(log.output.find("<- initialisation job \"1234567@MVL System System Initialize LPT1: K160 " +
                            std::to_string(tid) + "<FF>\""),
            std::string::npos)
      << log.output;
  EXPECT_NE(log.output.find("-> 12 bytes [00 05 31 05 02 05 15 01 00 00 60 03] ready; identification 31;"),
            std::string::npos)
      << log.output;
}

// Print data the printer could not print fails the job with the reason in its record; once the
// printer can print again, the next job is printed and recorded so.
TEST_F(MonitorPlugin, PrintJobThePrinterDidNotPrintFailsWithItsReason) {
  const uint32_t tid = mvltest::fakeThreadId(3);
  TestClient client("LPT1:", tid);
  ASSERT_TRUE(submitJob("K310", text::initialize("LPT1:", tid)));
  ASSERT_TRUE(client.waitFor(code::kStatus, 10s));
  struct Case {
    const char* makeIt;  // a scenario
    const char* undo;
    uint32_t error;
  };
  const Case cases[] = {
      {"paper-exhausted on", "paper-exhausted off", platform::err::kOutOfPaper},
      {"door open", "door closed", platform::err::kNotReady},
      {"offline", "online", platform::err::kNotReady},
      {"knife-error on", "knife-error off", platform::err::kNotReady},
      {"communication lost", "communication back", platform::err::kNotReady},
      {"paper-low on", "paper-low off", platform::err::kSuccess},  // low still prints
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.makeIt);
    ASSERT_EQ(k310ctl(machine_, c.makeIt).status, 0);
    const std::string data = std::string("job while ") + c.makeIt + "\n";
    EXPECT_EQ(submitJob("K310", data), c.error == platform::err::kSuccess);
    std::vector<spooler::JobRecord> records;
    ASSERT_TRUE(spooler::enumJobRecords(&records));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(std::string(records.back().data.begin(), records.back().data.end()), data);
    EXPECT_EQ(records.back().status, c.error);
    ASSERT_EQ(k310ctl(machine_, c.undo).status, 0);
    ASSERT_TRUE(submitJob("K310", "after it\n"));
    ASSERT_TRUE(spooler::enumJobRecords(&records));
    EXPECT_EQ(records.back().status, platform::err::kSuccess);
  }

  // The slip station without a slip prints nothing either.
  client.send(text::selectSlipStation(tid));
  // Status blocks of the cases above may still be queued: wait for the one that shows the slip
  // station selected, or the job could reach the printer before the selection.
  bool slipSelected = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !slipSelected && std::chrono::steady_clock::now() < deadline;) {
    const auto status = client.waitFor(code::kStatus, 1s);
    slipSelected = status && status->operands.size() == 4 && (status->operands[3] & mvlmon::bits::kSlipNotSelected) == 0;
  }
  ASSERT_TRUE(slipSelected);
  EXPECT_FALSE(submitJob("K310", "on no slip"));
  std::vector<spooler::JobRecord> records;
  ASSERT_TRUE(spooler::enumJobRecords(&records));
  EXPECT_EQ(records.back().status, platform::err::kOutOfPaper);
  ASSERT_EQ(k310ctl(machine_, "slip in").status, 0);
  EXPECT_TRUE(submitJob("K310", "on the slip"));
}

TEST_F(MonitorPlugin, StoppingTheServiceEndsEveryConnection) {
  const uint32_t tid = mvltest::fakeThreadId(2);
  TestClient client("LPT1:", tid);
  ASSERT_TRUE(submitJob("K310", text::initialize("LPT1:", tid)));
  ASSERT_TRUE(client.waitFor(code::kStatus, 10s));
  machine_.stopSpooler();
  EXPECT_TRUE(client.waitFor(code::kShutdown));
}

}  // namespace
