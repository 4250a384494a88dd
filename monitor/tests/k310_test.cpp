// The emulated printer: what each command and scenario does to its state and what it answers.
#include <gtest/gtest.h>

#include "k310.h"
#include "support/test_client.h"

namespace {

using namespace mvlmon;
namespace text = mvltest::text;

// Two thread ids stand for two connections; kB is the second one, which is refused the MICR claim
// while kA holds it.
constexpr uint32_t kA = 101;
constexpr uint32_t kB = 202;

// Command texts start with two spaces, which substr(2) drops before parsing, as TestClient::send
// does; a text shorter than two characters would throw. A parse failure fails the test with the
// parser's message and returns a default Command, so the test can go on.
Command parsed(const std::string& commandText) {
  ParseResult result = parseCommandText(std::string_view(commandText).substr(2));
  EXPECT_TRUE(result) << result.error;
  return result.command.value_or(Command{});
}

// Defaults give a scenario that is switched on, has no text and names drawer 0, which fits most
// scenarios.
ScenarioEvent event(Scenario kind, bool on = true, std::string text = {}, int drawer = 0) {
  return ScenarioEvent{kind, on, std::move(text), drawer};
}

// Keeps only the status records of an outcome. The tests count them to see whether a step changed
// the status: one block means a change, none means the status stayed as it was.
std::vector<Delivery> statusBlocks(const Outcome& outcome) {
  std::vector<Delivery> blocks;
  for (const Delivery& d : outcome.deliveries) {
    if (d.record.code() == code::kStatus) blocks.push_back(d);
  }
  return blocks;
}

// The text of the one diagnostics answer of a read.
std::string diagnostics(K310& printer, const std::string& code) {
  // Expects a read to give exactly one delivery and returns the text of the first record in that
  // delivery's batch.
  const Outcome out = printer.execute(parsed(text::readRemoteDiagnostics(code, kA)));
  EXPECT_EQ(out.deliveries.size(), 1u);
  return mvltest::splitBatch(out.deliveries.at(0).record.bytes).at(0).text;
}

TEST(MonitorK310, IdleStatusReportsTheInvertedBitsSet) {
  // On line, no slip: slip present, trailing edge, selected and printable read "not".
  EXPECT_EQ(K310().status(), (StatusBytes{0x00, 0x00, 0x60, 0x03}));
}

// The answer comes in order: a ready record {0}, one code-5 record for each identification byte,
// then the status record, which is code 1 followed by the four idle status bytes. Every delivery
// goes to the thread that initialised.
TEST(MonitorK310, InitializationAnswersReadyIdentificationAndStatus) {
  K310 printer;
  printer.setIdentification({0x40, 0x03, 0x21});
  const Outcome out = printer.initialize(kA);
  std::vector<std::vector<uint8_t>> bytes;
  for (const Delivery& d : out.deliveries) {
    EXPECT_EQ(d.threadId, kA);
    bytes.push_back(d.record.bytes);
  }
  EXPECT_EQ(bytes, (std::vector<std::vector<uint8_t>>{
                       {0}, {5, 0x40}, {5, 0x03}, {5, 0x21}, {1, 0x00, 0x00, 0x60, 0x03}}));
}

// The status block goes to every connection, and its byte 1 is status byte b1. Opening drawer 1
// while drawer 2 is open sets no new bit, so no block follows. The bit clears only when the last
// open drawer closes.
TEST(MonitorK310, CashDrawerShowsInItsBitUntilClosed) {
  K310 printer;
  const Outcome opened = printer.execute(parsed(text::openCashDrawer(2, kA)));
  ASSERT_EQ(statusBlocks(opened).size(), 1u);
  EXPECT_EQ(statusBlocks(opened)[0].threadId, Delivery::kEveryConnection);
  EXPECT_EQ(statusBlocks(opened)[0].record.bytes[1], bits::kDrawer);
  EXPECT_TRUE(statusBlocks(printer.execute(parsed(text::openCashDrawer(1, kA)))).empty());  // no change
  EXPECT_TRUE(statusBlocks(printer.scenario(event(Scenario::DrawerClosed, true, "", 1))).empty());  // 2 still open
  const Outcome closed = printer.scenario(event(Scenario::DrawerClosed, true, "", 2));
  ASSERT_EQ(statusBlocks(closed).size(), 1u);
  EXPECT_EQ(printer.status().b1 & bits::kDrawer, 0);
}

// Each case starts from a fresh printer, so only its own scenario's bits show, on top of the idle
// bytes 00 00 60 03. Each scenario must give exactly one status block.
TEST(MonitorK310, ScenariosSetTheirStatusBits) {
  struct Case {
    Scenario scenario;
    StatusBytes expected;
  };
  const std::vector<Case> cases = {
      {Scenario::PaperLow, {0x00, 0x00, 0x61, 0x03}},
      {Scenario::PaperExhausted, {0x00, 0x00, 0x64, 0x03}},
      {Scenario::DoorOpen, {0x28, 0x00, 0x60, 0x03}},
      {Scenario::MechanicalError, {0x08, 0x04, 0x60, 0x03}},
      {Scenario::KnifeError, {0x08, 0x08, 0x60, 0x03}},
      {Scenario::UnrecoverableError, {0x08, 0x20, 0x60, 0x03}},
      {Scenario::HeadOverTemperature, {0x08, 0x40, 0x60, 0x03}},
      {Scenario::Offline, {0x08, 0x00, 0x60, 0x03}},
      {Scenario::SlipInserted, {0x00, 0x00, 0x00, 0x03}},
  };
  for (const Case& c : cases) {
    K310 printer;
    const Outcome out = printer.scenario(event(c.scenario, true, "", 0));
    ASSERT_EQ(statusBlocks(out).size(), 1u) << out.note;
    EXPECT_EQ(printer.status(), c.expected) << out.note;
  }
}

// "Pay to the order of" is 19 characters, and code 139 then reads 19. On the receipt, the three 0A
// bytes of the data and the one of the second argument make the four line feeds that code 131
// counts.
TEST(MonitorK310, SlipStationSelectionAndPrintability) {
  K310 printer;
  printer.scenario(event(Scenario::SlipInserted));
  printer.execute(parsed(text::selectSlipStation(kA)));
  EXPECT_EQ(printer.status().b4, 0x00);  // selected and printable
  printer.execute(parsed(text::writeRawData("\"Pay to the order of\"", "", kA)));
  EXPECT_EQ(diagnostics(printer, "139"), "19");
  printer.execute(parsed(text::selectReceiptStation(kA)));
  EXPECT_EQ(printer.status().b4, 0x03);
  printer.execute(parsed(text::writeRawData("\"0A 0A 41 0A\"", "\"0A\"", kA)));  // four line feeds
  EXPECT_EQ(diagnostics(printer, "131"), "4");
}

// With the slip station selected and no slip in it, a job prints if it selects the receipt
// station before it prints anything; what it prints before is dropped and fails the job.
TEST(MonitorK310, AJobMaySelectItsStationBeforeItPrints) {
  // The two station selections as raw bytes, so a job can select a station in the middle of its
  // data.
  const std::string selectReceipt = "\x1b\x63\x30\x01", selectSlip = "\x1b\x63\x30\x04";
  struct Case {
    const char* name;
    std::string data;
    bool printed;
    const char* receiptLines;
  };
  // In the "text before the selection" case, the A goes to the empty slip station and is dropped,
  // which fails the job. B and its line feed still print on the receipt, so 131 reads 1 though the
  // job failed.
  const Case cases[] = {
      {"receipt selected first", selectReceipt + "A\n", true, "1"},
      {"receipt selected after a reset", "\x1b\x40" + selectReceipt + "A\n", true, "1"},
      {"nothing selected", "A\n", false, "0"},
      {"text before the selection", "A" + selectReceipt + "B\n", false, "1"},
      {"slip selected", selectSlip + "A\n", false, "0"},
  };
  // Each case uses a fresh printer with the slip station selected and no slip inserted. The job's
  // bytes go straight to printJob, as the spooler's print data would.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K310 printer;
    printer.execute(parsed(text::selectSlipStation(kA)));
    const Outcome out = printer.printJob(std::span(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()));
    EXPECT_EQ(out.notPrinted, c.printed ? Outcome::NotPrinted::No : Outcome::NotPrinted::OutOfPaper) << out.note;
    EXPECT_EQ(diagnostics(printer, "131"), c.receiptLines);
  }
}

