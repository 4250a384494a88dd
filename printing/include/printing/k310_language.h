// The K310's page language: the bytes the kit's printer driver sends for a printed page, and
// that the printer interprets. Positions are in dots of the model's resolution, from the top-left
// corner of the current receipt or slip; numbers of two bytes are little-endian (low, high).
//
//   1B 40              initialise: position 0,0, device font 0 (the station stays)
//   1B 63 30 n         station: n = 01 receipt, 04 slip (as in the raw-data commands)
//   1B 4D n            device font n for the text that follows
//   1B 24 xL xH        horizontal position x
//   1D 24 yL yH        vertical position y (the top of the next text or image)
//   1B 4A n            feed n dots (y += n)
//   0A                 line feed: y += the device font's cell height, x = 0
//   0D                 carriage return: x = 0
//   20..FF             one character of the device font with its cell's top-left at (x, y);
//                      x += the cell width
//   1D 76 30 00 wL wH hL hH <w*h bytes>
//                      raster image of w bytes (8 dots each, most significant bit leftmost, 1 =
//                      ink) by h rows, its top-left at (x, y); the position does not move
//   1D 56 00           cut: the receipt so far is cut off (receipt station)
//   0C                 form feed: the slip is printed and ejected (slip station)
//
// Any other byte below 20, and a sequence the printer does not know, is skipped (the printer's
// log names it); a sequence cut off at the end of the data is dropped.
#pragma once
#include <cstdint>

namespace printing::k310 {

inline constexpr uint8_t kEsc = 0x1B;
inline constexpr uint8_t kGs = 0x1D;
inline constexpr uint8_t kLineFeed = 0x0A;
inline constexpr uint8_t kCarriageReturn = 0x0D;
inline constexpr uint8_t kFormFeed = 0x0C;

inline constexpr uint8_t kInitialize = 0x40;  // ESC @
inline constexpr uint8_t kStation = 0x63;     // ESC c 0 n
inline constexpr uint8_t kStationPrefix = 0x30;
inline constexpr uint8_t kStationReceipt = 0x01;
inline constexpr uint8_t kStationSlip = 0x04;
inline constexpr uint8_t kFont = 0x4D;        // ESC M n
inline constexpr uint8_t kHorizontal = 0x24;  // ESC $ xL xH
inline constexpr uint8_t kFeed = 0x4A;        // ESC J n
inline constexpr uint8_t kVertical = 0x24;    // GS $ yL yH
inline constexpr uint8_t kRaster = 0x76;      // GS v 0 0 wL wH hL hH data
inline constexpr uint8_t kRasterPrefix = 0x30;
inline constexpr uint8_t kCut = 0x56;  // GS V 0

// The largest raster image the printer takes (bytes of one image's data).
inline constexpr uint32_t kMaxRasterBytes = 1u << 20;

}  // namespace printing::k310
