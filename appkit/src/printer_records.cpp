/*
 * Builds, writes and parses two printer records. DeviceMode is a fixed public part followed by
 * driver-private bytes whose lengths sit in its size and driverExtra fields. DeviceNames is an
 * 8-byte header of three 16-bit little-endian string offsets and a flag word, followed by
 * NUL-terminated strings. The fromBytes functions return nullopt on any out-of-bounds layout
 * instead of throwing. The bytes functions always write the current public size, so a round trip
 * drops any public fields this struct lacks.
 */
#include "appkit/printer_records.h"

#include <algorithm>
#include <cstring>

namespace appkit {

// At most 31 name bytes are copied. Private data beyond 65535 bytes is cut to fit the 16-bit
// driverExtra, so 70000 bytes keep the first 65535. Only orientation, paper size and copies are
// flagged: portrait, A4, one copy.
DeviceMode DeviceMode::forPrinter(const std::string& printerName,
                                  std::vector<uint8_t> driverPrivate) {
  DeviceMode mode;
  DeviceModePublic& p = mode.public_;
  std::memcpy(p.deviceName, printerName.data(), std::min<std::size_t>(printerName.size(), 31));
  p.specVersion = kDeviceModeSpecVersion;
  p.driverVersion = 0x0100;
  p.size = sizeof(DeviceModePublic);
  p.driverExtra = static_cast<uint16_t>(std::min<std::size_t>(driverPrivate.size(), 0xFFFF));
  driverPrivate.resize(p.driverExtra);
  p.fields = kFieldOrientation | kFieldPaperSize | kFieldCopies;
  p.orientation = kOrientationPortrait;
  p.paperSize = kPaperA4;
  p.copies = 1;
  mode.private_ = std::move(driverPrivate);
  return mode;
}

std::optional<DeviceMode> DeviceMode::fromBytes(std::span<const uint8_t> bytes) {
  // Input shorter than the offset of fields is rejected before the size and driverExtra words are
  // read.
  if (bytes.size() < offsetof(DeviceModePublic, fields)) return std::nullopt;
  uint16_t size = 0, extra = 0;
  std::memcpy(&size, bytes.data() + offsetof(DeviceModePublic, size), 2);
  std::memcpy(&extra, bytes.data() + offsetof(DeviceModePublic, driverExtra), 2);
  // size must cover at least this public part, and the buffer must hold size + extra bytes. For
  // example, size 220 with extra 16 needs 236 bytes. Private data is then taken from offset size,
  // which skips a longer public part.
  if (size < sizeof(DeviceModePublic) || bytes.size() < std::size_t{size} + extra)
    return std::nullopt;
  DeviceMode mode;
  std::memcpy(&mode.public_, bytes.data(), sizeof(DeviceModePublic));
  // A larger public part (a later version) keeps only what this one knows.
  mode.public_.size = sizeof(DeviceModePublic);
  mode.private_.assign(bytes.begin() + size, bytes.begin() + size + extra);
  return mode;
}

std::string DeviceMode::deviceName() const {
  // Stops at the first NUL, or at the end of the field when the field has none.
  return std::string(public_.deviceName, strnlen(public_.deviceName, sizeof public_.deviceName));
}

std::vector<uint8_t> DeviceMode::bytes() const {
  std::vector<uint8_t> out(sizeof(DeviceModePublic) + private_.size());
  DeviceModePublic p = public_;
  p.size = sizeof(DeviceModePublic);
  // Both lengths come from the current contents, not from whatever fromBytes read.
  p.driverExtra = static_cast<uint16_t>(private_.size());
  std::memcpy(out.data(), &p, sizeof p);
  std::copy(private_.begin(), private_.end(), out.begin() + sizeof p);
  return out;
}

std::vector<uint8_t> DeviceNames::bytes() const {
  // Offsets go at 0, 2 and 4 and the flag word at 6. For driver "cups", device "P" and output "",
  // the offsets are 8, 13 and 15, and the record is 16 bytes long.
  std::vector<uint8_t> out(8);
  auto put16 = [&](std::size_t at, std::size_t v) {
    out[at] = static_cast<uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  };
  std::size_t at = 8;
  for (int i = 0; i < 3; ++i) {
    const std::string& text = i == 0 ? driver : i == 1 ? device : output;
    put16(static_cast<std::size_t>(i) * 2, at);  // offsets count characters from the start
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    at += text.size() + 1;
  }
  put16(6, isDefault ? 1 : 0);
  return out;
}

std::optional<DeviceNames> DeviceNames::fromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  auto get16 = [&](std::size_t at) {
    return std::size_t{bytes[at]} | (std::size_t{bytes[at + 1]} << 8);
  };
  DeviceNames names;
  for (int i = 0; i < 3; ++i) {
    const std::size_t off = get16(static_cast<std::size_t>(i) * 2);
    // Each offset must point past the header and inside the buffer, and its string must end in a
    // NUL before the buffer ends. Offsets may come in any order or overlap.
    if (off < 8 || off >= bytes.size()) return std::nullopt;
    const auto end =
        std::find(bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.end(), uint8_t{0});
    if (end == bytes.end()) return std::nullopt;
    std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(off), end);
    (i == 0 ? names.driver : i == 1 ? names.device : names.output) = std::move(text);
  }
  // Only bit 0 of the flag word is read.
  names.isDefault = (get16(6) & 1) != 0;
  return names;
}

}  // namespace appkit
