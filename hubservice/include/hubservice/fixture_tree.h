// Fixture trees: directories shaped like sysfs that the service reads in place of /sys, with
// plugs and unplugs played into them. Layout:
//   <root>/devices/pci0000:00/<slot>/usbN/N-P/N-P.Q/N-P.Q:1.0   device directories, attribute files
//   <root>/bus/usb/devices/<name> -> ../../../devices/...      one link per USB device and
//   interface
// A plug writes the device's directory first and its link last; an unplug removes the links
// first, so a reader never sees half a device through the links.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hubservice {

struct FixtureInterface {
  std::string driver;
  uint8_t interfaceClass = 0xFF;
  std::string text;  // the "interface" attribute; empty: none
};

struct FixtureDevice {
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string manufacturer, productText, serial;
  std::string speed = "12";
  unsigned ports = 0;  // a hub when not 0
  std::vector<FixtureInterface> interfaces{{}};
  // Attributes to leave out, or to write with other contents ("idProduct" -> "zz").
  std::vector<std::string> omit;
  std::map<std::string, std::string> override;
};

struct FixtureController {
  std::string slot =
      "0000:00:1d.0";  // PCI address; empty: the root hub hangs off a platform device
  uint16_t vendor = 0x8086, device = 0x7112;
  uint32_t classCode = 0x0c0300;
  std::string driver = "uhci_hcd";
  unsigned ports = 2;
  bool omitMaxchild = false;
};

class FixtureTree {
 public:
  // Makes the skeleton when missing. Throws std::runtime_error when the directory can't be used.
  explicit FixtureTree(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  void addController(unsigned bus, const FixtureController& controller);
  // sysname "1-1.4": the parent ("usb1" or "1-1") must be there. Throws std::runtime_error.
  void plug(const std::string& sysname, const FixtureDevice& device);
  // Removes the device and everything behind it; false when it is not there.
  bool unplug(const std::string& sysname);

  // The tree the tests and the demonstration use: two PCI controllers (one of the model table,
  // one not), a hub with a composite device and empty ports, a 16-port hub, a device with odd
  // attributes, and a controller without PCI identity and without port count.
  static void writeStandard(const std::filesystem::path& root);
  // `devices` devices shared out over `controllers` controllers of 16 ports, each share below its
  // root hub in hubs of 16 ports (every fifth device composite): the trees of the benchmarks.
  // Throws std::runtime_error when a share is over kMaxLargeDevicesPerController.
  static void writeLarge(const std::filesystem::path& root, unsigned devices,
                         unsigned controllers = 1);
  // 15 hubs with 16 devices each, and one device on the root hub's last port.
  static constexpr unsigned kMaxLargeDevicesPerController = 256;

 private:
  std::filesystem::path deviceDirectory(const std::string& sysname) const;
  std::filesystem::path root_;
};

}  // namespace hubservice
