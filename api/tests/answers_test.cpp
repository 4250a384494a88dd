// Answer batches written by the monitor double: framing, the blocks they complete and the
// status cache.
#include <functional>

#include "monitor_double.h"

namespace mvltest {
namespace {

using ApiAnswers = ConnectionTest;

// Before any answer the block is armed as pending with value -1 and data[0] at 0xFF. The ready
// record, a lone 0 byte, completes it; a second ready finds no request, so nothing posts, and the
// synchronous query then reports 1.
TEST_F(ApiAnswers, ReadyCompletesTheInitRequestOnce) {
  MVL_REQUEST& block = newBlock(41);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &block), MVL_OK);
  EXPECT_EQ(block.pending, 1);
  EXPECT_EQ(block.value, -1);
  EXPECT_EQ(block.data[0], 0xFF);
  send({0});
  EXPECT_EQ(nextBlock(41), &block);
  EXPECT_EQ(block.pending, 0);
  send({0});
  EXPECT_TRUE(quiet());
  EXPECT_EQ(MVLSystem_IsInitialized(handle), 1);
}

// A second async init query replaces the first. The first is posted at once with a timeout reason,
// and the next ready record completes only the second.
TEST_F(ApiAnswers, AReplacedInitRequestIsHandedBack) {
  MVL_REQUEST& first = newBlock(41);
  MVL_REQUEST& second = newBlock(42);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &first), MVL_OK);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &second), MVL_OK);
  EXPECT_EQ(nextBlock(41), &first);
  EXPECT_EQ(first.reason, MVL_REASON_TIMEOUT);
  send({0});
  EXPECT_EQ(nextBlock(42), &second);
}

// 0x77 is no known code, so framing steps over that single byte and still reads the ready after
// it. Code 1 carries four status bytes, so {0, 1, 0x04, 0, 0, 0} is one ready plus one status
// record whose first byte sets the cash drawer bit.
TEST_F(ApiAnswers, FramingConsumesEachRecordAndSkipsUnknownCodes) {
  MVL_REQUEST& block = newBlock(41);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &block), MVL_OK);
  // An unknown byte, then ready; then ready and a status block in six bytes.
  send({0x77, 0});
  EXPECT_EQ(nextBlock(41), &block);
  send({0, 1, 0x04, 0, 0, 0});
  int out = 0;
  EXPECT_EQ(MVL_STAT_GetCashDrawerStatus(handle, &out), MVL_OK);
  EXPECT_EQ(out, 1);
  // The test expects the first 1024 section bytes to read zero once the batch is handled.
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(monitor->bytes()[i], 0) << i;
}

// 0xF0 fits no record format. The batch is written by hand rather than through send(), and
// completion is detected through the handled counter because no block posts.
TEST_F(ApiAnswers, ALengthByteOutsideTheFormatIsNotRead) {
  MVL_REQUEST& block = newBlock(41);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &block), MVL_OK);
  // 0xF0 reads as -16: the ready records after it must not be dispatched.
  monitor->bytes()[0] = 0xF0;
  std::memset(monitor->bytes() + 1, 0, 200);
  // Reading the counter before signalling lets handled() wait for exactly this batch.
  const uint64_t before = mvl::testing::batchesHandled(handle);
  mvl::testing::handOver(handle);
  ASSERT_TRUE(monitor->answerEvent().set());
  ASSERT_TRUE(handled(before));
  EXPECT_TRUE(monitor->consumed());
  EXPECT_TRUE(quiet());
  // The block is still pending and a later ready completes it, so the bad byte ended only that
  // batch.
  EXPECT_EQ(pendingOf(block), 1);
  send({0});
  EXPECT_EQ(nextBlock(41), &block);
}

// Pairs a status getter with whether it reports its bit inverted; an inverted getter reads 1 when
// its bit is clear.
struct Getter {
  const char* name;
  int (*call)(int, int*);
  bool inverted;
};
const Getter kGetters[] = {
    {"CashDrawer", MVL_STAT_GetCashDrawerStatus, false},
    {"Door", MVL_STAT_GetDoorStatus, false},
    {"MechanicalError", MVL_STAT_GetMechanicalErrorStatus, false},
    {"Knife", MVL_STAT_GetKnifeStatus, false},
    {"Unrecoverable", MVL_STAT_IsUnrecoverableError, false},
    {"HeadOverTemperature", MVL_STAT_GetHeadOverTemperature, false},
    {"ReceiptPaperLow", MVL_STAT_IsReceiptPaperLow, false},
    {"ReceiptPaperExhausted", MVL_STAT_IsReceiptPaperExhausted, false},
    {"SlipPresent", MVL_STAT_IsSlipPresent, true},
    {"SlipLeadingEdge", MVL_STAT_IsSlipLeadingEdgePresent, true},
    {"SlipTrailingEdge", MVL_STAT_IsSlipTrailingEdgePresent, true},
    {"SlipSelected", MVL_STAT_IsSlipPaperSelected, true},
    {"SlipPrintable", MVL_STAT_IsSlipPaperPrintable, true},
};

