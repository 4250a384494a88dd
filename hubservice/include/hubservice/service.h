// The USB stack services of a machine root: reads the USB tree, keeps its node records and
// registry keys, answers the shared-command channel and the device "\\.\USBHUBDRV", follows
// hot-plug and sets the tray's refresh event after each change (debounced).
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hubservice/hub_wire.h"
#include "hubservice/topology.h"

namespace hubservice {

struct ServiceOptions {
  std::filesystem::path fixtureTree;   // empty: the machine's tree through libudev
  std::filesystem::path idsDirectory;  // usb.ids and pci.ids; empty: defaultIdsDirectory()
  std::chrono::milliseconds debounce{250};
  bool installLibrary = true;  // copy hublink.dll into the system directory
  // Each client of "\\.\USBHUBDRV" is served on its own, so none waits on another. A client
  // must send the whole of a request within frameDeadline of its first byte (its first request
  // within frameDeadline of connecting) and take each reply within replyDeadline; past either
  // it loses its connection.
  std::chrono::milliseconds frameDeadline{5000};
  std::chrono::milliseconds replyDeadline{5000};
  // Where the service tells of the clients it refused or dropped (the service's log); nowhere
  // when empty. Called from any thread.
  std::function<void(std::string_view)> log;
};

// Where the service reads its options: the service's Parameters key ("FixtureTree",
// "IdsDirectory", "DebounceMs", "FrameDeadlineMs", "ReplyDeadlineMs"). Missing values keep the
// defaults.
ServiceOptions optionsFromRegistry();
// Registers the service with the service manager (a program service running hubserviced) and
// writes its options.
uint32_t installService(const ServiceOptions& options);

class Service {
 public:
  static std::unique_ptr<Service> start(const ServiceOptions& options, std::string* error);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the tree again, rewrites the registry keys and sets the refresh event.
  void refresh();
  // How many collections have run (the first one at start included).
  uint64_t generation() const;
  std::shared_ptr<const Topology> topology() const;

  // The reply to one shared-command request, in place.
  static void answer(const Topology& topology, hubwire::SharedCommandBlock* block);
  // One device control of "\\.\USBHUBDRV": the NT status; *output gets what is returned.
  int32_t deviceControl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength,
                        std::vector<uint8_t>* output);

  struct State;

 private:
  explicit Service(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hubservice
