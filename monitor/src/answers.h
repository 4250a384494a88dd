// Answer records and the batches that carry them to the library.
//
// A batch is the length byte and then records back to back; the library reads the length as a
// signed byte, so a batch never holds more than 127 bytes. A record is never split over two
// batches, and the shutdown record (code 8) ends its batch, because the library drops whatever
// follows it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/records.h"
#include "exchange/section.h"
#include "exchange/wire_codes.h"

namespace mvlmon {

using exchange::kMaxBatch;
using exchange::record::kMaxLineText;

namespace code = exchange::code;

struct StatusBytes {
  uint8_t b1 = 0, b2 = 0, b3 = 0, b4 = 0;
  bool operator==(const StatusBytes&) const = default;
};

struct AnswerRecord {
  std::vector<uint8_t> bytes;  // the code byte first

  uint8_t code() const { return bytes.empty() ? 0xFF : bytes[0]; }
  bool operator==(const AnswerRecord&) const = default;
};

namespace answer {
AnswerRecord ready();
AnswerRecord status(StatusBytes status);
AnswerRecord realTimeStatus(uint8_t value);
AnswerRecord identification(uint8_t value);
AnswerRecord shutdown();
// MICR line (9 read, 11 re-read) and diagnostics line (100): the text, then a carriage return.
// Bytes the library would skip or stop at (below 0x20, above 0x7E) become '?', and the text is
// cut to 125 bytes.
AnswerRecord textLine(uint8_t code, std::string_view text);
AnswerRecord micrException(std::array<uint8_t, 3> bytes);
AnswerRecord printerStatus(uint8_t value);
AnswerRecord statusInvalid();
AnswerRecord communication(bool lost);
// 90 / 91 and 93 / 94: the thread id in decimal, then a zero byte.
AnswerRecord claim(bool granted, uint32_t threadId);
AnswerRecord release(bool released, uint32_t threadId);
}  // namespace answer

// Packs records, in order, into batches of at most 127 bytes.
std::vector<std::vector<uint8_t>> packBatches(std::span<const AnswerRecord> records);

// A readable account of a batch: every byte in hex, then each record with its meaning, framed
// as the library frames them.
std::string describeBatch(std::span<const uint8_t> batch);

}  // namespace mvlmon