// A read with no cheque answers nothing at once and is held as one waiting read. When the cheque
// arrives, the read is answered with two status blocks, station filled and then emptied. kA also
// gets exactly one MICR record, which holds the cheque's line.
TEST(MonitorK310, MicrReadWaitsForAChequeThenAnswersItsLineAndEjects) {
  K310 printer;
  const Outcome waiting = printer.execute(parsed(text::micrReadAndEject(kA)));
  EXPECT_TRUE(waiting.deliveries.empty());
  EXPECT_EQ(printer.waitingReads(), 1u);

  const Outcome inserted = printer.scenario(event(Scenario::ChequeInserted, true, "T021000021T 123456789O 0101"));
  std::vector<std::vector<uint8_t>> forA;
  std::vector<uint8_t> slipByteSeen;
  for (const Delivery& d : inserted.deliveries) {
    if (d.record.code() == code::kStatus) slipByteSeen.push_back(d.record.bytes[3]);
    if (d.threadId == kA) forA.push_back(d.record.bytes);
  }
  EXPECT_EQ(slipByteSeen, (std::vector<uint8_t>{0x00, 0x60}));  // in the station, then ejected
  ASSERT_EQ(forA.size(), 1u);
  EXPECT_EQ(mvltest::splitBatch(forA[0]).at(0).code, code::kMicrRead);
  EXPECT_EQ(mvltest::splitBatch(forA[0]).at(0).text, "T021000021T 123456789O 0101");

  // After the cheque has been ejected, ReRead still answers the last line, and code 143 counts the
  // one cheque read.
  const Outcome reread = printer.execute(parsed(text::micrReRead(kA)));
  EXPECT_EQ(mvltest::splitBatch(reread.deliveries.at(0).record.bytes).at(0).text, "T021000021T 123456789O 0101");
  EXPECT_EQ(diagnostics(printer, "143"), "1");
}

