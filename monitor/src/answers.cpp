/*
 * Builds the answer records the monitor sends to the library, packs them into byte batches, and
 * renders batches readably for the log. Each factory in `answer` returns a record whose first byte
 * is its code. Fixed records carry raw operands; text records end in a carriage return; claim and
 * release records end in a zero byte. `packBatches` keeps the records in order and bounds each
 * batch by `kMaxBatch`. `describeBatch` walks a batch record by record, using the length
 * `describeRecord` reports for each one to find where the next record starts.
 */
#include "answers.h"

#include <algorithm>
#include <cstdio>

namespace mvlmon {
namespace answer {

AnswerRecord ready() { return {{code::kReady}}; }

AnswerRecord status(StatusBytes s) { return {{code::kStatus, s.b1, s.b2, s.b3, s.b4}}; }

AnswerRecord realTimeStatus(uint8_t value) { return {{code::kRealTimeStatus, value}}; }

AnswerRecord identification(uint8_t value) { return {{code::kIdentification, value}}; }

AnswerRecord shutdown() { return {{code::kShutdown}}; }

AnswerRecord textLine(uint8_t code, std::string_view text) {
  AnswerRecord record{{code}};
  // The text is cut before the carriage return is added, so a record holds at most the code,
  // `kMaxLineText` bytes and the return: 1 + 125 + 1 = 127, which fits one batch.
  for (char c : text.substr(0, kMaxLineText)) {
    const auto byte = static_cast<unsigned char>(c);
    record.bytes.push_back(byte < 0x20 || byte > 0x7E ? '?' : byte);
  }
  record.bytes.push_back(exchange::record::kCarriageReturn);
  return record;
}

AnswerRecord micrException(std::array<uint8_t, 3> b) {
  return {{code::kMicrException, b[0], b[1], b[2]}};
}

AnswerRecord printerStatus(uint8_t value) { return {{code::kPrinterStatus, value}}; }

AnswerRecord statusInvalid() { return {{code::kStatusInvalid}}; }

AnswerRecord communication(bool lost) {
  // The operand is 0 for lost and 1 for back; `describeRecord` reads 0 as lost and any other value
  // as back.
  return {{code::kCommunication, static_cast<uint8_t>(lost ? 0 : 1)}};
}

namespace {
AnswerRecord withThreadId(uint8_t code, uint32_t threadId) {
  AnswerRecord record{{code}};
  // The id is written as decimal digits with no padding: 4242 gives '4','2','4','2', then the zero
  // byte that `zeroText` reads up to.
  for (char c : std::to_string(threadId)) record.bytes.push_back(static_cast<uint8_t>(c));
  record.bytes.push_back(0);
  return record;
}
}  // namespace

AnswerRecord claim(bool granted, uint32_t threadId) {
  return withThreadId(granted ? code::kClaimed : code::kClaimRefused, threadId);
}

AnswerRecord release(bool released, uint32_t threadId) {
  return withThreadId(released ? code::kReleased : code::kReleaseRefused, threadId);
}

}  // namespace answer

std::vector<std::vector<uint8_t>> packBatches(std::span<const AnswerRecord> records) {
  std::vector<std::vector<uint8_t>> batches;
  std::vector<uint8_t> current;
  for (const AnswerRecord& record : records) {
    if (record.bytes.empty()) continue;
    // The check applies only to a non-empty batch, so an oversized record never leaves an empty
    // batch behind. Example: with 120 bytes pending, a 10-byte record would make 130 > 127, so the
    // 120 bytes are emitted and the record starts the next batch.
    if (!current.empty() && current.size() + record.bytes.size() > kMaxBatch) {
      batches.push_back(std::move(current));
      current.clear();
    }
    // Every record the factories make fits; a hand-made longer one is cut rather than overrun.
    const std::size_t size = std::min(record.bytes.size(), kMaxBatch);
    current.insert(current.end(), record.bytes.begin(),
                   record.bytes.begin() + static_cast<long>(size));
    // Closing the batch right after the shutdown record means any later record opens a new batch.
    if (record.code() == code::kShutdown) {
      batches.push_back(std::move(current));
      current.clear();
    }
  }
  // The last partial batch is kept; no records, or only empty ones, give no batches.
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

namespace {

std::string hex(uint8_t byte) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// What the record at `at` says; *size: its length in the batch.
std::string describeRecord(std::span<const uint8_t> batch, std::size_t at, std::size_t* size) {
  const uint8_t c = batch[at];
  std::string meaning;
  *size = exchange::record::fixedSize(c);  // the text records set their own
  auto operand = [&](std::size_t i) -> std::string {
    return at + i < batch.size() ? hex(batch[at + i]) : "??";
  };
  switch (c) {
    case code::kReady:
      meaning = "ready";
      break;
    case code::kStatus:
      meaning = "status " + operand(1) + " " + operand(2) + " " + operand(3) + " " + operand(4);
      break;
    case code::kRealTimeStatus:
      meaning = "real-time status " + operand(1);
      break;
    case code::kUnrequested:
      meaning = "code 3 " + operand(1);
      break;
    case code::kIdentification:
      meaning = "identification " + operand(1);
      break;
    case code::kShutdown:
      meaning = "shutdown";
      *size = batch.size() - at;
      break;
    case code::kMicrRead:
    case code::kMicrData:
    case code::kMicrReRead:
    case code::kDiagnostics: {
      const exchange::record::Text line = exchange::record::textLine(batch.subspan(at));
      *size = line.size;
      meaning = std::string(c == code::kDiagnostics ? "diagnostics"
                            : c == code::kMicrRead  ? "MICR line"
                            : c == code::kMicrData  ? "MICR line (10)"
                                                    : "MICR re-read") +
                " \"" + std::string(line.text) + "\"";
      break;
    }
    case code::kMicrException:
      meaning = "MICR exception " + operand(1) + " " + operand(2) + " " + operand(3);
      break;
    case code::kPrinterStatus:
      meaning = "printer status " + operand(1);
      break;
    case code::kStatusInvalid:
      meaning = "status invalid";
      break;
    case code::kCommunication:
      meaning = std::string("communication ") +
                (at + 1 < batch.size() && batch[at + 1] == 0 ? "lost" : "back");
      break;
    case code::kClaimed:
    case code::kClaimRefused:
    case code::kReleased:
    case code::kReleaseRefused: {
      // Claim and release records are measured up to and including their zero byte, not by a fixed
      // size.
      const exchange::record::Text id = exchange::record::zeroText(batch.subspan(at));
      const std::string text(id.text);
      *size = id.size;
      meaning = std::string(c == code::kClaimed        ? "MICR claimed by "
                            : c == code::kClaimRefused ? "MICR claim refused, owner "
                            : c == code::kReleased     ? "MICR released by "
                                                       : "MICR release refused for ") +
                text;
      break;
    }
    case code::kNoEffect:
      meaning = "code 92";
      break;
    default:
      meaning = "unknown code " + hex(c);
      break;
  }
  return meaning;
}

}  // namespace

std::string describeBatch(std::span<const uint8_t> batch) {
  std::string out = std::to_string(batch.size()) + " bytes [";
  for (std::size_t i = 0; i < batch.size(); ++i) out += (i ? " " : "") + hex(batch[i]);
  out += "]";
  std::size_t at = 0;
  const char* separator = " ";
  // Each pass advances by the size the record reported. Only the first meaning follows a blank;
  // later ones follow "; ", as in "... ready; shutdown".
  while (at < batch.size()) {
    std::size_t size = 0;
    out += separator + describeRecord(batch, at, &size);
    separator = "; ";
    at += size;
  }
  return out;
}

}  // namespace mvlmon
