// A private machine for one test: its own root directory, its own Spooler service.
#pragma once
#include <filesystem>
#include <string>

namespace testsupport {

class TestMachine {
 public:
  TestMachine();   // fresh private root under $TMPDIR (mkdtemp), platform::setMachineRoot(root)
  ~TestMachine();  // stops the Spooler service if running, removes the root
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::filesystem::path& root() const;
  void startSpooler();  // throws std::runtime_error with the Win32 code and text on failure
  void stopSpooler();
  // Copies <build>/lib/MVLMON.DLL into the system directory and adds, through the spooler calls,
  // the monitor "MVL Language Monitor" ("MVLMON.DLL"), a version-2 driver named `printer`
  // whose Monitor is "MVL Language Monitor" (driver "RASDD.DLL", data "K310.DLL", config
  // "RASDDUI.DLL", help "RASDDUI.HLP"), and the printer on `port` (print processor
  // "winprint", datatype "RAW", attributes 1, priority 1), made the default printer. The
  // driver's files are copied from <build>/lib/drivers into the driver directory first.
  // Starts the Spooler service first when it is not running.
  void installK310(const std::string& printer = "K310", const std::string& port = "LPT1:");

 private:
  std::filesystem::path root_;
};

std::filesystem::path buildDirectory();  // the build tree (holds bin/ and lib/)

}  // namespace testsupport
