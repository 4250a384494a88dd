// The bus under function drivers: plugs emulated USB devices in and out, creates their
// physical device objects, calls the function driver's AddDevice and sends the plug-and-play
// requests in the order of a real stack; carries out their URBs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/nt.h"
#include "platform/thread_safety.h"
#include "usbstack/printer.h"

namespace usbstack {

struct PnpStep {
  UCHAR minor;
  NTSTATUS status;
};

struct PluggedDevice {
  uint32_t id;
  std::string location;  // the port's location text
  std::shared_ptr<EmulatedPrinter> printer;
  bool started;
  NTSTATUS startStatus;
};

class Bus {
 public:
  // The function driver that AddDevice and the plug-and-play requests go to.
  explicit Bus(PDRIVER_OBJECT functionDriver);
  ~Bus();  // unplugs what is left
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Plugs a device into the port named `location` (at most 19 bytes, unique): the physical
  // device object, AddDevice, START_DEVICE, then the capabilities and the target relation.
  // A failed start is followed by REMOVE_DEVICE; the device stays plugged but not started.
  // Returns the status of AddDevice or of the start; *id names the device on this bus.
  NTSTATUS plug(std::shared_ptr<EmulatedPrinter> printer, const std::string& location,
                uint32_t* id);
  // Pulls the device out: its transfers end, SURPRISE_REMOVAL, then REMOVE_DEVICE as soon as no
  // handle is open on the device's stack.
  NTSTATUS unplug(uint32_t id);
  // An orderly removal: QUERY_REMOVE_DEVICE, then REMOVE_DEVICE, or CANCEL_REMOVE_DEVICE when
  // a driver refuses (its status is returned and the device stays).
  NTSTATUS remove(uint32_t id);
  // A resource rebalance: QUERY_STOP_DEVICE, STOP_DEVICE, START_DEVICE, or CANCEL_STOP_DEVICE
  // when a driver refuses.
  NTSTATUS rebalance(uint32_t id);

  std::vector<PluggedDevice> devices() const;
  std::shared_ptr<EmulatedPrinter> printer(uint32_t id) const;
  // The plug-and-play requests sent to the device, in order.
  std::vector<PnpStep> pnpLog(uint32_t id) const;
  PDEVICE_OBJECT physicalDevice(uint32_t id) const;
  // The system-control requests that reached the device's physical device object.
  int systemControls(uint32_t id) const;

  struct Port;

 private:
  // The port stays valid while the caller holds it, even if it is unplugged meanwhile.
  std::shared_ptr<Port> find(uint32_t id) const VT_EXCLUDES(lock_);
  void deletePort(Port* port) VT_EXCLUDES(lock_);

  PDRIVER_OBJECT functionDriver_;
  PDRIVER_OBJECT busDriver_;
  // Taken before a port's own lock, never after it.
  mutable platform::sync::Mutex lock_;
  std::vector<std::shared_ptr<Port>> ports_ VT_GUARDED_BY(lock_);
  uint32_t nextId_ VT_GUARDED_BY(lock_) = 1;
};

}  // namespace usbstack
