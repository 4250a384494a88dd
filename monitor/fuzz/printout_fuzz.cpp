// Feeds arbitrary print-job data to the emulated printer's page interpreter, cut into two
// writes at a point the input chooses, and encodes every finished sheet as the printer saves it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "printout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::span<const uint8_t> job(data + 1, size - 1);
  mvlmon::Printout printout;
  bool slip = false;
  const mvlmon::Printout::StationRequest request = [&](mvlmon::PrintedSheet::Kind) { return slip = !slip; };
  printout.feed(job.first(std::min(cut, job.size())), request);
  printout.feed(job.subspan(std::min(cut, job.size())), request);
  printout.endOfData();
  for (const mvlmon::PrintedSheet& sheet : printout.takeFinished()) {
    if (sheet.dots.size() != static_cast<std::size_t>(sheet.width) * static_cast<std::size_t>(sheet.height)) __builtin_trap();
    if (sheet.height <= 64) (void)mvlmon::sheetPng(sheet);
    (void)mvlmon::sheetText(sheet);
  }
  return 0;
}
