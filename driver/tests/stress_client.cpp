// A process of the machine root that works LPT ports through the driver host while its printers
// are unplugged and plugged: one thread per port writes numbered chunks and now and then reads.
// It runs until its standard input ends, then leaves in OUTDIR, per port, the bytes of the
// writes that succeeded (PORT.written) and the bytes it read (PORT.read).
//
//   lptbridge_stress_client ROOT OUTDIR PORT...
//
// Prints "ready" once every port is open. Exit status 0, or 1 with the reason on standard error
// when a request ended with a status that unplugging cannot explain.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicefile/device_file.h"
#include "platform/machine_root.h"

namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kTimeout = 0x00000102;
constexpr int32_t kBusy = static_cast<int32_t>(0x80000011);
constexpr int32_t kOffLine = static_cast<int32_t>(0x80000010);
constexpr int32_t kPaperEmpty = static_cast<int32_t>(0x8000000E);
constexpr int32_t kInvalidDeviceRequest = static_cast<int32_t>(0xC0000010);
constexpr int32_t kCancelled = static_cast<int32_t>(0xC0000120);
constexpr int32_t kNotConnected = static_cast<int32_t>(0xC000009D);

// What a request may end with while its printer comes and goes: refused on a parked port, ended
// by the unplugging, flushed at removal (cancelled, or the time-out statuses of the port status).
bool explained(int32_t status, bool read) {
  switch (status) {
    case kSuccess:
    case kInvalidDeviceRequest:
    case kCancelled:
    case kNotConnected:
      return true;
    case kTimeout:
      return read;
    case kBusy:
    case kOffLine:
    case kPaperEmpty:
      return !read;
    default:
      return false;
  }
}

std::atomic<bool> g_stop{false};
std::mutex g_errorLock;
std::string g_error;

void fail(const std::string& what) {
  std::lock_guard lock(g_errorLock);
  if (g_error.empty()) g_error = what;
  g_stop = true;
}

void work(devicefile::DeviceFile& port, const std::string& name, const std::string& outDir) {
  std::string written, read;
  for (unsigned n = 0; !g_stop; ++n) {
    const std::string chunk = "<" + name + ":" + std::to_string(n) + ">";
    const auto w = port.write(chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (!explained(w.status, false)) {
      char text[96];
      std::snprintf(text, sizeof text, "%s: write %u ended with 0x%08X", name.c_str(), n, static_cast<unsigned>(w.status));
      fail(text);
      break;
    }
    if (w.status == kSuccess) {
      if (w.information != chunk.size()) {
        fail(name + ": a write succeeded with " + std::to_string(w.information) + " bytes of " +
             std::to_string(chunk.size()));
        break;
      }
      written += chunk;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // parked: let the printer return
    }
    if (n % 32 == 31) {
      char buffer[16];
      const auto r = port.read(buffer, sizeof buffer);
      if (!explained(r.status, true) || r.information > sizeof buffer) {
        char text[96];
        std::snprintf(text, sizeof text, "%s: read ended with 0x%08X", name.c_str(), static_cast<unsigned>(r.status));
        fail(text);
        break;
      }
      if (r.status == kSuccess) read.append(buffer, r.information);
    }
  }
  if (port.close() != kSuccess) fail(name + ": the close failed");
  std::ofstream(outDir + "/" + name + ".written", std::ios::binary) << written;
  std::ofstream(outDir + "/" + name + ".read", std::ios::binary) << read;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lptbridge_stress_client ROOT OUTDIR PORT...\n");
    return 64;
  }
  platform::setMachineRoot(argv[1]);
  const std::string outDir = argv[2];
  std::vector<std::string> names(argv + 3, argv + argc);
  std::vector<std::unique_ptr<devicefile::DeviceFile>> ports(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const int32_t status = devicefile::DeviceFile::open("\\\\.\\" + names[i], &ports[i]);
    if (status != kSuccess) {
      std::fprintf(stderr, "lptbridge_stress_client: %s does not open (0x%08X)\n", names[i].c_str(),
                   static_cast<unsigned>(status));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i) threads.emplace_back(work, std::ref(*ports[i]), names[i], outDir);
  // Standard input ends when the test is done plugging.
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  g_stop = true;
  for (auto& t : threads) t.join();
  if (!g_error.empty()) {
    std::fprintf(stderr, "lptbridge_stress_client: %s\n", g_error.c_str());
    return 1;
  }
  return 0;
}
