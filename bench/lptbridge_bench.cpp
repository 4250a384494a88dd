// Lptbridge: bulk writes from another process through the driver host to an emulated printer
// (4 KB and 64 KB writes) next to the same bytes copied through a Unix socket to a daemon that
// answers each, in the same run; and the memory of 10,000 plug and unplug cycles.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench_main.h"
#include "bench_root.h"
#include "devicefile/device_file.h"
#include "devicefile/wire.h"
#include "kernel/host.h"
#include "lptbridge/lptbridge.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "usbstack/bus.h"

namespace {

namespace fs = std::filesystem;

constexpr int kIterations4K = 2000;
constexpr int kIterations64K = 300;

bool installService() {
  platform::registry::Key key;
  return platform::registry::Key::create(platform::registry::Root::LocalMachine,
                                         "SYSTEM\\CurrentControlSet\\Services\\Lptbridge", &key) == 0 &&
         key.setDword("Type", 1) == 0 && key.setString("ImagePath", "System32\\drivers\\LPTBRIDGE.SYS") == 0;
}

// Baseline: a daemon (its own session, as drvhost is started) reads each block and answers with
// 12 bytes, the size of the host's reply.
void UnixSocketCopy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::close(pair[0]);
    std::vector<uint8_t> request, answer(12, 0);
    while (devicefile::wire::recvFrame(pair[1], &request)) {
      if (!devicefile::wire::sendFrame(pair[1], answer)) break;
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<uint8_t> frame(size + 1, 0x5A), reply;
  for (auto _ : state) {
    devicefile::wire::sendFrame(pair[0], frame);
    devicefile::wire::recvFrame(pair[0], &reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
}

void DriverWrite(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  BenchRoot root;
  if (!installService()) {
    state.SkipWithError("the driver's service key cannot be written");
    return;
  }
  auto target = platform::hostPath("C:\\WINNT\\System32\\drivers\\LPTBRIDGE.SYS");
  fs::create_directories(target.parent_path());
  fs::copy_file(platform::programDirectory().parent_path() / "lib" / "LPTBRIDGE.SYS", target);
  if (!platform::services::startService("Lptbridge")) {
    state.SkipWithError("the driver host does not start");
    return;
  }
  {
    std::unique_ptr<devicefile::HostControl> host;
    std::string error, message;
    std::unique_ptr<devicefile::DeviceFile> port;
    // A printer that counts what it receives, as the baseline's daemon does: keeping each write
    // would measure the emulator's copying into fresh memory, not the path to the device.
    if (!devicefile::HostControl::connect("Lptbridge", &host, &error) ||
        host->plug("1", "keep-received = no\n", &message).status != 0 ||
        devicefile::DeviceFile::open("\\\\.\\LPT2", &port) != 0) {
      state.SkipWithError("the printer's port does not open");
    } else {
      std::vector<uint8_t> data(size, 0x5A);
      for (auto _ : state) {
        auto r = port->write(data.data(), static_cast<uint32_t>(size));
        if (r.status != 0 || r.information != size) {
          state.SkipWithError("write failed");
          break;
        }
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
      // The printer's count (the list's last column) shows every byte arrived.
      std::string list;
      host->list(&list);
      const std::string line = list.substr(0, list.find('\n'));
      if (line.substr(line.rfind('\t') + 1) != std::to_string(state.iterations() * size)) {
        state.SkipWithError("the printer did not receive every byte");
      }
    }
  }
  static_cast<void>(platform::services::stopService("Lptbridge"));  // the root goes with the fixture
}

BENCHMARK(UnixSocketCopy)->Arg(4096)->Iterations(kIterations4K)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(DriverWrite)->Arg(4096)->Iterations(kIterations4K)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(UnixSocketCopy)->Arg(65536)->Iterations(kIterations64K)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(DriverWrite)->Arg(65536)->Iterations(kIterations64K)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// 10,000 plug and unplug cycles of one printer in the driver, in this process: resident memory
// after the first 1,000 and at the end, and the driver's pool ("Ddk ") left.
void PlugUnplugMemory(benchmark::State& state) {
  BenchRoot root;
  if (!installService()) {
    state.SkipWithError("the driver's service key cannot be written");
    return;
  }
  kernel::Session session;
  std::unique_ptr<kernel::Driver> driver;
  if (kernel::Driver::start(LptbridgeDriverEntry, "Lptbridge", &driver) != STATUS_SUCCESS) {
    state.SkipWithError("the driver does not start");
    return;
  }
  long afterWarmUp = 0, atEnd = 0;
  size_t ddkBlocks = 0;
  {
    usbstack::Bus bus(driver->object());
    auto printer = std::make_shared<usbstack::EmulatedPrinter>(usbstack::PrinterDescription::bidirectional());
    for (auto _ : state) {
      for (int cycle = 1; cycle <= 10000; ++cycle) {
        uint32_t id = 0;
        if (bus.plug(printer, "1", &id) != STATUS_SUCCESS || bus.unplug(id) != STATUS_SUCCESS) {
          state.SkipWithError("plug or unplug failed");
          break;
        }
        if (cycle == 1000) afterWarmUp = residentKb();
      }
      atEnd = residentKb();
      for (const auto& usage : kernel::pool::outstanding()) {
        if (usage.tag == PoolTag("Ddk ")) ddkBlocks += usage.blocks;
      }
    }
  }
  state.counters["rss_kb_after_1000"] = static_cast<double>(afterWarmUp);
  state.counters["rss_kb_after_10000"] = static_cast<double>(atEnd);
  state.counters["rss_growth_kb"] = static_cast<double>(atEnd - afterWarmUp);
  state.counters["ddk_pool_blocks_left"] = static_cast<double>(ddkBlocks);
  driver.reset();
}
BENCHMARK(PlugUnplugMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runInterleaved(argc, argv); }
