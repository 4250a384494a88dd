// The tree the service reads from fixture trees: node records, ids, registry keys, odd trees.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "hubservice/fixture_tree.h"
#include "hubservice/topology.h"
#include "platform/registry.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace hubservice;

namespace {

struct Tree {
  Topology topo;
  std::map<std::string, const NodeRecord*> bySysname;
  const NodeRecord& at(const std::string& sysname) const {
    auto it = bySysname.find(sysname);
    if (it == bySysname.end()) throw std::runtime_error("no node " + sysname);
    return *it->second;
  }
};

Tree read(const fs::path& fixture, NodeIds& ids, const IdLists& names = {}) {
  std::string error;
  auto source = makeDirectorySource(fixture, &error);
  if (!source) throw std::runtime_error(error);
  Tree t{buildTopology(source->read(), ids, names), {}};
  for (const auto& [id, rec] : t.topo.nodes) t.bySysname[rec.sysname] = &rec;
  return t;
}

std::string regString(const std::string& path, const std::string& name) {
  reg::Key key;
  if (reg::Key::open(reg::Root::LocalMachine, path, &key) != 0) return "<no key>";
  return key.getString(name).value_or("<no value>");
}

class HubTreeTest : public ::testing::Test {
 protected:
  testsupport::TestMachine machine;
  fs::path fixture = machine.root() / "fixture";
};

TEST_F(HubTreeTest, StandardTreeGivesEveryKindOfNode) {
  FixtureTree::writeStandard(fixture);
  NodeIds ids;
  Tree t = read(fixture, ids);
  ASSERT_EQ(t.topo.controllers.size(), 3u);
  EXPECT_EQ(t.topo.controllers[0].sysname, "usb1");
  EXPECT_EQ(t.topo.controllers[2].sysname, "usb3");

  const auto& root1 = t.at("usb1").info;
  EXPECT_EQ(t.topo.controllers[0].rootHubId, root1.nodeId);
  EXPECT_EQ(root1.type, hubwire::kNodeHub);
  EXPECT_EQ(root1.portNumber, 0u);
  EXPECT_STREQ(root1.name, "ROOT_HUB_1");
  ASSERT_EQ(root1.count, 2);
  EXPECT_EQ(root1.children[0], t.at("1-1").info.nodeId);
  EXPECT_EQ(root1.children[1], hubwire::kNoNode);

  const auto& hub = t.at("1-1").info;
  EXPECT_EQ(hub.type, hubwire::kNodeHub);
  EXPECT_EQ(hub.portNumber, 1u);
  EXPECT_STREQ(hub.name, "VID_1A2B_PID_0004_1-1");
  ASSERT_EQ(hub.count, 4);
  const uint32_t expected[4] = {t.at("1-1.1").info.nodeId, hubwire::kNoNode, t.at("1-1.3").info.nodeId, hubwire::kNoNode};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hub.children[i], expected[i]) << "port " << i + 1;
  for (int i = 4; i < 16; ++i) EXPECT_EQ(hub.children[i], hubwire::kNoNode);

  EXPECT_EQ(t.at("1-1.1").info.type, hubwire::kNodeDevice);
  EXPECT_EQ(t.at("1-1.1").info.count, 0);
  const auto& combo = t.at("1-1.3").info;
  EXPECT_EQ(combo.type, hubwire::kNodeComposite);
  EXPECT_EQ(combo.count, 2);
  EXPECT_EQ(combo.portNumber, 3u);

  const auto& big = t.at("2-1").info;
  ASSERT_EQ(big.count, 16);
  EXPECT_EQ(big.children[4], t.at("2-1.5").info.nodeId);
  EXPECT_EQ(big.children[15], t.at("2-1.16").info.nodeId);
  EXPECT_EQ(t.at("2-1.16").info.portNumber, 16u);
  EXPECT_STREQ(t.at("2-1.16").info.name, "DEVICE_2-1.16");  // no product id

  // A root hub without a port count has as many ports as the highest one in use.
  EXPECT_EQ(t.at("usb3").info.count, 2);
  EXPECT_EQ(t.at("usb3").info.children[1], t.at("3-2").info.nodeId);

  for (const auto& [id, rec] : t.topo.nodes) {
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, hubwire::kNoNode);
    EXPECT_EQ(rec.info.nodeId, id);
    EXPECT_LT(std::strlen(rec.info.name) + std::strlen("_Multi15"), sizeof rec.info.name);
  }
}

