// Language monitors as plug-ins: each installed monitor's DLL is loaded once from the system
// directory and initialised through VtInitializeMonitor; jobs and control requests go to it.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_file.h"
#include "platform/module.h"
#include "platform/monitor_plugin.h"
#include "platform/thread_safety.h"

namespace spoolerd {

struct PortJob {
  std::string port;
  std::string printer;
  uint32_t jobId = 0;
  std::string document;
  std::string datatype;
  const std::vector<uint8_t>* data = nullptr;
};

class LoadedMonitor {
 public:
  // Loads and initialises; nullptr with *error (kModNotFound, kProcNotFound,
  // kInvalidPrintMonitor) on failure.
  static std::shared_ptr<LoadedMonitor> load(const std::string& name, const std::string& dllName,
                                             platform::LogFile& log, uint32_t* error);
  ~LoadedMonitor();  // shuts the monitor down and unloads it
  LoadedMonitor(const LoadedMonitor&) = delete;
  LoadedMonitor& operator=(const LoadedMonitor&) = delete;

  // openPort, startDocPort, writePort (all of the data), endDocPort, closePort; one job per
  // port at a time. 0 or a Win32 code.
  uint32_t print(const PortJob& job);
  uint32_t control(const std::string& request, std::string* answer);
  const std::string& name() const { return name_; }
  void logLine(const char* line);  // the host's log callback

 private:
  LoadedMonitor(std::string name, platform::LogFile& log);
  // The lock of one port, made on first use; it lives as long as the monitor. A lock picked
  // at run time by name, which the analysis cannot follow.
  std::mutex& portLock(const std::string& port) VT_EXCLUDES(portsMutex_);

  std::string name_;
  std::string root_;
  platform::LogFile& log_;
  VtMonitorHost host_{};
  std::unique_ptr<platform::Module> module_;
  const VtMonitorOps* ops_ = nullptr;
  void* monitor_ = nullptr;
  platform::sync::Mutex portsMutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> portLocks_ VT_GUARDED_BY(portsMutex_);
};

// The loaded monitors by name (names compared without regard to ASCII case).
class MonitorTable {
 public:
  explicit MonitorTable(platform::LogFile& log) : log_(log) {}
  // The loaded monitor, loading it now when it is installed but not loaded yet.
  // *error: kUnknownPrintMonitor when it is not installed, or a load error.
  std::shared_ptr<LoadedMonitor> get(const std::string& name, uint32_t* error);
  // Loads a monitor about to be installed; fails as load() does.
  uint32_t add(const std::string& name, const std::string& dllName);
  // Forgets it; it is unloaded once its last job has ended.
  void remove(const std::string& name);
  void clear();

 private:
  platform::LogFile& log_;
  platform::sync::Mutex mutex_;
  std::map<std::string, std::shared_ptr<LoadedMonitor>> loaded_ VT_GUARDED_BY(mutex_);
};

std::string foldCase(std::string_view text);

}  // namespace spoolerd
