// A language monitor for the Spooler service's tests. It keeps every job it receives and
// answers control requests about them:
//   "count"           number of jobs ended on any port
//   "last"            port, printer, job id, document, datatype and data of the last job,
//                     separated by tabs
//   "refuse-open on"  openPort fails from now on ("off" ends that)
// Built twice: TESTMON.DLL, and NOENTRY.DLL without the entry point.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/monitor_plugin.h"

namespace {

struct Monitor {
  const VtMonitorHost* host = nullptr;
  std::mutex mutex;
  unsigned count = 0;
  std::string last;
  bool refuseOpen = false;
};

struct Port {
  Monitor* monitor;
  std::string name;
  std::string header;
  std::string data;
};

void* openPort(void* monitor, const char* portName) {
  auto* m = static_cast<Monitor*>(monitor);
  {
    std::lock_guard lock(m->mutex);
    if (m->refuseOpen) return nullptr;
  }
  return new Port{m, portName, {}, {}};
}

uint32_t startDocPort(void* port, const char* printerName, uint32_t jobId,
                      const char* documentName, const char* datatype) {
  auto* p = static_cast<Port*>(port);
  p->header = p->name + "\t" + printerName + "\t" + std::to_string(jobId) + "\t" + documentName +
              "\t" + datatype + "\t";
  p->data.clear();
  return 0;
}

uint32_t writePort(void* port, const uint8_t* data, uint32_t size, uint32_t* written) {
  auto* p = static_cast<Port*>(port);
  p->data.append(reinterpret_cast<const char*>(data), size);
  *written = size;
  return 0;
}

uint32_t endDocPort(void* port) {
  auto* p = static_cast<Port*>(port);
  std::lock_guard lock(p->monitor->mutex);
  ++p->monitor->count;
  p->monitor->last = p->header + p->data;
  if (p->monitor->host->log) {
    p->monitor->host->log(p->monitor->host->hostContext, ("job on " + p->name).c_str());
  }
  return 0;
}

void closePort(void* port) { delete static_cast<Port*>(port); }

char* copyText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

uint32_t control(void* monitor, const char* request, char** answer) {
  auto* m = static_cast<Monitor*>(monitor);
  std::lock_guard lock(m->mutex);
  std::string r = request;
  if (r == "count") {
    *answer = copyText(std::to_string(m->count));
  } else if (r == "last") {
    *answer = copyText(m->last);
  } else if (r == "refuse-open on" || r == "refuse-open off") {
    m->refuseOpen = r == "refuse-open on";
    *answer = copyText("ok");
  } else {
    return 87;  // the parameter is incorrect
  }
  return 0;
}

void shutdown(void* monitor) { delete static_cast<Monitor*>(monitor); }

[[maybe_unused]] const VtMonitorOps kOps = {VT_MONITOR_ABI_VERSION, openPort, startDocPort, writePort,
                           endDocPort,             closePort, control,     shutdown};

}  // namespace

#ifndef TESTMON_NO_ENTRY
extern "C" __attribute__((visibility("default"))) const VtMonitorOps* VtInitializeMonitor(
    const VtMonitorHost* host, void** monitor) {
  if (!host || host->abiVersion != VT_MONITOR_ABI_VERSION) return nullptr;
  auto* m = new Monitor;
  m->host = host;
  *monitor = m;
  return &kOps;
}
#else
extern "C" __attribute__((visibility("default"))) int VtSomethingElse() { return 0; }
#endif
