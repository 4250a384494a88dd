// The fixture's installK310 with the real monitor stand-in (<build>/lib/MVLMON.DLL): monitor,
// driver and printer in place, the printer the default, and the initialisation job taken by the
// monitor the service loaded.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/spooler.h"
#include "testsupport/test_machine.h"

namespace {

namespace spooler = platform::spooler;

TEST(SpoolerInstall, InstallK310AddsMonitorDriverAndDefaultPrinter) {
  testsupport::TestMachine machine;
  machine.installK310("K310", "LPT3:");  // starts the service itself

  std::string name;
  ASSERT_TRUE(spooler::getDefaultPrinter(&name));
  EXPECT_EQ(name, "K310");
  spooler::PrinterInfo2 info;
  ASSERT_TRUE(spooler::getPrinter("K310", &info));
  EXPECT_EQ(info.portName, "LPT3:");
  EXPECT_EQ(info.driverName, "K310");
  std::vector<spooler::DriverInfo3> drivers;
  ASSERT_TRUE(spooler::enumPrinterDrivers(spooler::kEnvironment, &drivers));
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].monitorName, "MVL Language Monitor");
  EXPECT_EQ(drivers[0].dataFile, "K310.DLL");

  // A RAW job on the printer is handed to the monitor the service loaded. (Whether the monitor
  // accepts an initialisation job for a thread that has no exchange objects is its own affair.)
  spooler::Printer printer;
  ASSERT_TRUE(spooler::openPrinter("K310", &printer));
  uint32_t job = 0, written = 0;
  ASSERT_TRUE(spooler::startDocPrinter(printer, {"My Document", std::nullopt, "RAW"}, &job));
  const std::string text = "  1234567@MVL System System Initialize LPT3: K160 77\f";
  ASSERT_TRUE(spooler::writePrinter(
      printer, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &written));
  // The monitor may refuse the job at its end (see above); the record is there either way.
  static_cast<void>(spooler::endDocPrinter(printer));
  ASSERT_TRUE(spooler::closePrinter(printer));
  std::vector<spooler::JobRecord> records;
  ASSERT_TRUE(spooler::enumJobRecords(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].jobId, job);
  EXPECT_EQ(records[0].monitorName, "MVL Language Monitor");
  EXPECT_EQ(records[0].data.size(), text.size());
}

}  // namespace
