/*
 * Builds a fake sysfs-style USB tree under a root directory. Real directories live under devices/
 * and are nested parent into child, while bus/usb/devices holds relative links to each
 * controller's root hub, each device and each interface. The constructor makes the skeleton. A
 * controller must be added before any device on its bus, and a device must be plugged before its
 * children, because plug finds the parent directory through that parent's link. unplug removes a
 * device's links and its subtree. writeStandard and writeLarge fill a root with ready-made trees.
 */
#include "hubservice/fixture_tree.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace hubservice {
namespace fs = std::filesystem;

namespace {

// Lower-case hex, zero-padded to `width`: hex(0x35, 4) gives "0035" and hex(0x0c0310, 6) gives
// "0c0310".
std::string hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", width, v);
  return buf;
}

// Truncates the file and ends the text with a newline, as sysfs attributes read. It throws if
// opening or writing left the stream failed.
void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text << '\n';
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The link from bus/usb/devices (or from a device to its driver) to a directory of the tree.
void link(const fs::path& target, const fs::path& at) {
  // An existing entry is removed first, so plugging the same name again replaces the link. The
  // remove's error is dropped because create_symlink resets `ec`.
  std::error_code ec;
  fs::remove(at, ec);
  // The target is made relative to the link's own directory, so the links stay valid if the whole
  // root is moved.
  fs::create_symlink(fs::relative(target, at.parent_path()), at, ec);
  if (ec) throw std::runtime_error("cannot link " + at.string() + ": " + ec.message());
}

}  // namespace

// Directories that already exist are not an error, so a root can be reopened to add to it.
FixtureTree::FixtureTree(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::create_directories(root_ / "bus" / "usb" / "devices", ec);
  fs::create_directories(root_ / "bus" / "usb" / "drivers", ec);
  fs::create_directories(root_ / "devices", ec);
  if (ec)
    throw std::runtime_error("cannot make the fixture tree " + root_.string() + ": " +
                             ec.message());
}

// Follows the link in bus/usb/devices to the real directory: "usb2" resolves to
// devices/pci0000:00/<slot>/usb2. It throws when no such link exists.
fs::path FixtureTree::deviceDirectory(const std::string& sysname) const {
  std::error_code ec;
  fs::path dir = fs::canonical(root_ / "bus" / "usb" / "devices" / sysname, ec);
  if (ec) throw std::runtime_error("no device " + sysname + " in " + root_.string());
  return dir;
}

// A non-empty slot makes a PCI function directory with its attribute files and a driver link. An
// empty slot makes devices/platform/dummy_hcd.<bus>. Either way the root hub usb<bus> is created
// inside it.
void FixtureTree::addController(unsigned bus, const FixtureController& c) {
  fs::path parent = root_ / "devices" / (c.slot.empty() ? "platform" : "pci0000:00");
  if (!c.slot.empty()) {
    parent /= c.slot;
    fs::create_directories(parent);
    writeFile(parent / "vendor", "0x" + hex(c.vendor, 4));
    writeFile(parent / "device", "0x" + hex(c.device, 4));
    // The subsystem vendor repeats the vendor id.
    writeFile(parent / "subsystem_vendor", "0x" + hex(c.vendor, 4));
    writeFile(parent / "subsystem_device", "0x0000");
    writeFile(parent / "revision", "0x01");
    writeFile(parent / "class", "0x" + hex(c.classCode, 6));
    // The PCI driver link may point at a directory the tree does not contain; create_symlink does
    // not need its target to exist.
    link(root_ / "bus" / "pci" / "drivers" / c.driver, parent / "driver");
  } else {
    parent /= "dummy_hcd." + std::to_string(bus);
    fs::create_directories(parent);
  }
  // plug derives this same name from a device directly on the root, so "2-1" looks for "usb2".
  const std::string name = "usb" + std::to_string(bus);
  fs::path dir = parent / name;
  fs::create_directories(dir);
  writeFile(dir / "idVendor", "1d6b");
  writeFile(dir / "idProduct", "0001");
  writeFile(dir / "bDeviceClass", "09");
  // The value is padded to two characters, matching the " 2"-style padding plug uses.
  writeFile(dir / "bNumInterfaces", " 1");
  // Leaving maxchild out lets a fixture model a root hub whose port count cannot be read.
  if (!c.omitMaxchild) writeFile(dir / "maxchild", std::to_string(c.ports));
  writeFile(dir / "manufacturer", "Linux " + c.driver);
  writeFile(dir / "product", "Host Controller");
  // The serial is the PCI slot, or dummy_hcd.<bus> for a platform controller.
  writeFile(dir / "serial", c.slot.empty() ? "dummy_hcd." + std::to_string(bus) : c.slot);
  writeFile(dir / "speed", "12");
  writeFile(dir / "busnum", std::to_string(bus));
  writeFile(dir / "devnum", "1");
  writeFile(dir / "version", " 1.10");
  writeFile(dir / "bMaxPower", "0mA");
  link(root_ / "bus" / "usb" / "drivers" / "usb", dir / "driver");
  // The list entry is made last, so the root hub becomes visible only once all of its attributes
  // are written.
  link(dir, root_ / "bus" / "usb" / "devices" / name);
}

