// The Spooler service's view of the monitor: VtInitializeMonitor and the port operations.
// Nothing thrown inside ever crosses back into the service.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "command_text.h"
#include "exchange/command_text.h"
#include "exchange/section.h"
#include "monitor.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/monitor_plugin.h"

namespace {

using mvlmon::Monitor;

// A job on one open port. An initialisation job is recognised by its first bytes and taken as
// soon as its form feed arrives; any other job is print data for the port's printer.
struct OpenPort {
  Monitor* monitor = nullptr;
  std::string name;
  enum class Kind { Undecided, Initialization, Print, Ignored } kind = Kind::Undecided;
  std::string pending;  // bytes of a job not yet decided or not yet complete
};

const std::string_view kJobStart = exchange::wordText(exchange::Word::Prefix);

// Returns 0, or the Win32 code of print data the printer did not print.
uint32_t decide(OpenPort& port) {
  const std::size_t n = std::min(port.pending.size(), kJobStart.size());
  if (port.pending.compare(0, n, kJobStart.substr(0, n)) != 0) {
    port.kind = OpenPort::Kind::Print;
  } else if (port.pending.size() >= kJobStart.size()) {
    port.kind = OpenPort::Kind::Initialization;
  }
  uint32_t rc = 0;
  if (port.kind == OpenPort::Kind::Print && !port.pending.empty()) {
    rc = port.monitor->printJob(
        port.name, {reinterpret_cast<const uint8_t*>(port.pending.data()), port.pending.size()});
    port.pending.clear();
  }
  return rc;
}

void takeInitialization(OpenPort& port) {
  const std::size_t end = port.pending.find(exchange::text::kFormFeed);
  if (end != std::string::npos) {
    if (end + 1 < port.pending.size()) {
      port.monitor->log().error("[" + port.name + "] " +
                                std::to_string(port.pending.size() - end - 1) +
                                " bytes after the initialisation text ignored");
    }
    port.monitor->initialize(port.name, std::string_view(port.pending).substr(0, end + 1));
    port.kind = OpenPort::Kind::Ignored;
    port.pending.clear();
  } else if (port.pending.size() > exchange::kSectionSize) {
    port.monitor->log().error("[" + port.name +
                              "] initialisation job without a form feed in its first " +
                              std::to_string(exchange::kSectionSize) + " bytes ignored");
    port.kind = OpenPort::Kind::Ignored;
    port.pending.clear();
  }
}

void* openPort(void* monitor, const char* portName) {
  try {
    if (!monitor || !portName) return nullptr;
    auto* open = new OpenPort;
    open->monitor = static_cast<Monitor*>(monitor);
    open->name = portName;
    return open;
  } catch (...) {
    return nullptr;
  }
}

uint32_t startDocPort(void* port, const char*, uint32_t, const char*, const char*) {
  if (!port) return platform::err::kInvalidHandle;
  auto* open = static_cast<OpenPort*>(port);
  open->kind = OpenPort::Kind::Undecided;
  open->pending.clear();
  return 0;
}

uint32_t writePort(void* port, const uint8_t* data, uint32_t size, uint32_t* written) {
  if (!port || (!data && size != 0)) return platform::err::kInvalidParameter;
  try {
    auto* open = static_cast<OpenPort*>(port);
    if (written) *written = size;
    uint32_t rc = 0;
    switch (open->kind) {
      case OpenPort::Kind::Undecided:
        open->pending.append(reinterpret_cast<const char*>(data), size);
        rc = decide(*open);
        if (open->kind == OpenPort::Kind::Initialization) takeInitialization(*open);
        break;
      case OpenPort::Kind::Initialization:
        open->pending.append(reinterpret_cast<const char*>(data), size);
        takeInitialization(*open);
        break;
      case OpenPort::Kind::Print:
        rc = open->monitor->printJob(open->name, {data, size});
        break;
      case OpenPort::Kind::Ignored:
        break;
    }
    // Data the printer did not print fails the job rather than looking done.
    if (rc != 0 && written) *written = 0;
    return rc;
  } catch (...) {
    return platform::err::kNotEnoughMemory;
  }
}

uint32_t endDocPort(void* port) {
  if (!port) return platform::err::kInvalidHandle;
  try {
    auto* open = static_cast<OpenPort*>(port);
    uint32_t rc = 0;
    if (open->kind == OpenPort::Kind::Undecided && !open->pending.empty()) {
      open->kind = OpenPort::Kind::Print;  // too short to be an initialisation job
      rc = decide(*open);
    } else if (open->kind == OpenPort::Kind::Initialization) {
      open->monitor->log().error("[" + open->name +
                                 "] initialisation job without its form feed ignored: \"" +
                                 mvlmon::printable(open->pending) + "\"");
    }
    if (open->kind == OpenPort::Kind::Print) open->monitor->endPrintJob(open->name);
    open->kind = OpenPort::Kind::Undecided;
    open->pending.clear();
    return rc;
  } catch (...) {
    return platform::err::kNotEnoughMemory;
  }
}

void closePort(void* port) { delete static_cast<OpenPort*>(port); }

uint32_t control(void* monitor, const char* request, char** answer) {
  if (!monitor || !request || !answer) return platform::err::kInvalidParameter;
  *answer = nullptr;
  try {
    // A refused request is still answered (its text starts "error: "): the service passes no
    // text back with a failure code, and the person at k310ctl needs the reason.
    const mvlmon::ControlAnswer result = static_cast<Monitor*>(monitor)->control(request);
    *answer = static_cast<char*>(std::malloc(result.text.size() + 1));
    if (!*answer) return platform::err::kNotEnoughMemory;
    std::memcpy(*answer, result.text.c_str(), result.text.size() + 1);
    return 0;
  } catch (...) {
    return platform::err::kNotEnoughMemory;
  }
}

void shutdownMonitor(void* monitor) {
  try {
    delete static_cast<Monitor*>(monitor);
  } catch (...) {
  }
}

const VtMonitorOps kOps = {
    VT_MONITOR_ABI_VERSION, openPort, startDocPort, writePort, endDocPort, closePort, control,
    shutdownMonitor};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VtMonitorOps* VtInitializeMonitor(
    const VtMonitorHost* host, void** monitor) {
  if (!host || !monitor || host->abiVersion != VT_MONITOR_ABI_VERSION) return nullptr;
  try {
    mvlmon::MonitorOptions options;
    const std::filesystem::path root = host->machineRoot && *host->machineRoot
                                           ? std::filesystem::path(host->machineRoot)
                                           : platform::machineRoot();
    options.logFile = root / "run" / "mvlmon.log";
    options.printedDirectory = root / "run" / "printed";
    if (host->log) {
      options.hostLog = [log = host->log, context = host->hostContext](const std::string& line) {
        log(context, line.c_str());
      };
    }
    *monitor = new Monitor(std::move(options));
    return &kOps;
  } catch (...) {
    return nullptr;
  }
}
