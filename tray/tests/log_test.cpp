// The log file: a fixture tree's log compared line by line with one written by hand from the
// rules, and the pieces of a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "hubservice/fixture_tree.h"
#include "hubservice/service.h"
#include "testsupport/test_machine.h"
#include "tray/usb_log.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace tray;

namespace {

// getline drops each newline, so the three newlines after the end line read as two empty strings
// at the back.
std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One call can give several lines: the header and "\nUsbHc0" each bring a blank line, and the end
// line brings one blank line before it and two after. The Model line comes from the first 15
// characters of the PciID matching a table row.
const std::vector<std::string> kExpected = {
    "Hubscope Log File: Sunday, December 13, 2026  05:00:00",
    "",
    "Number of USB Host Controllers: 1",
    "",
    "UsbHc0",
    "|     PciID: VEN8086_DEV7112&SUBSYS00008086&REV01",
    "|     Type: UHCI",
    "|     Location: 0000:00:1d.0",
    "|     Driver: uhci_hcd",
    "|     Bus: 1  (0x1)",
    "|     RootHub: ROOT_HUB_1",
    "|     Model: Intel 82371AB/EB PCI to USB Universal Host Controller",
    "+--ROOT_HUB_1",
    "   |     Location: usb1",
    "   |     DeviceID: VID_1D6B&PID_0001",
    "   |     Vendor: Linux uhci_hcd",
    "   |     Product: Host Controller",
    "   |     Serial: 0000:00:1d.0",
    "   |     Speed: 12 Mbit/s",
    "   |     USBVersion: 1.10",
    "   |     Driver: usb",
    "   |     MaxPower: 0mA",
    "   |     Ports: 2  (0x2)",
    "   +--[Port1] - VID_3C4D_PID_0002_1-1",
    "   |  |     Location: 1-1",
    "   |  |     DeviceID: VID_3C4D&PID_0002",
    "   |  |     Vendor: Input Maker",
    "   |  |     Product: Receiver",
    "   |  |     Serial: C0MB0",
    "   |  |     Speed: 12 Mbit/s",
    "   |  |     USBVersion: 2.00",
    "   |  |     Driver: usb",
    "   |  |     MaxPower: 100mA",
    "   |  |     Interfaces: 2  (0x2)",
    "   |  +--[Interface1] - VID_3C4D_PID_0002_1-1_Multi0",
    "   |  |        Interface: Keyboard",
    "   |  |        Class: 03/00/00",
    "   |  |        Driver: usbhid",
    "   |  +--[Interface2] - VID_3C4D_PID_0002_1-1_Multi1",
    "   |  |        Interface: Pointer",
    "   |  |        Class: 03/00/00",
    "   |  |        Driver: usbhid",
    "   +--[Port2] - Device Not Connected",
    "",
    "  ***** End of Log *****",
    "",
    "",
};

class UsbLogTest : public ::testing::Test {
 protected:
  // One controller on bus 1 with a two-interface device plugged in at 1-1, so port 2 of the root
  // hub stays empty; the ids directory is a path that is never created.
  void SetUp() override {
    hubservice::FixtureTree tree(fixture);
    tree.addController(1, {});
    hubservice::FixtureDevice combo;
    combo.vendor = 0x3c4d, combo.product = 0x0002, combo.manufacturer = "Input Maker", combo.productText = "Receiver";
    combo.serial = "C0MB0";
    combo.interfaces = {{"usbhid", 3, "Keyboard"}, {"usbhid", 3, "Pointer"}};
    tree.plug("1-1", combo);
    hubservice::ServiceOptions options;
    options.fixtureTree = fixture;
    options.idsDirectory = machine.root() / "no-ids";
    std::string error;
    service = hubservice::Service::start(options, &error);
    ASSERT_TRUE(service) << error;
  }
  testsupport::TestMachine machine;
  // Declared after machine, so machine is built first and its root can be used here.
  fs::path fixture = machine.root() / "fixture";
  std::unique_ptr<hubservice::Service> service;
};

TEST_F(UsbLogTest, FixtureLogMatchesTheHandWrittenOneLineByLine) {
  const fs::path log = machine.root() / "Hubscope.log";
  int complaints = 0;
  UsbLogWriter writer(log, [&](const std::string&) { ++complaints; });
  auto device = OpenHubDriverDevice();
  ASSERT_TRUE(device);
  ASSERT_TRUE(writer.WriteUsbLog(device.get(), "Sunday, December 13, 2026  05:00:00"));
  auto got = lines(log);
  ASSERT_EQ(got.size(), kExpected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kExpected[i]) << "line " << i + 1;
  EXPECT_EQ(complaints, 0);

  // A second log goes after the first, whole.
  ASSERT_TRUE(writer.WriteUsbLog(device.get(), "Sunday, December 13, 2026  05:00:00"));
  got = lines(log);
  ASSERT_EQ(got.size(), 2 * kExpected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(kExpected.size()), got.end()), kExpected);
}