// With a cheque already in the station, the read answers at once and ejects it, so kNoSlip is set
// in b3 afterwards.
TEST(MonitorK310, ChequeAlreadyInTheStationIsReadAtOnce) {
  K310 printer;
  printer.scenario(event(Scenario::ChequeInserted, true, "A1"));
  const Outcome read = printer.execute(parsed(text::micrReadAndEject(kA)));
  ASSERT_FALSE(read.deliveries.empty());
  EXPECT_EQ(read.deliveries[0].record, answer::textLine(code::kMicrRead, "A1"));
  EXPECT_EQ(printer.status().b3 & bits::kNoSlip, bits::kNoSlip);
}

// A granted claim goes to every connection. A refusal goes only to the thread that asked, and it
// names the owner, kA.
TEST(MonitorK310, MicrClaimBelongsToOneThreadAtATime) {
  K310 printer;
  const Outcome granted = printer.execute(parsed(text::claimMicr(kA)));
  ASSERT_EQ(granted.deliveries.size(), 1u);
  EXPECT_EQ(granted.deliveries[0].threadId, Delivery::kEveryConnection);
  EXPECT_EQ(granted.deliveries[0].record, answer::claim(true, kA));

  const Outcome refused = printer.execute(parsed(text::claimMicr(kB)));
  ASSERT_EQ(refused.deliveries.size(), 1u);
  EXPECT_EQ(refused.deliveries[0].threadId, kB);
  EXPECT_EQ(refused.deliveries[0].record, answer::claim(false, kA));

  // Only the owner reads, sets and releases.
  printer.execute(parsed(text::micrReadAndEject(kB)));
  EXPECT_EQ(printer.waitingReads(), 0u);
  EXPECT_EQ(printer.execute(parsed(text::releaseMicr(kB))).deliveries.at(0).record, answer::release(false, kB));
  const Outcome released = printer.execute(parsed(text::releaseMicr(kA)));
  EXPECT_EQ(released.deliveries.at(0).threadId, Delivery::kEveryConnection);
  EXPECT_EQ(released.deliveries.at(0).record, answer::release(true, kA));
  // Owner 0 means no thread holds the claim.
  EXPECT_EQ(printer.micrOwner(), 0u);
}

