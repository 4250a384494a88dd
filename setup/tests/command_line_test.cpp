// setup's command-line mode against a private machine root with its Spooler service: each
// scenario as the administrator would run it, with its messages and exit status, then what it
// left in the spooler and the file system.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
namespace sp = platform::spooler;
using std::chrono::seconds;

struct SetupRun {
  int status = -1;
  std::string out, err;
};

SetupRun runSetup(std::vector<std::string> args, setup::ServiceControl& services) {
  args.insert(args.begin(), "setup");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  std::FILE* out = open_memstream(&outText, &outSize);
  std::FILE* err = open_memstream(&errText, &errSize);
  SetupRun run;
  run.status = setup::runCommandLine(static_cast<int>(args.size()), argv.data(), out, err, services);
  std::fclose(out);
  std::fclose(err);
  run.out.assign(outText, outSize);
  run.err.assign(errText, errSize);
  std::free(outText);
  std::free(errText);
  return run;
}

bool hasMonitor() {
  std::vector<sp::MonitorInfo2> monitors;
  if (!sp::enumMonitors(&monitors)) return false;
  for (const auto& m : monitors) {
    if (m.name == "MVL Language Monitor") return true;
  }
  return false;
}
bool hasDriver(const std::string& name) {
  std::vector<sp::DriverInfo3> drivers;
  sp::enumPrinterDrivers("Windows NT x86", &drivers);
  for (const auto& d : drivers) {
    if (d.name == name) return true;
  }
  return false;
}
bool hasPrinter(const std::string& name) {
  sp::PrinterInfo2 info;
  return sp::getPrinter(name, &info);
}

const std::string kInstalled = "Veltrane K310 Setup: Veltrane printer driver installed. Please reboot the system.\n";
const std::string kAborted = "setup: Veltrane K310 Setup: Error Copying Files.  Installation Aborted!\n";
const std::string kDeleted = "Veltrane K310 Setup: Printer deleted successfully. Please reboot the system.\n";

struct Scenario {
  const char* name;
  std::function<void(SetupMachine&, CountingServices&)> prepare;
  std::vector<std::string> args;
  int status;
  std::string out;  // the whole of standard output
  std::string err;  // the whole of standard error
  std::function<void(SetupMachine&, CountingServices&)> check;
};

