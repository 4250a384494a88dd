/*
 * Maps numeric string ids to the exchange's texts through one constant table kept sorted by id,
 * and checked at compile time for order and for covering the command words. loadString finds an id
 * by binary search and throws when it is absent; wordId scans the table for the entry built from a
 * given word. Entries built from a plain text, like the event-name prefixes, carry no word, so
 * wordId never returns their ids.
 */
#include "string_table.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "exchange/command_text.h"
#include "exchange/names.h"

namespace mvl {
namespace {

// Sorted by id. The texts are the exchange's: a word, or the prefix of an event's name.
struct Entry {
  constexpr Entry(uint32_t id, exchange::Word word)
      : id(id), text(exchange::wordText(word)), word(word) {}
  // A text-only entry leaves word empty, and an empty optional compares unequal to every Word.
  constexpr Entry(uint32_t id, std::string_view text) : id(id), text(text) {}
  uint32_t id;
  std::string_view text;
  std::optional<exchange::Word> word;
};
using exchange::Word;
constexpr std::array<Entry, 40> kTable{{
    {ids::kCommandEventPrefix, exchange::kCommandEventPrefix},
    {ids::kModel, Word::Model},
    {ids::kPrefix, Word::Prefix},
    {ids::kSystem, Word::System},
    {ids::kInitialize, Word::Initialize},
    {ids::kAnswerEventPrefix, exchange::kAnswerEventPrefix},
    {ids::kShutdown, Word::Shutdown},
    {ids::kVeltrane, Word::Veltrane},
    {ids::kMicr, Word::Micr},
    {ids::kReadAndEject, Word::ReadAndEject},
    {ids::kReRead, Word::ReRead},
    {ids::kReset, Word::Reset},
    {ids::kOpenCashDrawer1, Word::OpenCashDrawer1},
    {ids::kCommand, Word::Command},
    {ids::kOpenCashDrawer2, Word::OpenCashDrawer2},
    {ids::kGenerateTone, Word::GenerateTone},
    {ids::kKnifeCut, Word::KnifeCut},
    {ids::kWriteRawData, Word::WriteRawData},
    {ids::kWriteRemoteDiagnostics, Word::WriteRemoteDiagnostics},
    {ids::kReadRemoteDiagnostics, Word::ReadRemoteDiagnostics},
    {ids::kResumePrint, Word::ResumePrint},
    {ids::kRecoverRestart, Word::RecoverRestart},
    {ids::kRecoverClear, Word::RecoverClear},
    {ids::kCancelSlipWaiting, Word::CancelSlipWaiting},
    {ids::kPrinter, Word::Printer},
    {ids::kOffline, Word::Offline},
    {ids::kError, Word::Error},
    {ids::kPaperLow, Word::PaperLow},
    {ids::kSlip, Word::Slip},
    {ids::kPaperJam, Word::PaperJam},
    {ids::kRealTime, Word::RealTime},
    {ids::kRequestToPrinter, Word::RequestToPrinter},
    {ids::kStatus, Word::Status},
    {ids::kPrinterStatus, Word::PrinterStatus},
    {ids::kReadException, Word::ReadException},
    {ids::kSetException, Word::SetException},
    {ids::kSetAndStoreParseParams, Word::SetAndStoreParseParams},
    {ids::kSetParseParams, Word::SetParseParams},
    {ids::kClaimMicr, Word::ClaimMicr},
    {ids::kReleaseMicr, Word::ReleaseMicr},
}};

constexpr bool sorted() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    // Using >= rejects a duplicate id as well, so an id matches at most one entry.
    if (kTable[i - 1].id >= kTable[i].id) return false;
  }
  return true;
}
static_assert(sorted(), "string table must be sorted by id");

// Every word but the blank between pieces has its id.
constexpr bool everyWord() {
  // Only enum values from Prefix up to, but not including, Blank are checked; values outside that
  // range are never required to be in the table.
  for (auto w = static_cast<uint8_t>(Word::Prefix); w < static_cast<uint8_t>(Word::Blank); ++w) {
    const bool found = std::any_of(kTable.begin(), kTable.end(),
                                   [&](const Entry& e) { return e.word == static_cast<Word>(w); });
    if (!found) return false;
  }
  return true;
}
static_assert(everyWord(), "every command word must be in the string table");

}  // namespace

std::string_view loadString(uint32_t id) {
  const auto end = kTable.end();
  // lower_bound gives the first entry whose id is not below the key: for 10430 it lands on kReRead
  // (10431), whose id differs, so the lookup throws.
  auto it = std::lower_bound(kTable.begin(), end, id,
                             [](const Entry& entry, uint32_t key) { return entry.id < key; });
  if (it == end || it->id != id) throw std::out_of_range("string id not in table");
  return it->text;
}

uint32_t wordId(exchange::Word word) {
  for (const Entry& entry : kTable) {
    // The table is scanned in order because it is sorted by id, not by word.
    if (entry.word == word) return entry.id;
  }
  throw std::out_of_range("word not in table");
}

}  // namespace mvl