TEST_F(UsbLogTest, NothingWithoutDeviceAndOneComplaintPerLostLine) {
  const fs::path log = machine.root() / "none.log";
  int complaints = 0;
  UsbLogWriter writer(log, [&](const std::string& text) {
    EXPECT_EQ(text, "Can't update Log file");
    ++complaints;
  });
  // Without a device nothing is written, not even an empty file.
  EXPECT_FALSE(writer.WriteUsbLog(nullptr, "t"));
  EXPECT_FALSE(fs::exists(log));

  // The log path is the machine root, a directory, so every line fails to open and brings one
  // complaint.
  UsbLogWriter blocked(machine.root(), [&](const std::string&) { ++complaints; });  // a directory
  auto device = OpenHubDriverDevice();
  ASSERT_TRUE(device);
  // kExpected has 5 more lines than there are append calls: the header and the controller name
  // each give one extra line, and the end line gives three.
  EXPECT_TRUE(blocked.WriteUsbLog(device.get(), "t"));
  // One per appended line: the header, the controller's name and the end each bring blank lines along.
  EXPECT_EQ(complaints, static_cast<int>(kExpected.size()) - 5);
}

// A chain of hubs deeper than the log's indentation: drawn down to width 57 (18 levels below the
// root hub), and where the ports of the last hub and the interfaces of a device beside it would go
// deeper, one line each says that the walk stops and why.
TEST(UsbLogDepthTest, TheWalkGoesAsDeepAsTheIndentationAndSaysWhereItStops) {
  testsupport::TestMachine machine;
  const fs::path fixture = machine.root() / "fixture";
  hubservice::FixtureTree tree(fixture);
  tree.addController(1, {});
  // Without ids the names are "DEVICE_<sysfs name>", short enough for every level.
  hubservice::FixtureDevice hub;
  hub.ports = 2;
  hub.omit = {"idVendor", "idProduct"};
  std::string name = "1-1";
  std::vector<std::string> chain;
  // Hubs are chained at 1-1, 1-1.1 and so on, 19 deep, each on port 1 of the one before; level n
  // is drawn at width 3 + 3n, so level 18 sits at 57 and level 19 is never reached.
  for (int level = 1; level <= 19; ++level, name += ".1") {
    tree.plug(name, hub);
    chain.push_back(name);
  }
  // A copy of the hub with no ports and two interfaces, so the log gives it 2 interfaces below it.
  hubservice::FixtureDevice combo = hub;
  combo.ports = 0;
  combo.interfaces = {{"usbhid", 3, "Keyboard"}, {"usbhid", 3, "Pointer"}};
  // chain[16] is the level-17 hub, so this device sits on its port 2 at level 18, width 57, beside
  // chain[17] on port 1.
  const std::string besideLast = chain[16] + ".2";  // level 18, beside the last hub drawn
  tree.plug(besideLast, combo);

  hubservice::ServiceOptions options;
  options.fixtureTree = fixture;
  options.idsDirectory = machine.root() / "no-ids";
  std::string error;
  auto service = hubservice::Service::start(options, &error);
  ASSERT_TRUE(service) << error;
  const fs::path log = machine.root() / "deep.log";
  UsbLogWriter writer(log, nullptr);
  auto device = OpenHubDriverDevice();
  ASSERT_TRUE(device);
  ASSERT_TRUE(writer.WriteUsbLog(device.get(), "t"));
  const std::vector<std::string> got = lines(log);
  // Returns got.size() when the line is missing, so each "less than size" check means the line was
  // found.
  auto at = [&](const std::string& line) {
    return std::find(got.begin(), got.end(), line) - got.begin();
  };

  // Level n, for n from 1 to 18, is on port 1 of the hub above it and is drawn at width 3 + 3n.
  for (int level = 1; level <= 18; ++level) {
    const std::string line = NodePrefix(3 + 3 * level) + "[Port1] - DEVICE_" + chain[level - 1] + " **HUB**";
    EXPECT_LT(at(line), static_cast<long>(got.size())) << line;
  }
  const std::string stopsAtHub = NodePrefix(60) +
      "The walk stops here: 2 ports not written, the log goes 18 levels below a root hub at most";
  const std::string stopsAtDevice = NodePrefix(60) +
      "The walk stops here: 2 interfaces not written, the log goes 18 levels below a root hub at most";
  const long hubLine = at(NodePrefix(57) + "[Port1] - DEVICE_" + chain[17] + " **HUB**");
  const long hubStop = at(stopsAtHub);
  const long deviceLine = at(NodePrefix(57) + "[Port2] - DEVICE_" + besideLast);
  const long deviceStop = at(stopsAtDevice);
  ASSERT_LT(deviceStop, static_cast<long>(got.size()));
  // Each stop line closes its node's lines, before the next node of the same hub.
  EXPECT_LT(hubLine, hubStop);
  // The device on port 2 of chain[16] follows the hub's stop line directly, so that stop line ends
  // the hub's own lines.
  EXPECT_EQ(deviceLine, hubStop + 1);
  EXPECT_LT(deviceLine, deviceStop);
  // After the device's stop line comes port 2 of chain[15], which is empty and drawn at width 54.
  EXPECT_EQ(got[static_cast<std::size_t>(deviceStop + 1)], NodePrefix(54) + "[Port2] - Device Not Connected");
  std::string params(63, ' ');  // the last hub's parameter lines: 57 + 6 wide, bars through 57
  for (std::size_t p = 3; p < 60; p += 3) params[p] = '|';
  EXPECT_EQ(got[static_cast<std::size_t>(hubLine + 1)], params + "Location: " + chain[17]);
  // Nothing of the level below, and no line drawn past the indentation's field but the two stops.
  for (const std::string& l : got) {
    if (l.empty()) continue;
    EXPECT_EQ(l.find("DEVICE_" + chain[18]), std::string::npos) << l;
    EXPECT_EQ(l.find("_Multi"), std::string::npos) << l;
    if (l != stopsAtHub && l != stopsAtDevice) {
      // On every other line the text starts by column 63, where the deepest parameter lines begin.
      EXPECT_LE(l.find_first_not_of(" |+-"), std::size_t{63}) << l;
    }
  }
  // Third from the back because two empty lines follow the end line.
  EXPECT_EQ(got[got.size() - 3], "  ***** End of Log *****");
}

