// mvl print: text as the K310's page language (printing/k310_language.h), for a RAW print job.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mvlcli {

// Characters a line of the device font holds: the station's printable width in dots over the
// font's 6-dot cell (the K310's model data: receipt 264 dots, slip 588).
inline constexpr std::size_t kReceiptColumns = 44;
inline constexpr std::size_t kSlipColumns = 98;

struct PrintedText {
  std::vector<uint8_t> bytes;
  std::size_t lines = 0;     // printed lines, wrapped ones counted
  std::size_t replaced = 0;  // characters printed as '?'
};

// UTF-8 text, line by line in the printer's device font on the receipt or the slip station.
// Characters the font's code page (437) has are mapped to it; any other character, a byte
// that is not UTF-8 and a control character print as '?'. A tab goes to the next multiple of
// 8 columns, a carriage return before a newline is dropped, a line longer than the station's
// width wraps. The receipt is cut at the end when `cut` is set (it stays uncut otherwise, so
// the next print goes on below); a slip is always printed and ejected at the end.
PrintedText encodeText(const std::string& utf8, bool slip, bool cut);

}  // namespace mvlcli
