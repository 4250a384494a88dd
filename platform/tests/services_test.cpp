// The Spooler service under the service manager: start, stop, state and their codes, the
// unavailable server while it is stopped, recovery after a crash, and its end when the machine
// root goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "platform/spooler.h"
#include "testsupport/test_machine.h"

namespace {

namespace err = platform::err;
namespace services = platform::services;
namespace spooler = platform::spooler;
using services::State;

// A failed query records a test failure and returns the value-initialized State.
State stateOf() {
  State s{};
  EXPECT_TRUE(services::queryServiceState("Spooler", &s));
  return s;
}

pid_t servicePid() {
  // The service's pid is read from its pid file in the run directory; pid stays 0 if the file is
  // missing or unreadable.
  std::ifstream in(platform::runDirectory() / "spoolerd.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Waits (bounded) for a process that is not our child to end.
bool waitGone(pid_t pid) {
  // Polls for up to 3000 × 10 ms = 30 s; the process is not a child, so waitpid cannot be used.
  for (int i = 0; i < 3000; ++i) {
    if (!platform::processAlive(static_cast<uint32_t>(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Services, StartStopAndStateCodes) {
  testsupport::TestMachine machine;
  EXPECT_EQ(stateOf(), State::Stopped);
  EXPECT_FALSE(services::stopService("Spooler"));
  // Failures are read back through lastError, and stopping a stopped service reports
  // kServiceNotActive.
  EXPECT_EQ(platform::lastError(), err::kServiceNotActive);

  ASSERT_TRUE(services::startService("Spooler")) << platform::lastError();
  EXPECT_EQ(stateOf(), State::Running);
  EXPECT_FALSE(services::startService("spooler"));  // service names ignore case
  EXPECT_EQ(platform::lastError(), err::kServiceAlreadyRunning);

  ASSERT_TRUE(services::stopService("Spooler"));
  EXPECT_EQ(stateOf(), State::Stopped);
  ASSERT_TRUE(services::startService("Spooler"));  // and again
  EXPECT_EQ(stateOf(), State::Running);
}

TEST(Services, UnknownServiceDoesNotExist) {
  testsupport::TestMachine machine;
  State s{};
  // The calls use a name that is not a service, an empty name and a name that is no service here;
  // each must report kServiceDoesNotExist.
  const std::function<bool()> calls[] = {
      [] { return services::startService("Spooler2"); },
      [] { return services::stopService(""); },
      [&] { return services::queryServiceState("Lptbridge", &s); },
  };
  for (const auto& call : calls) {
    EXPECT_FALSE(call());
    EXPECT_EQ(platform::lastError(), err::kServiceDoesNotExist);
  }
}

TEST(Services, SpoolerCallsFailWithServerUnavailableWhileStopped) {
  testsupport::TestMachine machine;
  std::vector<std::string> ports;
  spooler::Printer printer;
  const std::function<bool()> calls[] = {
      [&] { return spooler::enumPorts(&ports); },
      [&] { return spooler::openPrinter("K310", &printer); },
      [&] { return spooler::addPrinter({"K310", "LPT1:", "K310", "winprint", "RAW", 1, 1}); },
      [&] {
        std::vector<spooler::DriverInfo3> drivers;
        return spooler::enumPrinterDrivers(spooler::kEnvironment, &drivers);
      },
  };
  for (const auto& call : calls) {
    EXPECT_FALSE(call());
    // While the service is stopped, every call fails the same way, whether it reads, opens or
    // adds.
    EXPECT_EQ(platform::lastError(), err::kRpcServerUnavailable);
  }
  machine.startSpooler();
  // One call succeeding while the service runs shows the failures come from the stopped service
  // and not from the call.
  EXPECT_TRUE(calls[0]());
  machine.stopSpooler();
  for (const auto& call : calls) {
    EXPECT_FALSE(call());
    EXPECT_EQ(platform::lastError(), err::kRpcServerUnavailable);
  }
}

TEST(Services, StalePidFileAndSocketAfterACrashDoNotBlockTheNextStart) {
  testsupport::TestMachine machine;
  machine.startSpooler();
  pid_t pid = servicePid();
  ASSERT_GT(pid, 0);
  // SIGKILL leaves the service no chance to remove its socket or pid file.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitGone(pid));
  // The pid file's lock goes with the last of the process's threads, which may trail the
  // main thread's end by a moment.
  for (int i = 0; i < 500 && stateOf() != State::Stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const auto run = platform::runDirectory();
  // The stale socket and pid file are still there, yet the state reads Stopped and clients get
  // kRpcServerUnavailable.
  EXPECT_TRUE(std::filesystem::exists(run / "spooler.sock"));
  EXPECT_TRUE(std::filesystem::exists(run / "spoolerd.pid"));
  EXPECT_EQ(stateOf(), State::Stopped);
  std::vector<std::string> ports;
  EXPECT_FALSE(spooler::enumPorts(&ports));
  EXPECT_EQ(platform::lastError(), err::kRpcServerUnavailable);

  machine.startSpooler();
  EXPECT_TRUE(spooler::enumPorts(&ports));
  // The next start runs a new process despite the stale files.
  EXPECT_NE(servicePid(), pid);
}

TEST(Services, ServiceEndsWhenItsMachineRootDisappears) {
  auto machine = std::make_unique<testsupport::TestMachine>();
  machine->startSpooler();
  pid_t pid = servicePid();
  ASSERT_GT(pid, 0);
  // Removing the root while the service runs must make it end by itself.
  std::filesystem::remove_all(machine->root());
  EXPECT_TRUE(waitGone(pid));
  machine.reset();
}

TEST(Services, SocketPidFileAndLogAreTheOwnersOnly) {
  testsupport::TestMachine machine;
  machine.startSpooler();
  const auto run = platform::runDirectory();
  for (const char* name : {"spooler.sock", "spoolerd.pid", "spoolerd.log", "jobs.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat((run / name).c_str(), &st), 0) << name;
    // Only the owner may read or write each of the service's files.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((machine.root() / "registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
