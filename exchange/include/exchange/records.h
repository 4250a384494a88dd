// How long an answer record is: the fixed sizes, the text line (codes 9, 10, 11, 100) and the
// zero-terminated thread id (codes 90 to 94), as the library reads them.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "exchange/section.h"
#include "exchange/wire_codes.h"

namespace exchange::record {

inline constexpr uint8_t kCarriageReturn = 0x0D;
// Reading a text line stops at this position, counted from its code byte.
inline constexpr std::size_t kTextLineLimit = kMaxBatch;
// The most text a text line carries: its code byte and carriage return take two positions.
inline constexpr std::size_t kMaxLineText = kTextLineLimit - 2;

// The size of a record whose size its code gives, the code byte included; 1 for the codes that
// carry nothing and for unknown ones. Not for the text records and the shutdown record (8),
// which ends its batch.
constexpr std::size_t fixedSize(uint8_t code) {
  switch (code) {
    case code::kStatus:
      return 5;
    case code::kMicrException:
      return 4;
    case code::kRealTimeStatus:
    case code::kUnrequested:
    case code::kIdentification:
    case code::kPrinterStatus:
    case code::kCommunication:
      return 2;
    default:
      return 1;
  }
}

struct Text {
  std::string_view text;
  std::size_t size;  // of the whole record, its code byte included
};

// A text line, record starting at its code byte: bytes below 0x20 other than the carriage
// return are skipped after the code, then the text runs to the next carriage return; neither
// reaches kTextLineLimit or the end of record.
inline Text textLine(std::span<const uint8_t> record) {
  const std::size_t end = std::min(record.size(), kTextLineLimit);
  std::size_t p = 1;
  while (p < end && record[p] < 0x20 && record[p] != kCarriageReturn) ++p;
  const std::size_t start = p;
  while (p < end && record[p] != kCarriageReturn) ++p;
  return {{reinterpret_cast<const char*>(record.data()) + start, p - start}, p + 1};
}

// A zero-terminated text after the code byte, ending at the end of record at the latest.
inline Text zeroText(std::span<const uint8_t> record) {
  std::size_t p = 1;
  while (p < record.size() && record[p] != 0) ++p;
  return {{reinterpret_cast<const char*>(record.data()) + 1, p - 1}, p + 1};
}

}  // namespace exchange::record
