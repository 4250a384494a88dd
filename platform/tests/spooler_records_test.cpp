// The spooler's records: ports, monitors, drivers, printers and the default printer, their
// codes, and the registry shape that setup's uninstall reads directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "testsupport/test_machine.h"

namespace {

namespace err = platform::err;
namespace spooler = platform::spooler;
namespace fs = std::filesystem;
using platform::registry::Key;
using platform::registry::Root;

// The monitor name most tests install first. k310Driver also puts it into each driver's
// monitorName, which is how a driver comes to use the monitor in
// DeleteMonitorRefusesWhileADriverUsesIt. The Monitors key opened in AddMonitorCodes spells the
// same name out, so both must change together.
constexpr const char* kMonitor = "MVL Language Monitor";
// The Local Machine path that version-2 drivers of this environment are expected under. The
// trailing backslash lets a driver's subkey name be appended directly, as the registry-shape test
// does with "K310 Front".
constexpr const char* kDriversKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-2\\";

// Each test gets a fresh TestMachine with the spooler running and two monitor DLLs in its system
// directory. copy_file without options throws if the target already exists, so SetUp depends on
// that machine being new.
class SpoolerRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.startSpooler();
    // TESTMON.DLL is the monitor that loads. NOENTRY.DLL must be present for the "No Entry" case
    // to reach kProcNotFound; without it that case would stop at kModNotFound.
    for (const char* dll : {"TESTMON.DLL", "NOENTRY.DLL"}) {
      // hostPath turns the machine's Windows-style path into a host path. The parent directories
      // are created because copy_file does not create them.
      fs::path target = platform::hostPath(platform::systemDirectory() + "\\" + dll);
      fs::create_directories(target.parent_path());
      fs::copy_file(testsupport::buildDirectory() / "lib" / dll, target);
    }
  }

  // A version-2 driver whose files all name the K310 and RASDD set. The registry-shape test calls
  // it with an empty name just to get the same dependent-file list back, so the list must not
  // depend on the name. Every test installs kMonitor before adding this driver.
  static spooler::DriverInfo3 k310Driver(const std::string& name) {
    spooler::DriverInfo3 d;
    d.version = 2;
    d.name = name;
    d.environment = std::string(spooler::kEnvironment);
    d.driverPath = "RASDD.DLL";
    d.dataFile = "K310.DLL";
    d.configFile = "RASDDUI.DLL";
    d.helpFile = "RASDDUI.HLP";
    d.dependentFiles = {"K310.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"};
    d.monitorName = kMonitor;
    return d;
  }

  // Every printer uses processor "winprint" and datatype "RAW", which AddPrinterCodes shows are
  // the accepted ones. The two trailing 1s are read back as Attributes and Priority of 1 in the
  // registry-shape test.
  static spooler::PrinterInfo2 printer(const std::string& name, const std::string& port,
                                       const std::string& driver) {
    return {name, port, driver, "winprint", "RAW", 1, 1};
  }

  // The call's result is passed in already evaluated, so lastError is read after that spooler call
  // has set it. what labels any failing expectation.
  static void expectFailure(bool ok, uint32_t code, const std::string& what) {
    EXPECT_FALSE(ok) << what;
    EXPECT_EQ(platform::lastError(), code) << what;
  }

  testsupport::TestMachine machine_;
};

TEST_F(SpoolerRecords, LocalPortsAreSeededAndMoreCanBeAdded) {
  std::vector<std::string> ports;
  ASSERT_TRUE(spooler::enumPorts(&ports));
  // The seeded ports and their order: three LPT, four COM, then FILE:.
  EXPECT_EQ(ports, (std::vector<std::string>{"LPT1:", "LPT2:", "LPT3:", "COM1:", "COM2:", "COM3:",
                                             "COM4:", "FILE:"}));
  ASSERT_TRUE(spooler::addPort("LPT4:"));
  // The lowercase spelling of a port just added is refused, so port names are compared without
  // regard to case.
  expectFailure(spooler::addPort("lpt4:"), err::kAlreadyExists, "again");
  // A backslash is refused, as a name that would form a registry key path.
  expectFailure(spooler::addPort("A\\B"), err::kInvalidParameter, "a key path");

  // A restart keeps them and seeds nothing twice.
  machine_.stopSpooler();
  // After the restart there are 9 ports: the 8 seeded ones once each, with LPT4: still last.
  machine_.startSpooler();
  ASSERT_TRUE(spooler::enumPorts(&ports));
  EXPECT_EQ(ports.size(), 9u);
  EXPECT_EQ(ports.back(), "LPT4:");
}

