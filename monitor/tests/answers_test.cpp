// Answer records and their batches, read back with the library's framing.
#include <gtest/gtest.h>

#include "answers.h"
#include "support/test_client.h"

namespace {

using namespace mvlmon;

// Builds one record of each kind, packs them, and reads the single batch back with the test
// client's splitter, which frames records the way the library does. Only records that carry
// operands or text are then checked field by field.
TEST(MonitorAnswers, RecordsReadBackAsTheLibraryFramesThem) {
  const std::vector<AnswerRecord> records = {
      answer::ready(),
      answer::status({0x04, 0x00, 0x60, 0x03}),
      answer::identification(0x31),
      answer::textLine(code::kMicrRead, "T123456789T 0012"),
      answer::micrException({1, 14, 15}),
      answer::claim(true, 4321),
      answer::release(false, 99),
      answer::communication(true),
      answer::textLine(code::kDiagnostics, ""),
  };
  // These nine records are small enough that packBatches must keep them in one batch. If they
  // spilled over, the ASSERT stops the test before the indexing below.
  const auto batches = packBatches(records);
  ASSERT_EQ(batches.size(), 1u);
  const auto read = mvltest::splitBatch(batches[0]);
  ASSERT_EQ(read.size(), records.size());
  EXPECT_EQ(read[1].operands, (std::vector<uint8_t>{0x04, 0x00, 0x60, 0x03}));
  EXPECT_EQ(read[3].text, "T123456789T 0012");
  EXPECT_EQ(read[4].operands, (std::vector<uint8_t>{1, 14, 15}));
  // claim(true, 4321) reads back under the claimed code, with the owner as the decimal text
  // "4321". release(false, 99) at index 6 reads back as the refused code.
  EXPECT_EQ(read[5].code, code::kClaimed);
  EXPECT_EQ(read[5].text, "4321");
  EXPECT_EQ(read[6].code, code::kReleaseRefused);
  // communication(true) reads back as the single operand 0.
  EXPECT_EQ(read[7].operands, (std::vector<uint8_t>{0})) << "0: the link is down";
  // An empty text line still reads back as its own record, with an empty text.
  EXPECT_EQ(read[8].code, code::kDiagnostics);
  EXPECT_EQ(read[8].text, "");
}

// The text holds 0x01, a carriage return and 200 'x's. The literal is split after "\x01" so that
// the following 'A' is not taken into the hex escape.
TEST(MonitorAnswers, TextLinesKeepToWhatTheLibraryCanRead) {
  // Control bytes would be skipped or end the line, and the line must fit one batch.
  const AnswerRecord line = answer::textLine(code::kDiagnostics, "\x01" "A\rB" + std::string(200, 'x'));
  // The record fills exactly kMaxBatch bytes, so the text has been cut short to fit.
  EXPECT_EQ(line.bytes.size(), kMaxBatch);
  const auto read = mvltest::splitBatch(line.bytes);
  ASSERT_EQ(read.size(), 1u);
  // Each control byte comes back as '?': "\x01" "A\rB" reads as "?A?B".
  EXPECT_EQ(read[0].text.substr(0, 4), "?A?B");
  EXPECT_EQ(read[0].text.size(), kMaxLineText);
}

// Ten 40-character lines cannot share one batch. The nth record read, counted across all batches,
// must be the line of letter 'A'+n, so any reordering or split record fails.
TEST(MonitorAnswers, BatchesStayWithin127BytesAndNeverSplitARecord) {
  std::vector<AnswerRecord> records;
  for (int i = 0; i < 10; ++i) records.push_back(answer::textLine(code::kMicrRead, std::string(40, 'A' + i)));
  const auto batches = packBatches(records);
  std::size_t seen = 0;
  for (const auto& batch : batches) {
    EXPECT_LE(batch.size(), kMaxBatch);
    for (const auto& record : mvltest::splitBatch(batch)) {
      EXPECT_EQ(record.text, std::string(40, 'A' + static_cast<int>(seen)));
      ++seen;
    }
  }
  EXPECT_EQ(seen, records.size());
}

TEST(MonitorAnswers, ShutdownRecordEndsItsBatch) {
  // The batch ends after shutdown: batch 0 holds only the ready and shutdown codes, and status
  // opens batch 1.
  const std::vector<AnswerRecord> records = {answer::ready(), answer::shutdown(), answer::status({})};
  const auto batches = packBatches(records);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<uint8_t>{code::kReady, code::kShutdown}));
  EXPECT_EQ(batches[1][0], code::kStatus);
}

TEST(MonitorAnswers, DescriptionShowsBytesAndMeaning) {
  const auto batches = packBatches(std::vector<AnswerRecord>{answer::ready(), answer::claim(false, 12)});
  // The description gives the byte count, the bytes in hex and each record's meaning, joined by ";
  // ". The owner 12 shows as its ASCII digits 31 32.
  EXPECT_EQ(describeBatch(batches[0]), "5 bytes [00 5B 31 32 00] ready; MICR claim refused, owner 12");
}

}  // namespace
