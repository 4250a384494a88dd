#include "testsupport/test_machine.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "platform/spooler.h"
#include "install.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failed(const std::string& step) {
  uint32_t code = platform::lastError();
  throw std::runtime_error(step + " failed with " + std::to_string(code) + ": " +
                           platform::systemErrorText(code));
}

}  // namespace

TestMachine::TestMachine() = default;

TestMachine::~TestMachine() {
  platform::services::State state{};
  if (platform::services::queryServiceState("Spooler", &state) &&
      state != platform::services::State::Stopped) {
    // Nothing to tell from a destructor; the tests that stop it check the stop themselves.
    static_cast<void>(platform::services::stopService("Spooler"));
  }
}

const fs::path& TestMachine::root() const { return root_.path(); }

void TestMachine::startSpooler() {
  if (!platform::services::startService("Spooler")) failed("starting the Spooler service");
}

void TestMachine::stopSpooler() {
  if (!platform::services::stopService("Spooler")) failed("stopping the Spooler service");
}

void TestMachine::installK310(const std::string& printer, const std::string& port) {
  platform::services::State state{};
  if (!platform::services::queryServiceState("Spooler", &state) ||
      state != platform::services::State::Running) {
    startSpooler();
  }
  const fs::path source = buildDirectory() / "lib" / "MVLMON.DLL";
  const fs::path target = platform::hostPath(platform::systemDirectory() + "\\MVLMON.DLL");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // Beside it, then renamed over it: the Spooler service may have the old file loaded, and
  // rewriting a mapped library in place crashes the process that runs it.
  const fs::path staged = target.string() + ".new";
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(staged, target, ec);
  if (ec) throw std::runtime_error("copying " + source.string() + ": " + ec.message());

  // The records exactly as setup hands them to the spooler.
  if (!platform::spooler::addMonitor(setup::monitorRecord()) &&
      platform::lastError() != platform::err::kPrintMonitorAlreadyInstalled) {
    failed("adding the monitor");
  }
  // The printer driver's files, where a driver install finds them (the build writes them).
  std::string driverDirectory;
  if (platform::spooler::getPrinterDriverDirectory(platform::spooler::kEnvironment, &driverDirectory)) {
    const fs::path drivers = platform::hostPath(driverDirectory);
    for (const char* file : {"K310.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"}) {
      fs::copy_file(buildDirectory() / "lib" / "drivers" / file, drivers / file, fs::copy_options::overwrite_existing, ec);
    }
  }
  if (!platform::spooler::addPrinterDriver(setup::driverRecord(printer, setup::productDriverFiles()))) {
    failed("adding the driver");
  }
  if (!platform::spooler::addPrinter(setup::printerRecord(printer, port))) failed("adding the printer");
  if (!platform::spooler::setDefaultPrinter(printer)) failed("making the printer the default");
}

fs::path buildDirectory() { return fs::path(KIT_BUILD_DIRECTORY); }

}  // namespace testsupport