void FixtureTree::plug(const std::string& sysname, const FixtureDevice& d) {
  // The parent name comes from the last '-' or '.'. "1-1.3" gives parent "1-1", and "2-1" gives
  // "usb2". Names such as "1-" or "x" throw.
  const auto cut = sysname.find_last_of("-.");
  if (cut == std::string::npos || cut + 1 >= sysname.size())
    throw std::runtime_error("not a device name: " + sysname);
  const std::string parentName =
      sysname[cut] == '-' ? "usb" + sysname.substr(0, cut) : sysname.substr(0, cut);
  // The parent must already be plugged, or deviceDirectory throws. The new directory is nested
  // inside the parent's real directory.
  fs::path dir = deviceDirectory(parentName) / sysname;
  fs::create_directories(dir);
  // A map lets overrides replace the defaults and omissions drop them before anything is written.
  // Files come out in key order. The bNumInterfaces value is padded to two characters, so 2
  // interfaces give " 2" and 12 give "12". busnum is the text before the first '-', so "2-1.16"
  // gives "2".
  std::map<std::string, std::string> attrs{
      {"idVendor", hex(d.vendor, 4)},
      {"idProduct", hex(d.product, 4)},
      {"bDeviceClass", d.ports ? "09" : "00"},
      {"bNumInterfaces",
       std::string(d.interfaces.size() < 10 ? " " : "") + std::to_string(d.interfaces.size())},
      {"speed", d.speed},
      {"busnum", sysname.substr(0, sysname.find('-'))},
      {"devnum", "2"},
      {"version", " 2.00"},
      {"bMaxPower", "100mA"},
      {"bcdDevice", "0100"},
  };
  // Only hubs, that is devices with ports, get maxchild.
  if (d.ports) attrs["maxchild"] = std::to_string(d.ports);
  if (!d.manufacturer.empty()) attrs["manufacturer"] = d.manufacturer;
  if (!d.productText.empty()) attrs["product"] = d.productText;
  if (!d.serial.empty()) attrs["serial"] = d.serial;
  // Overrides come after the defaults, and omissions after the overrides, so an omitted key stays
  // absent even when it is also overridden.
  for (const auto& [k, v] : d.override) attrs[k] = v;
  for (const auto& k : d.omit) attrs.erase(k);
  for (const auto& [k, v] : attrs) writeFile(dir / k, v);
  link(root_ / "bus" / "usb" / "drivers" / (d.ports ? "hub" : "usb"), dir / "driver");
  // Interface links are made only after every interface directory is written, and the device's own
  // link comes last.
  std::vector<std::pair<std::string, fs::path>> links;
  for (std::size_t i = 0; i < d.interfaces.size(); ++i) {
    const auto& f = d.interfaces[i];
    // Interface names follow the device name: "1-1.3" has "1-1.3:1.0" and "1-1.3:1.1".
    const std::string ifName = sysname + ":1." + std::to_string(i);
    fs::path ifDir = dir / ifName;
    fs::create_directories(ifDir);
    // The interface number is the position in the list, in two hex digits: index 1 gives "01".
    writeFile(ifDir / "bInterfaceNumber", hex(static_cast<unsigned>(i), 2));
    // A hub's interfaces always report class 9, whatever class the fixture gives them.
    writeFile(ifDir / "bInterfaceClass", hex(d.ports ? 9u : f.interfaceClass, 2));
    writeFile(ifDir / "bInterfaceSubClass", "00");
    writeFile(ifDir / "bInterfaceProtocol", "00");
    if (!f.text.empty()) writeFile(ifDir / "interface", f.text);
    const std::string driver = d.ports ? "hub" : f.driver;
    // An interface with no driver, and no hub behind it, gets no driver link.
    if (!driver.empty()) link(root_ / "bus" / "usb" / "drivers" / driver, ifDir / "driver");
    links.emplace_back(ifName, ifDir);
  }
  for (const auto& [name, target] : links) link(target, root_ / "bus" / "usb" / "devices" / name);
  link(dir, root_ / "bus" / "usb" / "devices" / sysname);
}

