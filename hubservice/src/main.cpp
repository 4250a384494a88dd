// hubserviced: the USB stack services of a machine root, normally started by the service
// manager ("HubService"). Reads the machine's USB tree (or a fixture tree) and serves it to
// Hubscope until SIGTERM. Run by systemd (Type=notify) it says READY=1 once it serves and
// STOPPING=1 when it ends; its log, run/hubservice.log, then reaches the journal too.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hubservice/service.h"
#include "platform/log_file.h"
#include "platform/machine_root.h"
#include "platform/service_pid_file.h"
#include "platform/system_service.h"
#include "platform/tool_usage.h"

namespace {

// The usage text, --help and --version, and usage errors.
const platform::ToolUsage& tool() {
  static const platform::ToolUsage usage(
      "hubserviced", "hubserviced", KIT_VERSION,
      "usage: hubserviced [--root DIR] [--fixture DIR] [--ids DIR]\n"
      "       hubserviced --help | --version\n"
      "Serves the USB tree of this machine (through libudev), or the fixture tree DIR read in\n"
      "place of /sys, to Hubscope: the shared-command channel of hublink.dll, the device\n"
      "\\\\.\\USBHUBDRV and the registry keys of the USB stack, in the machine root (--root, else\n"
      "VELTRANE_ROOT, else the root that /etc/veltrane310/veltrane310.conf names, else "
      "~/.local/state/veltrane).\n"
      "Options not given come from the registry\n"
      "(HKLM\\SYSTEM\\CurrentControlSet\\Services\\HubService\\Parameters). --ids names the\n"
      "directory of usb.ids and pci.ids (default /usr/share/misc).\n"
      "It is normally started by the service manager as the service HubService; see\n"
      "docs/hubservice.md. exit status: 0 stopped, 1 could not run, 64 bad usage\n");
  return usage;
}

void complain(const std::string& text) { platform::system_service::complain("hubserviced", text); }

void tell(platform::LogFile& log, const std::string& text) {
  platform::system_service::tell(log, "hubserviced", text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, fixture, ids;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      return tool().help();
    }
    if (a == "--version") {
      return tool().version();
    }
    std::string* target = a == "--root"      ? &root
                          : a == "--fixture" ? &fixture
                          : a == "--ids"     ? &ids
                                             : nullptr;
    if (!target) {
      std::fprintf(stderr, "hubserviced: unknown argument '%s'\n", a.c_str());
      return tool().error();
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      return tool().problem(a + " needs a directory");
    }
    *target = argv[++i];
  }
  if (!root.empty()) platform::setMachineRoot(root);
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(stderr, "hubserviced: %s\n", why.c_str());
    return 1;
  }
  if (!platform::createMachineRoot()) {
    complain(platform::machineRootProblem());
    return 1;
  }
  hubservice::ServiceOptions options = hubservice::optionsFromRegistry();
  if (!fixture.empty()) options.fixtureTree = fixture;
  if (!ids.empty()) options.idsDirectory = ids;

  platform::ServicePidFile pid;
  if (!pid.take(platform::runDirectory() / "hubservice.pid")) {
    complain("the hub service already runs in the machine root " +
             platform::machineRoot().string());
    return 1;
  }
  pid.state("starting");
  const sigset_t stop = platform::system_service::blockStopSignals();

  platform::LogFile log(platform::runDirectory() / "hubservice.log");
  // Refused and dropped clients; the log's own limits keep a flood of them from filling it.
  options.log = [&log](std::string_view text) { tell(log, std::string(text)); };
  std::string error;
  auto service = hubservice::Service::start(options, &error);
  if (!service) {
    tell(log, "the hub service cannot start: " + error);
    return 1;
  }
  const auto topo = service->topology();
  tell(log, "serving " + std::to_string(topo->controllers.size()) + " host controllers and " +
                std::to_string(topo->nodes.size()) + " nodes from " +
                (options.fixtureTree.empty() ? std::string("the machine's USB tree")
                                             : options.fixtureTree.string()));
  const int signal = platform::system_service::serveUntilStopped(stop, pid);
  tell(log, "signal " + std::to_string(signal) + ": stopping");
  service.reset();
  return 0;
}
