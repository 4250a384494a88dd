/*
 * Removes the printer and its driver from the spooler, then the monitor and the data file when no
 * other driver needs them. UninstallPrinter finds the driver by name and asks CountDriversUsing
 * whether another driver uses the same monitor or data file; that function reads the spooler's
 * driver keys in the registry. It then deletes the printer, the driver and the monitor, and last
 * hands RemoveDriverFiles what may go from disk. The outcome tells apart a driver not found, a run
 * with problems, and a removal.
 */
#include "uninstall.h"

#include <filesystem>
#include <vector>

#include "install.h"
#include "model_table.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/spooler.h"

namespace setup {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
namespace reg = platform::registry;
namespace err = platform::err;
using namespace install_set;

namespace {
// The trailing backslash lets a subkey name be appended directly when each driver's key is opened.
constexpr std::string_view kDriversKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-2\\";
}  // namespace

int CountDriversUsing(std::string_view valueName, std::string_view text, std::string_view except) {
  reg::Key drivers;
  // A key or count that cannot be read gives 0, the same as no other user.
  if (reg::Key::open(reg::Root::LocalMachine, kDriversKey, &drivers) != 0) return 0;
  uint32_t subkeys = 0;
  if (drivers.queryInfo(&subkeys, nullptr) != 0) return 0;
  int count = 0;
  for (uint32_t i = 0; i < subkeys; ++i) {
    std::string name;
    // The driver being removed is skipped by name, ignoring case, as are subkeys that cannot be
    // listed or opened.
    if (drivers.enumSubkey(i, &name) != 0 || equalsIgnoringCase(name, except)) continue;
    reg::Key driver;
    if (reg::Key::open(reg::Root::LocalMachine, std::string(kDriversKey) + name, &driver) != 0)
      continue;
    const auto value = driver.getString(valueName);
    if (value && equalsIgnoringCase(*value, text)) ++count;
  }
  return count;
}

bool RemoveDriverFiles(Session& session, bool removeMonitor, bool removeDataFile) {
  std::string directory;
  if (!sp::getPrinterDriverDirectory(kEnvironment, &directory)) return false;
  const fs::path driverDirectory = platform::hostPath(directory);
  const std::string dataFile(productModel().dataFile);

  if (removeMonitor) {
    const std::string caption = "Delete File MVLMON.DLL";
    const std::string systemDirectory = platform::systemDirectory();
    const SpoolerPause pause = StopSpooler(session, caption);
    std::error_code ec;
    const fs::path dll = platform::hostPath(systemDirectory + "\\" + std::string(kMonitorDll));
    const uint32_t deleteError =
        fs::remove(dll, ec) ? 0 : (ec ? err::kAccessDenied : err::kFileNotFound);
    const uint32_t startError = RestartSpooler(session, pause, caption);
    // Any of the three failures gives one warning, and the uninstall still goes on.
    if (deleteError != 0 || startError != 0 || pause.stopError != 0) {
      session.show("There may have been an error deleting " + systemDirectory + "\\Mvlmon.dll.",
                   caption, Severity::Warning);
    }
  }
  if (removeDataFile) {
    std::error_code ec;
    // Both the copy in the driver directory and the spooler's copy in its 2 subdirectory go;
    // errors here are ignored.
    fs::remove(driverDirectory / dataFile, ec);
    fs::remove(driverDirectory / "2" / dataFile, ec);
  }
  return true;
}

UninstallOutcome UninstallPrinter(Session& session, const std::string& driverName) {
  std::vector<sp::DriverInfo3> drivers;
  if (!sp::enumPrinterDrivers(kEnvironment, &drivers)) {
    session.ShowSystemError(platform::lastError(), "EnumPrinterDrivers");
    return UninstallOutcome::NotFound;
  }
  const sp::DriverInfo3* entry = nullptr;
  for (const auto& d : drivers) {
    // The driver is matched exactly, while CountDriversUsing compares names without regard to
    // case.
    if (d.name == driverName) {
      entry = &d;
      break;
    }
  }
  if (!entry) {
    session.ShowSetupMessage("Cannot find printer name specified.", Severity::Error);
    return UninstallOutcome::NotFound;
  }

  // Only what the chosen driver itself uses goes, and only when no other driver uses it.
  const std::string dataFile(productModel().dataFile);
  const bool removeMonitor = equalsIgnoringCase(entry->monitorName, kMonitorName) &&
                             CountDriversUsing("Monitor", kMonitorName, entry->name) == 0;
  const bool removeDataFile = equalsIgnoringCase(entry->dataFile, dataFile) &&
                              CountDriversUsing("Data File", dataFile, entry->name) == 0;

  // A printer of that name that is not there leaves nothing to delete: the rest goes on and the
  // end says only what was removed. One that is there and stays is a failure.
  bool printerGone = false;
  bool printerKept = false;
  sp::Printer printer;
  if (sp::openPrinter(driverName, &printer)) {
    if (!sp::deletePrinter(printer)) {
      session.ShowSystemError(platform::lastError(), "DeletePrinter");
      printerKept = true;
    }
    // The printer is deleted or its failure said; closing the handle has nothing to add.
    static_cast<void>(sp::closePrinter(printer));
  } else {
    const uint32_t error = platform::lastError();
    session.ShowSystemError(error, "OpenPrinter");
    (error == err::kInvalidPrinterName ? printerGone : printerKept) = true;
  }

  // The spooler removes the driver's record with it. A driver it refuses to delete (a printer
  // under another name still uses it) keeps its monitor and files.
  if (!sp::deletePrinterDriver(entry->environment, entry->name)) {
    session.ShowSystemError(platform::lastError(), "DeletePrinterDriver");
    session.ShowSetupMessage("Found problems deleting printer", Severity::Error);
    return UninstallOutcome::Problems;
  }

  bool monitorGone = false;
  if (removeMonitor) {
    // An unknown monitor is already gone, so it counts as removed.
    monitorGone = sp::deleteMonitor(entry->environment, kMonitorName) ||
                  platform::lastError() == err::kUnknownPrintMonitor;
  }

  // The monitor DLL is deleted only when its record went too; the data file's removal does not
  // depend on that.
  if (!RemoveDriverFiles(session, removeMonitor && monitorGone, removeDataFile)) {
    session.ShowSetupMessage("Found problems deleting printer", Severity::Error);
    return UninstallOutcome::Problems;
  }
  // A printer that stayed is reported only after the driver, monitor and files have gone.
  if (printerKept) {
    session.ShowSetupMessage("Found problems deleting printer", Severity::Error);
    return UninstallOutcome::Problems;
  }
  // printerGone picks the driver-only message, since no printer was deleted.
  session.ShowSetupMessage(printerGone
                               ? "Printer driver deleted successfully. Please reboot the system."
                               : "Printer deleted successfully. Please reboot the system.");
  return UninstallOutcome::Removed;
}

}  // namespace setup
