/*
 * Support shared by the command-line and dialog tests. Small probes ask the spooler whether the
 * language monitor, a driver or a printer exists, and installBy runs the install procedure
 * directly. The heart is one table of scenarios, built once in a function static and indexed by
 * the test parameter. Each row gives a name, an optional prepare step on the fresh machine,
 * install or uninstall, printer, port, the answer to the older-file question, the exit status, the
 * expected events in order and an optional check of the machine afterward. scenarioName turns a
 * row index into a name gtest accepts.
 */
#include "scenarios.h"

#include <gtest/gtest.h>

#include <cctype>

#include "command_line.h"
#include "install.h"
#include "platform/errors.h"
#include "platform/spooler.h"

namespace setuptest {

namespace sp = platform::spooler;
using std::chrono::seconds;
using setup::Answer;
using setup::Severity;

// Also false when the monitors cannot be listed, so a stopped spooler reads as "no monitor".
bool hasMonitor() {
  std::vector<sp::MonitorInfo2> monitors;
  if (!sp::enumMonitors(&monitors)) return false;
  for (const auto& m : monitors) {
    if (m.name == "MVL Language Monitor") return true;
  }
  return false;
}

// Looks only at the "Windows NT x86" environment and compares names exactly, letter case included.
bool hasDriver(const std::string& name) {
  std::vector<sp::DriverInfo3> drivers;
  if (!sp::enumPrinterDrivers("Windows NT x86", &drivers)) return false;
  for (const auto& d : drivers) {
    if (d.name == name) return true;
  }
  return false;
}

// True when getPrinter succeeds for the name.
bool hasPrinter(const std::string& name) {
  sp::PrinterInfo2 info;
  return sp::getPrinter(name, &info);
}

// Installs without questions being recorded for any test. A failed install is a fatal failure that
// returns from the calling prepare step, which the tests catch with HasFatalFailure.
void installBy(const std::string& printer, const std::string& port) {
  RecordingPrompts prompts;
  setup::Session session{prompts};
  ASSERT_TRUE(setup::InstallPrinter(session, printer, port));
}

namespace {

// For a question, the caption is the file asked about and the text stays empty. The severity is
// not used, because printing looks at `question` first.
Event question(const std::string& file) { return {true, file, "", Severity::Info}; }
Event info(const std::string& caption, const std::string& text) { return {false, caption, text, Severity::Info}; }
Event warning(const std::string& caption, const std::string& text) {
  return {false, caption, text, Severity::Warning};
}
Event error(const std::string& caption, const std::string& text) { return {false, caption, text, Severity::Error}; }

// The caption of the procedures' own messages, and the three closing messages several scenarios
// expect.
const std::string kSetup = "Veltrane K310 Setup";
const Event kInstalled = info(kSetup, "Veltrane printer driver installed. Please reboot the system.");
const Event kAborted = error(kSetup, "Error Copying Files.  Installation Aborted!");
const Event kDeleted = info(kSetup, "Printer deleted successfully. Please reboot the system.");

// Checks a fresh install. The spooler was stopped and started once. The four driver files are
// copied with the kit's times, and each is also under "2\", while K120.DLL is not copied. The
// monitor DLL carries the kit's time. There is exactly one monitor and one version-2 driver with
// these files, and the printer on LPT1: uses winprint and RAW. Finally a job goes through.
void expectFreshInstall(SetupMachine& m, CountingServices& s) {
  EXPECT_EQ(s.stops, 1);
  EXPECT_EQ(s.starts, 1);
  for (const char* name : {"RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP", "K310.DLL"}) {
    ASSERT_TRUE(fs::exists(m.driverFile(name))) << name;
    EXPECT_EQ(fs::last_write_time(m.driverFile(name)), fs::last_write_time(m.kit / name)) << name;
    EXPECT_TRUE(fs::exists(m.driverFile(std::string("2\\") + name))) << name;
  }
  EXPECT_FALSE(fs::exists(m.driverFile("K120.DLL")));
  EXPECT_EQ(fs::last_write_time(m.systemFile("MVLMON.DLL")), fs::last_write_time(m.kit / "MVLMON.DLL"));

  std::vector<sp::MonitorInfo2> monitors;
  ASSERT_TRUE(sp::enumMonitors(&monitors));
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].name, "MVL Language Monitor");
  EXPECT_EQ(monitors[0].dllName, "MVLMON.DLL");

