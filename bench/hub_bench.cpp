// The hub service: a full collection of a 127-device fixture tree through the shared-command
// channel and through the hub driver device, next to the baseline of reading the same tree
// straight from the directory as `lsusb -t` does (attribute files and driver links). And the
// resident memory of the service program serving that tree; and the refresh time and memory of
// a 4,800-device tree (303 controllers) next to the 127-device one as the baseline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "bench_main.h"
#include "bench_root.h"
#include "devicefile/device_file.h"
#include "hubservice/fixture_tree.h"
#include "hubservice/service.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "tray/usb_log.h"
#include "tray/usb_topology.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kDevices = 127;

struct Fixture {
  BenchRoot root;
  fs::path tree = root.path() / "fixture";
  std::unique_ptr<hubservice::Service> service;
  Fixture() {
    hubservice::FixtureTree::writeLarge(tree, kDevices);
    hubservice::ServiceOptions options;
    options.fixtureTree = tree;
    std::string error;
    service = hubservice::Service::start(options, &error);
    if (!service) throw std::runtime_error(error);
  }
  // The service of the benchmark's tree again, after a benchmark that had the root to itself.
  void restart() {
    hubservice::ServiceOptions options;
    options.fixtureTree = tree;
    std::string error;
    service = hubservice::Service::start(options, &error);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string readAttr(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// lsusb -t: every device and interface under bus/usb/devices, the attributes it prints, the
// driver, and the tree by name.
std::size_t readDirectoryTree(const fs::path& tree) {
  struct Dev {
    std::string cls, speed, driver, ports;
    std::vector<std::string> children;
  };
  std::map<std::string, Dev> devs;
  for (const auto& e : fs::directory_iterator(tree / "bus" / "usb" / "devices")) {
    const fs::path dir = fs::canonical(e.path());
    const std::string name = e.path().filename().string();
    Dev d;
    const bool iface = name.find(':') != std::string::npos;
    d.cls = readAttr(dir / (iface ? "bInterfaceClass" : "bDeviceClass"));
    if (!iface) {
      d.speed = readAttr(dir / "speed");
      d.ports = readAttr(dir / "maxchild");
      readAttr(dir / "busnum");
      readAttr(dir / "devnum");
    }
    std::error_code ec;
    d.driver = fs::read_symlink(dir / "driver", ec).filename().string();
    devs.emplace(name, std::move(d));
  }
  for (auto& [name, d] : devs) {
    const auto cut = name.find_last_of(".-:");
    if (cut != std::string::npos) {
      auto parent = devs.find(name.substr(0, cut));
      if (parent != devs.end()) parent->second.children.push_back(name);
    }
  }
  return devs.size();
}

void BM_Baseline_ReadDirectoryLikeLsusbT(benchmark::State& state) {
  auto& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = readDirectoryTree(f.tree));
  state.counters["entries"] = static_cast<double>(n);
}

void BM_CollectTopologyThroughChannel(benchmark::State& state) {
  fixture();
  tray::CSharedCommandChannel channel;
  if (!channel.Open()) {
    state.SkipWithError("hublink.dll did not load");
    return;
  }
  tray::UsbTopology doc(channel);
  std::size_t nodes = 0;
  for (auto _ : state) {
    if (!doc.CollectTopology()) state.SkipWithError("no answer");
    std::function<std::size_t(const tray::UsbTreeNode&)> count = [&](const tray::UsbTreeNode& n) {
      std::size_t c = 1;
      for (const auto& ch : n.children) c += ch ? count(*ch) : 0;
      return c;
    };
    nodes = count(doc.Root());
  }
  state.counters["tree_nodes"] = static_cast<double>(nodes);
}

std::size_t walkDevice(tray::HubDriverDevice& dev, uint32_t id, int depth) {
  hubwire::UsbNodeInfo info{};
  info.nodeId = id;
  if (depth > 8 || !dev.GetNodeInfo(&info)) return 0;
  std::size_t n = 1;
  if (info.type == hubwire::kNodeHub) {
    for (unsigned k = 0; k < info.count && k < 16; ++k) {
      if (info.children[k] != 0 && info.children[k] != hubwire::kNoNode) n += walkDevice(dev, info.children[k], depth + 1);
    }
  } else if (info.type == hubwire::kNodeComposite) {
    for (unsigned j = 0; j < info.count; ++j) {  // each interface is the device's record again, as the tray asks
      hubwire::UsbNodeInfo again{};
      again.nodeId = id;
      n += dev.GetNodeInfo(&again) ? 1 : 0;
    }
  }
  return n;
}

void BM_CollectThroughHubDriverDevice(benchmark::State& state) {
  fixture();
  auto dev = tray::OpenHubDriverDevice();
  if (!dev) {
    state.SkipWithError("\\\\.\\USBHUBDRV did not open");
    return;
  }
  std::size_t nodes = 0;
  for (auto _ : state) {
    hubwire::RootHubQuery q{};
    nodes = 0;
    if (!dev->GetRootHub(&q)) state.SkipWithError("no answer");
    for (uint8_t i = 0; i < q.controllerCount; ++i) {
      hubwire::RootHubQuery r{};
      r.controllerIndex = i;
      if (dev->GetRootHub(&r)) nodes += walkDevice(*dev, r.rootHubId, 0);
    }
  }
  state.counters["records"] = static_cast<double>(nodes);
}

std::unique_ptr<devicefile::DeviceFile> OpenRefreshDevice() {
  std::unique_ptr<devicefile::DeviceFile> dev;
  if (devicefile::DeviceFile::open(hubwire::kDeviceName, &dev) != 0) return nullptr;
  return dev;
}

long statusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + strlen(field), nullptr, 10);
  }
  return -1;
}

