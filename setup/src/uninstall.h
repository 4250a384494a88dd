// Uninstall: the printer and driver of a name, and the monitor, its DLL and the model data file
// when no other installed driver uses them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "session.h"

namespace setup {

enum class UninstallOutcome {
  NotFound,  // no installed driver has that name
  Removed,   // everything there was to remove went (a printer already gone was told)
  Problems,  // found, but a step failed and something that was to go stayed (its message was shown)
};

UninstallOutcome UninstallPrinter(Session& session, const std::string& driverName);

// How many installed version-2 drivers other than `except` (a driver name; letter case ignored)
// have the value `valueName` equal to `text` without regard to case; 0 when the registry cannot
// be read.
int CountDriversUsing(std::string_view valueName, std::string_view text, std::string_view except);

// Deletes the monitor DLL (spooler stopped around it) and the model data file; false when the
// spooler doesn't report the printer driver directory.
bool RemoveDriverFiles(Session& session, bool removeMonitor, bool removeDataFile);

}  // namespace setup
