/*
 * Loads language-monitor plug-ins and runs print jobs and control requests through their operation
 * tables. load() fills a host block inside the LoadedMonitor, calls the plug-in's entry point and
 * checks the table it returns. print() runs one job at a time per port, using locks made on first
 * use. MonitorTable caches monitors by folded name, and the shared pointers it hands out keep a
 * monitor loaded after remove() or clear().
 */
#include "monitors.h"

#include <cstdlib>
#include <filesystem>

#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "records.h"

namespace spoolerd {

namespace err = platform::err;

// Only ASCII A to Z are lowered and every other byte passes unchanged, so "LPT1" and "lpt1" give
// the same key.
std::string foldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

void hostLog(void* context, const char* line) {
  auto* monitor = static_cast<LoadedMonitor*>(context);
  if (monitor && line) monitor->logLine(line);
}

// A monitor that neither takes data nor fails would hold the job forever.
constexpr int kMaxIdleWrites = 100;
constexpr uint32_t kWriteChunk = 64 * 1024;

}  // namespace

LoadedMonitor::LoadedMonitor(std::string name, platform::LogFile& log)
    : name_(std::move(name)), root_(platform::machineRoot().string()), log_(log) {}

void LoadedMonitor::logLine(const char* line) { log_.line("monitor \"" + name_ + "\": " + line); }

std::shared_ptr<LoadedMonitor> LoadedMonitor::load(const std::string& name,
                                                   const std::string& dllName,
                                                   platform::LogFile& log, uint32_t* error) {
  // Made with new because the constructor is private; any early return below destroys it through
  // the destructor.
  std::shared_ptr<LoadedMonitor> m(new LoadedMonitor(name, log));
  std::string why;
  m->module_ = platform::Module::load(platform::systemDirectory(), dllName, &why);
  if (!m->module_) {
    log.line("monitor \"" + name + "\": cannot load " + dllName + ": " + why);
    *error = err::kModNotFound;
    return nullptr;
  }
  auto init = reinterpret_cast<VtInitializeMonitorFn>(m->module_->entry(VT_MONITOR_ENTRY));
  if (!init) {
    log.line("monitor \"" + name + "\": " + dllName + " has no " + VT_MONITOR_ENTRY);
    *error = err::kProcNotFound;
    return nullptr;
  }
  // host_ and the strings it points into live in this object, so the pointers the plug-in receives
  // stay valid as long as the monitor does.
  m->host_.abiVersion = VT_MONITOR_ABI_VERSION;
  m->host_.machineRoot = m->root_.c_str();
  m->host_.monitorName = m->name_.c_str();
  m->host_.hostContext = m.get();
  m->host_.log = &hostLog;
  void* instance = nullptr;
  const VtMonitorOps* ops = init(&m->host_, &instance);
  if (!ops) {
    log.line("monitor \"" + name + "\": initialisation failed");
    *error = err::kInvalidPrintMonitor;
    return nullptr;
  }
  // Set before the checks below so that a rejected table still gets its shutdown call from the
  // destructor.
  m->ops_ = ops;
  m->monitor_ = instance;
  if (ops->abiVersion != VT_MONITOR_ABI_VERSION || !ops->openPort || !ops->startDocPort ||
      !ops->writePort || !ops->endDocPort || !ops->closePort) {
    log.line("monitor \"" + name + "\": operations missing or of another version");
    *error = err::kInvalidPrintMonitor;
    return nullptr;  // the destructor shuts it down
  }
  log.line("monitor \"" + name + "\" loaded from " + m->module_->path());
  *error = err::kSuccess;
  return m;
}

LoadedMonitor::~LoadedMonitor() {
  if (ops_ && ops_->shutdown) ops_->shutdown(monitor_);
  module_.reset();  // after the monitor's shutdown, which runs its code
  if (ops_) log_.line("monitor \"" + name_ + "\" unloaded");
}