// The service program under the service manager, serving the same tree: its resident memory.
void BM_ServiceProgramMemory(benchmark::State& state) {
  auto& f = fixture();
  hubservice::ServiceOptions options;
  options.fixtureTree = f.tree;
  f.service.reset();  // the program takes the channel and the device over
  if (hubservice::installService(options) != 0 || !platform::services::startService(hubwire::kServiceName)) {
    state.SkipWithError("the service did not start");
    return;
  }
  pid_t pid = 0;
  std::ifstream(platform::runDirectory() / "hubservice.pid") >> pid;
  auto dev = tray::OpenHubDriverDevice();
  for (auto _ : state) {
    hubwire::RootHubQuery q{};
    if (dev && dev->GetRootHub(&q)) walkDevice(*dev, q.rootHubId, 0);
  }
  state.counters["rss_kib"] = static_cast<double>(statusKb(pid, "VmRSS:"));
  state.counters["peak_rss_kib"] = static_cast<double>(statusKb(pid, "VmHWM:"));
  dev.reset();
  static_cast<void>(platform::services::stopService(hubwire::kServiceName));  // started again below
  hubservice::ServiceOptions again;
  again.fixtureTree = f.tree;
  std::string error;
  f.service = hubservice::Service::start(again, &error);
}

// The trees of the refresh and memory figures: the benchmark's tree and one of 4,800 devices.
const fs::path& sizedTree(unsigned devices) {
  static std::map<unsigned, fs::path> trees;
  auto it = trees.find(devices);
  if (it != trees.end()) return it->second;
  const fs::path tree = fixture().root.path() / ("sized-" + std::to_string(devices));
  if (devices == kDevices) hubservice::FixtureTree::writeLarge(tree, devices);
  else hubservice::FixtureTree::writeLarge(tree, devices, 303);
  return trees.emplace(devices, tree).first->second;
}

// One refresh after a device was plugged or unplugged (the hot-plug case): the tree read again,
// the records built, the registry keys of what changed written.
void BM_RefreshAfterAPlug(benchmark::State& state) {
  auto& f = fixture();
  const auto devices = static_cast<unsigned>(state.range(0));
  const fs::path& tree = sizedTree(devices);
  f.service.reset();  // one service per root
  hubservice::ServiceOptions options;
  options.fixtureTree = tree;
  std::string error;
  auto service = hubservice::Service::start(options, &error);
  if (!service) {
    state.SkipWithError(error.c_str());
  } else {
    hubservice::FixtureTree playground(tree);
    hubservice::FixtureDevice d;
    d.vendor = 0x6f70, d.product = 0x0bad;
    bool plugged = false;
    for (auto _ : state) {
      state.PauseTiming();
      if (plugged) playground.unplug("1-16");
      else playground.plug("1-16", d);
      plugged = !plugged;
      state.ResumeTiming();
      service->refresh();
    }
    if (plugged) playground.unplug("1-16");
    state.counters["nodes"] = static_cast<double>(service->topology()->nodes.size());
  }
  service.reset();
  f.restart();
}

// The service program serving the tree after one refresh: its resident memory.
void BM_ServiceProgramMemoryAfterARefresh(benchmark::State& state) {
  auto& f = fixture();
  const fs::path& tree = sizedTree(static_cast<unsigned>(state.range(0)));
  hubservice::ServiceOptions options;
  options.fixtureTree = tree;
  f.service.reset();
  if (hubservice::installService(options) != 0 || !platform::services::startService(hubwire::kServiceName)) {
    state.SkipWithError("the service did not start");
    return;
  }
  pid_t pid = 0;
  std::ifstream(platform::runDirectory() / "hubservice.pid") >> pid;
  auto dev = OpenRefreshDevice();
  for (auto _ : state) {
    if (!dev || dev->deviceControl(hubwire::kIoctlRefreshNow, nullptr, 0, nullptr, 0).status != 0) {
      state.SkipWithError("no refresh");
      break;
    }
  }
  state.counters["rss_kib"] = static_cast<double>(statusKb(pid, "VmRSS:"));
  state.counters["peak_rss_kib"] = static_cast<double>(statusKb(pid, "VmHWM:"));
  dev.reset();
  static_cast<void>(platform::services::stopService(hubwire::kServiceName));
  f.restart();
}

}  // namespace

BENCHMARK(BM_RefreshAfterAPlug)->Arg(kDevices)->Arg(4800)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ServiceProgramMemoryAfterARefresh)->Arg(kDevices)->Arg(4800)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Baseline_ReadDirectoryLikeLsusbT)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectTopologyThroughChannel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectThroughHubDriverDevice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceProgramMemory)->Unit(benchmark::kMicrosecond)->Iterations(20);

int main(int argc, char** argv) { return runInterleaved(argc, argv); }
