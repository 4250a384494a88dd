#include "init_job.h"

#include <optional>
#include <span>

#include "platform/spooler.h"

namespace mvl {

bool submitInitializationJob(const std::string& printerName, const std::string& text) {
  namespace sp = platform::spooler;
  sp::Printer printer;
  if (!sp::openPrinter(printerName, &printer)) return false;
  const sp::DocInfo1 doc{"My Document", std::nullopt, "RAW"};
  if (!sp::startDocPrinter(printer, doc)) {
    sp::closePrinter(printer);
    return false;
  }
  if (!sp::startPagePrinter(printer)) {
    sp::endDocPrinter(printer);
    sp::closePrinter(printer);
    return false;
  }
  uint32_t written = 0;
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!sp::writePrinter(printer, data, &written) || written != text.size()) {
    sp::endPagePrinter(printer);
    sp::endDocPrinter(printer);
    sp::closePrinter(printer);
    return false;
  }
  if (!sp::endPagePrinter(printer)) {
    sp::endDocPrinter(printer);
    sp::closePrinter(printer);
    return false;
  }
  if (!sp::endDocPrinter(printer)) {
    sp::closePrinter(printer);
    return false;
  }
  return sp::closePrinter(printer);
}

}  // namespace mvl
