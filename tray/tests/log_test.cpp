// The log file: a fixture tree's log compared line by line with one written by hand from the
// rules, and the pieces of a line.
#include <gtest/gtest.h>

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

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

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
  EXPECT_FALSE(writer.WriteUsbLog(nullptr, "t"));
  EXPECT_FALSE(fs::exists(log));

  UsbLogWriter blocked(machine.root(), [&](const std::string&) { ++complaints; });  // a directory
  auto device = OpenHubDriverDevice();
  ASSERT_TRUE(device);
  EXPECT_TRUE(blocked.WriteUsbLog(device.get(), "t"));
  // One per appended line: the header, the controller's name and the end each bring blank lines along.
  EXPECT_EQ(complaints, static_cast<int>(kExpected.size()) - 5);
}

TEST(UsbLogLineTest, PrefixesAndValueRules) {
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
  for (const auto& c : cases) EXPECT_EQ(FormatValueLine("> ", "N", c.v), c.line);
}

}  // namespace