// Before any status record the cache is all zero, so only the five slip getters, which invert
// their bit, report 1.
TEST_F(ApiAnswers, GettersBeforeAnyStatusReportOnlyTheInvertedBits) {
  for (const Getter& g : kGetters) {
    int out = -1;
    EXPECT_EQ(g.call(handle, &out), MVL_OK) << g.name;
    EXPECT_EQ(out, g.inverted ? 1 : 0) << g.name;
  }
}

TEST_F(ApiAnswers, EachGetterReadsItsBit) {
  struct Case {
    const char* name;
    Bytes status;
  };
  // One bit per getter, in kGetters order (slip present and leading edge share one).
  const Case cases[] = {
      {"CashDrawer", {0x04, 0, 0, 0}},   {"Door", {0x20, 0, 0, 0}},
      {"MechanicalError", {0, 0x04, 0, 0}}, {"Knife", {0, 0x08, 0, 0}},
      {"Unrecoverable", {0, 0x20, 0, 0}}, {"HeadOverTemperature", {0, 0x40, 0, 0}},
      {"ReceiptPaperLow", {0, 0, 0x01, 0}}, {"ReceiptPaperExhausted", {0, 0, 0x04, 0}},
      {"SlipPresent", {0, 0, 0x20, 0}},   {"SlipLeadingEdge", {0, 0, 0x20, 0}},
      {"SlipTrailingEdge", {0, 0, 0x40, 0}}, {"SlipSelected", {0, 0, 0, 0x01}},
      {"SlipPrintable", {0, 0, 0, 0x02}},
  };
  // cases and kGetters are walked by the same index, so both lists must keep the same order and
  // length.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The batch is code 1 followed by the four status bytes; for CashDrawer it is {1, 0x04, 0, 0,
    // 0}.
    Bytes batch{1};
    batch.insert(batch.end(), cases[i].status.begin(), cases[i].status.end());
    send(batch);
    int out = -1;
    ASSERT_EQ(kGetters[i].call(handle, &out), MVL_OK);
    EXPECT_EQ(out, kGetters[i].inverted ? 0 : 1);
  }
}

// A subscribed slot posts on the first status record whatever its value, then only when its bit
// changes.
TEST_F(ApiAnswers, StatusBlocksPostSubscribedSlotsFirstAlwaysThenOnChange) {
  MVL_REQUEST& drawer = newBlock(50);
  MVL_REQUEST& slip = newBlock(62);
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_CASH_DRAWER, &drawer, 1), MVL_OK);
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_SLIP_PRESENT, &slip, 1), MVL_OK);
  EXPECT_EQ(drawer.handle, handle);
  send({1, 0, 0, 0, 0});
  EXPECT_EQ(nextBlock(50), &drawer);
  EXPECT_EQ(drawer.value, 0);
  EXPECT_EQ(nextBlock(62), &slip);
  EXPECT_EQ(slip.value, 1) << "slip present is reported inverted";
  // The same bytes again change no bit, so nothing posts.
  send({1, 0, 0, 0, 0});
  EXPECT_TRUE(quiet());
  // 0x04 in the first byte flips only the drawer bit, so only the drawer slot posts, now with
  // value 1.
  send({1, 0x04, 0, 0, 0});
  EXPECT_EQ(nextBlock(50), &drawer);
  EXPECT_EQ(drawer.value, 1);
  EXPECT_EQ(drawer.pending, 0);
  EXPECT_TRUE(quiet());
  // Removing a subscription posts nothing; slots outside 0 to 31 are refused.
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_CASH_DRAWER, nullptr, 0), MVL_OK);
  send({1, 0, 0, 0, 0});
  EXPECT_TRUE(quiet());
  // A null block with 1 as the last argument is refused, while with 0 it removed the subscription
  // above.
  EXPECT_EQ(MVL_STAT_EASB(handle, 32, &drawer, 1), MVL_E_BAD_REQUEST);
  EXPECT_EQ(MVL_STAT_EASB(handle, -1, &drawer, 1), MVL_E_BAD_REQUEST);
  EXPECT_EQ(MVL_STAT_EASB(handle, 3, nullptr, 1), MVL_E_BAD_REQUEST);
}

// Code 25 carries one byte. The communication-failure slot posts 1 when that byte is 0 and 0 when
// it is 1.
TEST_F(ApiAnswers, CommunicationRecordsPostSlotFifteen) {
  MVL_REQUEST& comm = newBlock(65);
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_COMMUNICATION_FAILURE, &comm, 1), MVL_OK);
  send({25, 0});
  EXPECT_EQ(nextBlock(65), &comm);
  EXPECT_EQ(comm.value, 1);
  send({25, 1});
  EXPECT_EQ(nextBlock(65), &comm);
  EXPECT_EQ(comm.value, 0);
}