TEST_F(SpoolerRecords, AddMonitorCodes) {
  ASSERT_TRUE(spooler::addMonitor({kMonitor, std::nullopt, "TESTMON.DLL"}));
  struct Case {
    spooler::MonitorInfo2 info;
    uint32_t code;
  };
  // After the one success above, each entry must fail with its code. The exact and lowercase names
  // are duplicates; MISSING.DLL does not exist; NOENTRY.DLL loads but lacks the entry point; an
  // environment other than none is refused; and a DLL path climbing out of the system directory is
  // an invalid parameter.
  const Case cases[] = {
      {{kMonitor, std::nullopt, "TESTMON.DLL"}, err::kPrintMonitorAlreadyInstalled},
      {{"mvl language monitor", std::nullopt, "TESTMON.DLL"}, err::kPrintMonitorAlreadyInstalled},
      {{"Missing", std::nullopt, "MISSING.DLL"}, err::kModNotFound},
      {{"No Entry", std::nullopt, "NOENTRY.DLL"}, err::kProcNotFound},
      {{"Elsewhere", std::string("Windows 4.0"), "TESTMON.DLL"}, err::kInvalidEnvironment},
      {{"Escape", std::nullopt, "..\\..\\lib.so"}, err::kInvalidParameter},
  };
  for (const auto& c : cases) expectFailure(spooler::addMonitor(c.info), c.code, c.info.name);

  std::vector<spooler::MonitorInfo2> monitors;
  ASSERT_TRUE(spooler::enumMonitors(&monitors));
  ASSERT_EQ(monitors.size(), 1u);  // the failed ones left nothing behind
  EXPECT_EQ(monitors[0].dllName, "TESTMON.DLL");
  Key key;
  // The monitor's key is named after the monitor, and its Driver value holds the DLL name it was
  // added with.
  ASSERT_EQ(Key::open(Root::LocalMachine,
                      "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\MVL Language Monitor",
                      &key),
            err::kSuccess);
  EXPECT_EQ(key.getString("Driver"), "TESTMON.DLL");
}

TEST_F(SpoolerRecords, DeleteMonitorRefusesWhileADriverUsesIt) {
  ASSERT_TRUE(spooler::addMonitor({kMonitor, std::nullopt, "TESTMON.DLL"}));
  ASSERT_TRUE(spooler::addPrinterDriver(k310Driver("K310")));
  // The K310 driver names kMonitor, so the monitor cannot be deleted while that driver exists.
  expectFailure(spooler::deleteMonitor(std::nullopt, kMonitor), err::kPrintMonitorInUse, "in use");
  ASSERT_TRUE(spooler::deletePrinterDriver(spooler::kEnvironment, "K310"));
  EXPECT_TRUE(spooler::deleteMonitor(std::nullopt, kMonitor)) << platform::lastError();
  // A second delete of the same monitor reports it unknown, not in use.
  expectFailure(spooler::deleteMonitor(std::nullopt, kMonitor), err::kUnknownPrintMonitor, "gone");
  std::string answer;
  // Once deleted, the monitor can no longer be asked through monitorControl, which fails with
  // kInvalidPrintMonitor.
  expectFailure(spooler::monitorControl(kMonitor, "count", &answer), err::kInvalidPrintMonitor,
                "unloaded");
}

