#include "string_table.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace mvl {
namespace {

// Sorted by id. Some words end in a blank and some do not; the composers rely on that.
constexpr std::array<std::pair<uint32_t, std::string_view>, 40> kTable{{
    {3, "MVLUserDLLtoLangMon_"},
    {4106, "K160"},
    {10400, "  1234567@MVL "},
    {10401, "System "},
    {10402, "Initialize "},
    {10405, "MVLLangMontoUserDLL_"},
    {10408, "Shutdown"},
    {10409, "Veltrane "},
    {10428, "MICR "},
    {10429, "ReadAndEject "},
    {10431, "ReRead "},
    {10432, "Reset "},
    {10433, "OpenCashDrawer1 "},
    {10434, "Command "},
    {10435, "OpenCashDrawer2 "},
    {10436, "GenerateTone"},
    {10437, "KnifeCut"},
    {10439, "WriteRawData"},
    {10440, "WriteRemoteDiagnostics"},
    {10441, "ReadRemoteDiagnostics"},
    {10444, "ResumePrint"},
    {10500, "RecoverRestart"},
    {10501, "RecoverClear"},
    {10502, "CancelSlipWaiting"},
    {10503, "Printer"},
    {10504, "Offline"},
    {10505, "Error"},
    {10506, "PaperLow"},
    {10507, "Slip"},
    {10508, "PaperJam"},
    {10600, "RealTime"},
    {10601, "RequestToPrinter"},
    {10602, "Status"},
    {10603, "PrinterStatus"},
    {57346, "ReadException "},
    {57347, "SetException "},
    {57348, "SetAndStoreParseParams "},
    {57349, "SetParseParams "},
    {57350, "ClaimMICR "},
    {57352, "ReleaseMICR "},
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