void installBy(const std::string& printer, const std::string& port) {
  CountingServices services;
  const SetupRun run = runSetup({"--install", "--printer", printer, "--port", port}, services);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"fresh install", nullptr, {"--install", "--port", "LPT1:"}, 0, kInstalled, "",
       [](SetupMachine& m, CountingServices& s) {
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
       }},
      {"installing twice: no question, no copy, the monitor is not reported, the printer exists",
       [](SetupMachine&, CountingServices&) { installBy("K310", "LPT1:"); },
       {"--install", "--printer", "K310", "--port", "LPT2:", "--older", "cancel"}, 1, "",
       "setup: AddPrinter: The printer already exists.\n",
       [](SetupMachine& m, CountingServices&) {
         sp::PrinterInfo2 p;
         ASSERT_TRUE(sp::getPrinter("K310", &p));
         EXPECT_EQ(p.portName, "LPT1:");
         EXPECT_EQ(fs::last_write_time(m.driverFile("K310.DLL")), fs::last_write_time(m.kit / "K310.DLL"));
       }},
      {"an older monitor DLL, answer No: the installed one stays",
       [](SetupMachine& m, CountingServices&) {
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "MVLMON.DLL", seconds(-3600));
       },
       {"--install", "--printer", "Second", "--port", "LPT2:", "--older", "no"}, 0,
       "MVLMON.DLL: The installed file is newer than the file you are installing. Install older file? no (--older no)\n" +
           kInstalled,
       "",
       [](SetupMachine& m, CountingServices&) {
         EXPECT_EQ(fs::last_write_time(m.systemFile("MVLMON.DLL")),
                   fs::last_write_time(m.kit / "MVLMON.DLL") + seconds(3600));
       }},
      {"an older monitor DLL, answer Yes: it is copied, with its time",
       [](SetupMachine& m, CountingServices&) {
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "MVLMON.DLL", seconds(-3600));
       },
       {"--install", "--printer", "Second", "--port", "LPT2:", "--older", "yes"}, 0,
       "MVLMON.DLL: The installed file is newer than the file you are installing. Install older file? yes (--older yes)\n" +
           kInstalled,
       "",
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(fs::last_write_time(m.systemFile("MVLMON.DLL")), fs::last_write_time(m.kit / "MVLMON.DLL"));
         EXPECT_EQ(s.starts, 1);
         EXPECT_EQ(mvlStatus("Second"), 0);
       }},
      {"an older monitor DLL, answer Cancel: the spooler runs again, nothing else is touched",
       [](SetupMachine& m, CountingServices&) {
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "MVLMON.DLL", seconds(-3600));
         SetupMachine::shiftTime(m.kit / "K310.DLL", seconds(3600));
       },
       {"--install", "--printer", "Second", "--port", "LPT2:", "--older", "cancel"}, 1,
       "MVLMON.DLL: The installed file is newer than the file you are installing. Install older file? cancel "
       "(--older cancel)\n",
       kAborted,
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(s.starts, 1);
         EXPECT_NE(fs::last_write_time(m.driverFile("K310.DLL")), fs::last_write_time(m.kit / "K310.DLL"));
         EXPECT_FALSE(hasDriver("Second"));
         EXPECT_TRUE(hasPrinter("K310"));
         EXPECT_EQ(mvlStatus("K310"), 0);
       }},
      {"an older data file, answer No: asked again among the dependent files, the newer one stays",
       [](SetupMachine& m, CountingServices&) {
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "K310.DLL", seconds(-3600));
       },
       {"--install", "--printer", "Second", "--port", "LPT2:", "--older", "no"}, 0,
       "K310.DLL: The installed file is newer than the file you are installing. Install older file? no (--older no)\n"
       "K310.DLL: The installed file is newer than the file you are installing. Install older file? no (--older no)\n" +
           kInstalled,
       "",
       [](SetupMachine& m, CountingServices&) {
         EXPECT_EQ(fs::last_write_time(m.driverFile("K310.DLL")), fs::last_write_time(m.kit / "K310.DLL") + seconds(3600));
         EXPECT_TRUE(hasPrinter("Second"));
       }},
      {"an older data file, answer Yes: asked once, copied",
       [](SetupMachine& m, CountingServices&) {
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "K310.DLL", seconds(-3600));
       },
       {"--install", "--printer", "Second", "--port", "LPT2:", "--older", "yes"}, 0,
       "K310.DLL: The installed file is newer than the file you are installing. Install older file? yes (--older yes)\n" +
           kInstalled,
       "",
       [](SetupMachine& m, CountingServices&) {
         EXPECT_EQ(fs::last_write_time(m.driverFile("K310.DLL")), fs::last_write_time(m.kit / "K310.DLL"));
       }},
      {"an older data file, answer Cancel: nothing is added, the spooler's copies stay",
       [](SetupMachine& m, CountingServices&) {
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "K310.DLL", seconds(-3600));
       },
       {"--install", "--printer", "Second", "--port", "LPT2:", "--older", "cancel"}, 1,
       "K310.DLL: The installed file is newer than the file you are installing. Install older file? cancel "
       "(--older cancel)\n",
       kAborted,
       [](SetupMachine& m, CountingServices&) {
         EXPECT_FALSE(hasDriver("Second"));
         EXPECT_FALSE(hasPrinter("Second"));
         for (const char* name : {"K310.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"}) {
           EXPECT_TRUE(fs::exists(m.driverFile(std::string("2\\") + name))) << name;
         }
       }},
      {"the spooler cannot be stopped and holds the monitor DLL: a warning, the install goes on",
       [](SetupMachine& m, CountingServices& s) {
         installBy("K310", "LPT1:");
         SetupMachine::shiftTime(m.kit / "MVLMON.DLL", seconds(3600));
         s.refuseStop = platform::err::kAccessDenied;
       },
       {"--install", "--printer", "Second", "--port", "LPT2:"}, 2, kInstalled,
       "setup: Copy File MVLMON.DLL: Access is denied.\n"
       "setup: Copy File MVLMON.DLL: There may have been an error updating C:\\WINNT\\system32\\Mvlmon.dll.  Please "
       "check the version of the installed file.\n",
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(s.starts, 0);
         EXPECT_NE(fs::last_write_time(m.systemFile("MVLMON.DLL")), fs::last_write_time(m.kit / "MVLMON.DLL"));
         EXPECT_EQ(mvlStatus("Second"), 0);
       }},
      {"an empty port: the driver stays", nullptr, {"--install", "--printer", "K310", "--port", ""}, 1, "",
       "setup: AddPrinter: The specified port is unknown.\n",
       [](SetupMachine&, CountingServices&) {
         EXPECT_TRUE(hasDriver("K310"));
         EXPECT_FALSE(hasPrinter("K310"));
       }},
      {"the spooler stopped: install", [](SetupMachine& m, CountingServices&) { m.machine.stopSpooler(); },
       {"--install", "--port", "LPT1:"}, 1, "", "setup: Veltrane Setup: The RPC server is unavailable.\n",
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(s.stops, 0);
         EXPECT_FALSE(fs::exists(m.systemFile("MVLMON.DLL")));
       }},
      {"the spooler stopped: uninstall", [](SetupMachine& m, CountingServices&) { m.machine.stopSpooler(); },
       {"--uninstall"}, 1, "", "setup: Veltrane Setup: The RPC server is unavailable.\n", nullptr},
      {"uninstall the only printer: monitor, its DLL and the data file go, the spooler paused around it",
       [](SetupMachine&, CountingServices&) { installBy("K310", "LPT1:"); }, {"--uninstall", "--printer", "K310"}, 0,
       kDeleted, "",
       [](SetupMachine& m, CountingServices& s) {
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
         installBy("K310", "LPT1:");
         installBy("Second", "LPT2:");
       },
       {"--uninstall", "--printer", "K310"}, 0, kDeleted, "",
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
         ASSERT_TRUE(sp::addPrinter({"Till 2", "LPT2:", "K310", "winprint", "RAW", 1, 1}));
       },
       {"--uninstall", "--printer", "K310"}, 1, "",
       "setup: DeletePrinterDriver: The specified printer driver is currently in use.\n"
       "setup: Veltrane K310 Setup: Found problems deleting printer\n",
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
         sp::DriverInfo3 other;
         other.name = "Other Maker";
         other.environment = "Windows NT x86";
         other.driverPath = "OTHER.DLL";
         other.dataFile = "OTHERDAT.DLL";
         other.configFile = "OTHERUI.DLL";
         ASSERT_TRUE(sp::addPrinterDriver(other));
         ASSERT_TRUE(sp::addPrinter({"Other Maker", "LPT3:", "Other Maker", "winprint", "RAW", 1, 1}));
       },
       {"--uninstall", "--printer", "Other Maker"}, 0, kDeleted, "",
       [](SetupMachine& m, CountingServices& s) {
         EXPECT_EQ(s.stops, 0);
         EXPECT_FALSE(hasDriver("Other Maker"));
         EXPECT_TRUE(hasMonitor());
         EXPECT_TRUE(fs::exists(m.systemFile("MVLMON.DLL")));
         EXPECT_TRUE(fs::exists(m.driverFile("K310.DLL")));
         EXPECT_EQ(mvlStatus("K310"), 0);
       }},
      {"uninstall a printer whose name differs in letter case: not found",
       [](SetupMachine&, CountingServices&) { installBy("K310", "LPT1:"); }, {"--uninstall", "--printer", "k310"}, 1,
       "", "setup: Veltrane K310 Setup: Cannot find printer name specified.\n",
       [](SetupMachine&, CountingServices&) { EXPECT_TRUE(hasPrinter("K310")); }},
      {"a port over 32 characters", nullptr, {"--install", "--port", std::string(33, 'P')}, 64, "",
       "setup: --port: Please enter no more than 32 characters.\nTry 'setup --help'.\n", nullptr},
      {"a printer name over 32 characters", nullptr, {"--uninstall", "--printer", std::string(33, 'N')}, 64, "",
       "setup: --printer: Please enter no more than 32 characters.\nTry 'setup --help'.\n", nullptr},
      {"an answer policy that is not one", nullptr, {"--install", "--port", "LPT1:", "--older", "maybe"}, 64, "",
       "setup: --older takes no, yes or cancel, not \"maybe\"\nTry 'setup --help'.\n", nullptr},
      {"install without a port", nullptr, {"--install"}, 64, "", "setup: --install needs --port\nTry 'setup --help'.\n",
       nullptr},
      {"both jobs", nullptr, {"--install", "--uninstall"}, 64, "",
       "setup: --install and --uninstall exclude each other\nTry 'setup --help'.\n", nullptr},
  };
  return table;
}

class CommandLine : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CommandLine, Scenario) {
  const Scenario& scenario = scenarios()[GetParam()];
  SCOPED_TRACE(scenario.name);
  SetupMachine machine;
  CountingServices services;
  if (scenario.prepare) scenario.prepare(machine, services);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  services.stops = services.starts = 0;
  const SetupRun run = runSetup(scenario.args, services);
  EXPECT_EQ(run.status, scenario.status);
  EXPECT_EQ(run.out, scenario.out);
  EXPECT_EQ(run.err, scenario.err);
  if (scenario.check) scenario.check(machine, services);
}

std::string scenarioName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name = std::to_string(info.param);
  for (const char* c = scenarios()[info.param].name; *c && name.size() < 60; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Setup, CommandLine, ::testing::Range<std::size_t>(0, scenarios().size()), scenarioName);

}  // namespace
