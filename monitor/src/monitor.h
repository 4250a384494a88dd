// The MVL language monitor: the initialisation jobs of every port, a connection per (port name,
// thread id) served by a thread of its own, one emulated K310 per spooler port, the control
// requests, and the log. The plug-in is a thin shell around it; tests drive it directly.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "k310.h"
#include "log.h"
#include "platform/thread_safety.h"
#include "port.h"

namespace mvlmon {

class ClientSession;

struct MonitorOptions {
  std::filesystem::path logFile;                    // empty: no log file
  std::function<void(const std::string&)> hostLog;  // errors also go here
  // How long an answer batch waits for the library to take the previous one before the wait is
  // logged. It goes on waiting while the connection lives: answers are matched by order, so
  // one dropped answer would complete every later request with the wrong one.
  std::chrono::milliseconds slowReaderWarning{2000};
  // Where each printed receipt and slip is saved (<dir>/<port>/<n>-receipt.png and .txt);
  // empty: they are only listed.
  std::filesystem::path printedDirectory;
};

struct ConnectionInfo {
  std::string spoolerPort;  // the port whose printer serves it
  std::string portName;     // the port name of the initialisation job (part of the object names)
  uint32_t threadId = 0;
  uint32_t processId = 0;  // 0 when it could not be learnt
};

struct ControlAnswer {
  uint32_t code = 0;  // 0 or a Win32 code
  std::string text;
};

class Monitor {
 public:
  explicit Monitor(MonitorOptions options);
  ~Monitor();  // shutdown()
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // An initialisation job on spoolerPort: job is its whole text (two blanks ... form feed).
  // Opens the connection (or answers an existing one again). False when the text is refused or
  // the named objects cannot be opened (logged either way).
  bool initialize(std::string_view spoolerPort, std::string_view job);
  // Any other job's data on the port: printed by the port's printer. Returns 0, or the Win32
  // code the job fails with when the printer did not print it.
  uint32_t printJob(std::string_view spoolerPort, std::span<const uint8_t> data);
  // The end of a print job on the port.
  void endPrintJob(std::string_view spoolerPort);
  // A control request line (see control.h).
  ControlAnswer control(std::string_view line);
  // Ends every connection (each is sent the shutdown record) and waits until all are gone.
  void shutdown();

  std::vector<ConnectionInfo> connections() const;
  Log& log() { return log_; }
  const MonitorOptions& options() const { return options_; }

  // For the connections (internal).
  void deliverLocked(Port& port, const Outcome& outcome) VT_REQUIRES(port.mutex);
  void retire(const std::shared_ptr<ClientSession>& connection);
  void reap(std::shared_ptr<ClientSession> connection);

 private:
  using Key = std::pair<std::string, uint32_t>;  // port name of the job, thread id

  Port& portNamed(std::string_view name) VT_REQUIRES(mutex_);
  Port* resolvePort(const std::optional<std::string>& name, std::string* error);
  std::string describePort(Port& port);
  // Saves the sheets the port's printer finished.
  void keepPrintedLocked(Port& port) VT_REQUIRES(port.mutex);
  std::string listPrinted(Port& port);
  // The control requests that act on one port.
  std::string describeAllPorts();
  ControlAnswer printerStatus(Port& port);
  ControlAnswer setIdentification(Port& port, const Identification& identification);
  ControlAnswer endConnections(Port& port, uint32_t threadId);
  ControlAnswer applyScenario(Port& port, const ScenarioEvent& event);
  void reaperLoop();

  MonitorOptions options_;
  Log log_;

  mutable platform::sync::Mutex mutex_;
  std::map<std::string, std::unique_ptr<Port>> ports_ VT_GUARDED_BY(mutex_);
  std::map<Key, std::shared_ptr<ClientSession>> connections_ VT_GUARDED_BY(mutex_);
  bool shuttingDown_ VT_GUARDED_BY(mutex_) = false;

  platform::sync::Mutex reaperMutex_;
  std::condition_variable reaperCv_;
  std::vector<std::shared_ptr<ClientSession>> finished_ VT_GUARDED_BY(reaperMutex_);
  std::size_t liveThreads_ VT_GUARDED_BY(reaperMutex_) = 0;
  bool reaperStop_ VT_GUARDED_BY(reaperMutex_) = false;
  std::thread reaper_;
};

}  // namespace mvlmon
