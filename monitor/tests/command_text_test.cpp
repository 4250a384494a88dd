// Recognising the command texts exactly as the library writes them, and refusing the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "command_text.h"
#include "support/test_client.h"

namespace {

using mvlmon::CommandKind;
namespace text = mvltest::text;

// The thread id every section is parsed for. A text written for any other id is refused.
constexpr uint32_t kTid = 1234;

// One valid command text, with the kind and the flattened argument field the parser must produce
// from it.
struct Recognised {
  std::string text;  // with the two leading blanks
  CommandKind kind;
  std::string field;  // the argument field that must come through (port, data/extra, text)
};

// The section as the library leaves it: length byte (text length - 2), then the text.
std::vector<uint8_t> sectionOf(const std::string& commandText) {
  // The buffer is zero-padded to 1024 bytes, so a length byte that overshoots the text reads into
  // padding instead of past the buffer.
  std::vector<uint8_t> section(1024, 0);
  // The two leading blanks are neither counted nor copied. The KnifeCut text for 1234 is 45
  // characters, so its length byte is 43.
  section[0] = static_cast<uint8_t>(commandText.size() - 2);
  std::memcpy(section.data() + 1, commandText.data() + 2, commandText.size() - 2);
  return section;
}

// Flattens each kind's own fields into one string, so a single table can compare every kind. Kinds
// without a dedicated field fall back to text.
std::string fieldOf(const mvlmon::Command& c) {
  switch (c.kind) {
    case CommandKind::Initialize: return c.portName;
    case CommandKind::WriteRawData: return c.data + "|" + c.extra;
    case CommandKind::MicrReadException: return std::to_string(c.exceptionNumber);
    case CommandKind::MicrSetException:
      // The order is firstValue, secondValue, exceptionNumber. micrSetException(22, 14, 14) yields
      // "14,14,22", so the builder's first argument becomes the exception number.
      return std::to_string(c.firstValue) + "," + std::to_string(c.secondValue) + "," + std::to_string(c.exceptionNumber);
    case CommandKind::RealTimeRequest:
    // The real-time word comes through as its number: "CancelSlipWaiting" gives 3 and "PaperJam"
    // gives 6.
    case CommandKind::RealTimeStatus: return std::to_string(c.realTimeType);
    default: return c.text;
  }
}

// selectSlipStation has no kind of its own. It parses as WriteRawData carrying its byte string.
TEST(MonitorCommandText, EveryTextOfTheLibraryIsRecognised) {
  const std::vector<Recognised> cases = {
      {text::initialize("LPT1:", kTid), CommandKind::Initialize, "LPT1:"},
      {text::initialize("weird K160 port", kTid), CommandKind::Initialize, "weird K160 port"},
      {text::shutdown(kTid), CommandKind::Shutdown, ""},
      {text::claimMicr(kTid), CommandKind::ClaimMicr, ""},
      {text::releaseMicr(kTid), CommandKind::ReleaseMicr, ""},
      {text::resumePrinter(kTid), CommandKind::ResumePrint, ""},
      {text::timeoutReset(kTid), CommandKind::TimeoutReset, ""},
      {text::resetPrinter(kTid), CommandKind::ResetPrinter, ""},
      {text::openCashDrawer(1, kTid), CommandKind::OpenCashDrawer1, ""},
      {text::openCashDrawer(2, kTid), CommandKind::OpenCashDrawer2, ""},
      {text::generateTone(kTid), CommandKind::GenerateTone, ""},
      {text::knifeCut(kTid), CommandKind::KnifeCut, ""},
      {text::writeRawData("\"AB CD\"", "\"E F\"", kTid), CommandKind::WriteRawData, "\"AB CD\"|\"E F\""},
      {text::writeRawData("plain", "", kTid), CommandKind::WriteRawData, "plain|"},
      {text::selectSlipStation(kTid), CommandKind::WriteRawData, "\"1B 63 30 04 1C\"|"},
      {text::writeRemoteDiagnostics("032 \"AB\"", kTid), CommandKind::WriteRemoteDiagnostics, "032 \"AB\""},
      {text::readRemoteDiagnostics("035", kTid), CommandKind::ReadRemoteDiagnostics, "035"},
      {text::micrReadAndEject(kTid), CommandKind::MicrReadAndEject, ""},
      {text::micrReRead(kTid), CommandKind::MicrReRead, ""},
      {text::micrReadException(-22, kTid), CommandKind::MicrReadException, "-22"},
      {text::micrSetException(22, 14, 14, kTid), CommandKind::MicrSetException, "14,14,22"},
      {text::micrSetAndStoreParseParams("\"S 018 A\"", kTid), CommandKind::MicrSetAndStoreParseParams, "\"S 018 A\""},
      {text::micrSetParseParams("", kTid), CommandKind::MicrSetParseParams, ""},
      {text::realTimeRequest("CancelSlipWaiting", kTid), CommandKind::RealTimeRequest, "3"},
      {text::realTimeStatus("PaperJam", kTid), CommandKind::RealTimeStatus, "6"},
      {text::realTimePrinterStatus(kTid), CommandKind::RealTimePrinterStatus, ""},
  };
  for (const Recognised& c : cases) {
    // Labels every failure inside the loop with the readable command text.
    SCOPED_TRACE(mvlmon::printable(c.text));
    // A ParseResult converts to false on refusal, and its error then says why.
    const mvlmon::ParseResult result = mvlmon::parseSection(sectionOf(c.text), kTid);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.command->kind, c.kind);
    EXPECT_EQ(result.command->threadId, kTid);
    EXPECT_EQ(fieldOf(*result.command), c.field);
  }
}

