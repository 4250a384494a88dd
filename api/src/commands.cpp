/*
 * Builds every command text and kernel-object name of a connection. Each public function hands a
 * fixed form of words from the exchange, the connection's thread-id text and any arguments to
 * exchange::composeText. composeText is given loadWord to fetch each word: most words come from
 * the string table by their id, and the blank comes from the exchange's word table. Arguments pass
 * through unchanged, and numeric ones are turned into text first. The three name functions build
 * on the exchange's naming helpers in the same way.
 */
#include "commands.h"

#include <initializer_list>
#include <span>
#include <string>

#include "exchange/command_text.h"
#include "exchange/names.h"
#include "string_table.h"

namespace mvl::commands {
namespace {

using exchange::Word;
namespace form = exchange::form;

// A word by its string id; the blank between pieces is no string of the table.
std::string_view loadWord(Word word) {
  // Only Blank bypasses the table; every other word needs an id that wordId maps and loadString
  // resolves.
  return word == Word::Blank ? exchange::wordText(word) : loadString(wordId(word));
}

std::string compose(std::span<const Word> pieces, std::string_view tid,
                    std::initializer_list<std::string_view> arguments = {}) {
  // loadWord is passed in as the word loader; the thread-id text and the arguments go in exactly
  // as given.
  return exchange::composeText(pieces, arguments, tid, loadWord);
}

// The section's name starts with the word's string.
static_assert(exchange::wordText(Word::Veltrane) == exchange::kSectionPrefix);

}  // namespace

std::string initialize(std::string_view portName, std::string_view tid) {
  // The port name is the single argument of the initialize form.
  return compose(form::kInitialize, tid, {portName});
}
std::string shutdown(std::string_view tid) { return compose(form::kShutdown, tid); }
std::string claimMicr(std::string_view tid) { return compose(form::kClaimMicr, tid); }
std::string releaseMicr(std::string_view tid) { return compose(form::kReleaseMicr, tid); }
std::string resumePrinter(std::string_view tid) { return compose(form::kResumePrint, tid); }
std::string timeoutReset(std::string_view tid) { return compose(form::kTimeoutReset, tid); }
std::string resetPrinter(std::string_view tid) { return compose(form::kResetPrinter, tid); }
std::string openCashDrawer(std::string_view tid) { return compose(form::kOpenCashDrawer1, tid); }
std::string openCashDrawer2(std::string_view tid) { return compose(form::kOpenCashDrawer2, tid); }
std::string generateTone(std::string_view tid) { return compose(form::kGenerateTone, tid); }
std::string knifeCut(std::string_view tid) { return compose(form::kKnifeCut, tid); }
std::string writeRawData(std::string_view data, std::string_view extra, std::string_view tid) {
  return compose(form::kWriteRawData, tid, {data, extra});
}
std::string writeRemoteDiagnostics(std::string_view text, std::string_view tid) {
  return compose(form::kWriteRemoteDiagnostics, tid, {text});
}
std::string readRemoteDiagnostics(std::string_view text, std::string_view tid) {
  return compose(form::kReadRemoteDiagnostics, tid, {text});
}
std::string readAndEject(std::string_view tid) { return compose(form::kReadAndEject, tid); }
std::string reRead(std::string_view tid) { return compose(form::kReRead, tid); }
std::string readException(int16_t number, std::string_view tid) {
  // The number goes in as decimal text, after promotion to int: -3 becomes "-3".
  return compose(form::kReadException, tid, {std::to_string(number)});
}
std::string setException(int16_t number, uint8_t first, uint8_t second, std::string_view tid) {
  // exceptionValues turns the number and both byte values into the single argument text of the
  // form.
  return compose(form::kSetException, tid, {exchange::exceptionValues(number, first, second)});
}
std::string setAndStoreParseParams(std::string_view params, std::string_view tid) {
  return compose(form::kSetAndStoreParseParams, tid, {params});
}
std::string setParseParams(std::string_view params, std::string_view tid) {
  return compose(form::kSetParseParams, tid, {params});
}
std::string realTimeRequest(int type, std::string_view tid) {
  // Types are 1-based, so type 2 picks the second word. An out-of-range type makes at() throw
  // std::out_of_range, which the exports' catch-all returns as MVL_E_EXCEPTION.
  // MVL_RT_SendRealTimeRequest refuses anything outside 1 to 3 before calling.
  const Word word = form::kRealTimeRequestWords.at(static_cast<std::size_t>(type - 1));
  return compose(form::kRealTimeRequest, tid, {loadWord(word)});
}
std::string realTimeStatus(int type, std::string_view tid) {
  // Same 1-based lookup. MVL_RT_SendRealTimeStatus maps any type outside 1 to 6 to 1 before
  // calling, so only indices 0 to 5 are reached from there.
  const Word word = form::kRealTimeStatusWords.at(static_cast<std::size_t>(type - 1));
  return compose(form::kRealTimeStatus, tid, {loadWord(word)});
}
std::string realTimePrinterStatus(std::string_view tid) {
  return compose(form::kRealTimePrinterStatus, tid);
}

std::string sectionName(std::string_view systemDirectory, std::string_view portName,
                        std::string_view tid) {
  // The name combines the whole system directory, the port, the thread id and the kVeltrane word
  // loaded from the table.
  return exchange::sectionName(systemDirectory, portName, tid, loadString(ids::kVeltrane));
}
std::string commandEventName(std::string_view portName, std::string_view tid) {
  // The command and answer event names share the port and thread id and differ only in the prefix
  // loaded from the table.
  return exchange::connectionName(loadString(ids::kCommandEventPrefix), portName, tid);
}
std::string answerEventName(std::string_view portName, std::string_view tid) {
  return exchange::connectionName(loadString(ids::kAnswerEventPrefix), portName, tid);
}

}  // namespace mvl::commands
