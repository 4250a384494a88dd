// A private machine for one test: its own root directory, its own Spooler service.
#pragma once
#include <filesystem>
#include <string>

#include "testsupport/temporary_root.h"

namespace testsupport {

class TestMachine {
 public:
  TestMachine();   // a fresh TemporaryRoot
  ~TestMachine();  // stops the Spooler service if running, then the root is removed
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::filesystem::path& root() const;
  void startSpooler();  // throws std::runtime_error with the Win32 code and text on failure
  void stopSpooler();
  // Copies <build>/lib/MVLMON.DLL into the system directory and adds, through the spooler calls,
  // the records setup's install adds (setup/src/install.h): the monitor "MVL Language Monitor"
  // ("MVLMON.DLL"), the version-2 driver named `printer` (RASDD with "K310.DLL"), and the
  // printer on `port`; then makes it the default printer. The driver's files are copied from
  // <build>/lib/drivers into the driver directory first.
  // Starts the Spooler service first when it is not running.
  void installK310(const std::string& printer = "K310", const std::string& port = "LPT1:");

 private:
  TemporaryRoot root_;
};

std::filesystem::path buildDirectory();  // the build tree (holds bin/ and lib/)

}  // namespace testsupport