TEST_F(HubTreeTest, IdsStayWithTheirPlaceAcrossUnplugAndPlug) {
  FixtureTree::writeStandard(fixture);
  NodeIds ids;
  Tree before = read(fixture, ids);
  const uint32_t combo = before.at("1-1.3").info.nodeId, mouse = before.at("1-1.1").info.nodeId;
  FixtureTree tree(fixture);
  ASSERT_TRUE(tree.unplug("1-1.3"));
  Tree gone = read(fixture, ids);
  EXPECT_EQ(gone.bySysname.count("1-1.3"), 0u);
  EXPECT_EQ(gone.at("1-1").info.children[2], hubwire::kNoNode);
  EXPECT_EQ(gone.at("1-1.1").info.nodeId, mouse);
  FixtureDevice d;
  d.vendor = 0x6f70, d.product = 0x0002;
  tree.plug("1-1.3", d);
  tree.plug("1-1.4", d);
  Tree after = read(fixture, ids);
  EXPECT_EQ(after.at("1-1.3").info.nodeId, combo);
  EXPECT_EQ(after.at("1-1.1").info.nodeId, mouse);
  EXPECT_NE(after.at("1-1.4").info.nodeId, combo);
  EXPECT_EQ(after.at("1-1").info.children[3], after.at("1-1.4").info.nodeId);
  // A fresh table numbers the same tree alike.
  NodeIds fresh;
  EXPECT_EQ(read(fixture, fresh).at("1-1.1").info.nodeId, read(fixture, ids).at("1-1.1").info.nodeId);
}

TEST_F(HubTreeTest, RegistryKeysCarryControllersNodesAndInterfaces) {
  FixtureTree::writeStandard(fixture);
  NodeIds ids;
  IdLists names;
  names.usb = IdNames::parse("# usb\n1a2b  Hub Maker\n\t0004  Hub\n5e6f  Printer Maker\nC 09  Hub\n\t00  Full\n");
  names.pci = IdNames::parse("8086  Chip Maker\n\t7112  USB Controller\n\t\t1234 5678  Sub\n");
  Tree t = read(fixture, ids, names);
  ASSERT_EQ(writeRegistry(t.topo), 0u);
  const std::string hc = std::string(hubwire::kControllerKeyBase) + "\\UsbHc";
  EXPECT_EQ(regString(hc + "0", "PciID").substr(0, 15), "VEN8086_DEV7112");
  EXPECT_EQ(regString(hc + "0", "Type"), "UHCI");
  EXPECT_EQ(regString(hc + "0", "Controller"), "Chip Maker USB Controller");
  EXPECT_EQ(regString(hc + "0", "Location"), "0000:00:1d.0");
  EXPECT_EQ(regString(hc + "1", "PciID").substr(0, 15), "VEN1033_DEV0035");
  EXPECT_EQ(regString(hc + "1", "Type"), "OHCI");
  EXPECT_EQ(regString(hc + "2", "PciID"), "<no value>");  // not on PCI
  EXPECT_EQ(regString(hc + "3", "Type"), "<no key>");

  const std::string node = std::string(hubwire::kNodeKeyBase) + "\\";
  EXPECT_EQ(regString(node + "VID_1A2B_PID_0004_1-1", "Vendor"), "Hub Maker");  // from the id list
  EXPECT_EQ(regString(node + "VID_1A2B_PID_0004_1-1", "Product"), "USB2.0 Hub");  // the device's own text wins
  EXPECT_EQ(regString(node + "VID_5E6F_PID_0310_2-1.5", "Serial"), "K310-0001");
  EXPECT_EQ(regString(node + "VID_5E6F_PID_0310_2-1.5", "Driver"), "usblp");
  EXPECT_EQ(regString(node + "VID_5E6F_PID_0310_2-1.5", "Speed"), "12 Mbit/s");
  EXPECT_EQ(regString(node + "VID_3C4D_PID_0002_1-1.3_Multi0", "Interface"), "Keyboard");
  EXPECT_EQ(regString(node + "VID_3C4D_PID_0002_1-1.3_Multi1", "Interface"), "Pointer");
  EXPECT_EQ(regString(node + "VID_3C4D_PID_0002_1-1.3_Multi1", "Driver"), "usbhid");
  reg::Key key;
  ASSERT_EQ(reg::Key::open(reg::Root::LocalMachine, node + "VID_1A2B_PID_0004_1-1", &key), 0u);
  EXPECT_EQ(key.getDword("Ports"), 4u);

  // A second write after an unplug leaves no key of the gone device behind.
  FixtureTree(fixture).unplug("1-1.3");
  ASSERT_EQ(writeRegistry(read(fixture, ids, names).topo), 0u);
  EXPECT_EQ(regString(node + "VID_3C4D_PID_0002_1-1.3", "Location"), "<no key>");
  EXPECT_EQ(regString(node + "VID_3C4D_PID_0002_1-1.3_Multi0", "Interface"), "<no key>");
}

