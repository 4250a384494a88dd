/*
 * Builds an in-memory model of the USB tree from a snapshot of sysfs-style entries and mirrors it
 * into registry keys. Entries are sorted into root hubs, devices and their interfaces, and each
 * place gets a numeric id from NodeIds. Those ids can be restored from, and stored back to, the
 * registry so that they persist between runs. buildTopology turns each hub or device into a
 * NodeRecord holding its wire info and registry values, and each root hub also yields a
 * ControllerRecord. writeRegistry then writes the whole tree inside one batch, or only the keys
 * that differ from a previously written Topology.
 */
#include "hubservice/topology.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/errors.h"

namespace hubservice {
namespace {

namespace reg = platform::registry;
using hubwire::kMaxChildren;
using hubwire::kNoNode;

// Names leave room for the "_Multi%d" suffix of an interface inside the 64-byte field.
constexpr std::size_t kMaxName = 54;

// The string must be non-empty, so a bare "usb" or a trailing dash or dot is not accepted as a
// number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool isRootHub(const std::string& n) {
  // rfind at position 0 is a prefix test: "usb2" passes, while "usb" and "usbX" fail.
  return n.rfind("usb", 0) == 0 && allDigits(std::string_view(n).substr(3));
}
bool isInterface(const std::string& n) { return n.find(':') != std::string::npos; }
// "1-1.4": a bus number, a dash, dot-separated port numbers.
bool isDevice(const std::string& n) {
  // For "1-1.4": the part before the dash is "1", and the loop then checks "1" and "4" in turn.
  // Input such as "1-", "1-1..4" or "1-4:1.0" fails on an empty or non-digit segment.
  auto dash = n.find('-');
  if (dash == std::string::npos || !allDigits(std::string_view(n).substr(0, dash))) return false;
  std::string_view rest = std::string_view(n).substr(dash + 1);
  while (true) {
    auto dot = rest.find('.');
    // When dot is npos, substr takes the rest of the view, so the last segment is checked before
    // returning true.
    if (!allDigits(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

// Returns fallback when the text is absent, empty, or has no leading digits that strtoul can
// parse. With base 16, strtoul also accepts a "0x" prefix and skips leading whitespace.
unsigned long number(const std::string* text, int base, unsigned long fallback = 0) {
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  unsigned long v = std::strtoul(text->c_str(), &end, base);
  return end == text->c_str() ? fallback : v;
}

unsigned long number(const std::string& text, int base) { return number(&text, base); }

// Zero-padded uppercase, with width as a minimum: hex(0x46d, 4) gives "046D", and wider values are
// not cut.
std::string hex(unsigned long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lX", width, v);
  return buf;
}

// String values are stored as their bytes plus a terminating zero byte.
reg::Value stringValue(const std::string& s) {
  reg::Value v;
  v.type = reg::kString;
  v.data.assign(s.begin(), s.end());
  v.data.push_back(0);
  return v;
}
// Little-endian: 0x12345678 is stored as 78 56 34 12, the same order loadNodeIds reassembles.
reg::Value dwordValue(uint32_t n) {
  reg::Value v;
  v.type = reg::kDword;
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return v;
}

// A null or empty text adds no value at all, rather than an empty string value.
void addString(RegistryValues* values, const char* name, const std::string* text) {
  if (text && !text->empty()) values->emplace_back(name, stringValue(*text));
}

// The port on the parent hub: the last number of the chain.
uint32_t portOf(const std::string& sysname) {
  // "1-1.4" gives 4 and "1-3" gives 3. A name with neither a dash nor a dot gives 0.
  auto cut = sysname.find_last_of("-.");
  return cut == std::string::npos ? 0 : static_cast<uint32_t>(number(sysname.substr(cut + 1), 10));
}

}  // namespace

// A known sysname keeps its id. A new one takes next_ and is also recorded in new_, so ids handed
// out for the first time can be told apart from restored ones.
uint32_t NodeIds::idFor(const std::string& sysname) {
  auto it = ids_.find(sysname);
  if (it != ids_.end()) return it->second;
  uint32_t id = next_++;
  if (next_ == kNoNode) next_ = 1;  // 4 billion places later; never 0 or kNoNode
  ids_.emplace(sysname, id);
  new_.emplace(sysname, id);
  return id;
}

// Adds stored ids for sysnames that have none yet. Ids equal to 0 or kNoNode, and ids already held
// by a current or earlier-restored entry, are dropped. Example: ids_ = {usb1:1} and stored =
// {1-1:1, 1-2:5} leaves 1-1 unassigned, gives 1-2 the id 5, and raises next_ to 6 if it was lower.
void NodeIds::restore(const std::map<std::string, uint32_t>& stored) {
  std::set<uint32_t> taken;
  for (const auto& entry : ids_) taken.insert(entry.second);
  for (const auto& [sysname, id] : stored) {
    if (id == 0 || id == kNoNode || ids_.count(sysname) || !taken.insert(id).second) continue;
    ids_.emplace(sysname, id);
    // next_ moves past every restored id, so later idFor calls do not reissue it; it wraps to 1
    // instead of reaching kNoNode.
    if (id >= next_) next_ = id + 1 == kNoNode ? 1 : id + 1;
  }
}

namespace {
const std::string kNodeIdsKey = std::string(hubwire::kServiceKey) + "\\NodeIds";
}

// A key that cannot be opened yields an empty map. Enumeration stops at the first index for which
// enumValue fails.
std::map<std::string, uint32_t> loadNodeIds() {
  std::map<std::string, uint32_t> ids;
  reg::Key key;
  if (reg::Key::open(reg::Root::LocalMachine, kNodeIdsKey, &key) != platform::err::kSuccess)
    return ids;
  std::string name;
  reg::Value value;
  for (uint32_t i = 0; key.enumValue(i, &name, &value) == platform::err::kSuccess; ++i) {
    // Only 4-byte DWORD values count as ids; bytes 05 00 00 00 become 5.
    if (value.type != reg::kDword || value.data.size() != 4) continue;
    ids.emplace(name, static_cast<uint32_t>(value.data[0]) |
                          static_cast<uint32_t>(value.data[1]) << 8 |
                          static_cast<uint32_t>(value.data[2]) << 16 |
                          static_cast<uint32_t>(value.data[3]) << 24);
  }
  return ids;
}

// An empty map returns success without creating the key. The first failing create or setDword is
// returned, and commit is then not reached.
uint32_t storeNodeIds(const std::map<std::string, uint32_t>& ids) {
  if (ids.empty()) return platform::err::kSuccess;
  reg::Batch batch;  // one sync for all of them
  reg::Key key;
  if (uint32_t rc = reg::Key::create(reg::Root::LocalMachine, kNodeIdsKey, &key)) return rc;
  for (const auto& [sysname, id] : ids) {
    if (uint32_t rc = key.setDword(sysname, id)) return rc;
  }
  return batch.commit();
}

namespace {

using Interfaces = std::vector<const SysEntry*>;

// The tree's entries by kind: root hubs and devices by name, each device's interfaces in
// interface-number order.
struct Entries {
  // Pointers into snap.usb, so an Entries value is only usable while that snapshot lives
  // unchanged. The std::map keeps names in lexicographic order, which buildTopology relies on for
  // id order.
  std::map<std::string, const SysEntry*> devices;
  std::map<std::string, Interfaces> interfaces;

  // The static empty list lets callers hold the returned reference even for names without
  // interfaces.
  const Interfaces& interfacesOf(const std::string& sysname) const {
    static const Interfaces kNone;
    auto it = interfaces.find(sysname);
    return it == interfaces.end() ? kNone : it->second;
  }
};

Entries sortEntries(const SysSnapshot& snap) {
  Entries entries;
  for (const auto& e : snap.usb) {
    if (isRootHub(e.sysname) || isDevice(e.sysname)) {
      entries.devices.emplace(e.sysname, &e);
    } else if (isInterface(e.sysname)) {
      // An interface such as "1-1.4:1.0" is filed under the name before the colon, "1-1.4".
      entries.interfaces[e.sysname.substr(0, e.sysname.find(':'))].push_back(&e);
    }
  }
  for (auto& [owner, list] : entries.interfaces) {
    // A missing or unparseable bInterfaceNumber sorts as 0xFF, after real numbers. stable_sort
    // keeps snapshot order for equal numbers.
    std::stable_sort(list.begin(), list.end(), [](const SysEntry* a, const SysEntry* b) {
      return number(a->attr("bInterfaceNumber"), 16, 0xFF) <
             number(b->attr("bInterfaceNumber"), 16, 0xFF);
    });
  }
  return entries;
}

bool hasIds(const SysEntry& entry) { return entry.attr("idVendor") && entry.attr("idProduct"); }
unsigned long vendorId(const SysEntry& entry) { return number(entry.attr("idVendor"), 16); }
unsigned long productId(const SysEntry& entry) { return number(entry.attr("idProduct"), 16); }

// "usb2" gives "ROOT_HUB_2". A device with both ids gives, for example, "VID_046D_PID_C52B_1-1.4",
// and one without gives "DEVICE_1-1.4".
std::string nodeName(const std::string& sysname, const SysEntry& entry, bool root) {
  std::string name;
  if (root)
    name = "ROOT_HUB_" + sysname.substr(3);
  else if (hasIds(entry))
    name = "VID_" + hex(vendorId(entry), 4) + "_PID_" + hex(productId(entry), 4) + "_" + sysname;
  else
    name = "DEVICE_" + sysname;
  if (name.size() <= kMaxName) return name;
  // Too long: its head and a hash of the whole name, so that two places whose names share
  // their head keep keys of their own, and a place keeps its key from one run to the next.
  uint32_t hash = 2166136261u;  // FNV-1a
  // A 32-bit FNV-1a hash over the full name, so the result depends only on the name and is
  // repeatable across runs.
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  const std::string tail = "~" + hex(hash, 8);
  // The tail is "~" plus 8 hex digits, 9 characters, so the head keeps 45 and the result is
  // exactly kMaxName long.
  return name.substr(0, kMaxName - tail.size()) + tail;
}

// A hub's ports and the nodes in them.
void fillHub(hubwire::UsbNodeInfo& info, const std::string& sysname, const SysEntry& entry,
             bool root, const Entries& entries, NodeIds& ids) {
  info.type = hubwire::kNodeHub;
  // Child names are built from this prefix: root "usb1" looks for "1-1", "1-2" and so on, while
  // hub "1-1" looks for "1-1.1", "1-1.2".
  const std::string prefix = root ? sysname.substr(3) + "-" : sysname + ".";
  unsigned long ports = number(entry.attr("maxchild"), 10, 0);
  // For example, with no maxchild and devices at "1-1.2" and "1-1.4", ports becomes 4. A maxchild
  // that is present but unparseable gives 0 ports.
  if (!entry.attr("maxchild")) {  // no port count: as many ports as the highest one in use
    for (unsigned p = 1; p <= kMaxChildren; ++p) {
      if (entries.devices.count(prefix + std::to_string(p))) ports = p;
    }
  }
  // Clamped to kMaxChildren so the uint8_t cast and the children array both stay in range.
  info.count = static_cast<uint8_t>(std::min<unsigned long>(ports, kMaxChildren));
  for (unsigned p = 1; p <= info.count; ++p) {
    auto child = entries.devices.find(prefix + std::to_string(p));
    // Empty ports keep the kNoNode that buildTopology filled in. The ids already exist, because
    // buildTopology assigns them all before this runs.
    if (child != entries.devices.end()) info.children[p - 1] = ids.idFor(child->first);
  }
}

// A device with more than one interface is a composite one.
void fillDevice(hubwire::UsbNodeInfo& info, const SysEntry& entry, const Interfaces& ifs) {
  // bNumInterfaces is trusted over the interface entries actually seen; only when it is absent is
  // the count of seen entries used.
  unsigned long count =
      entry.attr("bNumInterfaces") ? number(entry.attr("bNumInterfaces"), 10) : ifs.size();
  // A count of 0 or 1 is a plain device, and info.count is left as it was.
  info.type = count > 1 ? hubwire::kNodeComposite : hubwire::kNodeDevice;
  if (count > 1) info.count = static_cast<uint8_t>(std::min<unsigned long>(count, kMaxChildren));
}

// The values of a composite device's first `count` interfaces.
std::vector<RegistryValues> interfaceValues(const Interfaces& ifs, std::size_t count) {
  std::vector<RegistryValues> all;
  // Stops at whichever is smaller, so fewer interface entries than count give fewer records.
  for (std::size_t i = 0; i < ifs.size() && i < count; ++i) {
    RegistryValues iv;
    addString(&iv, "Interface", ifs[i]->attr("interface"));
    const auto* cls = ifs[i]->attr("bInterfaceClass");
    if (cls) {
      const auto* sub = ifs[i]->attr("bInterfaceSubClass");
      const auto* proto = ifs[i]->attr("bInterfaceProtocol");
      // Joins the three codes as text, for example "03/01/02", with "?" for a missing subclass or
      // protocol.
      iv.emplace_back("Class",
                      stringValue(*cls + "/" + (sub ? *sub : "?") + "/" + (proto ? *proto : "?")));
    }
    addString(&iv, "Driver", &ifs[i]->driver);
    all.push_back(std::move(iv));
  }
  return all;
}

RegistryValues nodeValues(const std::string& sysname, const SysEntry& entry,
                          const hubwire::UsbNodeInfo& info, const Interfaces& ifs,
                          const IdLists& names) {
  // Both ids are 0 when absent; the DeviceID value is only written when both attributes exist.
  const unsigned long vid = vendorId(entry);
  const unsigned long pid = productId(entry);
  RegistryValues v;
  addString(&v, "Location", &sysname);
  if (hasIds(entry))
    v.emplace_back("DeviceID", stringValue("VID_" + hex(vid, 4) + "&PID_" + hex(pid, 4)));
  // The device's own names first, the ID lists' where it gives none.
  const std::string* vendor = entry.attr("manufacturer");
  // The ID-list lookup may give null, in which case addString writes no Vendor value.
  if (!vendor || vendor->empty()) vendor = names.usb.vendor(static_cast<uint16_t>(vid));
  const std::string* product = entry.attr("product");
  if (!product || product->empty())
    product = names.usb.product(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
  addString(&v, "Vendor", vendor);
  addString(&v, "Product", product);
  addString(&v, "Serial", entry.attr("serial"));
  if (const auto* speed = entry.attr("speed"))
    v.emplace_back("Speed", stringValue(*speed + " Mbit/s"));
  if (const auto* version = entry.attr("version")) {
    std::string trimmed = *version;
    // " 2.00" becomes "2.00". An all-space version becomes empty and is then skipped by addString.
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    addString(&v, "USBVersion", &trimmed);
  }
  const std::string* driver = &entry.driver;
  // A plain device with exactly one interface reports that interface's driver in place of its own.
  if (info.type == hubwire::kNodeDevice && ifs.size() == 1) driver = &ifs[0]->driver;
  addString(&v, "Driver", driver);
  addString(&v, "MaxPower", entry.attr("bMaxPower"));
  // Ports comes from maxchild alone and is 0 without it, whatever count fillHub derived.
  if (info.type == hubwire::kNodeHub)
    v.emplace_back("Ports", dwordValue(static_cast<uint32_t>(number(entry.attr("maxchild"), 10))));
  if (info.type == hubwire::kNodeComposite) v.emplace_back("Interfaces", dwordValue(info.count));
  return v;
}

// The values a root hub's PCI controller gives.
void addPciValues(RegistryValues& cv, const SysEntry& p, const IdLists& names) {
  // Both ids are parsed up front, as 0 if absent, because the name lookups below use them even
  // without a PciID.
  const unsigned long pv = number(p.attr("vendor"), 16), pd = number(p.attr("device"), 16);
  if (p.attr("vendor") && p.attr("device")) {
    std::string id = "VEN" + hex(pv, 4) + "_DEV" + hex(pd, 4);
    // The subsystem part is device id first, then vendor id, for example "&SUBSYS00011234" for
    // vendor 1234 and device 0001.
    if (p.attr("subsystem_vendor") && p.attr("subsystem_device")) {
      id += "&SUBSYS" + hex(number(p.attr("subsystem_device"), 16), 4) +
            hex(number(p.attr("subsystem_vendor"), 16), 4);
    }
    if (p.attr("revision")) id += "&REV" + hex(number(p.attr("revision"), 16), 2);
    cv.emplace_back("PciID", stringValue(id));
  }
  if (p.attr("class")) {
    // The low byte of the class code is the programming interface: a class of 0x0C0330 gives 0x30,
    // which is "XHCI".
    const unsigned long progIf = number(p.attr("class"), 16) & 0xFF;
    const char* type = progIf == 0x00   ? "UHCI"
                       : progIf == 0x10 ? "OHCI"
                       : progIf == 0x20 ? "EHCI"
                       : progIf == 0x30 ? "XHCI"
                                        : "USB";
    cv.emplace_back("Type", stringValue(type));
  }
  std::string model;
  // The vendor and device names are joined with a space. If neither is known, model stays empty
  // and no Controller value is written.
  if (const auto* vn = names.pci.vendor(static_cast<uint16_t>(pv))) model = *vn;
  if (const auto* dn = names.pci.product(static_cast<uint16_t>(pv), static_cast<uint16_t>(pd)))
    model += (model.empty() ? "" : " ") + *dn;
  addString(&cv, "Controller", &model);
  addString(&cv, "Location", &p.sysname);
  addString(&cv, "Driver", &p.driver);
}

ControllerRecord controllerRecord(const SysSnapshot& snap, const std::string& sysname,
                                  const SysEntry& entry, uint32_t rootHubId,
                                  const std::string& rootHubName, const IdLists& names) {
  ControllerRecord ctl;
  ctl.sysname = sysname;
  ctl.rootHubId = rootHubId;
  // The root hub's parent entry is looked up in snap.parents; without one, only Bus and RootHub
  // are written.
  auto pci = snap.parents.find(entry.parent);
  if (pci != snap.parents.end()) addPciValues(ctl.values, pci->second, names);
  // "usb3" gives Bus 3.
  ctl.values.emplace_back("Bus", dwordValue(static_cast<uint32_t>(number(sysname.substr(3), 10))));
  ctl.values.emplace_back("RootHub", stringValue(rootHubName));
  return ctl;
}

}  // namespace

// Numbers every place first, then builds one NodeRecord per root hub or device, keyed in
// topo.nodes by its id.
Topology buildTopology(const SysSnapshot& snap, NodeIds& ids, const IdLists& names) {
  Topology topo;
  const Entries entries = sortEntries(snap);
  // Ids in a fixed order, so that a tree read afresh numbers its places alike.
  for (const auto& [sysname, entry] : entries.devices) ids.idFor(sysname);

  for (const auto& [sysname, entry] : entries.devices) {
    const bool root = isRootHub(sysname);
    NodeRecord rec;
    rec.sysname = sysname;
    auto& info = rec.info;
    info.nodeId = ids.idFor(sysname);
    info.portNumber = root ? 0 : portOf(sysname);
    // Every slot starts as kNoNode; fillHub overwrites only the ports that hold a device.
    std::fill(std::begin(info.children), std::end(info.children), kNoNode);
    const Interfaces& ifs = entries.interfacesOf(sysname);
    const std::string name = nodeName(sysname, *entry, root);
    // name is at most kMaxName bytes, so it fits the 64-byte field.
    std::memcpy(info.name, name.data(), name.size());

    // A root hub, or any device whose bDeviceClass is 09 hex, is treated as a hub.
    if (root || number(entry->attr("bDeviceClass"), 16) == 9) {
      fillHub(info, sysname, *entry, root, entries, ids);
    } else {
      fillDevice(info, *entry, ifs);
    }
    rec.values = nodeValues(sysname, *entry, info, ifs, names);
    if (info.type == hubwire::kNodeComposite) rec.interfaces = interfaceValues(ifs, info.count);
    if (root)
      topo.controllers.push_back(controllerRecord(snap, sysname, *entry, info.nodeId, name, names));
    topo.nodes.emplace(info.nodeId, std::move(rec));
  }
  // Orders controllers by numeric bus, so "usb2" comes before "usb10" even though the map visited
  // "usb10" first. writeRegistry's UsbHc index follows this order.
  std::sort(topo.controllers.begin(), topo.controllers.end(),
            [](const ControllerRecord& a, const ControllerRecord& b) {
              return number(a.sysname.substr(3), 10) < number(b.sysname.substr(3), 10);
            });
  return topo;
}

namespace {

// Opens or creates the key and writes values in list order, returning the first error.
uint32_t writeKey(const std::string& path, const RegistryValues& values) {
  reg::Key key;
  if (uint32_t rc = reg::Key::create(reg::Root::LocalMachine, path, &key)) return rc;
  for (const auto& [name, value] : values) {
    if (uint32_t rc = key.setValue(name, value.type, value.data)) return rc;
  }
  return platform::err::kSuccess;
}

uint32_t deleteKey(const std::string& path) {
  const uint32_t rc = reg::deleteTree(reg::Root::LocalMachine, path);
  // A path that does not exist counts as deleted, so deleting an absent tree succeeds.
  return rc == platform::err::kFileNotFound ? platform::err::kSuccess : rc;
}

std::string nodeKey(const NodeRecord& rec) {
  return std::string(hubwire::kNodeKeyBase) + "\\" + rec.info.name;
}

// What a node's keys hold: equal records write equal keys.
bool sameKeys(const NodeRecord& a, const NodeRecord& b) {
  // Values must match in order, name, type and bytes. Fields of info other than name are not
  // compared, so a change in ids, ports or children alone rewrites nothing.
  auto same = [](const RegistryValues& x, const RegistryValues& y) {
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
             return p.first == q.first && p.second.type == q.second.type &&
                    p.second.data == q.second.data;
           });
  };
  return std::strcmp(a.info.name, b.info.name) == 0 && same(a.values, b.values) &&
         a.interfaces.size() == b.interfaces.size() &&
         std::equal(a.interfaces.begin(), a.interfaces.end(), b.interfaces.begin(), same);
}

uint32_t writeNode(const NodeRecord& rec) {
  const std::string base = nodeKey(rec);
  if (uint32_t rc = writeKey(base, rec.values)) return rc;
  // Interface i goes to "<name>_Multi<i>", beside the node's own key.
  for (std::size_t i = 0; i < rec.interfaces.size(); ++i) {
    if (uint32_t rc = writeKey(base + "_Multi" + std::to_string(i), rec.interfaces[i])) return rc;
  }
  return platform::err::kSuccess;
}

uint32_t deleteNode(const NodeRecord& rec) {
  const std::string base = nodeKey(rec);
  if (uint32_t rc = deleteKey(base)) return rc;
  // The keys removed follow this record's own interface count, which is the count they were
  // written with.
  for (std::size_t i = 0; i < rec.interfaces.size(); ++i) {
    if (uint32_t rc = deleteKey(base + "_Multi" + std::to_string(i))) return rc;
  }
  return platform::err::kSuccess;
}

bool sameControllers(const Topology& a, const Topology& b) {
  if (a.controllers.size() != b.controllers.size()) return false;
  for (std::size_t i = 0; i < a.controllers.size(); ++i) {
    // Only the values differ between controllers here, so two lists match when each index holds
    // equal values.
    NodeRecord x, y;  // compared as node records: name and values
    x.values = a.controllers[i].values;
    y.values = b.controllers[i].values;
    if (!sameKeys(x, y)) return false;
  }
  return true;
}

}  // namespace

// Without a previous tree, both key bases are deleted and every controller and node is written.
// With one, only changed controllers or nodes are touched. Any error returns before commit.
uint32_t writeRegistry(const Topology& topo, const Topology* written) {
  // One transaction for the whole tree: readers never see it half written, and the file is
  // synced once, not once per value.
  reg::Batch batch;
  if (!written) {
    for (const char* base : {hubwire::kControllerKeyBase, hubwire::kNodeKeyBase}) {
      if (uint32_t rc = deleteKey(base)) return rc;
    }
  }
  // Controllers are rewritten as a group, because a change in one shifts the UsbHc indices of
  // those after it.
  if (!written || !sameControllers(topo, *written)) {
    if (written) {
      if (uint32_t rc = deleteKey(hubwire::kControllerKeyBase)) return rc;
    }
    for (std::size_t i = 0; i < topo.controllers.size(); ++i) {
      if (uint32_t rc =
              writeKey(std::string(hubwire::kControllerKeyBase) + "\\UsbHc" + std::to_string(i),
                       topo.controllers[i].values))
        return rc;
    }
  }
  if (!written) {
    for (const auto& [id, rec] : topo.nodes) {
      if (uint32_t rc = writeNode(rec)) return rc;
    }
    return batch.commit();
  }
  // Only what changed since the tree that was written: the keys of a node that is gone or
  // different go, those of a node that is new or different are written.
  std::unordered_map<std::string_view, const NodeRecord*> before, after;
  // The views point into the records' name fields in topo and written, which outlive these maps.
  for (const auto& [id, rec] : written->nodes) before.emplace(rec.info.name, &rec);
  for (const auto& [id, rec] : topo.nodes) after.emplace(rec.info.name, &rec);
  // Deletes run before writes: a node that changed keeps its name, so deleting afterwards would
  // remove its fresh keys. Deleting first also drops _Multi keys that it no longer has.
  for (const auto& [name, rec] : before) {
    auto now = after.find(name);
    if (now == after.end() || !sameKeys(*rec, *now->second)) {
      if (uint32_t rc = deleteNode(*rec)) return rc;
    }
  }
  // New nodes and changed nodes are written. Unchanged ones keep their keys untouched.
  for (const auto& [name, rec] : after) {
    auto was = before.find(name);
    if (was == before.end() || !sameKeys(*rec, *was->second)) {
      if (uint32_t rc = writeNode(*rec)) return rc;
    }
  }
  return batch.commit();
}

}  // namespace hubservice
