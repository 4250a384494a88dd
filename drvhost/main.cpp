// drvhost: the kernel host of one driver service. Loads the service's driver module from the
// machine root as the service loader would, plugs emulated USB devices on request, and serves
// the driver's symbolic links to the root's processes as device files. Run by systemd
// (Type=notify) it says READY=1 once it serves and STOPPING=1 when it ends; its log,
// run/drvhost-<service>.log, then reaches the journal too.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "devicefile/wire.h"
#include "kernel/host.h"
#include "platform/log_file.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/service_pid_file.h"
#include "platform/system_service.h"
#include "platform/tool_usage.h"
#include "server.h"
#include "usbstack/bus.h"

namespace {

// The usage text, --help and --version, and usage errors.
const platform::ToolUsage& tool() {
  static const platform::ToolUsage usage(
      "drvhost", "drvhost", KIT_VERSION,
      "usage: drvhost [--root DIR] SERVICE\n"
      "       drvhost --help | --version\n"
      "Runs the driver of SERVICE (its ImagePath under\n"
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SERVICE) in the machine root (--root, else\n"
      "VELTRANE_ROOT, else the root that /etc/veltrane310/veltrane310.conf names, else\n"
      "~/.local/state/veltrane)\n"
      "and serves its devices at <root>/run/drvhost/<service>.sock until SIGTERM.\n"
      "It is normally started by the service manager, like the Spooler service.\n"
      "exit status: 0 stopped, 1 the driver could not be run, 64 bad usage\n");
  return usage;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "\SystemRoot\System32\drivers\X.SYS", "System32\drivers\X.SYS" or "C:\..." as a host path.
std::filesystem::path modulePath(const std::string& image) {
  std::string path = image;
  const std::string systemRoot = "\\systemroot\\";
  if (lower(path).rfind(systemRoot, 0) == 0)
    path = "C:\\WINNT\\" + path.substr(systemRoot.size());
  else if (path.size() < 2 || path[1] != ':')
    path = "C:\\WINNT\\" + path;
  return platform::hostPath(path);
}

void complain(const std::string& text) { platform::system_service::complain("drvhost", text); }

void tell(platform::LogFile& log, const std::string& text) {
  platform::system_service::tell(log, "drvhost", text);
}

// The service named on the command line; otherwise the status to exit with (after the help,
// the version or a usage error).
std::optional<int> readArguments(int argc, char** argv, std::string* service) {
  if (argc >= 2 && std::strcmp(argv[1], "--root") == 0) {
    if (argc < 3 || argv[2][0] == '\0') {
      return tool().problem("--root needs a directory");
    }
    platform::setMachineRoot(argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) {
    return tool().error();
  }
  const std::string arg = argv[1];
  if (arg == "--help") {
    return tool().help();
  }
  if (arg == "--version") {
    return tool().version();
  }
  if (arg.empty() || arg[0] == '-' || arg.find_first_of("\\/") != std::string::npos) {
    std::fprintf(stderr, "drvhost: '%s' is not a service name\n", arg.c_str());
    return tool().error();
  }
  *service = arg;
  return std::nullopt;
}

// The service's ImagePath; none after saying why.
std::optional<std::string> imagePathOf(const std::string& service) {
  platform::registry::Key key;
  if (platform::registry::Key::open(platform::registry::Root::LocalMachine,
                                    "SYSTEM\\CurrentControlSet\\Services\\" + service, &key) != 0) {
    complain("the service " + service + " is not installed (no registry key)");
    return std::nullopt;
  }
  auto image = key.getString("ImagePath");
  if (!image || image->empty()) {
    complain("the service " + service + " has no ImagePath in the registry");
    return std::nullopt;
  }
  return image;
}

// Serves the loaded driver's devices until SIGTERM or SIGINT; the exit status.
int serve(kernel::Driver& driver, const std::string& service, platform::LogFile& log,
          platform::ServicePidFile& pid, const sigset_t& stop) {
  std::unique_ptr<usbstack::Bus> bus;
  if (driver.object()->DriverExtension->AddDevice)
    bus = std::make_unique<usbstack::Bus>(driver.object());
  drvhost::Server server(bus.get(), &log);  // gone before the bus
  std::string error;
  if (!server.listen(devicefile::wire::socketPath(service), &error)) {
    tell(log, "cannot serve the devices of " + service + ": " + error);
    return 1;
  }
  tell(log, service + " runs");
  const int signal = platform::system_service::serveUntilStopped(stop, pid);
  tell(log, "signal " + std::to_string(signal) + ": stopping");
  return 0;
}

// Loads the driver module and serves it; the exit status. The driver is unloaded on return.
int runDriver(const std::string& image, const std::string& service, platform::LogFile& log,
              platform::ServicePidFile& pid, const sigset_t& stop) {
  std::unique_ptr<kernel::Driver> driver;
  std::string error;
  const auto path = modulePath(image);
  NTSTATUS status = kernel::Driver::load(path.string(), service, &driver, &error);
  if (!NT_SUCCESS(status)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    tell(log,
         "the driver " + path.string() + " could not be loaded (status " + code + "): " + error);
    return 1;
  }
  return serve(*driver, service, log, pid, stop);
}

}  // namespace

int main(int argc, char** argv) {
  std::string service;
  if (const std::optional<int> exit = readArguments(argc, argv, &service)) return *exit;
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(stderr, "drvhost: %s\n", why.c_str());
    return 1;
  }

  if (!platform::createMachineRoot()) {
    complain(platform::machineRootProblem());
    return 1;
  }
  const std::optional<std::string> image = imagePathOf(service);
  if (!image) return 1;

  const std::string baseName = "drvhost-" + lower(service);
  platform::ServicePidFile pid;
  if (!pid.take(platform::runDirectory() / (baseName + ".pid"))) {
    complain("the driver host of " + service + " already runs in the machine root " +
             platform::machineRoot().string());
    return 1;
  }
  pid.state("starting");

  const sigset_t stop = platform::system_service::blockStopSignals();

  platform::LogFile log(platform::runDirectory() / (baseName + ".log"));
  kernel::boot();
  const int exitCode = runDriver(*image, service, log, pid, stop);
  kernel::shutdown();
  return exitCode;
}
