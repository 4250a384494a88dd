// Install: the monitor DLL into the system directory (spooler stopped), the driver files into
// the printer driver directory, then the monitor, driver and printer records.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/spooler.h"
#include "session.h"

namespace setup {

struct SpoolerPause {
  bool stopped = false;
  uint32_t stopError = 0;
};

// Stops the Spooler service and waits until it has stopped; a failure is shown under `caption`.
SpoolerPause StopSpooler(Session& session, const std::string& caption);
// Starts it again after a stop that succeeded, and waits until it answers; returns the start
// error (0 when nothing had to be started).
uint32_t RestartSpooler(Session& session, const SpoolerPause& pause, const std::string& caption);

// The file names of the driver record that CopyDriverFiles fills.
struct DriverFiles {
  std::string driverFile, dataFile, configFile, helpFile;
  std::vector<std::string> dependentFiles;
};

// The product's driver file names, as CopyDriverFiles fills them.
DriverFiles productDriverFiles();

// The records handed to the spooler: the monitor, the driver named after the printer, and the
// printer on its port.
platform::spooler::MonitorInfo2 monitorRecord();
platform::spooler::DriverInfo3 driverRecord(const std::string& printerName,
                                            const DriverFiles& files);
platform::spooler::PrinterInfo2 printerRecord(const std::string& printerName,
                                              const std::string& portName);

// Copies the monitor DLL and the driver files; false when the install must end (no driver
// directory, a cancelled question, a failed driver file copy).
bool CopyDriverFiles(Session& session, DriverFiles* files);

// The whole install; true when the printer was added. Shows every message itself.
bool InstallPrinter(Session& session, const std::string& printerName, const std::string& portName);

}  // namespace setup
