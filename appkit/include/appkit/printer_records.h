// The two records that name a chosen printer and its settings, as byte images a program can keep
// in a file: the device-names record (driver, device and output port) and the device-mode record
// (a fixed public part that gives its own size and the size of the driver-private part after it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace appkit {

#pragma pack(push, 1)
// The public part of a device-mode record, 8-bit character form, little-endian.
struct DeviceModePublic {
  char deviceName[32];
  uint16_t specVersion;
  uint16_t driverVersion;
  uint16_t size;         // bytes of this public part
  uint16_t driverExtra;  // bytes of the driver-private part that follows
  uint32_t fields;       // which of the settings below are set
  int16_t orientation;
  int16_t paperSize;
  int16_t paperLength;
  int16_t paperWidth;
  int16_t scale;
  int16_t copies;
  int16_t defaultSource;
  int16_t printQuality;
  int16_t color;
  int16_t duplex;
  int16_t yResolution;
  int16_t ttOption;
  int16_t collate;
  char formName[32];
  uint16_t logPixels;
  uint32_t bitsPerPel;
  uint32_t pelsWidth;
  uint32_t pelsHeight;
  uint32_t displayFlags;
  uint32_t displayFrequency;
  uint32_t icmMethod;
  uint32_t icmIntent;
  uint32_t mediaType;
  uint32_t ditherType;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t panningWidth;
  uint32_t panningHeight;
};
#pragma pack(pop)
static_assert(sizeof(DeviceModePublic) == 156);
static_assert(offsetof(DeviceModePublic, specVersion) == 32);
static_assert(offsetof(DeviceModePublic, size) == 36);
static_assert(offsetof(DeviceModePublic, driverExtra) == 38);
static_assert(offsetof(DeviceModePublic, fields) == 40);
static_assert(offsetof(DeviceModePublic, orientation) == 44);
static_assert(offsetof(DeviceModePublic, copies) == 54);
static_assert(offsetof(DeviceModePublic, collate) == 68);
static_assert(offsetof(DeviceModePublic, formName) == 70);
static_assert(offsetof(DeviceModePublic, logPixels) == 102);
static_assert(offsetof(DeviceModePublic, bitsPerPel) == 104);
static_assert(offsetof(DeviceModePublic, panningHeight) == 152);

inline constexpr uint16_t kDeviceModeSpecVersion = 0x0400;
inline constexpr uint32_t kFieldOrientation = 0x00000001;
inline constexpr uint32_t kFieldPaperSize = 0x00000002;
inline constexpr uint32_t kFieldCopies = 0x00000100;
inline constexpr int16_t kOrientationPortrait = 1;
inline constexpr int16_t kOrientationLandscape = 2;
inline constexpr int16_t kPaperLetter = 1;
inline constexpr int16_t kPaperA4 = 9;

class DeviceMode {
 public:
  // A fresh record for a printer: its name (cut to 31 characters), portrait, one copy, and the
  // driver-private bytes given.
  static DeviceMode forPrinter(const std::string& printerName,
                               std::vector<uint8_t> driverPrivate = {});
  // Reads an image: the public part's own size and driver-extra count decide the length; nullopt
  // when the bytes are shorter than those say or the size is below the public part's.
  static std::optional<DeviceMode> fromBytes(std::span<const uint8_t> bytes);

  const DeviceModePublic& publicPart() const { return public_; }
  DeviceModePublic& publicPart() { return public_; }
  const std::vector<uint8_t>& driverPrivate() const { return private_; }
  std::string deviceName() const;
  // The public part of dmSize bytes, then the driver-private part of dmDriverExtra bytes.
  std::vector<uint8_t> bytes() const;

 private:
  DeviceModePublic public_{};
  std::vector<uint8_t> private_;
};

struct DeviceNames {
  std::string driver;  // the device-context driver ("winspool" for the platform spooler)
  std::string device;  // the printer's name
  std::string output;  // its port
  bool isDefault = false;
  // Four 16-bit character offsets (driver, device, output, default flag) then the three
  // zero-terminated texts.
  std::vector<uint8_t> bytes() const;
  static std::optional<DeviceNames> fromBytes(std::span<const uint8_t> bytes);
};

}  // namespace appkit
