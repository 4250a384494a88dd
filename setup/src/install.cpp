/*
 * Installs the printer in three stages. The monitor DLL goes into the system directory with the
 * Spooler service stopped around the copy. The driver files go into the printer driver directory.
 * Then the monitor, driver and printer records go to the spooler. CopyDriverFiles fills the
 * DriverFiles that driverRecord turns into the driver record, so InstallPrinter must copy before
 * it adds records. Every failure is shown as a box through the Session, and the explain helpers
 * then add a terminal note on what the box's words mean on this machine.
 */
#include "install.h"

#include <filesystem>

#include "file_copy.h"
#include "model_table.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "platform/spooler.h"

namespace setup {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
namespace err = platform::err;
using namespace install_set;

namespace {

// The installation directory: where setup itself is.
std::string installationDirectory() {
  std::error_code ec;
  // /proc/self/exe links to setup's own executable; when it cannot be read the message names the
  // directory in words instead.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("the directory of setup") : self.parent_path().string();
}

// On the terminal, after the box: why the Spooler service could not be paused or resumed.
void explainService(Session& session, const std::string& what, uint32_t code) {
  session.explain("the Spooler service of the machine root " + platform::machineRoot().string() +
                  " could not be " + what + ": " + platform::services::failureText(code) +
                  " (its log is " + (platform::machineRoot() / "run" / "spoolerd.log").string() +
                  ")");
}

// On the terminal, after the box: where the file is on disk and why it could not be copied.
void explainCopy(Session& session, const std::string& name, const fs::path& target, uint32_t code) {
  std::error_code ec;
  const fs::path source = fs::absolute(session.sourceDirectory / name, ec).lexically_normal();
  // Only a missing source gets the hint about the current directory; a kFileNotFound whose source
  // exists falls to the generic text.
  if (code == err::kFileNotFound && !fs::exists(source, ec)) {
    session.explain(source.string() +
                    " does not exist: setup takes the kit's files from the "
                    "current directory; run it in its installation directory, where setup is (" +
                    installationDirectory() + ")");
    return;
  }
  session.explain("cannot copy " + source.string() + " to " + target.string() + ": " +
                  platform::systemErrorText(code));
}

}  // namespace

SpoolerPause StopSpooler(Session& session, const std::string& caption) {
  // The service manager's stop returns once the service has ended, so the monitor DLL is free
  // when this returns; no fixed wait.
  if (session.services.stop(kSpoolerService)) return {true, 0};
  // A failed stop leaves stopped false, so RestartSpooler later starts nothing; a failure that
  // left no code is not shown.
  SpoolerPause pause{false, platform::lastError()};
  if (pause.stopError != 0) {
    session.ShowSystemError(pause.stopError, caption);
    explainService(session, "stopped", pause.stopError);
  }
  return pause;
}

uint32_t RestartSpooler(Session& session, const SpoolerPause& pause, const std::string& caption) {
  // Only a stop that succeeded is undone, so a failed stop never leads to a start.
  if (!pause.stopped) return 0;
  if (session.services.start(kSpoolerService)) return 0;
  const uint32_t startError = platform::lastError();
  if (startError != 0) {
    session.ShowSystemError(startError, caption);
    explainService(session, "started again", startError);
  }
  return startError;
}

namespace {

// Where a file goes in the machine root, its directory made; empty (after the message) when the
// root is refused.
fs::path targetOf(Session& session, const std::string& windowsPath, const std::string& caption) {
  std::string problem;
  // The Windows path becomes a host path under the machine root; an empty result means it was
  // refused, and problem says why.
  fs::path target = platform::hostPathForWriting(windowsPath, &problem);
  if (target.empty()) session.show(problem, caption, Severity::Error);
  return target;
}

// A driver file from the source directory into the printer driver directory; false (after the
// message) when the install must end.
bool copyDriverFile(Session& session, const std::string& driverDirectory, const std::string& name) {
  const fs::path target = targetOf(session, driverDirectory + "\\" + name, "Copy File Data File.");
  if (target.empty()) return false;
  const uint32_t rc = CopyIfNewer(session, name, target);
  if (rc == 0) return true;
  // A cancelled question ends the install without another box, since the user chose it.
  if (rc != err::kCancelled) {
    session.ShowSystemError(rc, "Copy File Data File.");
    explainCopy(session, name, target, rc);
  }
  return false;
}

}  // namespace

DriverFiles productDriverFiles() {
  const ModelRow& model = productModel();
  DriverFiles files;
  files.driverFile = kDriverFile;
  files.dataFile = model.dataFile;
  files.configFile = kConfigFile;
  files.helpFile = kHelpFile;
  files.dependentFiles.assign(model.dependentFiles.begin(), model.dependentFiles.end());
  return files;
}

sp::MonitorInfo2 monitorRecord() {
  return {std::string(kMonitorName), std::nullopt, std::string(kMonitorDll)};
}

sp::DriverInfo3 driverRecord(const std::string& printerName, const DriverFiles& files) {
  sp::DriverInfo3 driver;
  driver.version = kDriverVersion;
  driver.name = printerName;
  driver.environment = std::string(kEnvironment);
  driver.driverPath = files.driverFile;
  driver.dataFile = files.dataFile;
  driver.configFile = files.configFile;
  driver.helpFile = files.helpFile;
  driver.dependentFiles = files.dependentFiles;
  driver.monitorName = std::string(kMonitorName);
  driver.defaultDatatype.clear();
  return driver;
}

sp::PrinterInfo2 printerRecord(const std::string& printerName, const std::string& portName) {
  sp::PrinterInfo2 printer;
  printer.printerName = printerName;
  printer.portName = portName;
  // The driver added by driverRecord carries the printer's name, so this name ties the printer to
  // that driver.
  printer.driverName = printerName;
  printer.printProcessor = std::string(kPrintProcessor);
  printer.datatype = std::string(kDatatype);
  printer.attributes = kAttributesQueued;
  printer.priority = kPriority;
  return printer;
}

bool CopyDriverFiles(Session& session, DriverFiles* files) {
  std::string directory;
  if (!sp::getPrinterDriverDirectory(kEnvironment, &directory)) return false;
  const std::string& driverDirectory = directory;
  const ModelRow& model = productModel();
  *files = productDriverFiles();
  // Cleared so that the list names only dependent files actually copied, in table order; an early
  // return leaves it partial.
  files->dependentFiles.clear();  // filled as they are copied

  {
    const std::string caption = "Copy File MVLMON.DLL";
    const std::string systemDirectory = platform::systemDirectory();
    const fs::path target =
        targetOf(session, systemDirectory + "\\" + std::string(kMonitorDll), caption);
    if (target.empty()) return false;
    // The spooler is stopped around the copy so that it does not hold the monitor DLL mapped,
    // which CopyIfNewer would report as kSharingViolation.
    const SpoolerPause pause = StopSpooler(session, caption);
    const uint32_t copyError = CopyIfNewer(session, std::string(kMonitorDll), target);
    // The restart comes before any return below, so even a cancelled question leaves the spooler
    // running again.
    const uint32_t startError = RestartSpooler(session, pause, caption);
    if (copyError == err::kCancelled) return false;
    // A sharing violation gets no system box of its own; the warning below covers it.
    if (copyError != 0 && copyError != err::kSharingViolation)
      session.ShowSystemError(copyError, caption);
    // Any monitor failure other than a cancel is only a warning: the install goes on with the
    // driver files.
    if (copyError != 0 || startError != 0 || pause.stopError != 0) {
      session.show("There may have been an error updating " + systemDirectory +
                       "\\Mvlmon.dll.  Please check the version of the installed file.",
                   caption, Severity::Warning);
      session.explain(systemDirectory + "\\Mvlmon.dll is " + target.string());
      if (copyError != 0) explainCopy(session, std::string(kMonitorDll), target, copyError);
    }
  }

  for (const std::string* name :
       {&files->driverFile, &files->dataFile, &files->configFile, &files->helpFile}) {
    if (!copyDriverFile(session, driverDirectory, *name)) return false;
  }
  // The spooler's own copies in the "2" subdirectory are left alone: adding the driver renews
  // them, and deleting them first would take them from other printers if the install ended here.
  for (std::string_view name : model.dependentFiles) {
    // The dependent list repeats the data file and the three fixed files; since each copy kept its
    // source's last-write time, their second CopyIfNewer finds equal times and copies nothing.
    if (!copyDriverFile(session, driverDirectory, std::string(name))) return false;
    files->dependentFiles.emplace_back(name);
  }
  return true;
}

bool InstallPrinter(Session& session, const std::string& printerName, const std::string& portName) {
  DriverFiles files;
  if (!CopyDriverFiles(session, &files)) {
    session.ShowSetupMessage("Error Copying Files.  Installation Aborted!", Severity::Error);
    return false;
  }

  if (!sp::addMonitor(monitorRecord())) {
    const uint32_t rc = platform::lastError();
    // These three codes mean the monitor is already there and are passed over silently; any other
    // failure is shown, but the install still goes on.
    if (rc != err::kPrintMonitorAlreadyInstalled && rc != err::kPrintMonitorInUse &&
        rc != err::kAlreadyExists) {
      session.ShowSystemError(rc, "AddMonitor");
    }
  }

  const sp::DriverInfo3 driver = driverRecord(printerName, files);
  // A failed driver or printer record ends the install, and the files already copied stay in
  // place.
  if (!sp::addPrinterDriver(driver)) {
    session.ShowSystemError(platform::lastError(), "AddPrinterDriver");
    return false;
  }

  const sp::PrinterInfo2 printer = printerRecord(printerName, portName);
  if (!sp::addPrinter(printer)) {
    session.ShowSystemError(platform::lastError(), "AddPrinter");
    return false;
  }

  session.ShowSetupMessage("Veltrane printer driver installed. Please reboot the system.");
  return true;
}

}  // namespace setup
