// libFuzzer target for what the tray takes from the USB stack: the input is the stream of
// replies, shared-command blocks for CollectTopology and root hub queries and node records for
// the log, however malformed. Nothing it says may make the tray read or write out of bounds,
// loop without end or crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "tray/usb_log.h"
#include "tray/usb_topology.h"
#include "testsupport/temporary_root.h"

namespace {

const uint8_t* g_data = nullptr;
std::size_t g_left = 0;
platform::Event* g_response = nullptr;

bool take(void* out, std::size_t size) {
  if (g_left == 0) return false;
  std::memset(out, 0, size);
  const std::size_t n = size < g_left ? size : g_left;
  std::memcpy(out, g_data, n);
  g_data += n;
  g_left -= n;
  return true;
}

int setBlock(hubwire::SharedCommandBlock*) {
  if (g_left == 0) return 0;
  g_response->set();
  return 1;
}
int getBlock(hubwire::SharedCommandBlock* b) { return take(b, sizeof *b) ? 1 : 0; }

class ScriptedDevice final : public tray::HubDriverDevice {
 public:
  bool GetRootHub(hubwire::RootHubQuery* q) override { return take(q, sizeof *q); }
  bool GetNodeInfo(hubwire::UsbNodeInfo* info) override { return take(info, sizeof *info); }
};

std::string g_log;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static testsupport::TemporaryRoot root{"hubscope-fuzz"};
  g_log = (root.path() / "fuzz.log").string();
  static auto response = platform::Event::create(hubwire::kResponseEvent, platform::Event::ResetMode::Auto, false);
  g_response = response.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The first half feeds the channel, the second the hub driver device.
  const std::size_t half = size / 2;
  g_data = data;
  g_left = half;
  {
    tray::CSharedCommandChannel channel;
    if (!channel.OpenWith(&setBlock, &getBlock)) std::abort();
    tray::UsbTopology topology(channel);
    topology.CollectTopology();
  }
  g_data = data + half;
  g_left = size - half;
  ScriptedDevice device;
  tray::UsbLogWriter writer(g_log, nullptr);
  writer.WriteUsbLog(&device, "now");
  std::filesystem::remove(g_log);
  return 0;
}