// Code 20 marks the cached status invalid. Every status getter and GetModelID then fail with
// MVL_E_STATUS_INVALID until a code 1 status record arrives, while commands still go out.
TEST_F(ApiAnswers, InvalidStatusFailsEveryGetterUntilTheNextStatusBlock) {
  send({20});
  for (const Getter& g : kGetters) {
    int out = 0;
    EXPECT_EQ(g.call(handle, &out), MVL_E_STATUS_INVALID) << g.name;
  }
  // GetModelID returns a short, so the expected code is narrowed the same way.
  EXPECT_EQ(MVL_STAT_GetModelID(handle), static_cast<short>(MVL_E_STATUS_INVALID));
  EXPECT_EQ(MVL_CMD_ResetPrinter(handle), MVL_OK) << "commands ignore the cached status";
  ASSERT_TRUE(monitor->take().has_value());
  EXPECT_EQ(MVL_CMD_ResumePrinter(handle), MVL_OK);
  ASSERT_TRUE(monitor->take().has_value());
  send({1, 0, 0, 0, 0});
  int out = 0;
  EXPECT_EQ(MVL_STAT_GetKnifeStatus(handle, &out), MVL_OK);
}

// The identification values read 0 until the records arrive, and answerIdentification supplies
// model, type and ROM version in that order.
TEST_F(ApiAnswers, IdentificationRecordsFillTheThreeGettersInOrder) {
  EXPECT_EQ(MVL_STAT_GetModelID(handle), 0);
  answerIdentification(0x31, 0x02, 0x15);
  EXPECT_EQ(MVL_STAT_GetModelID(handle), 0x31);
  EXPECT_EQ(MVL_STAT_GetTypeID(handle), 0x02);
  EXPECT_EQ(MVL_STAT_GetROMVersion(handle), 0x15);
  EXPECT_TRUE(quiet()) << "identification blocks are never posted";
}

// Code 2 records answer RealTimeStatus requests in the order they were sent, and code 13 answers
// the PrinterStatus request, each with one data byte. Blocks post in batch order, so the printer
// block posts between the two status blocks.
TEST_F(ApiAnswers, RealTimeAnswersCompleteRequestsInTheirOrder) {
  MVL_REQUEST& offline = newBlock(71);
  MVL_REQUEST& slip = newBlock(72);
  MVL_REQUEST& printer = newBlock(73);
  ASSERT_EQ(MVL_RT_SendRealTimeStatus(handle, 2, &offline), MVL_OK);
  ASSERT_TRUE(monitor->take());
  ASSERT_EQ(MVL_RT_SendRealTimeStatus(handle, 5, &slip), MVL_OK);
  ASSERT_TRUE(monitor->take());
  ASSERT_EQ(MVL_RT_SendRealTimePrinterStatus(handle, &printer), MVL_OK);
  ASSERT_TRUE(monitor->take());
  // Status type 2 is kept as both answer code and kind, and the block's timeout is armed when it
  // is sent.
  EXPECT_EQ(offline.answerCode, 2);
  EXPECT_EQ(offline.kind, 2);
  EXPECT_EQ(offline.timeoutArmed, 1);
  EXPECT_EQ(offline.handle, 0) << "the header of real-time blocks is the caller's";
  send({2, 0x12, 13, 0x16, 2, 0x40});
  EXPECT_EQ(nextBlock(71), &offline);
  EXPECT_EQ(nextBlock(73), &printer);
  EXPECT_EQ(nextBlock(72), &slip);
  EXPECT_EQ(offline.data[0], 0x12);
  EXPECT_EQ(slip.data[0], 0x40);
  EXPECT_EQ(printer.data[0], 0x16);
  EXPECT_EQ(printer.pending, 0);
}

// Code 100 carries a text line. Leading bytes such as 0x01, 0x0A and 0x1F are skipped, and the
// text ends at carriage return 0x0D, which is not copied; a lone 0x0D gives an empty string.
TEST_F(ApiAnswers, DiagnosticsTextSkipsLeadingControlBytesAndEndsAtTheCarriageReturn) {
  struct Case {
    Bytes record;
    const char* data;
  };
  const Case cases[] = {
      {{100, 'A', 'B', 'C', 'D', 'E', 0x0D}, "ABCDE"},
      {{100, 0x01, 0x0A, 0x1F, 'X', 'Y', 0x0D}, "XY"},
      {{100, 0x0D}, ""},
  };
  for (const Case& c : cases) {
    MVL_REQUEST& block = newBlock(80);
    ASSERT_EQ(MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("035"), &block), MVL_OK);
    ASSERT_TRUE(monitor->take());
    Bytes batch = c.record;
    batch.push_back(0);  // a ready record after it is still read
    send(batch);
    ASSERT_EQ(nextBlock(80), &block);
    EXPECT_STREQ(reinterpret_cast<const char*>(block.data), c.data);
    EXPECT_EQ(block.pending, 0);
  }
}

// The batch is 127 bytes, code 100 plus 126 'z', with no carriage return, so the line ends with
// the batch and data holds all 126 characters.
TEST_F(ApiAnswers, ALongTextLineStopsAtPosition127) {
  MVL_REQUEST& block = newBlock(80);
  ASSERT_EQ(MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("035"), &block), MVL_OK);
  ASSERT_TRUE(monitor->take());
  Bytes batch{100};
  batch.resize(127, 'z');  // no carriage return within the batch
  send(batch);
  ASSERT_EQ(nextBlock(80), &block);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(block.data)), 126u);
}

}  // namespace
}  // namespace mvltest
