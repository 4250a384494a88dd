// Where the service reads the machine's USB tree: the kernel's sysfs through libudev, or a
// directory shaped like sysfs (a fixture tree) read file by file. Both give the same snapshot.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hubservice {

// One sysfs device: its name ("usb1", "1-1.4", "1-1.4:1.0", "0000:00:14.0"), the name of its
// parent device, its driver and the attributes the service uses (missing ones are absent).
struct SysEntry {
  std::string sysname;
  std::string parent;
  std::string driver;
  std::map<std::string, std::string> attrs;

  const std::string* attr(const std::string& name) const {
    auto it = attrs.find(name);
    return it == attrs.end() ? nullptr : &it->second;
  }
};

struct SysSnapshot {
  std::vector<SysEntry> usb;                // root hubs, devices and interfaces
  std::map<std::string, SysEntry> parents;  // parents of root hubs (host controllers), by name
};

// The attributes read for USB devices and interfaces, and for host controllers.
const std::vector<std::string>& usbAttributeNames();
const std::vector<std::string>& controllerAttributeNames();

class UsbSource {
 public:
  virtual ~UsbSource() = default;
  // Reads the tree as it is now. A device that goes away while it is read is left out.
  virtual SysSnapshot read() = 0;
  // A descriptor that becomes readable when the tree may have changed (-1: none).
  virtual int changeDescriptor() = 0;
  // Takes what made the descriptor readable; true when it was a change of the USB tree.
  virtual bool takeChanges() = 0;
};

// The kernel's tree through libudev, with its monitor for hot-plug.
std::unique_ptr<UsbSource> makeUdevSource(std::string* error);
// A directory in place of /sys: <root>/bus/usb/devices/<name> are links to device directories
// under <root>/devices; inotify on that directory tells of plugs and unplugs.
std::unique_ptr<UsbSource> makeDirectorySource(const std::filesystem::path& root,
                                               std::string* error);

}  // namespace hubservice