// Returns false when sysname has no link. Otherwise it removes the links of the device, its
// interfaces and every device below it, then its directory with the nested children.
bool FixtureTree::unplug(const std::string& sysname) {
  const fs::path list = root_ / "bus" / "usb" / "devices";
  std::error_code ec;
  fs::path dir = fs::canonical(list / sysname, ec);
  if (ec) return false;
  // Links of the device, its interfaces and everything behind it.
  std::vector<fs::path> gone;
  // Matches are collected first and removed afterwards, because entries removed while a
  // directory_iterator is open may or may not still be visited.
  for (fs::directory_iterator it(list, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // Only the exact name or the name followed by '.' or ':' matches. "1-1" takes "1-1.3" and
    // "1-1:1.0" but not "1-10".
    if (n == sysname || n.rfind(sysname + ".", 0) == 0 || n.rfind(sysname + ":", 0) == 0)
      gone.push_back(it->path());
  }
  for (const auto& p : gone) fs::remove(p, ec);
  fs::remove_all(dir, ec);
  return true;
}

void FixtureTree::writeStandard(const fs::path& root) {
  FixtureTree t(root);
  t.addController(1, {});  // VEN8086_DEV7112 of the model table, UHCI, 2 ports
  FixtureDevice hub;
  hub.vendor = 0x1a2b, hub.product = 0x0004, hub.productText = "USB2.0 Hub", hub.ports = 4,
  hub.speed = "480";
  // The hub sits on root port 1. The mouse and receiver go on its ports 1 and 3, leaving port 2
  // empty.
  t.plug("1-1", hub);
  FixtureDevice mouse;
  mouse.vendor = 0x3c4d, mouse.product = 0x0001, mouse.manufacturer = "Input Maker",
  mouse.productText = "Optical Mouse";
  mouse.interfaces = {{"usbhid", 3, ""}};
  mouse.speed = "1.5";
  t.plug("1-1.1", mouse);
  FixtureDevice combo;
  combo.vendor = 0x3c4d, combo.product = 0x0002, combo.manufacturer = "Input Maker",
  combo.productText = "Receiver";
  combo.serial = "C0MB0";
  // Two interfaces give the receiver a bNumInterfaces of " 2", and each interface gets an
  // interface text file.
  combo.interfaces = {{"usbhid", 3, "Keyboard"}, {"usbhid", 3, "Pointer"}};
  t.plug("1-1.3", combo);

  FixtureController nec;
  nec.slot = "0000:00:1e.0", nec.vendor = 0x1033, nec.device = 0x0035, nec.classCode = 0x0c0310;
  nec.driver = "ohci-pci", nec.ports = 1;
  // This controller reports a single port, and the 16-port hub goes on that port.
  t.addController(2, nec);
  FixtureDevice big;
  big.vendor = 0x2b3c, big.product = 0x0016, big.productText = "16-Port Hub", big.ports = 16,
  big.speed = "480";
  t.plug("2-1", big);
  FixtureDevice printer;
  printer.vendor = 0x5e6f, printer.product = 0x0310, printer.productText = "K310",
  printer.serial = "K310-0001";
  printer.interfaces = {{"usblp", 7, ""}};
  t.plug("2-1.5", printer);
  FixtureDevice odd;  // no product id, no product text, an unreadable speed
  odd.vendor = 0x4d5e;
  // With these keys removed, the device has no idProduct, bNumInterfaces or bMaxPower files.
  odd.omit = {"idProduct", "bNumInterfaces", "bMaxPower"};
  odd.override = {{"speed", "fast?"}};
  // The interface has class ff and no driver, so it gets no driver link.
  odd.interfaces = {{"", 0xFF, ""}};
  t.plug("2-1.16", odd);

  FixtureController platformHc;
  platformHc.slot = "", platformHc.driver = "dummy_hcd", platformHc.omitMaxchild = true;
  // A platform controller: its root hub is usb3 under devices/platform/dummy_hcd.3 and has no
  // maxchild file.
  t.addController(3, platformHc);
  FixtureDevice stick;
  stick.vendor = 0x7a8b, stick.product = 0x0001, stick.productText = "Stick",
  stick.interfaces = {{"usb-storage", 8, ""}};
  t.plug("3-2", stick);
}

// Shares `devices` evenly over `controllers` PCI controllers of 16 ports each. When a controller's
// share needs them, hubs go on its first root ports. Zero controllers, or more devices than the
// per-controller cap allows, throws before anything is written.
void FixtureTree::writeLarge(const fs::path& root, unsigned devices, unsigned controllers) {
  if (controllers == 0 || devices > controllers * kMaxLargeDevicesPerController) {
    throw std::runtime_error(std::to_string(devices) + " devices do not fit " +
                             std::to_string(controllers) + " controllers of " +
                             std::to_string(kMaxLargeDevicesPerController) + " devices at most");
  }
  FixtureTree t(root);
  // The counter runs across all controllers and numbers each leaf device. It gives the product id,
  // which wraps above 0xffff, and the serial "SN<n>".
  unsigned serial = 0;
  auto device = [&](unsigned n) {
    FixtureDevice d;
    d.vendor = 0x6f70, d.product = static_cast<uint16_t>(n),
    d.productText = "Device " + std::to_string(n);
    d.serial = "SN" + std::to_string(n);
    // Devices 0, 5, 10 and so on get two interfaces, and the rest get one.
    if (n % 5 == 0)
      d.interfaces = {{"usbhid", 3, "A"}, {"usbhid", 3, "B"}};
    else
      d.interfaces = {{"usbhid", 3, ""}};
    return d;
  };
  for (unsigned bus = 1; bus <= controllers; ++bus) {
    // The devices shared out evenly, the first controllers taking one more.
    const unsigned share = devices / controllers + (bus <= devices % controllers ? 1 : 0);
    FixtureController c;
    c.ports = 16;
    // The slot counts up through 32 device numbers per PCI bus: bus 1 is "0000:00:00.0" and bus 33
    // is "0000:01:00.0".
    c.slot = "0000:" + hex((bus - 1) / 32, 2) + ":" + hex((bus - 1) % 32, 2) + ".0";
    t.addController(bus, c);
    const std::string b = std::to_string(bus);
    unsigned placed = 0;
    // Hubs first on the low root ports, their ports filled, then devices on the root's last ports.
    const unsigned hubs = share > 16 ? std::min(15u, (share + 16) / 17) : 0;
    for (unsigned h = 1; h <= hubs && placed < share; ++h) {
      FixtureDevice hub;
      hub.vendor = 0x1a2b, hub.product = 0x0005, hub.productText = "Hub " + std::to_string(h),
      hub.ports = 16;
      t.plug(b + "-" + std::to_string(h), hub);
      ++placed;
    }
    for (unsigned p = hubs + 1; p <= 16 && placed < share; ++p, ++placed)
      t.plug(b + "-" + std::to_string(p), device(serial++));
    // Hub ports are filled one hub after another, in port order.
    for (unsigned h = 1; h <= hubs; ++h) {
      for (unsigned p = 1; p <= 16 && placed < share; ++p, ++placed) {
        t.plug(b + "-" + std::to_string(h) + "." + std::to_string(p), device(serial++));
      }
    }
  }
}

}  // namespace hubservice