TEST_F(HubTreeTest, MalformedTreeIsReadAsFarAsItGoes) {
  FixtureTree::writeStandard(fixture);
  const fs::path list = fixture / "bus" / "usb" / "devices";
  fs::create_symlink("/etc", list / "1-9");                       // outside the tree
  fs::create_symlink("../../../devices/nowhere", list / "1-1.2");  // gone between list and read
  fs::create_directories(fixture / "devices" / "junk");
  fs::create_symlink("../../../devices/junk", list / "not-a-device");
  fs::create_symlink("../../../devices/junk", list / "usb");
  // A hub claiming 99 ports, an attribute that is a directory, one too long to be an attribute.
  std::ofstream(fs::canonical(list / "2-1") / "maxchild") << "99\n";
  fs::path mouse = fs::canonical(list / "1-1.1");
  fs::remove(mouse / "idProduct");
  fs::create_directory(mouse / "idProduct");
  std::ofstream(mouse / "product") << std::string(10000, 'x');
  // An interface whose device is gone, and a device whose parent hub is gone.
  fs::create_directories(fixture / "devices" / "orphan" / "4-1:1.0");
  fs::create_symlink("../../../devices/orphan/4-1:1.0", list / "4-1:1.0");
  fs::create_directories(fixture / "devices" / "orphan" / "5-1.2");
  fs::create_symlink("../../../devices/orphan/5-1.2", list / "5-1.2");

  NodeIds ids;
  Tree t = read(fixture, ids);
  EXPECT_EQ(t.topo.controllers.size(), 3u);
  EXPECT_EQ(t.at("2-1").info.count, 16);
  EXPECT_STREQ(t.at("1-1.1").info.name, "DEVICE_1-1.1");
  EXPECT_EQ(t.bySysname.count("1-9"), 0u);
  EXPECT_EQ(t.bySysname.count("1-1.2"), 0u);
  EXPECT_EQ(t.at("1-1").info.children[1], hubwire::kNoNode);
  ASSERT_EQ(t.bySysname.count("5-1.2"), 1u);  // answered, though nothing leads to it
  EXPECT_EQ(writeRegistry(t.topo), 0u);
}

TEST(IdNamesTest, ParsesVendorsAndProductsOnly) {
  auto names = IdNames::parse(
      "# comment\n1d6b  Linux Foundation\n\t0002  2.0 root hub\n\t0003  3.0 root hub\r\n"
      "4d5e  Short\nC 03  HID\n\t01  Boot\n\t\t01  Keyboard\nL 0001  Language\nzzzz  not hex\n\t0001  lost\n");
  ASSERT_NE(names.vendor(0x1d6b), nullptr);
  EXPECT_EQ(*names.vendor(0x1d6b), "Linux Foundation");
  EXPECT_EQ(*names.product(0x1d6b, 0x0003), "3.0 root hub");
  EXPECT_EQ(*names.vendor(0x4d5e), "Short");
  EXPECT_EQ(names.product(0x4d5e, 0x0001), nullptr);  // under a skipped section
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(IdNames::load("/nonexistent/usb.ids").size(), 0u);
}

}  // namespace

namespace {

// Every key below base with its values, as text: two registries that hold the same compare equal.
std::map<std::string, std::string> dumpKeys(const std::string& base) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    reg::Key key;
    if (reg::Key::open(reg::Root::LocalMachine, path, &key) != 0) return;
    std::string text, name;
    reg::Value value;
    for (uint32_t i = 0; key.enumValue(i, &name, &value) == 0; ++i) {
      text += name + "=" + std::to_string(value.type) + ":" + std::string(value.data.begin(), value.data.end()) + ";";
    }
    out[path] = text;
    std::vector<std::string> subkeys;
    for (uint32_t i = 0; key.enumSubkey(i, &name) == 0; ++i) subkeys.push_back(name);
    for (const auto& sub : subkeys) walk(path + "\\" + sub);
  };
  walk(base);
  return out;
}

}  // namespace