TEST(UsbLogLineTest, PrefixesAndValueRules) {
  // Width 3 gives the root hub's "+--", and each further 3 columns adds one bar column before the
  // '+'.
  EXPECT_EQ(NodePrefix(3), "+--");
  EXPECT_EQ(NodePrefix(6), "   +--");
  EXPECT_EQ(NodePrefix(9), "   |  +--");
  EXPECT_EQ(NodePrefix(12), "   |  |  +--");
  auto value = [](reg::ValueType t, std::vector<uint8_t> d) {
    reg::Value v;
    v.type = t;
    v.data = std::move(d);
    return v;
  };
  struct Case {
    reg::Value v;
    std::optional<std::string> line;
  } cases[] = {
      {value(reg::kDword, {0xFF, 0xFF, 0xFF, 0xFF}), "> N: -1  (0xFFFFFFFF)"},
      {value(reg::kDword, {0x10, 0, 0, 0}), "> N: 16  (0x10)"},
      {value(reg::kBinary, {}), "> N: "},
      {value(reg::kNone, {0x0A, 0xFF}), "> N: 0AFF"},
      {value(reg::kString, {'a', 'b', 0}), "> N: ab"},
      {value(reg::kExpandString, {'%', 'x', '%', 0}), "> N: %x%"},
      {value(reg::kMultiString, {'o', 'n', 'e', 0, 't', 'w', 'o', 0, 0}), "> N: one"},
      {value(reg::kString, {'n', 'o', 'z'}), "> N: noz"},  // without its zero
      {value(static_cast<reg::ValueType>(11), {1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt},
  };
  // Covers a DWORD with each sign, empty and non-empty hex, each string type, a multi-string
  // showing only its first string, a string without its zero, and a type outside the switch, which
  // gives no line.
  for (const auto& c : cases) EXPECT_EQ(FormatValueLine("> ", "N", c.v), c.line);
}

}  // namespace