// The section is built by hand rather than by the builder, so a builder and parser that agree on a
// wrong form still fail here. "1234567@MVL Veltrane Command KnifeCut 1234" is 42 characters, plus
// the form feed.
TEST(MonitorCommandText, KnifeCutSectionIsTheDocumentedBytes) {
  // Length 43, then the 42 characters and a form feed.
  std::vector<uint8_t> section(1024, 0);
  const std::string body = "1234567@MVL Veltrane Command KnifeCut 1234\x0C";
  section[0] = 43;
  std::memcpy(section.data() + 1, body.data(), body.size());
  EXPECT_EQ(mvlmon::parseSection(section, 1234).command->kind, CommandKind::KnifeCut);
}

// Each case differs from a valid text in one way only, and every refusal must carry a non-empty
// reason.
TEST(MonitorCommandText, MalformedTextsAreRefused) {
  struct Bad {
    const char* what;
    std::vector<uint8_t> section;
  };
  // Shifts only the length byte and leaves the text as it is, so only the length is wrong.
  auto withLength = [](const std::string& commandText, int delta) {
    std::vector<uint8_t> s = sectionOf(commandText);
    s[0] = static_cast<uint8_t>(s[0] + delta);
    return s;
  };
  // The length still matches, but the text no longer ends with a form feed.
  std::string noFormFeed = text::knifeCut(kTid);
  noFormFeed.back() = ' ';
  // A byte above 0x7F inside an otherwise valid raw-data text.
  std::string highByte = text::writeRawData("\"caf\xE9\"", "", kTid);
  // "length zero" subtracts the full counted length, so the length byte becomes 0. The
  // out-of-range cases use 256 as a value and 40000 as an exception number.
  const std::vector<Bad> cases = {
      {"no form feed", sectionOf(noFormFeed)},
      {"length one short", withLength(text::knifeCut(kTid), -1)},
      {"length one long", withLength(text::knifeCut(kTid), +1)},
      {"length zero", withLength(text::knifeCut(kTid), -static_cast<int>(text::knifeCut(kTid).size() - 2))},
      {"unknown word", sectionOf("  1234567@MVL Veltrane Command KnifeCutt 1234\x0C")},
      {"single blank where two belong", sectionOf("  1234567@MVL Veltrane Command OpenCashDrawer1 1234\x0C")},
      {"missing tag", sectionOf("  1234568@MVL Veltrane Command KnifeCut 1234\x0C")},
      {"byte above 0x7F", sectionOf(highByte)},
      {"another thread's id", sectionOf(text::knifeCut(kTid + 1))},
      {"leading zero in the id", sectionOf("  1234567@MVL Veltrane Command KnifeCut 01234\x0C")},
      {"no thread id", sectionOf("  1234567@MVL Veltrane Command KnifeCut \x0C")},
      {"unknown real-time word", sectionOf(text::realTimeRequest("Explode", kTid))},
      {"exception value out of range", sectionOf(text::micrSetException(22, 256, 14, kTid))},
      {"exception number out of range", sectionOf(text::micrReadException(40000, kTid))},
      {"diagnostics without a code", sectionOf(text::readRemoteDiagnostics("", kTid))},
      {"initialize without port", sectionOf(text::initialize("", kTid))},
  };
  for (const Bad& c : cases) {
    const mvlmon::ParseResult result = mvlmon::parseSection(c.section, kTid);
    EXPECT_FALSE(result) << c.what;
    EXPECT_FALSE(result.error.empty()) << c.what;
  }
}

// parseInitializationJob takes the whole text, two blanks included.
TEST(MonitorCommandText, InitializationJobNeedsTheTwoBlanksAndAnInitializeText) {
  const mvlmon::ParseResult job = mvlmon::parseInitializationJob(text::initialize("COM2:", 77));
  ASSERT_TRUE(job) << job.error;
  EXPECT_EQ(job.command->portName, "COM2:");
  EXPECT_EQ(job.command->threadId, 77u);
  // Dropping one leading blank is refused. A well-formed KnifeCut text is also refused, because it
  // is not an Initialize.
  EXPECT_FALSE(mvlmon::parseInitializationJob(text::initialize("COM2:", 77).substr(1)));
  EXPECT_FALSE(mvlmon::parseInitializationJob(text::knifeCut(77)));
}

}  // namespace
