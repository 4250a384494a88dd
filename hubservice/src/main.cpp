// hubserviced: the USB stack services of a machine root, normally started by the service
// manager ("HubService"). Reads the machine's USB tree (or a fixture tree) and serves it to
// Hubscope until SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hubservice/service.h"
#include "platform/machine_root.h"
#include "platform/service_pid_file.h"

namespace {

constexpr int kExitUsage = 64;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: hubserviced [--root DIR] [--fixture DIR] [--ids DIR]\n"
               "       hubserviced --help | --version\n"
               "Serves the USB tree of this machine (through libudev), or the fixture tree DIR read in\n"
               "place of /sys, to Hubscope: the shared-command channel of hublink.dll, the device\n"
               "\\\\.\\USBHUBDRV and the registry keys of the USB stack, in the machine root (--root, else\n"
               "VELTRANE_ROOT, else ~/.local/state/veltrane). Options not given come from the registry\n"
               "(HKLM\\SYSTEM\\CurrentControlSet\\Services\\HubService\\Parameters). --ids names the\n"
               "directory of usb.ids and pci.ids (default /usr/share/misc).\n"
               "It is normally started by the service manager as the service HubService; see\n"
               "docs/hubservice.md. exit status: 0 stopped, 1 could not run, 64 bad usage\n");
}


}  // namespace

int main(int argc, char** argv) {
  std::string root, fixture, ids;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("hubserviced %s\n", KIT_VERSION);
      return 0;
    }
    std::string* target = a == "--root" ? &root : a == "--fixture" ? &fixture : a == "--ids" ? &ids : nullptr;
    if (!target) {
      std::fprintf(stderr, "hubserviced: unknown argument '%s'\n", a.c_str());
      usage(stderr);
      return kExitUsage;
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      std::fprintf(stderr, "hubserviced: %s needs a directory\n", a.c_str());
      return kExitUsage;
    }
    *target = argv[++i];
  }
  if (!root.empty()) platform::setMachineRoot(root);
  if (!platform::createMachineRoot()) {
    std::fprintf(stderr, "hubserviced: %s\n", platform::machineRootProblem().c_str());
    return 1;
  }
  hubservice::ServiceOptions options = hubservice::optionsFromRegistry();
  if (!fixture.empty()) options.fixtureTree = fixture;
  if (!ids.empty()) options.idsDirectory = ids;

  platform::ServicePidFile pid;
  if (!pid.take(platform::runDirectory() / "hubservice.pid")) {
    std::fprintf(stderr, "hubserviced: the hub service already runs in this machine root\n");
    return 1;
  }
  pid.state("starting");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the service's threads inherit it

  std::string error;
  auto service = hubservice::Service::start(options, &error);
  if (!service) {
    std::fprintf(stderr, "hubserviced: %s\n", error.c_str());
    return 1;
  }
  const auto topo = service->topology();
  std::fprintf(stderr, "hubserviced: serving %zu host controllers and %zu nodes from %s\n", topo->controllers.size(),
               topo->nodes.size(), options.fixtureTree.empty() ? "the machine's USB tree" : options.fixtureTree.c_str());
  pid.state("running");
  int signal = 0;
  sigwait(&stop, &signal);
  pid.state("stopping");
  service.reset();
  return 0;
}