// Ending kA's connection releases its claim, with the same answer as ReleaseMICR, and drops the
// read it had waiting.
TEST(MonitorK310, EndedConnectionGivesUpItsClaimAndReads) {
  K310 printer;
  printer.execute(parsed(text::claimMicr(kA)));
  printer.execute(parsed(text::micrReadAndEject(kA)));
  const Outcome ended = printer.connectionEnded(kA);
  EXPECT_EQ(ended.deliveries.at(0).record, answer::release(true, kA));
  EXPECT_EQ(printer.micrOwner(), 0u);
  EXPECT_EQ(printer.waitingReads(), 0u);
}

// With nothing read yet, the answer is {code, 0x04, 0, 0}. After SetException 22 with 14 and 15
// and one cheque read, byte 1 is 0x03 and the last two bytes are the values that were set.
TEST(MonitorK310, ExceptionAnswerTellsTheSettingAndTheLastCheque) {
  K310 printer;
  auto exceptionBytes = [&](int number) {
    return printer.execute(parsed(text::micrReadException(number, kA))).deliveries.at(0).record.bytes;
  };
  EXPECT_EQ(exceptionBytes(22), (std::vector<uint8_t>{code::kMicrException, 0x04, 0, 0}));  // nothing read yet
  printer.execute(parsed(text::micrSetException(22, 14, 15, kA)));
  printer.scenario(event(Scenario::ChequeInserted, true, "12?45"));
  printer.execute(parsed(text::micrReadAndEject(kA)));
  EXPECT_EQ(exceptionBytes(22), (std::vector<uint8_t>{code::kMicrException, 0x03, 14, 15}));
}

// Each case uses a fresh printer, so no write leaks into another case's read. Rows with an empty
// write check only the value a read code gives before anything is written.
TEST(MonitorK310, DiagnosticsWritesAndReads) {
  struct Case {
    std::string write;  // diagnostics text written (empty: none)
    std::string readCode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "035", "31000001"},
      {"032 \"SN-42\"", "035", "SN-42"},
      {"033 \"SN-43\"", "131", "1"},  // "& Print" prints one receipt line
      {"036 \"07 311\"", "039", "07 311"},
      {"", "043", "BT310-0101"},
      {"", "047", "5A3C"},
      {"", "051", "FL310-0204"},
      {"", "055", "9E41"},
      {"128 \"500\"", "131", "500"},
      {"129 \"500\"", "131", "501"},
      {"132 \"7\"", "135", "7"},
      {"136 \"1000\"", "139", "1000"},
      {"140 \"12\"", "143", "12"},
      {"144 \"9000\"", "147", "9000"},
      {"128 \"lots\"", "131", "0"},  // not a count: refused
      {"", "999", ""},               // unknown code: an empty answer
  };
  for (const Case& c : cases) {
    K310 printer;
    if (!c.write.empty()) printer.execute(parsed(text::writeRemoteDiagnostics(c.write, kA)));
    EXPECT_EQ(diagnostics(printer, c.readCode), c.expected) << c.write << " / " << c.readCode;
  }
}

// Two cuts read 2 through 135, and writing code 134 sets that tally back to 0. A cut while off
// line does nothing, so the tally stays 0.
TEST(MonitorK310, TalliesCountWhatHappenedAndClearCodesClearThem) {
  K310 printer;
  printer.execute(parsed(text::knifeCut(kA)));
  printer.execute(parsed(text::knifeCut(kA)));
  EXPECT_EQ(diagnostics(printer, "135"), "2");
  printer.execute(parsed(text::writeRemoteDiagnostics("134", kA)));
  EXPECT_EQ(diagnostics(printer, "135"), "0");
  printer.scenario(event(Scenario::Offline));
  printer.execute(parsed(text::knifeCut(kA)));  // off line: no cut
  EXPECT_EQ(diagnostics(printer, "135"), "0");
}

// The printer takes its clock as a callable. The lambda captures now by reference, so moving now
// three hours on advances the printer's clock, and the hours set to 10 read back as 13.
TEST(MonitorK310, HoursOnFollowTheClock) {
  auto now = std::chrono::steady_clock::now();
  K310 printer([&] { return now; });
  printer.execute(parsed(text::writeRemoteDiagnostics("144 \"10\"", kA)));
  now += std::chrono::hours(3);
  EXPECT_EQ(diagnostics(printer, "147"), "13");
}