// The service writes only the keys of what changed since its last write: after each change the
// registry holds what a write of the whole tree anew gives.
TEST_F(HubTreeTest, WritingOnlyTheChangesGivesTheSameKeysAsWritingAnew) {
  FixtureTree::writeStandard(fixture);
  FixtureTree tree(fixture);
  FixtureDevice hub;
  hub.vendor = 0x1a2b, hub.product = 0x0004, hub.ports = 4;
  FixtureDevice composite;
  composite.vendor = 0x3c4d, composite.product = 0x0009, composite.interfaces = {{"usbhid", 3, "One"}, {"usbhid", 3, "Two"}};
  FixtureController extra;
  extra.slot = "0000:00:1f.0";
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"nothing", [] {}},
      {"unplug a composite device", [&] { ASSERT_TRUE(tree.unplug("1-1.3")); }},
      {"plug a hub and a composite device behind it", [&] { tree.plug("1-2", hub), tree.plug("1-2.1", composite); }},
      {"a device's attribute changes", [&] { std::ofstream(fs::canonical(fixture / "bus/usb/devices/2-1.5") / "serial") << "NEW\n"; }},
      {"a controller comes", [&] { tree.addController(4, extra); }},
      {"a hub with everything behind it goes", [&] { ASSERT_TRUE(tree.unplug("2-1")); }},
  };
  NodeIds ids;
  auto written = std::make_shared<Topology>(read(fixture, ids).topo);
  ASSERT_EQ(writeRegistry(*written), 0u);
  for (const auto& [what, change] : changes) {
    change();
    auto now = std::make_shared<Topology>(read(fixture, ids).topo);
    ASSERT_EQ(writeRegistry(*now, written.get()), 0u) << what;
    const auto changed = dumpKeys(hubwire::kControllerKeyBase), changedNodes = dumpKeys(hubwire::kNodeKeyBase);
    ASSERT_EQ(writeRegistry(*now), 0u) << what;
    EXPECT_EQ(changed, dumpKeys(hubwire::kControllerKeyBase)) << what;
    EXPECT_EQ(changedNodes, dumpKeys(hubwire::kNodeKeyBase)) << what;
    written = now;
  }
}

// The snapshot of a tree holds its attributes' texts, not a buffer of the longest attribute
// allowed for each of them.
TEST_F(HubTreeTest, SnapshotMemoryFollowsTheTextsRead) {
  FixtureTree::writeLarge(fixture, 40);
  std::string error;
  auto source = makeDirectorySource(fixture, &error);
  ASSERT_TRUE(source) << error;
  const std::size_t before = mallinfo2().uordblks;
  const SysSnapshot snap = source->read();
  const std::size_t used = mallinfo2().uordblks - before;
  std::size_t attributes = 0;
  for (const auto& e : snap.usb) attributes += e.attrs.size();
  ASSERT_GT(attributes, 400u);
  EXPECT_LT(used / attributes, 400u) << used << " bytes for " << attributes << " attributes";
}

// A tree large enough to be read in runs side by side comes back whole and in name order, each
// entry with its attributes and each controller once, as one run reads it.
TEST_F(HubTreeTest, LargeTreeIsReadWholeAndInNameOrder) {
  FixtureTree::writeLarge(fixture, 130, 2);
  std::vector<std::string> links;
  for (const auto& e : fs::directory_iterator(fixture / "bus" / "usb" / "devices")) links.push_back(e.path().filename());
  std::sort(links.begin(), links.end());
  ASSERT_GT(links.size(), 256u);  // runs of 128 entries at least: two of them where there are two processors
  std::string error;
  auto source = makeDirectorySource(fixture, &error);
  ASSERT_TRUE(source) << error;
  const SysSnapshot snap = source->read();
  std::vector<std::string> read;
  for (const auto& e : snap.usb) {
    read.push_back(e.sysname);
    EXPECT_TRUE(e.attr("idVendor") || e.attr("bInterfaceClass")) << e.sysname;
  }
  EXPECT_EQ(read, links);
  EXPECT_EQ(snap.parents.size(), 2u);
}

