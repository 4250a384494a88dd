// Feeds arbitrary section contents to the command-text parser; whatever it accepts is executed
// by an emulated printer and its answers are packed and described, as the monitor would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "answers.h"
#include "command_text.h"
#include "exchange/section.h"
#include "k310.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> section(exchange::kSectionSize, 0);
  std::memcpy(section.data(), data, std::min(size, section.size()));
  (void)mvlmon::parseInitializationJob({reinterpret_cast<const char*>(data), size});
  const mvlmon::ParseResult parsed = mvlmon::parseSection(section);
  if (!parsed) return 0;
  static mvlmon::K310 printer;
  mvlmon::Outcome outcome = parsed.command->kind == mvlmon::CommandKind::Shutdown
                                ? printer.connectionEnded(parsed.command->threadId)
                                : printer.execute(*parsed.command);
  std::vector<mvlmon::AnswerRecord> records;
  for (const auto& delivery : outcome.deliveries) records.push_back(delivery.record);
  for (const auto& batch : mvlmon::packBatches(records)) {
    if (batch.size() > mvlmon::kMaxBatch) __builtin_trap();
    (void)mvlmon::describeBatch(batch);
  }
  return 0;
}