std::mutex& LoadedMonitor::portLock(const std::string& port) {
  platform::sync::LockGuard lock(portsMutex_);
  // Entries are never erased, so the returned reference stays valid after portsMutex_ is released.
  auto& slot = portLocks_[foldCase(port)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

uint32_t LoadedMonitor::print(const PortJob& job) {
  std::lock_guard portGuard(portLock(job.port));
  void* port = ops_->openPort(monitor_, job.port.c_str());
  if (!port) return err::kGenFailure;
  uint32_t rc = ops_->startDocPort(port, job.printer.c_str(), job.jobId, job.document.c_str(),
                                   job.datatype.c_str());
  if (rc == err::kSuccess) {
    const std::vector<uint8_t>& data = *job.data;
    std::size_t done = 0;
    int idle = 0;
    // Example: 150000 bytes are offered as 65536, 65536 and 18928, and any write may take fewer
    // bytes than it was offered.
    while (done < data.size()) {
      const auto chunk =
          static_cast<uint32_t>(std::min<std::size_t>(data.size() - done, kWriteChunk));
      uint32_t written = 0;
      rc = ops_->writePort(port, data.data() + done, chunk, &written);
      if (rc != err::kSuccess) break;
      if (written > chunk) written = chunk;
      // idle is never reset, so the job fails on the hundredth write in the whole job that takes
      // nothing, whether or not those writes are consecutive.
      if (written == 0 && ++idle >= kMaxIdleWrites) {
        rc = err::kGenFailure;
        break;
      }
      done += written;
    }
    // Runs after a failed write too; its code is kept only when every step before it succeeded, so
    // the first error is the one returned.
    uint32_t endRc = ops_->endDocPort(port);
    if (rc == err::kSuccess) rc = endRc;
  }
  ops_->closePort(port);
  return rc;
}

uint32_t LoadedMonitor::control(const std::string& request, std::string* answer) {
  if (!ops_->control) return err::kNotSupported;
  char* text = nullptr;
  uint32_t rc = ops_->control(monitor_, request.c_str(), &text);
  // The text is released with std::free, so the plug-in must allocate it with malloc or a related
  // call; without text, *answer is left unchanged.
  if (text) {
    *answer = text;
    std::free(text);
  }
  return rc;
}

std::shared_ptr<LoadedMonitor> MonitorTable::get(const std::string& name, uint32_t* error) {
  platform::sync::LockGuard lock(mutex_);
  auto key = foldCase(name);
  if (auto it = loaded_.find(key); it != loaded_.end()) {
    *error = err::kSuccess;
    return it->second;
  }
  auto dll = installedMonitorDll(name);
  if (!dll) {
    *error = err::kUnknownPrintMonitor;
    return nullptr;
  }
  // Loaded while mutex_ is held, so two callers asking for the same name load it only once.
  auto m = LoadedMonitor::load(name, *dll, log_, error);
  if (m) loaded_[key] = m;
  return m;
}

uint32_t MonitorTable::add(const std::string& name, const std::string& dllName) {
  uint32_t error = 0;
  // Loaded before the lock is taken; an entry with the same folded name is replaced, and the old
  // monitor unloads when its last holder lets go.
  auto m = LoadedMonitor::load(name, dllName, log_, &error);
  if (!m) return error;
  platform::sync::LockGuard lock(mutex_);
  loaded_[foldCase(name)] = m;
  return err::kSuccess;
}

void MonitorTable::remove(const std::string& name) {
  // Declared before the guard, so it is destroyed after the lock is released, and the plug-in's
  // shutdown runs outside mutex_.
  std::shared_ptr<LoadedMonitor> last;
  platform::sync::LockGuard lock(mutex_);
  auto it = loaded_.find(foldCase(name));
  if (it == loaded_.end()) return;
  last = std::move(it->second);
  loaded_.erase(it);
}

void MonitorTable::clear() {
  std::map<std::string, std::shared_ptr<LoadedMonitor>> gone;
  {
    platform::sync::LockGuard lock(mutex_);
    gone.swap(loaded_);
  }
}

}  // namespace spoolerd
