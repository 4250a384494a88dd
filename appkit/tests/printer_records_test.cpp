// Device-mode and device-names records as byte images.
#include "appkit/printer_records.h"

#include <gtest/gtest.h>

#include <cstring>

using appkit::DeviceMode;
using appkit::DeviceNames;

namespace {

// The image is a 156-byte public part followed by the driver's bytes, with 16-bit little-endian
// fields: the record's size at offset 36, the driver part's length at 38, and orientation at 44.
// The device name field holds at most 31 characters plus a terminator at byte 31, so the long name
// here is cut.
TEST(DeviceMode, ImageIsThePublicPartThenTheDriverPartAndReadsBack) {
  DeviceMode mode = DeviceMode::forPrinter("K310 Receipt Printer with a name longer than 31", {1, 2, 3});
  mode.publicPart().orientation = appkit::kOrientationLandscape;
  const std::vector<uint8_t> image = mode.bytes();
  ASSERT_EQ(image.size(), 156u + 3u);
  EXPECT_EQ(image[36] | image[37] << 8, 156);  // size
  EXPECT_EQ(image[38] | image[39] << 8, 3);    // driver extra
  EXPECT_EQ(image[44], appkit::kOrientationLandscape);
  EXPECT_EQ((std::vector<uint8_t>(image.end() - 3, image.end())), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(mode.deviceName(), "K310 Receipt Printer with a nam");  // 31 and its terminator
  EXPECT_EQ(image[31], 0);

  // Reading the image back and writing it again must give the same bytes.
  auto back = DeviceMode::fromBytes(image);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes(), image);
}

TEST(DeviceMode, ImagesThatLieAboutTheirSizeAreRefused) {
  const std::vector<uint8_t> good = DeviceMode::forPrinter("P", {9, 9}).bytes();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  std::vector<uint8_t> small = good;
  // The size field now says 100, less than the 156-byte public part, so the record cannot be read.
  small[36] = 100;
  small[37] = 0;
  // This image claims a 160-byte public part: the 156 known bytes, then four unknown 0xAA bytes.
  // The driver's two bytes come after those, and the driver length copied from the good image
  // still says 2.
  std::vector<uint8_t> larger(good.begin(), good.begin() + 156);
  larger[36] = 160;  // a later, longer public part: its unknown tail is skipped
  larger.insert(larger.end(), {0xAA, 0xAA, 0xAA, 0xAA, 9, 9});
  for (const Case& c : {Case{"whole", good, true}, Case{"one byte short", cut, false},
                        Case{"size below the public part", small, false}, Case{"empty", {}, false},
                        Case{"longer public part", larger, true}}) {
    auto mode = DeviceMode::fromBytes(c.bytes);
    EXPECT_EQ(mode.has_value(), c.accepted) << c.what;
    if (mode) {
      // Every accepted case must still find the driver bytes {9, 9}, so the size field decides
      // where the driver part begins.
      EXPECT_EQ(mode->driverPrivate(), (std::vector<uint8_t>{9, 9})) << c.what;
    }
  }
}

// The 8-byte header holds four 16-bit values: three offsets and the default flag. The driver name
// starts at 8; "winspool" and its terminator end at 17, where the device name starts; "K310" and
// its terminator end at 22, where the output starts. The texts take 20 bytes, so the image is 28.
TEST(DeviceNames, OffsetsPointAtTheThreeTexts) {
  const DeviceNames names{"winspool", "K310", "LPT1:", true};
  const std::vector<uint8_t> image = names.bytes();
  const char expected[] = "winspool\0K310\0LPT1:";
  ASSERT_EQ(image.size(), 8 + sizeof expected);
  EXPECT_EQ(std::memcmp(image.data() + 8, expected, sizeof expected), 0);
  EXPECT_EQ(image[0], 8);
  EXPECT_EQ(image[2], 17);
  EXPECT_EQ(image[4], 22);
  EXPECT_EQ(image[6], 1);
  auto back = DeviceNames::fromBytes(image);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device, "K310");
  EXPECT_EQ(back->output, "LPT1:");
  EXPECT_TRUE(back->isDefault);

  // Without its final terminator, the last text runs to the end of the image and is refused.
  std::vector<uint8_t> unterminated = image;
  unterminated.pop_back();
  EXPECT_FALSE(DeviceNames::fromBytes(unterminated));
  std::vector<uint8_t> outside = image;
  // An offset of 200 points past the 28-byte image.
  outside[2] = 200;
  EXPECT_FALSE(DeviceNames::fromBytes(outside));
  // Four bytes are fewer than the 8-byte header needs.
  EXPECT_FALSE(DeviceNames::fromBytes(std::vector<uint8_t>(4)));
}

}  // namespace