  std::vector<sp::DriverInfo3> drivers;
  ASSERT_TRUE(sp::enumPrinterDrivers("Windows NT x86", &drivers));
  ASSERT_EQ(drivers.size(), 1u);
  const auto& d = drivers[0];
  EXPECT_EQ(d.version, 2u);
  EXPECT_EQ(d.name, "Veltrane K310");
  EXPECT_EQ(d.driverPath, "RASDD.DLL");
  EXPECT_EQ(d.dataFile, "K310.DLL");
  EXPECT_EQ(d.configFile, "RASDDUI.DLL");
  EXPECT_EQ(d.helpFile, "RASDDUI.HLP");
  EXPECT_EQ(d.dependentFiles, (std::vector<std::string>{"K310.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"}));
  EXPECT_EQ(d.monitorName, "MVL Language Monitor");
  EXPECT_EQ(d.defaultDatatype, "");

  sp::PrinterInfo2 p;
  ASSERT_TRUE(sp::getPrinter("Veltrane K310", &p));
  EXPECT_EQ(p.portName, "LPT1:");
  EXPECT_EQ(p.driverName, "Veltrane K310");
  EXPECT_EQ(p.printProcessor, "winprint");
  EXPECT_EQ(p.datatype, "RAW");
  EXPECT_EQ(p.attributes, 1u);
  EXPECT_EQ(p.priority, 1u);
  // The job path works through the installed printer.
  EXPECT_EQ(mvlStatus("Veltrane K310"), 0);
}

// Prepare step: K310 on LPT1:, installed before the scenario runs.
void withK310(SetupMachine&, CountingServices&) { installBy("K310", "LPT1:"); }

// K310 installed, then a file of the installation directory aged or made newer.
std::function<void(SetupMachine&, CountingServices&)> withK310AndShifted(const char* file, int shiftSeconds) {
  // After installing, only the kit's copy of `file` moves. A shift of -3600 leaves the installed
  // file one hour newer, so the next install asks about it. A shift of +3600 makes the kit's copy
  // the newer one.
  return [file, shiftSeconds](SetupMachine& m, CountingServices&) {
    installBy("K310", "LPT1:");
    SetupMachine::shiftTime(m.kit / file, seconds(shiftSeconds));
  };
}

}  // namespace

