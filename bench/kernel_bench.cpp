// The kernel host.
//
// In one process: a 4 KB write through the I/O manager to a driver's device (IRP built,
// dispatched, completed, output handed back) next to a plain function call that copies the same
// bytes. Across processes: a 4 KB write through a device file of the driver host next to a
// plain Unix-socket round trip of the same size (4 KB out, a 12-byte answer back), each
// against a process of its own; the device file should stay within twice the socket's time.
// The socket baseline runs twice: against a plain child, and against a child in a session of
// its own, as the service manager starts drvhost (the scheduler treats such a daemon apart).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "bench_root.h"
#include "devicefile/device_file.h"
#include "devicefile/wire.h"
#include "kernel/host.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "test_driver.h"
#include "testsupport/driver_service.h"

namespace {

constexpr size_t kSize = 4096;

__attribute__((noinline)) size_t copyBytes(uint8_t* to, const uint8_t* from, size_t n) {
  std::memcpy(to, from, n);
  benchmark::ClobberMemory();
  return n;
}

void FunctionCallMemcpy4K(benchmark::State& state) {
  std::vector<uint8_t> from(kSize, 0x5A), to(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(copyBytes(to.data(), from.data(), kSize));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(FunctionCallMemcpy4K)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

void IrpWrite4KInProcess(benchmark::State& state) {
  BenchRoot root;
  kernel::boot();
  {
    std::unique_ptr<kernel::Driver> driver;
    kernel::Driver::start(DriverEntry, "TestDrv", &driver);
    std::unique_ptr<kernel::File> file;
    if (kernel::File::open("\\\\.\\TESTSINK0", &file) != STATUS_SUCCESS) {
      state.SkipWithError("the sink device does not open");
    } else {
      std::vector<uint8_t> data(kSize, 0x5A);
      for (auto _ : state) {
        auto r = file->writeSync(data.data(), kSize);
        if (r.information != kSize) state.SkipWithError("short write");
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
      file.reset();
    }
    driver.reset();
  }
  kernel::shutdown();
}
BENCHMARK(IrpWrite4KInProcess)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

// Baseline: another process reads each 4 KB frame and answers with 12 bytes, as drvhost does.
// As a daemon (its own session, as the service manager starts drvhost) or a plain child.
void socketRoundTrip(benchmark::State& state, bool daemon) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  pid_t child = ::fork();
  if (child == 0) {
    if (daemon) ::setsid();
    ::close(pair[0]);
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer(12, 0);
    while (devicefile::wire::recvFrame(pair[1], &request)) {
      if (!devicefile::wire::sendFrame(pair[1], answer)) break;
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<uint8_t> frame(kSize + 1, 0x5A), reply;
  for (auto _ : state) {
    devicefile::wire::sendFrame(pair[0], frame);
    devicefile::wire::recvFrame(pair[0], &reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
}
void UnixSocketRoundTrip4K(benchmark::State& state) { socketRoundTrip(state, false); }
void UnixSocketRoundTrip4KDaemon(benchmark::State& state) { socketRoundTrip(state, true); }
BENCHMARK(UnixSocketRoundTrip4K)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(UnixSocketRoundTrip4KDaemon)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

void DeviceFileWrite4KCrossProcess(benchmark::State& state) {
  BenchRoot root;
  const std::string installed = testsupport::installDriverService(
      "TestDrv", "System32\\drivers\\TESTDRV.SYS",
      platform::programDirectory().parent_path() / "lib" / "TESTDRV.SYS");
  if (!installed.empty()) {
    state.SkipWithError(installed.c_str());
    return;
  }
  if (!platform::services::startService("TestDrv")) {
    state.SkipWithError("the driver host does not start");
    return;
  }
  {
    std::unique_ptr<devicefile::DeviceFile> file;
    if (devicefile::DeviceFile::open("\\\\.\\TESTSINK0", &file) != 0) {
      state.SkipWithError("the sink device does not open");
    } else {
      std::vector<uint8_t> data(kSize, 0x5A);
      for (auto _ : state) {
        auto r = file->write(data.data(), kSize);
        if (r.information != kSize) state.SkipWithError("short write");
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    }
  }
  static_cast<void>(platform::services::stopService("TestDrv"));  // the root goes with the fixture
}
BENCHMARK(DeviceFileWrite4KCrossProcess)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runInterleaved(argc, argv); }
