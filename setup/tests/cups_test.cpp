// setup's CUPS option against a private CUPS server: the queue it adds takes the printer's jobs
// through the kit's backend, and a queue CUPS refuses is told and leaves the printer local.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "cups_queue.h"
#include "platform/registry.h"
#include "scenarios.h"
#include "testsupport/cups_server.h"
#include "testsupport/refused_registry_change.h"

namespace {

using namespace setuptest;

std::string printerValue(const std::string& printer, const std::string& name) {
  platform::registry::Key key;
  if (platform::registry::Key::open(platform::registry::Root::LocalMachine,
                                    "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + printer, &key) != 0) {
    return "<no printer>";
  }
  return key.getString(name).value_or("<none>");
}

int runSetup(std::vector<std::string> args, std::string* out, std::string* err) {
  args.insert(args.begin(), "setup");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  std::FILE* outFile = open_memstream(&outText, &outSize);
  std::FILE* errFile = open_memstream(&errText, &errSize);
  const int status = setup::runCommandLine(static_cast<int>(args.size()), argv.data(), outFile, errFile);
  std::fclose(outFile);
  std::fclose(errFile);
  out->assign(outText, outSize);
  err->assign(errText, errSize);
  std::free(outText);
  std::free(errText);
  return status;
}

// setup --install of the printer K310 on LPT1: with a queue on the private CUPS server.
int installWithQueue(const std::string& queue, const testsupport::CupsServer& cups, std::string* out,
                     std::string* err) {
  return runSetup({"--install", "--printer", "K310", "--port", "LPT1:", "--cups-queue", queue, "--cups-server",
                   cups.socketPath()},
                  out, err);
}

TEST(CupsQueue, InstalledPrinterPrintsThroughItsQueue) {
  SetupMachine machine;
  testsupport::CupsServer cups(machine.machine.root());
  std::string out, err;
  ASSERT_EQ(installWithQueue("K310-queue", cups, &out, &err), 0) << out << err;
  EXPECT_EQ(out,
            "Veltrane K310 Setup: Veltrane printer driver installed. Please reboot the system.\n"
            "CUPS queue K310-queue: the printer's jobs go through this queue\n");
  EXPECT_EQ(printerValue("K310", "CUPS Queue"), "K310-queue");
  EXPECT_EQ(printerValue("K310", "CUPS Server"), cups.socketPath());
  EXPECT_EQ(cups.runClient({"/usr/bin/lpstat", "-v", "K310-queue"}), 0) << cups.errorLog();
  // The library's initialisation job now travels through CUPS and the backend to the monitor.
  EXPECT_EQ(mvlStatus("K310"), 0) << cups.errorLog();
  EXPECT_NE(cups.errorLog().find("[Job 1]"), std::string::npos) << cups.errorLog();
}

TEST(CupsQueue, ARefusedQueueIsToldAndThePrinterStaysLocal) {
  SetupMachine machine;
  testsupport::CupsServer cups(machine.machine.root());
  std::string out, err;
  EXPECT_EQ(installWithQueue("bad/name", cups, &out, &err), 1);
  EXPECT_EQ(err.rfind("setup: CUPS queue bad/name: ", 0), 0u) << err;
  EXPECT_EQ(printerValue("K310", "CUPS Queue"), "<none>");
  EXPECT_EQ(mvlStatus("K310"), 0);
}

// A printer routed to the default server drops the server its record named; when that value
// cannot be removed the route is told as failed, not left to the old server.
TEST(CupsQueue, AServerValueThatCannotBeRemovedIsTold) {
  SetupMachine machine;
  testsupport::CupsServer cups(machine.machine.root());
  std::string out, err;
  ASSERT_EQ(installWithQueue("K310-queue", cups, &out, &err), 0) << out << err;
  ASSERT_EQ(printerValue("K310", "CUPS Server"), cups.socketPath());
  cupsSetServer(cups.socketPath().c_str());  // the client's default server from here on
  {
    using Refused = testsupport::RefusedRegistryChange;
    Refused refused(Refused::Change::RemoveValue, "CUPS Server");
    const setup::CupsOutcome outcome = setup::createCupsQueue("K310", "LPT1:", "K310-queue", "");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.problem.rfind("the printer's record cannot be written: ", 0), 0u) << outcome.problem;
  }
  const setup::CupsOutcome outcome = setup::createCupsQueue("K310", "LPT1:", "K310-queue", "");
  EXPECT_TRUE(outcome.done) << outcome.problem;
  EXPECT_EQ(printerValue("K310", "CUPS Server"), "<none>");
  cupsSetServer(nullptr);
}

}  // namespace