// A link among a device's attributes is read when it leads to a file inside the fixture, and
// left out when it leads out of it, to what is not a file, or nowhere.
TEST_F(HubTreeTest, AttributeLinksAreReadOnlyInsideTheFixture) {
  FixtureTree::writeStandard(fixture);
  const fs::path mouse = fs::canonical(fixture / "bus/usb/devices/1-1.1");
  std::ofstream(machine.root() / "outside") << "Outside\n";
  std::ofstream(fixture / "devices" / "shared-serial") << "Inside\n";
  ::mkfifo((fixture / "devices" / "fifo").c_str(), 0600);
  const struct {
    const char* attribute;
    fs::path target;
    const char* expected;  // nullptr: left out
  } cases[] = {
      {"manufacturer", machine.root() / "outside", nullptr},
      {"product", fs::relative(machine.root() / "outside", mouse), nullptr},
      {"serial", fs::relative(fixture / "devices" / "shared-serial", mouse), "Inside"},
      {"version", fixture / "devices" / "shared-serial", "Inside"},
      {"bMaxPower", fs::relative(fixture / "devices" / "fifo", mouse), nullptr},
      {"speed", "nowhere", nullptr},
      {"bDeviceClass", fixture / "devices", nullptr},
  };
  for (const auto& c : cases) {
    fs::remove(mouse / c.attribute);
    fs::create_symlink(c.target, mouse / c.attribute);
  }
  std::string error;
  auto source = makeDirectorySource(fixture, &error);
  ASSERT_TRUE(source) << error;
  const SysSnapshot snap = source->read();
  auto it = std::find_if(snap.usb.begin(), snap.usb.end(), [](const SysEntry& e) { return e.sysname == "1-1.1"; });
  ASSERT_NE(it, snap.usb.end());
  for (const auto& c : cases) {
    const std::string* got = it->attr(c.attribute);
    if (c.expected) {
      ASSERT_NE(got, nullptr) << c.attribute;
      EXPECT_EQ(*got, c.expected) << c.attribute;
    } else {
      EXPECT_EQ(got, nullptr) << c.attribute << " -> " << c.target << " was read: " << *got;
    }
  }
  ASSERT_NE(it->attr("idVendor"), nullptr);  // the plain files beside them are read
}

// Names that fit stay as they are; longer ones are cut and given a suffix of their own, the
// same in every run, so that places whose names begin alike never share a registry key.
TEST(NodeNameTest, LongNamesStayUniqueAndStable) {
  const std::string deep = "1-11.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1";  // 36 characters
  const struct {
    std::string sysname;
    bool ids;
    std::string expected;  // empty: longer than 54, checked for its head and uniqueness
  } cases[] = {
      {"1-1.4", true, "VID_6F70_PID_0001_1-1.4"},
      {deep, true, "VID_6F70_PID_0001_" + deep},  // exactly 54
      {deep + ".2", true, ""},
      {deep + ".3", true, ""},
      {deep + ".2.1", true, ""},
      {deep + ".1.1.1.1.1.1.1.1.1.1.1.1", false, ""},
      {deep + ".1.1.1.1.1.1.1.1.1.1.1.2", false, ""},
  };
  SysSnapshot snap;
  for (const auto& c : cases) {
    SysEntry e;
    e.sysname = c.sysname;
    if (c.ids) e.attrs = {{"idVendor", "6f70"}, {"idProduct", "0001"}};
    snap.usb.push_back(e);
  }
  auto names = [&] {
    NodeIds ids;
    const Topology topo = buildTopology(snap, ids, {});
    std::map<std::string, std::string> out;
    for (const auto& [id, rec] : topo.nodes) out[rec.sysname] = rec.info.name;
    return out;
  };
  const auto first = names();
  EXPECT_EQ(first, names());  // stable
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const std::string& name = first.at(c.sysname);
    EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    EXPECT_LE(name.size(), 54u) << name;
    if (!c.expected.empty()) {
      EXPECT_EQ(name, c.expected);
    } else {
      const std::string full = (c.ids ? "VID_6F70_PID_0001_" : "DEVICE_") + c.sysname;
      EXPECT_EQ(name.substr(0, 45), full.substr(0, 45)) << name;
    }
  }
}