// Row order matters, because the index is part of each test name in both suites. The last row
// shows that uninstall lookup respects letter case: "k310" is not found and K310 remains.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"fresh install", nullptr, true, "Veltrane K310", "LPT1:", Answer::Cancel, 0, {kInstalled}, expectFreshInstall},
      {"installing twice: no question, no copy, the monitor is not reported, the printer exists", withK310, true,
       "K310", "LPT2:", Answer::Cancel, 1, {error("AddPrinter", "The printer already exists.")},
       [](SetupMachine& m, CountingServices&) {
         // Status 1: the second printer is refused, the first keeps LPT1:, and K310.DLL still has
         // the kit's time.
         sp::PrinterInfo2 p;
         ASSERT_TRUE(sp::getPrinter("K310", &p));
         EXPECT_EQ(p.portName, "LPT1:");
         EXPECT_EQ(fs::last_write_time(m.driverFile("K310.DLL")), fs::last_write_time(m.kit / "K310.DLL"));
       }},
      {"an older monitor DLL, answer No: the installed one stays", withK310AndShifted("MVLMON.DLL", -3600), true,
       "Second", "LPT2:", Answer::No, 0, {question("MVLMON.DLL"), kInstalled},
       [](SetupMachine& m, CountingServices&) {
         // The installed DLL is still the one hour newer than the kit's.
         EXPECT_EQ(fs::last_write_time(m.systemFile("MVLMON.DLL")),
                   fs::last_write_time(m.kit / "MVLMON.DLL") + seconds(3600));
       }},
      {"an older monitor DLL, answer Yes: it is copied, with its time", withK310AndShifted("MVLMON.DLL", -3600), true,
       "Second", "LPT2:", Answer::Yes, 0, {question("MVLMON.DLL"), kInstalled},
       [](SetupMachine& m, CountingServices& s) {
         // The spooler was started once after the copy, and the new printer prints through the
         // replaced monitor.
         EXPECT_EQ(fs::last_write_time(m.systemFile("MVLMON.DLL")), fs::last_write_time(m.kit / "MVLMON.DLL"));
         EXPECT_EQ(s.starts, 1);
         EXPECT_EQ(mvlStatus("Second"), 0);
       }},
      {"an older monitor DLL, answer Cancel: the spooler runs again, nothing else is touched",
       [](SetupMachine& m, CountingServices&) {
         // The kit's K310.DLL is also made one hour newer. Then the check below can show, through
         // a time that differs from the kit's, that the Cancel stopped the copy before the data
         // file was reached.
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "MVLMON.DLL", seconds(-3600));
         SetupMachine::shiftTime(m.kit / "K310.DLL", seconds(3600));
       },
       true, "Second", "LPT2:", Answer::Cancel, 1, {question("MVLMON.DLL"), kAborted},
       [](SetupMachine& m, CountingServices& s) {
         // Status 1. The spooler was started again, no driver "Second" was added, and the existing
         // K310 printer still prints.
         EXPECT_EQ(s.starts, 1);
         EXPECT_NE(fs::last_write_time(m.driverFile("K310.DLL")), fs::last_write_time(m.kit / "K310.DLL"));
         EXPECT_FALSE(hasDriver("Second"));
         EXPECT_TRUE(hasPrinter("K310"));
         EXPECT_EQ(mvlStatus("K310"), 0);
       }},
      {"an older data file, answer No: asked again among the dependent files, the newer one stays",
       withK310AndShifted("K310.DLL", -3600), true, "Second", "LPT2:", Answer::No, 0,
       {question("K310.DLL"), question("K310.DLL"), kInstalled},
       [](SetupMachine& m, CountingServices&) {
         // The question comes once when copying and once among the dependent files. Both are
         // answered No, and the printer is still added.
         EXPECT_EQ(fs::last_write_time(m.driverFile("K310.DLL")),
                   fs::last_write_time(m.kit / "K310.DLL") + seconds(3600));
         EXPECT_TRUE(hasPrinter("Second"));
       }},
      {"an older data file, answer Yes: asked once, copied", withK310AndShifted("K310.DLL", -3600), true, "Second",
       "LPT2:", Answer::Yes, 0, {question("K310.DLL"), kInstalled},
       [](SetupMachine& m, CountingServices&) {
         EXPECT_EQ(fs::last_write_time(m.driverFile("K310.DLL")), fs::last_write_time(m.kit / "K310.DLL"));
       }},
      {"an older data file, answer Cancel: nothing is added, the spooler's copies stay",
       withK310AndShifted("K310.DLL", -3600), true, "Second", "LPT2:", Answer::Cancel, 1,
       {question("K310.DLL"), kAborted},
       [](SetupMachine& m, CountingServices&) {
         // The copies under "2\" from the first install survive the aborted install.
         EXPECT_FALSE(hasDriver("Second"));
         EXPECT_FALSE(hasPrinter("Second"));
         for (const char* name : {"K310.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"}) {
           EXPECT_TRUE(fs::exists(m.driverFile(std::string("2\\") + name))) << name;
         }
       }},
      {"the spooler cannot be stopped and holds the monitor DLL: a warning, the install goes on",
       [](SetupMachine& m, CountingServices& s) {
         // The kit's monitor DLL is newer, so it would be copied without a question. refuseStop
         // makes stopping the spooler fail, so the copy fails on the held DLL. An error and a
         // warning follow, the exit status is 2, and the install continues.
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "MVLMON.DLL", seconds(3600));
         s.refuseStop = platform::err::kAccessDenied;
       },
       true, "Second", "LPT2:", Answer::Cancel, 2,
       {error("Copy File MVLMON.DLL", "Access is denied."),
        warning("Copy File MVLMON.DLL",
                "There may have been an error updating C:\\WINNT\\system32\\Mvlmon.dll.  Please check the version "
                "of the installed file."),
        kInstalled},
       [](SetupMachine& m, CountingServices& s) {
         // Never stopped, so never started; the installed DLL keeps its old time.
         EXPECT_EQ(s.starts, 0);
         EXPECT_NE(fs::last_write_time(m.systemFile("MVLMON.DLL")), fs::last_write_time(m.kit / "MVLMON.DLL"));
         EXPECT_EQ(mvlStatus("Second"), 0);
       }},
      {"an empty port: the driver stays", nullptr, true, "K310", "", Answer::Cancel, 1,
       {error("AddPrinter", "The specified port is unknown.")},
       [](SetupMachine&, CountingServices&) {
         // Status 1: the driver is added before the printer is refused.
         EXPECT_TRUE(hasDriver("K310"));
         EXPECT_FALSE(hasPrinter("K310"));
       }},
      {"the spooler stopped: install", [](SetupMachine& m, CountingServices&) { m.machine.stopSpooler(); }, true,
       "Veltrane K310", "LPT1:", Answer::Cancel, 1, {error("Veltrane Setup", "The RPC server is unavailable.")},
       [](SetupMachine& m, CountingServices& s) {
         // The first spooler call already fails, so nothing is stopped and no monitor DLL is
         // copied.
         EXPECT_EQ(s.stops, 0);
         EXPECT_FALSE(fs::exists(m.systemFile("MVLMON.DLL")));
       }},
      {"the spooler stopped: uninstall", [](SetupMachine& m, CountingServices&) { m.machine.stopSpooler(); }, false,
       "Veltrane K310", "", Answer::Cancel, 1, {error("Veltrane Setup", "The RPC server is unavailable.")}, nullptr},
      {"uninstall the only printer: monitor, its DLL and the data file go, the spooler paused around it", withK310,
       false, "K310", "", Answer::Cancel, 0, {kDeleted},
       [](SetupMachine& m, CountingServices& s) {
         // One stop and one start around deleting the monitor DLL. The system's files stay, as the
         // comment below notes.
         EXPECT_EQ(s.stops, 1);
         EXPECT_EQ(s.starts, 1);
         EXPECT_FALSE(hasPrinter("K310"));
         EXPECT_FALSE(hasDriver("K310"));
         EXPECT_FALSE(hasMonitor());
         EXPECT_FALSE(fs::exists(m.systemFile("MVLMON.DLL")));
         EXPECT_FALSE(fs::exists(m.driverFile("K310.DLL")));
         EXPECT_FALSE(fs::exists(m.driverFile("2\\K310.DLL")));
         EXPECT_TRUE(fs::exists(m.driverFile("RASDD.DLL")));  // the system's files are never deleted
       }},
      {"uninstall one of two printers: the other keeps the monitor and the files",
       [](SetupMachine&, CountingServices&) {
         // The second printer's driver uses the same monitor and data file, so uninstalling K310
         // removes no file and never stops the spooler.
         installBy("K310", "LPT1:");
         installBy("Second", "LPT2:");
       },
       false, "K310", "", Answer::Cancel, 0, {kDeleted},
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(s.stops, 0);
         EXPECT_FALSE(hasPrinter("K310"));
         EXPECT_TRUE(hasMonitor());
         EXPECT_TRUE(fs::exists(m.systemFile("MVLMON.DLL")));
         EXPECT_TRUE(fs::exists(m.driverFile("K310.DLL")));
         EXPECT_EQ(mvlStatus("Second"), 0);
       }},
      {"uninstall a driver that a printer of another name still uses: the failure is told, nothing else goes",
       [](SetupMachine&, CountingServices&) {
         installBy("K310", "LPT1:");
         // A printer named "Till 2" uses driver K310. Printer K310 goes, but the driver delete
         // fails, then "Found problems" follows and the status is 1.
         ASSERT_TRUE(sp::addPrinter({"Till 2", "LPT2:", "K310", "winprint", "RAW", 1, 1}));
       },
       false, "K310", "", Answer::Cancel, 1,
       {error("DeletePrinterDriver", "The specified printer driver is currently in use."),
        error(kSetup, "Found problems deleting printer")},
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(s.stops, 0);
         EXPECT_FALSE(hasPrinter("K310"));
         EXPECT_TRUE(hasDriver("K310"));
         EXPECT_TRUE(hasMonitor());
         EXPECT_TRUE(fs::exists(m.systemFile("MVLMON.DLL")));
         EXPECT_TRUE(fs::exists(m.driverFile("K310.DLL")));
         EXPECT_EQ(mvlStatus("Till 2"), 0);
       }},
      {"uninstall another maker's driver while one K310 driver uses the monitor: the monitor stays",
       [](SetupMachine&, CountingServices&) {
         installBy("K310", "LPT1:");
         // This driver names no monitor and its own data file. The remaining K310 driver still
         // uses the monitor, so the monitor and K310.DLL stay and the spooler is never stopped.
         sp::DriverInfo3 other;
         other.name = "Other Maker";
         other.environment = "Windows NT x86";
         other.driverPath = "OTHER.DLL";
         other.dataFile = "OTHERDAT.DLL";
         other.configFile = "OTHERUI.DLL";
         ASSERT_TRUE(sp::addPrinterDriver(other));
         ASSERT_TRUE(sp::addPrinter({"Other Maker", "LPT3:", "Other Maker", "winprint", "RAW", 1, 1}));
       },
       false, "Other Maker", "", Answer::Cancel, 0, {kDeleted},
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(s.stops, 0);
         EXPECT_FALSE(hasDriver("Other Maker"));
         EXPECT_TRUE(hasMonitor());
         EXPECT_TRUE(fs::exists(m.systemFile("MVLMON.DLL")));
         EXPECT_TRUE(fs::exists(m.driverFile("K310.DLL")));
         EXPECT_EQ(mvlStatus("K310"), 0);
       }},
      {"uninstall a driver whose printer is gone: the driver and the files go, the end says only that",
       [](SetupMachine&, CountingServices&) {
         // The printer is deleted beforehand. OpenPrinter's error is shown, then the driver and
         // files are still removed. The status is 2 and the closing message speaks of the driver
         // only.
         installBy("K310", "LPT1:");
         sp::Printer printer;
         ASSERT_TRUE(sp::openPrinter("K310", &printer));
         ASSERT_TRUE(sp::deletePrinter(printer));
         ASSERT_TRUE(sp::closePrinter(printer));
       },
       false, "K310", "", Answer::Cancel, 2,
       {error("OpenPrinter", "The printer name is invalid."),
        info(kSetup, "Printer driver deleted successfully. Please reboot the system.")},
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(s.stops, 1);
         EXPECT_FALSE(hasDriver("K310"));
         EXPECT_FALSE(hasMonitor());
         EXPECT_FALSE(fs::exists(m.systemFile("MVLMON.DLL")));
         EXPECT_FALSE(fs::exists(m.driverFile("K310.DLL")));
       }},
      {"uninstall a printer whose name differs in letter case: not found", withK310, false, "k310", "",
       Answer::Cancel, 1, {error(kSetup, "Cannot find printer name specified.")},
       [](SetupMachine&, CountingServices&) { EXPECT_TRUE(hasPrinter("K310")); }},
  };
  return table;
}

// Prefixes the index, which keeps names unique even after cutting, and maps every non-alphanumeric
// character to '_'. The name stops growing once it reaches 60 characters. For example, row 0
// "fresh install" gives "0_fresh_install". The cast to unsigned char keeps isalnum defined for
// bytes above 127.
std::string scenarioName(std::size_t index) {
  std::string name = std::to_string(index) + "_";
  for (const char* c = scenarios()[index].name; *c && name.size() < 60; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

}  // namespace setuptest
