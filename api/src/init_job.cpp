#include "init_job.h"

#include <optional>
#include <span>

#include "platform/spooler.h"

namespace mvl {
namespace {

namespace sp = platform::spooler;

// Ends what a failed job left open. Their results are not looked at: the job has already
// failed, and that first failure is what the caller is told.
bool abandon(sp::Printer& printer, bool pageOpen, bool docOpen) {
  if (pageOpen) static_cast<void>(sp::endPagePrinter(printer));
  if (docOpen) static_cast<void>(sp::endDocPrinter(printer));
  static_cast<void>(sp::closePrinter(printer));
  return false;
}

}  // namespace

bool submitInitializationJob(const std::string& printerName, const std::string& text) {
  sp::Printer printer;
  if (!sp::openPrinter(printerName, &printer)) return false;
  const sp::DocInfo1 doc{"My Document", std::nullopt, "RAW"};
  if (!sp::startDocPrinter(printer, doc)) return abandon(printer, false, false);
  if (!sp::startPagePrinter(printer)) return abandon(printer, false, true);
  uint32_t written = 0;
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!sp::writePrinter(printer, data, &written) || written != text.size()) {
    return abandon(printer, true, true);
  }
  if (!sp::endPagePrinter(printer)) return abandon(printer, false, true);
  if (!sp::endDocPrinter(printer)) return abandon(printer, false, false);
  return sp::closePrinter(printer);
}

}  // namespace mvl