TEST_F(SpoolerRecords, AddPrinterCodes) {
  ASSERT_TRUE(spooler::addMonitor({kMonitor, std::nullopt, "TESTMON.DLL"}));
  ASSERT_TRUE(spooler::addPrinterDriver(k310Driver("K310")));
  // The one printer that succeeds; it takes LPT1:. Apart from the first, every case below uses
  // LPT2: and the name "Second", so only the one field each case changes is at fault.
  ASSERT_TRUE(spooler::addPrinter(printer("K310", "LPT1:", "K310")));
  struct Case {
    spooler::PrinterInfo2 info;
    uint32_t code;
  };
  // Here "k310" is a case-insensitive duplicate. An empty or unseeded port is unknown, and so is a
  // driver never added. Backslash and comma are refused in names. Any processor other than
  // winprint, or datatype other than RAW, is refused.
  const Case cases[] = {
      {printer("k310", "LPT2:", "K310"), err::kPrinterAlreadyExists},
      {printer("Second", "", "K310"), err::kUnknownPort},
      {printer("Second", "USB009", "K310"), err::kUnknownPort},
      {printer("Second", "LPT2:", "Nothing"), err::kUnknownPrinterDriver},
      {printer("A\\B", "LPT2:", "K310"), err::kInvalidPrinterName},
      {printer("A,B", "LPT2:", "K310"), err::kInvalidPrinterName},
      {{"Second", "LPT2:", "K310", "other", "RAW", 1, 1}, err::kUnknownPrintProcessor},
      {{"Second", "LPT2:", "K310", "winprint", "TEXT", 1, 1}, err::kInvalidDatatype},
  };
  for (const auto& c : cases) {
    expectFailure(spooler::addPrinter(c.info), c.code, c.info.printerName + " on " + c.info.portName);
  }
  std::vector<spooler::PrinterInfo2> printers;
  ASSERT_TRUE(spooler::enumPrinters(&printers));
  // None of the failed adds left a printer behind.
  ASSERT_EQ(printers.size(), 1u);
  spooler::PrinterInfo2 got;
  ASSERT_TRUE(spooler::getPrinter("K310", &got));
  EXPECT_EQ(got.portName, "LPT1:");
  EXPECT_EQ(got.attributes, 1u);
  // Asking for a printer that was never added fails with kInvalidPrinterName.
  expectFailure(spooler::getPrinter("Second", &got), err::kInvalidPrinterName, "get");
}

TEST_F(SpoolerRecords, InstalledRecordsHaveTheRegistryShapeThatUninstallReads) {
  ASSERT_TRUE(spooler::addMonitor({kMonitor, std::nullopt, "TESTMON.DLL"}));
  ASSERT_TRUE(spooler::addPrinterDriver(k310Driver("K310 Front")));
  ASSERT_TRUE(spooler::addPrinter(printer("K310 Front", "LPT1:", "K310 Front")));

  Key drivers;
  ASSERT_EQ(Key::open(Root::LocalMachine, kDriversKey, &drivers), err::kSuccess);
  uint32_t count = 0;
  // queryInfo's first output is expected to be 1 here, and enumSubkey(0) then yields the one
  // driver's key name. A space in a name survives into the key unchanged.
  ASSERT_EQ(drivers.queryInfo(&count, nullptr), err::kSuccess);
  ASSERT_EQ(count, 1u);
  std::string name;
  ASSERT_EQ(drivers.enumSubkey(0, &name), err::kSuccess);
  EXPECT_EQ(name, "K310 Front");
  Key driver;
  ASSERT_EQ(Key::open(Root::LocalMachine, std::string(kDriversKey) + name, &driver), err::kSuccess);
  EXPECT_EQ(driver.getString("Monitor"), kMonitor);
  EXPECT_EQ(driver.getString("Data File"), "K310.DLL");
  EXPECT_EQ(driver.getString("Driver"), "RASDD.DLL");
  EXPECT_EQ(driver.getString("Configuration File"), "RASDDUI.DLL");
  EXPECT_EQ(driver.getString("Help File"), "RASDDUI.HLP");
  // The value types matter too: the dependent files are a multi-string and Version is a DWORD.
  EXPECT_EQ(driver.getMultiString("Dependent Files"), k310Driver("").dependentFiles);
  EXPECT_EQ(driver.getDword("Version"), 2u);

  // Printers get a key of their own name under Print\Printers, holding the port, driver,
  // processor, datatype and the two numbers.
  Key printerKey;
  ASSERT_EQ(Key::open(Root::LocalMachine,
                      "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\K310 Front",
                      &printerKey),
            err::kSuccess);
  EXPECT_EQ(printerKey.getString("Port"), "LPT1:");
  EXPECT_EQ(printerKey.getString("Printer Driver"), "K310 Front");
  EXPECT_EQ(printerKey.getString("Print Processor"), "winprint");
  EXPECT_EQ(printerKey.getString("Datatype"), "RAW");
  EXPECT_EQ(printerKey.getDword("Attributes"), 1u);
  EXPECT_EQ(printerKey.getDword("Priority"), 1u);

  std::vector<spooler::DriverInfo3> list;
  ASSERT_TRUE(spooler::enumPrinterDrivers(spooler::kEnvironment, &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].monitorName, kMonitor);
  EXPECT_EQ(list[0].dependentFiles.size(), 4u);
  // Enumerating drivers for an environment other than kEnvironment is refused, not answered with
  // an empty list.
  expectFailure(spooler::enumPrinterDrivers("Windows 4.0", &list), err::kInvalidEnvironment, "env");
}

