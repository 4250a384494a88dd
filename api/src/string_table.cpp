#include "string_table.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace mvl {
namespace {

// Sorted by id. Some words end in a blank and some do not; the composers rely on that.
constexpr std::array<std::pair<uint32_t, std::string_view>, 40> kTable{{
    {ids::kCommandEventPrefix, "MVLUserDLLtoLangMon_"},
    {ids::kModel, "K160"},
    {ids::kPrefix, "  1234567@MVL "},
    {ids::kSystem, "System "},
    {ids::kInitialize, "Initialize "},
    {ids::kAnswerEventPrefix, "MVLLangMontoUserDLL_"},
    {ids::kShutdown, "Shutdown"},
    {ids::kVeltrane, "Veltrane "},
    {ids::kMicr, "MICR "},
    {ids::kReadAndEject, "ReadAndEject "},
    {ids::kReRead, "ReRead "},
    {ids::kReset, "Reset "},
    {ids::kOpenCashDrawer1, "OpenCashDrawer1 "},
    {ids::kCommand, "Command "},
    {ids::kOpenCashDrawer2, "OpenCashDrawer2 "},
    {ids::kGenerateTone, "GenerateTone"},
    {ids::kKnifeCut, "KnifeCut"},
    {ids::kWriteRawData, "WriteRawData"},
    {ids::kWriteRemoteDiagnostics, "WriteRemoteDiagnostics"},
    {ids::kReadRemoteDiagnostics, "ReadRemoteDiagnostics"},
    {ids::kResumePrint, "ResumePrint"},
    {ids::kRecoverRestart, "RecoverRestart"},
    {ids::kRecoverClear, "RecoverClear"},
    {ids::kCancelSlipWaiting, "CancelSlipWaiting"},
    {ids::kPrinter, "Printer"},
    {ids::kOffline, "Offline"},
    {ids::kError, "Error"},
    {ids::kPaperLow, "PaperLow"},
    {ids::kSlip, "Slip"},
    {ids::kPaperJam, "PaperJam"},
    {ids::kRealTime, "RealTime"},
    {ids::kRequestToPrinter, "RequestToPrinter"},
    {ids::kStatus, "Status"},
    {ids::kPrinterStatus, "PrinterStatus"},
    {ids::kReadException, "ReadException "},
    {ids::kSetException, "SetException "},
    {ids::kSetAndStoreParseParams, "SetAndStoreParseParams "},
    {ids::kSetParseParams, "SetParseParams "},
    {ids::kClaimMicr, "ClaimMICR "},
    {ids::kReleaseMicr, "ReleaseMICR "},
}};

constexpr bool sorted() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].first >= kTable[i].first) return false;
  }
  return true;
}
static_assert(sorted(), "string table must be sorted by id");

}  // namespace

std::string_view loadString(uint32_t id) {
  const auto end = kTable.end();
  auto it = std::lower_bound(kTable.begin(), end, id,
                             [](const auto& entry, uint32_t key) { return entry.first < key; });
  if (it == end || it->first != id) throw std::out_of_range("string id not in table");
  return it->second;
}

}  // namespace mvl
