#include "commands.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "string_table.h"

namespace mvl::commands {
namespace {

// A piece is either a string id or literal text.
struct Piece {
  Piece(uint32_t id) : text(loadString(id)) {}  // NOLINT: implicit on purpose
  Piece(std::string_view literal) : text(literal) {}  // NOLINT
  Piece(const char* literal) : text(literal) {}  // NOLINT
  Piece(const std::string& literal) : text(literal) {}  // NOLINT
  std::string_view text;
};

std::string compose(std::initializer_list<Piece> pieces, std::string_view tid) {
  std::string out(loadString(ids::kPrefix));
  for (const Piece& p : pieces) out += p.text;
  out += tid;
  out += kFormFeed;
  return out;
}

}  // namespace

using namespace ids;

std::string initialize(std::string_view portName, std::string_view tid) {
  return compose({kSystem, kSystem, kInitialize, portName, " ", kModel, " "}, tid);
}
std::string shutdown(std::string_view tid) { return compose({kSystem, kSystem, kShutdown, " "}, tid); }
std::string claimMicr(std::string_view tid) { return compose({kSystem, kSystem, kClaimMicr}, tid); }
std::string releaseMicr(std::string_view tid) { return compose({kSystem, kSystem, kReleaseMicr}, tid); }
std::string resumePrinter(std::string_view tid) {
  return compose({kSystem, kSystem, kResumePrint, " "}, tid);
}
std::string timeoutReset(std::string_view tid) { return compose({kSystem, kSystem, kReset}, tid); }
std::string resetPrinter(std::string_view tid) {
  return compose({kVeltrane, kSystem, kSystem, kReset}, tid);
}
std::string openCashDrawer(std::string_view tid) {
  return compose({kVeltrane, kCommand, kOpenCashDrawer1, " "}, tid);
}
std::string openCashDrawer2(std::string_view tid) {
  return compose({kVeltrane, kCommand, kOpenCashDrawer2, " "}, tid);
}
std::string generateTone(std::string_view tid) {
  return compose({kVeltrane, kCommand, kGenerateTone, " "}, tid);
}
std::string knifeCut(std::string_view tid) { return compose({kVeltrane, kCommand, kKnifeCut, " "}, tid); }
std::string writeRawData(std::string_view data, std::string_view extra, std::string_view tid) {
  return compose({kVeltrane, kCommand, kWriteRawData, " ", data, " ", extra, " "}, tid);
}
std::string writeRemoteDiagnostics(std::string_view text, std::string_view tid) {
  return compose({kVeltrane, kCommand, kWriteRemoteDiagnostics, " ", text, " "}, tid);
}
std::string readRemoteDiagnostics(std::string_view text, std::string_view tid) {
  return compose({kVeltrane, kCommand, kReadRemoteDiagnostics, " ", text, " "}, tid);
}
std::string readAndEject(std::string_view tid) { return compose({kVeltrane, kMicr, kReadAndEject}, tid); }
std::string reRead(std::string_view tid) { return compose({kVeltrane, kMicr, kReRead}, tid); }
std::string readException(int16_t number, std::string_view tid) {
  const std::string n = std::to_string(number);
  return compose({kVeltrane, kMicr, kReadException, n, " "}, tid);
}
std::string setException(int16_t number, uint8_t first, uint8_t second, std::string_view tid) {
  char values[32];
  std::snprintf(values, sizeof values, "%d %d %d ", first, second, number);
  return compose({kVeltrane, kMicr, kSetException, values, " "}, tid);
}
std::string setAndStoreParseParams(std::string_view params, std::string_view tid) {
  return compose({kVeltrane, kMicr, kSetAndStoreParseParams, params, " "}, tid);
}
std::string setParseParams(std::string_view params, std::string_view tid) {
  return compose({kVeltrane, kMicr, kSetParseParams, params, " "}, tid);
}
std::string realTimeRequest(int type, std::string_view tid) {
  constexpr std::array<uint32_t, 3> kWords{kRecoverRestart, kRecoverClear, kCancelSlipWaiting};
  const uint32_t word = kWords.at(static_cast<std::size_t>(type - 1));
  return compose({kVeltrane, kRealTime, " ", kRequestToPrinter, " ", kModel, " ", word, " "}, tid);
}
std::string realTimeStatus(int type, std::string_view tid) {
  constexpr std::array<uint32_t, 6> kWords{kPrinter, kOffline, kError, kPaperLow, kSlip, kPaperJam};
  const uint32_t word = kWords.at(static_cast<std::size_t>(type - 1));
  return compose({kVeltrane, kRealTime, " ", kStatus, " ", kModel, " ", word, " "}, tid);
}
std::string realTimePrinterStatus(std::string_view tid) {
  return compose({kVeltrane, kRealTime, " ", kPrinterStatus, " "}, tid);
}

std::string sectionName(std::string_view systemDirectory, std::string_view portName,
                        std::string_view tid) {
  std::string name(systemDirectory);
  name += '\\';
  name += loadString(kVeltrane);
  name += portName;
  name += tid;
  return name;
}
std::string commandEventName(std::string_view portName, std::string_view tid) {
  std::string name(loadString(kCommandEventPrefix));
  name += portName;
  name += tid;
  return name;
}
std::string answerEventName(std::string_view portName, std::string_view tid) {
  std::string name(loadString(kAnswerEventPrefix));
  name += portName;
  name += tid;
  return name;
}

}  // namespace mvl::commands
