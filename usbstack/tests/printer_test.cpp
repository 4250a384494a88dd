// The emulated printer's descriptors and the description files of usbplug.
#include <gtest/gtest.h>

#include "usbstack/printer.h"

namespace {

using usbstack::EmulatedPrinter;
using usbstack::PrinterDescription;

// The device descriptor's bytes 14 to 17 are the manufacturer, product and serial string indices
// and then the configuration count. With the manufacturer reset its index is 0 while product and
// serial keep 2 and 3, so string 1 is not served.
TEST(EmulatedPrinterTest, DescriptorsFollowTheDescription) {
  PrinterDescription d = PrinterDescription::bidirectional();
  d.manufacturer.reset();
  d.serialNumber = "S1";
  EmulatedPrinter p(d);
  auto device = p.deviceDescriptor();
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[14], 0) << "no manufacturer string";
  EXPECT_EQ(device[15], 2);
  EXPECT_EQ(device[16], 3);
  EXPECT_EQ(device[17], 1);
  auto serial = p.stringDescriptor(3, 0x0409);
  ASSERT_TRUE(serial);
  // A string descriptor is its total length, type 3, then two bytes per character, low byte first:
  // "S1" gives 2 + 2×2 = 6.
  EXPECT_EQ(*serial, (std::vector<uint8_t>{6, 3, 'S', 0, '1', 0}));
  EXPECT_FALSE(p.stringDescriptor(1, 0x0409));
  auto config = p.configurationDescriptor(0);
  ASSERT_TRUE(config);
  // One interface with two endpoints makes 9 + 9 + 7 + 7 = 32 bytes, which byte 2 repeats. Bytes
  // 14 and 16 are the interface's class and protocol, at offsets 5 and 7 after the 9-byte
  // configuration header.
  EXPECT_EQ(config->size(), 32u);
  EXPECT_EQ((*config)[2], 32);
  EXPECT_EQ((*config)[14], 7) << "printer class";
  EXPECT_EQ((*config)[16], 2) << "bidirectional";
  EXPECT_FALSE(p.configurationDescriptor(1));
}

TEST(EmulatedPrinterTest, DescriptionFilesParseOrSayWhichLineIsWrong) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;
  } cases[] = {
      {"# a printer\nserial = ABC123\nport-status = 0x38\nmode = nak\nnak-ms = 500\n", true, ""},
      {"interface = 0, 0, 7, 1, 1, 0x01:bulk\ninterface = 0, 1, 7, 1, 2, 0x01:bulk, 0x82:bulk, 0x83:interrupt\n", true, ""},
      {"manufacturer = none\nproduct = none\ndevice-id-hex = 00 05 41 42 43\n", true, ""},
      {"serial ABC\n", false, "line 1: expected key = value"},
      {"\ncolour = red\n", false, "line 2: unknown key 'colour'"},
      {"mode = sometimes\n", false, "line 1: mode is take, stall or nak"},
      {"port-status = 300\n", false, "line 1: a byte is expected"},
      {"interface = 0, 0, 7\n", false, "line 1: interface = number, alternate, class, subclass, protocol, endpoints..."},
      {"interface = 0, 0, 7, 1, 2, 0x00:bulk\n", false, "line 1: an endpoint is address:bulk or address:interrupt"},
      {"device-id-hex = 0g\n", false, "line 1: hexadecimal bytes are expected"},
      {"keep-received = maybe\n", false, "line 1: keep-received is yes or no"},
  };
  for (const auto& c : cases) {
    PrinterDescription d;
    std::string error;
    EXPECT_EQ(usbstack::parseDescription(c.text, &d, &error), c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // A read-data value one byte longer than the printer's read buffer is refused while parsing,
  // before any printer is built.
  const std::string overlong = "read-data = " + std::string(EmulatedPrinter::kReadBufferSize + 1, 'r') + "\n";
  std::string overlongError;
  PrinterDescription overlongPrinter;
  EXPECT_FALSE(usbstack::parseDescription(overlong, &overlongPrinter, &overlongError));
  EXPECT_EQ(overlongError, "line 1: read-data is longer than the printer's buffer");
  PrinterDescription d;
  std::string error;
  // Both interface lines in case 1 share configuration 0 and land in one configuration. The third
  // endpoint of the second, 0x83:interrupt, gets attributes 3, the USB interrupt type.
  ASSERT_TRUE(usbstack::parseDescription(cases[1].text, &d, &error));
  ASSERT_EQ(d.configurations.size(), 1u);
  ASSERT_EQ(d.configurations[0].interfaces.size(), 2u);
  EXPECT_EQ(d.configurations[0].interfaces[1].endpoints.size(), 3u);
  EXPECT_EQ(d.configurations[0].interfaces[1].endpoints[2].attributes, 3);
  // manufacturer = none leaves the optional empty. The device-id-hex bytes, length header 00 05
  // included, become the device-id reply byte for byte.
  ASSERT_TRUE(usbstack::parseDescription(cases[2].text, &d, &error));
  EXPECT_FALSE(d.manufacturer);
  EXPECT_EQ(EmulatedPrinter(d).deviceIdReply(), (std::vector<uint8_t>{0, 5, 'A', 'B', 'C'}));
}

// Both settings must count the 5000 + 3 bytes taken as 5003, but only keep-received = yes stores
// them.
TEST(EmulatedPrinterTest, APrinterThatKeepsNothingCountsWhatItReceives) {
  for (const bool keep : {true, false}) {
    PrinterDescription d;
    std::string error;
    ASSERT_TRUE(usbstack::parseDescription(keep ? "keep-received = yes\n" : "keep-received = no\n", &d, &error));
    EmulatedPrinter p(d);
    const std::vector<uint8_t> block(5000, 'x');
    p.take(block.data(), block.size());
    p.take(block.data(), 3);
    EXPECT_EQ(p.receivedSize(), 5003u) << keep;
    EXPECT_EQ(p.received().size(), keep ? 5003u : 0u) << keep;
  }
}

}  // namespace