TEST_F(SpoolerRecords, DriverDirectoryExistsAndKeepsVersionTwoCopies) {
  std::string directory;
  ASSERT_TRUE(spooler::getPrinterDriverDirectory(spooler::kEnvironment, &directory));
  // The driver directory for kEnvironment is this fixed machine path, and it already exists on the
  // host.
  EXPECT_EQ(directory, "C:\\WINNT\\system32\\spool\\drivers\\w32x86");
  const fs::path host = platform::hostPath(directory);
  ASSERT_TRUE(fs::is_directory(host));

  // Files that are in the driver directory when the driver is added get their copy in "2".
  for (const char* file : {"RASDD.DLL", "K310.DLL"}) std::ofstream(host / file) << file;
  // The two files written just above are in the directory before the driver is added.
  ASSERT_TRUE(spooler::addMonitor({kMonitor, std::nullopt, "TESTMON.DLL"}));
  ASSERT_TRUE(spooler::addPrinterDriver(k310Driver("K310")));
  // Of the driver's files, those already present get a copy in the "2" subdirectory, matching the
  // driver's version 2.
  EXPECT_TRUE(fs::exists(platform::hostPath(directory + "\\2\\K310.DLL")));
  EXPECT_TRUE(fs::exists(platform::hostPath(directory + "\\2\\RASDD.DLL")));
}

TEST_F(SpoolerRecords, DriversInUseAndTheDefaultPrinter) {
  std::string name;
  // With no printers at all, there is no default and the code is kFileNotFound.
  expectFailure(spooler::getDefaultPrinter(&name), err::kFileNotFound, "no printer yet");
  ASSERT_TRUE(spooler::addMonitor({kMonitor, std::nullopt, "TESTMON.DLL"}));
  ASSERT_TRUE(spooler::addPrinterDriver(k310Driver("K310")));
  ASSERT_TRUE(spooler::addPrinter(printer("First", "LPT1:", "K310")));
  ASSERT_TRUE(spooler::addPrinter(printer("Second", "LPT2:", "K310")));
  ASSERT_TRUE(spooler::getDefaultPrinter(&name));
  EXPECT_EQ(name, "First");  // the first printer became the default
  // The lowercase name is accepted, and the default is then reported with its stored spelling
  // "Second".
  ASSERT_TRUE(spooler::setDefaultPrinter("second"));
  ASSERT_TRUE(spooler::getDefaultPrinter(&name));
  EXPECT_EQ(name, "Second");
  expectFailure(spooler::setDefaultPrinter("Third"), err::kInvalidPrinterName, "unknown");

  // A driver that printers still use cannot be deleted.
  expectFailure(spooler::deletePrinterDriver(spooler::kEnvironment, "K310"),
                err::kPrinterDriverInUse, "in use");
  for (const char* p : {"First", "Second"}) {
    spooler::Printer handle;
    // Deleting a printer goes through a handle: open, delete, then close.
    ASSERT_TRUE(spooler::openPrinter(p, &handle));
    ASSERT_TRUE(spooler::deletePrinter(handle));
    ASSERT_TRUE(spooler::closePrinter(handle));
  }
  // Deleting the printers, the default among them, leaves no default, so the code is kFileNotFound
  // again.
  expectFailure(spooler::getDefaultPrinter(&name), err::kFileNotFound, "default deleted");
  ASSERT_TRUE(spooler::deletePrinterDriver(spooler::kEnvironment, "K310"));
  // A second delete of the driver reports it unknown, not in use.
  expectFailure(spooler::deletePrinterDriver(spooler::kEnvironment, "K310"),
                err::kUnknownPrinterDriver, "gone");
}

}  // namespace