// Reset clears the mechanical error, since b2 is exactly kUnrecoverable afterwards. It also puts
// the slip station back to not selected and drops the waiting MICR read. The unrecoverable bit
// stays set.
TEST(MonitorK310, ResetAndRecoveryClearWhatTheyClear) {
  K310 printer;
  printer.scenario(event(Scenario::MechanicalError));
  printer.scenario(event(Scenario::UnrecoverableError));
  printer.execute(parsed(text::selectSlipStation(kA)));
  printer.execute(parsed(text::micrReadAndEject(kA)));
  printer.execute(parsed(text::resetPrinter(kA)));
  EXPECT_EQ(printer.status().b2, bits::kUnrecoverable);  // only a power cycle clears that
  EXPECT_EQ(printer.status().b4 & bits::kSlipNotSelected, bits::kSlipNotSelected);
  EXPECT_EQ(printer.waitingReads(), 0u);

  // RecoverRestart clears the knife error, and CancelSlipWaiting drops a read that is waiting for
  // a cheque.
  printer.scenario(event(Scenario::KnifeError));
  printer.execute(parsed(text::realTimeRequest("RecoverRestart", kA)));
  EXPECT_EQ(printer.status().b2 & bits::kKnife, 0);
  printer.execute(parsed(text::micrReadAndEject(kA)));
  printer.execute(parsed(text::realTimeRequest("CancelSlipWaiting", kA)));
  EXPECT_EQ(printer.waitingReads(), 0u);
}

// With paper low and the door open, the real-time answers are code plus one byte: PaperLow and
// Offline both give 0x01, and Printer gives 0x0A. PrinterStatus has its own code and answers 0x15.
TEST(MonitorK310, RealTimeStatusBytes) {
  K310 printer;
  printer.scenario(event(Scenario::PaperLow));
  printer.scenario(event(Scenario::DoorOpen));
  auto realTime = [&](const char* word) {
    return printer.execute(parsed(text::realTimeStatus(word, kA))).deliveries.at(0).record.bytes;
  };
  EXPECT_EQ(realTime("PaperLow"), (std::vector<uint8_t>{code::kRealTimeStatus, 0x01}));
  EXPECT_EQ(realTime("Offline"), (std::vector<uint8_t>{code::kRealTimeStatus, 0x01}));
  EXPECT_EQ(realTime("Printer"), (std::vector<uint8_t>{code::kRealTimeStatus, 0x0A}));
  EXPECT_EQ(printer.execute(parsed(text::realTimePrinterStatus(kA))).deliveries.at(0).record.bytes,
            (std::vector<uint8_t>{code::kPrinterStatus, 0x15}));
}

TEST(MonitorK310, LostCommunicationKeepsCommandsFromThePrinter) {
  K310 printer;
  // Losing communication is reported with the communication record.
  const Outcome lost = printer.scenario(event(Scenario::CommunicationLost, true));
  EXPECT_EQ(lost.deliveries.at(0).record, answer::communication(true));
  // A request that does not reach the printer gets the lost record back, to its sender only;
  // a command that expects no answer gets none.
  EXPECT_TRUE(printer.execute(parsed(text::generateTone(kA))).deliveries.empty());
  const Outcome dropped = printer.execute(parsed(text::realTimePrinterStatus(kA)));
  ASSERT_EQ(dropped.deliveries.size(), 1u);
  EXPECT_EQ(dropped.deliveries[0].threadId, kA);
  EXPECT_EQ(dropped.deliveries[0].record, answer::communication(true));
  EXPECT_FALSE(printer.execute(parsed(text::claimMicr(kA))).deliveries.empty());  // the monitor's own
  // When communication comes back, the communication record comes first and a status record
  // follows it.
  const Outcome back = printer.scenario(event(Scenario::CommunicationLost, false));
  EXPECT_EQ(back.deliveries.at(0).record, answer::communication(false));
  EXPECT_EQ(back.deliveries.at(1).record.code(), code::kStatus);
}

}  // namespace
