/*
 * Handles spooler requests: handle() reads an op code, finds its Impl handler in a fixed table,
 * and runs it with a Call that ties together the session, the request reader and the reply writer.
 * Thrown allocation and database errors are turned into status codes. Printer, port, monitor and
 * driver records are registry keys under LocalMachine, guarded by the records shared mutex:
 * readers take it shared, changers take it unique, and changes of several values go through one
 * registry Batch. A job lives on its open printer handle, grows through Write within a
 * per-document cap and the SpoolBudget, and on EndDoc or ClosePrinter is delivered to an output
 * file, a monitor or a run/ports file and recorded in the JobStore.
 */
#include "spooler_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <shared_mutex>

#include "platform/errors.h"
#include "platform/internal/spooler_wire.h"
#include "platform/internal/sqlite_db.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "records.h"

namespace spoolerd {

namespace err = platform::err;
namespace fs = std::filesystem;
using platform::registry::Key;
using platform::registry::Root;
using platform::spooler::DriverInfo3;
using platform::spooler::PrinterInfo2;
namespace wire = platform::spooler::wire;
using platform::spooler::wire::Op;
using platform::spooler::wire::Reader;
using platform::spooler::wire::Writer;

namespace {

// Cap on open printer handles in one session; openPrinter answers kNotEnoughMemory once a session
// holds this many.
constexpr std::size_t kMaxHandlesPerSession = 256;
// Budget handed to jobs.finished for one EnumJobs reply; records beyond it are left for a later
// request, signalled by the reply's last byte.
constexpr std::size_t kJobPageBudget = 1u << 20;
// Port keys that seed() creates, and only when it has just created the Ports key itself.
const char* const kSeedPorts[] = {
    "LPT1:", "LPT2:", "LPT3:", "COM1:", "COM2:", "COM3:", "COM4:", "FILE:"};

// Each record path is its parent key, a backslash and the name; for example "Office" gives
// kPrintersKey + "\Office".
std::string printerPath(std::string_view name) {
  return std::string(kPrintersKey) + "\\" + std::string(name);
}
std::string portPath(std::string_view name) {
  return std::string(kPortsKey) + "\\" + std::string(name);
}
std::string monitorPath(std::string_view name) {
  return std::string(kMonitorsKey) + "\\" + std::string(name);
}
// Example: version 3 gives kDriversKey + "\Version-3"; monitorInUse and enumDrivers walk versions
// 0 to kMaxDriverVersion this way.
std::string driverVersionPath(uint32_t version) {
  return std::string(kDriversKey) + "\\Version-" + std::to_string(version);
}

// Both sides are folded with foldCase before comparing; used for port, monitor, driver, processor
// and datatype names.
bool equalsNoCase(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

// Spool files are created: a missing name on the way is a missing folder.
uint32_t errnoToWin32(int e) {
  // Every other errno is mapped by platform::win32FromErrno.
  return e == ENOENT ? err::kPathNotFound : platform::win32FromErrno(e);
}

// Writes all of data to path, truncating or appending, and returns 0 or the Win32 code of the
// first failure.
uint32_t writeFile(const fs::path& path, const std::vector<uint8_t>& data, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // Mode 0600 applies only when open creates the file; an existing file keeps its mode.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return errnoToWin32(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop continues from done until every byte is
    // written.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same chunk is tried again.
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      int e = errno;
      ::close(fd);
      return errnoToWin32(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported too, since some write errors only show up when the file is closed.
  if (::close(fd) != 0) return errnoToWin32(errno);
  return err::kSuccess;
}

// A port name as a file name of run/ports: letters, digits, '-' and '_' stay, every other
// byte becomes %XX, so no port name can leave the directory.
std::string escapePortName(std::string_view port) {
  // Example: "LPT1:" becomes "LPT1%3A" and "." becomes "%2E". Since '%' is escaped as well, two
  // different port names never share a file.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : port) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

// Used to reject document names, output files and monitor requests that carry an embedded NUL.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

struct SpoolerService::Impl {
  // Log and job store are references, so both must outlive the service; monitors holds loaded
  // monitors and budget bounds the spool data of every session.
  platform::LogFile& log;
  JobStore& jobs;
  MonitorTable monitors;
  SpoolBudget budget;
  // Record changes are made of several registry writes; readers in this service see them whole.
  std::shared_mutex records;

  // The budget bounds are read once here, so later changes to those Print values take effect only
  // in a new SpoolerService.
  Impl(platform::LogFile& l, JobStore& j)
      : log(l),
        jobs(j),
        monitors(l),
        budget(spoolLimit(kClientSpoolLimitValue, SpoolBudget::kPerClient),
               spoolLimit(kTotalSpoolLimitValue, SpoolBudget::kInAll)) {}

  // A bound of the spool budget: never below one whole document, which must always fit.
  static uint32_t spoolLimit(const char* name, uint32_t fallback) {
    // A setting below wire::kMaxJob, or no setting and a smaller fallback, gives wire::kMaxJob, so
    // one document of the largest size write accepts can always be held.
    return std::max(printSetting(name, fallback), wire::kMaxJob);
  }

  // A dword of the Print key, or the fallback when it is not set.
  static uint32_t printSetting(const char* name, uint32_t fallback) {
    Key print;
    // Key::open returns 0 on success; any failure, such as a missing Print key, gives the
    // fallback.
    if (Key::open(Root::LocalMachine, kPrintKey, &print)) return fallback;
    return print.getDword(name).value_or(fallback);
  }

  // ---- records -------------------------------------------------------------------------

  bool printerExists(std::string_view name, Key* key = nullptr) {
    // A name isValidRecordName rejects is reported missing without touching the registry; when key
    // is given, the opened key is moved out for the caller to read.
    if (!isValidRecordName(name, true)) return false;
    Key k;
    if (Key::open(Root::LocalMachine, printerPath(name), &k)) return false;
    if (key) *key = std::move(k);
    return true;
  }

  bool portExists(std::string_view name) {
    if (!isValidRecordName(name)) return false;
    Key k;
    return Key::open(Root::LocalMachine, portPath(name), &k) == err::kSuccess;
  }

  uint32_t addPrinter(const PrinterInfo2& p) {
    // The name is checked before the lock, but existence is checked under the unique lock, so two
    // adds of one name cannot both pass it.
    if (!isValidRecordName(p.printerName, true)) return err::kInvalidPrinterName;
    std::unique_lock lock(records);
    if (printerExists(p.printerName)) return err::kPrinterAlreadyExists;
    if (!portExists(p.portName)) return err::kUnknownPort;
    Key driver;
    // Any nonzero result from openDriverKey is reported as an unknown driver.
    if (openDriverKey(p.driverName, &driver)) return err::kUnknownPrinterDriver;
    // Only the winprint processor and the RAW datatype are accepted; an empty datatype is stored
    // as RAW.
    if (!equalsNoCase(p.printProcessor, "winprint")) return err::kUnknownPrintProcessor;
    std::string datatype = p.datatype.empty() ? "RAW" : p.datatype;
    if (!equalsNoCase(datatype, "RAW")) return err::kInvalidDatatype;
    // The record is written whole or not at all, with one sync of the registry.
    platform::registry::Batch batch;
    Key key;
    if (uint32_t rc = Key::create(Root::LocalMachine, printerPath(p.printerName), &key)) return rc;
    uint32_t rc = key.setString("Name", p.printerName);
    if (!rc) rc = key.setString("Port", p.portName);
    if (!rc) rc = key.setString("Printer Driver", p.driverName);
    if (!rc) rc = key.setString("Print Processor", p.printProcessor);
    if (!rc) rc = key.setString("Datatype", datatype);
    if (!rc) rc = key.setDword("Attributes", p.attributes);
    if (!rc) rc = key.setDword("Priority", p.priority);
    // The code of the first failing write is returned, and the batch is left uncommitted.
    if (rc) return rc;
    // The first printer of a machine becomes its default printer.
    Key print;
    // defaultPrinterLocked is also empty when the stored default names a printer whose key is
    // gone, so adding a printer after "Old" was removed that way makes the new one the default;
    // records is already held uniquely here.
    if (!Key::open(Root::LocalMachine, kPrintKey, &print) && !defaultPrinterLocked()) {
      // The printer is added either way; without the value no printer is the default.
      static_cast<void>(print.setString(kDefaultPrinterValue, p.printerName));
    }
    // The printer is logged only after the batch commits.
    if ((rc = batch.commit())) return rc;
    log.line("printer \"" + p.printerName + "\" added on " + p.portName + " with driver \"" +
             p.driverName + "\"");
    return err::kSuccess;
  }

  // The default printer's name, when it names an existing printer. Caller holds records.
  std::optional<std::string> defaultPrinterLocked() {
    Key print;
    if (Key::open(Root::LocalMachine, kPrintKey, &print)) return std::nullopt;
    auto name = print.getString(kDefaultPrinterValue);
    Key key;
    if (!name || !printerExists(*name, &key)) return std::nullopt;
    // The record's own Name value is returned, so the name reads as addPrinter stored it rather
    // than as the default value spells it.
    return key.getString("Name").value_or(*name);
  }

  uint32_t deletePrinter(const std::string& name) {
    std::unique_lock lock(records);
    // printerExists also validates the name, so an invalid name is reported as
    // kInvalidPrinterName.
    if (!printerExists(name)) return err::kInvalidPrinterName;
    // Whole or not at all: a default that cannot be cleared keeps its printer.
    platform::registry::Batch batch;
    if (uint32_t rc = platform::registry::deleteTree(Root::LocalMachine, printerPath(name))) {
      return rc;
    }
    Key print;
    if (!Key::open(Root::LocalMachine, kPrintKey, &print)) {
      auto current = print.getString(kDefaultPrinterValue);
      // The default is cleared only when it names this printer, compared without case; another
      // default is left alone.
      if (current && equalsNoCase(*current, name)) {
        if (uint32_t rc = print.deleteValue(kDefaultPrinterValue)) return rc;
      }
    }
    if (uint32_t rc = batch.commit()) return rc;
    log.line("printer \"" + name + "\" deleted");
    return err::kSuccess;
  }

  uint32_t addMonitor(const std::string& name, const std::optional<std::string>& env,
                      const std::string& dll) {
    // An absent environment is accepted; a given one must be this service's.
    if (env && !isOurEnvironment(*env)) return err::kInvalidEnvironment;
    if (!isValidRecordName(name)) return err::kInvalidParameter;
    // The dll must be a plain file name as isPlainFileName decides.
    if (!isPlainFileName(dll)) return err::kInvalidParameter;
    std::unique_lock lock(records);
    // The registry is checked under the unique lock, so a second add of one name finds the first.
    if (installedMonitorDll(name)) return err::kPrintMonitorAlreadyInstalled;
    // The monitor enters the table before its key is written; when that fails nothing is written
    // to the registry.
    if (uint32_t rc = monitors.add(name, dll)) return rc;
    Key key;
    uint32_t rc = Key::create(Root::LocalMachine, monitorPath(name), &key);
    if (!rc) rc = key.setString("Driver", dll);
    if (rc) {
      // The table entry goes too, so table and registry stay in step.
      monitors.remove(name);
      // Undoes the half-written record; the write's failure is what the caller is told.
      static_cast<void>(platform::registry::deleteTree(Root::LocalMachine, monitorPath(name)));
      return rc;
    }
    log.line("monitor \"" + name + "\" added (" + dll + ")");
    return err::kSuccess;
  }

  bool monitorInUse(const std::string& name) {
    // One driver of any version whose Monitor value names this monitor, compared without case,
    // keeps it in use.
    for (uint32_t v = 0; v <= kMaxDriverVersion; ++v) {
      std::string base = driverVersionPath(v);
      for (const auto& driver : subkeyNames(base.c_str())) {
        Key key;
        // Driver keys that cannot be opened are skipped.
        if (Key::open(Root::LocalMachine, base + "\\" + driver, &key)) continue;
        auto monitor = key.getString("Monitor");
        if (monitor && equalsNoCase(*monitor, name)) return true;
      }
    }
    return false;
  }

  uint32_t deleteMonitor(const std::optional<std::string>& env, const std::string& name) {
    if (env && !isOurEnvironment(*env)) return err::kInvalidEnvironment;
    std::unique_lock lock(records);
    if (!installedMonitorDll(name)) return err::kUnknownPrintMonitor;
    if (monitorInUse(name)) return err::kPrintMonitorInUse;
    // The registry record goes first; if deleteTree fails, the monitor stays loaded and listed.
    if (uint32_t rc = platform::registry::deleteTree(Root::LocalMachine, monitorPath(name))) {
      return rc;
    }
    monitors.remove(name);
    log.line("monitor \"" + name + "\" deleted");
    return err::kSuccess;
  }

  // Stores a driver file's name without its directory, and keeps a copy of the file (when it
  // is there) in the version's subdirectory of the driver directory, as the spooler does.
  uint32_t takeDriverFile(const std::string& file, uint32_t version, bool required,
                          std::string* stored) {
    // An empty name is an error for a required file; an optional one is stored empty.
    if (file.empty()) {
      if (required) return err::kInvalidParameter;
      stored->clear();
      return err::kSuccess;
    }
    // Example: "C:\drivers\x.dll" stores "x.dll" and copies from that full path; a bare "x.dll" is
    // looked for in kDriverDirectory.
    const auto cut = file.find_last_of("\\/");
    std::string name = cut == std::string::npos ? file : file.substr(cut + 1);
    if (!isPlainFileName(name)) return err::kInvalidParameter;
    fs::path source = cut == std::string::npos
                          ? platform::hostPath(std::string(kDriverDirectory) + "\\" + name)
                          : platform::hostPath(file);
    fs::path target =
        platform::hostPath(std::string(kDriverDirectory) + "\\" + std::to_string(version)) / name;
    std::error_code ec;
    // A missing source is not an error and only the name is stored; a failed copy is logged and
    // the call still succeeds.
    if (fs::is_regular_file(source, ec)) {
      fs::create_directories(target.parent_path(), ec);
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) log.line("driver file " + source.string() + " not copied: " + ec.message());
    }
    *stored = name;
    return err::kSuccess;
  }

  uint32_t addDriver(const DriverInfo3& in) {
    if (!isOurEnvironment(in.environment)) return err::kInvalidEnvironment;
    if (!isValidRecordName(in.name)) return err::kInvalidParameter;
    if (in.version > kMaxDriverVersion) return err::kInvalidParameter;
    // d starts as a copy of in, so its dependentFiles has as many entries as in's and index i is
    // valid in both.
    DriverInfo3 d = in;
    uint32_t rc = takeDriverFile(in.driverPath, in.version, true, &d.driverPath);
    if (!rc) rc = takeDriverFile(in.dataFile, in.version, true, &d.dataFile);
    if (!rc) rc = takeDriverFile(in.configFile, in.version, true, &d.configFile);
    if (!rc) rc = takeDriverFile(in.helpFile, in.version, false, &d.helpFile);
    // Stops at the first file that fails.
    for (std::size_t i = 0; !rc && i < in.dependentFiles.size(); ++i) {
      rc = takeDriverFile(in.dependentFiles[i], in.version, true, &d.dependentFiles[i]);
    }
    // Files are taken before the lock; the monitor is checked only after, under it.
    if (rc) return rc;
    std::unique_lock lock(records);
    // An empty monitor name is allowed; a given one must be installed.
    if (!d.monitorName.empty() && !installedMonitorDll(d.monitorName)) {
      return err::kUnknownPrintMonitor;
    }
    // Adding a driver that exists replaces its record (an update of the driver).
    std::string path = driverVersionPath(d.version) + "\\" + d.name;
    // Whole or not at all: a replacement that fails keeps the record it would have replaced.
    platform::registry::Batch batch;
    // A record that cannot be removed would mix the old driver's values into the new one's.
    if (uint32_t rc = platform::registry::deleteTree(Root::LocalMachine, path);
        rc != err::kSuccess && rc != err::kFileNotFound) {
      return rc;
    }
    // Reached when the old record was removed or never existed (kFileNotFound), so the new record
    // starts empty.
    Key key;
    // This assigns the outer rc; the rc declared in the if above belongs to that statement alone.
    if ((rc = Key::create(Root::LocalMachine, path, &key))) return rc;
    rc = key.setString("Configuration File", d.configFile);
    if (!rc) rc = key.setString("Data File", d.dataFile);
    if (!rc) rc = key.setString("Driver", d.driverPath);
    if (!rc) rc = key.setString("Help File", d.helpFile);
    if (!rc) rc = key.setMultiString("Dependent Files", d.dependentFiles);
    if (!rc) rc = key.setString("Monitor", d.monitorName);
    if (!rc) rc = key.setString("Datatype", d.defaultDatatype);
    if (!rc) rc = key.setDword("Version", d.version);
    // The batch commits only after every value was written.
    if (!rc) rc = batch.commit();
    if (rc) return rc;
    log.line("driver \"" + d.name + "\" (version " + std::to_string(d.version) + ") added" +
             (d.monitorName.empty() ? std::string() : ", monitor \"" + d.monitorName + "\""));
    return err::kSuccess;
  }

  uint32_t deleteDriver(const std::string& env, const std::string& name) {
    if (!isOurEnvironment(env)) return err::kInvalidEnvironment;
    std::unique_lock lock(records);
    Key key;
    uint32_t version = 0;
    // openDriverKey also reports which version holds the driver, which names the key to delete.
    if (openDriverKey(name, &key, &version)) return err::kUnknownPrinterDriver;
    // Any printer whose Printer Driver names this driver, compared without case, blocks the
    // delete; printer keys that cannot be opened are skipped.
    for (const auto& printer : subkeyNames(kPrintersKey)) {
      Key p;
      if (Key::open(Root::LocalMachine, printerPath(printer), &p)) continue;
      auto driver = p.getString("Printer Driver");
      if (driver && equalsNoCase(*driver, name)) return err::kPrinterDriverInUse;
    }
    if (uint32_t rc = platform::registry::deleteTree(Root::LocalMachine,
                                                     driverVersionPath(version) + "\\" + name)) {
      return rc;
    }
    log.line("driver \"" + name + "\" deleted");
    return err::kSuccess;
  }

  // ---- jobs ----------------------------------------------------------------------------

  // How much job history to keep: the Print key's JobHistoryCount and JobHistoryDays (0: no
  // bound of that kind), else the defaults.
  JobHistoryBound historyBound() {
    // The default-constructed values serve as fallbacks for both settings.
    JobHistoryBound bound;
    // Shared lock because Print key values are read, and printSetting takes no lock of its own.
    std::shared_lock lock(records);
    bound.maxJobs = printSetting(kJobHistoryCountValue, bound.maxJobs);
    bound.maxDays = printSetting(kJobHistoryDaysValue, bound.maxDays);
    return bound;
  }

  // Hands the job over and returns 0 or the Win32 code of the failure; *monitor names the
  // language monitor that took it (empty when it went to a file or port).
  uint32_t deliver(const Job& job, std::string* monitorName) {
    monitorName->clear();
    // An empty output file counts as none.
    if (job.outputFile && !job.outputFile->empty()) {
      const std::string& file = *job.outputFile;
      // Example: "C:\out.prn" is mapped by hostPath, "/tmp/out" is used as written; the file is
      // truncated, so an earlier file is replaced.
      const bool windowsPath = file.size() >= 2 && file[1] == ':';
      return writeFile(windowsPath ? platform::hostPath(file) : fs::path(file), job.data, false);
    }
    std::string monitor;
    {
      std::shared_lock lock(records);
      Key driver;
      // No driver record means no monitor, and the job goes to a port file.
      if (openDriverKey(job.driver, &driver) == err::kSuccess) {
        monitor = driver.getString("Monitor").value_or("");
      }
    }
    if (!monitor.empty()) {
      uint32_t error = 0;
      auto loaded = monitors.get(monitor, &error);
      *monitorName = monitor;
      if (!loaded) return error;
      // PortJob points at job.data instead of copying it; job outlives the print call.
      PortJob pj{job.port, job.printer, job.id, job.document, job.datatype, &job.data};
      return loaded->print(pj);
    }
    // The FILE: port needs a named output file, which this branch does not have.
    if (equalsNoCase(job.port, "FILE:")) return err::kInvalidParameter;  // no file was named
    fs::path dir = platform::runDirectory() / "ports";
    std::error_code ec;
    // create_directories returns true only when it made the directory, so an existing one keeps
    // its mode; its error is left for writeFile to report.
    if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    // Jobs are appended, so successive jobs on one port accumulate in one file.
    return writeFile(dir / escapePortName(job.port), job.data, true);
  }

  uint32_t finishJob(std::unique_ptr<Job> job) {
    std::string monitor;
    // Delivery comes first so the record carries its result code and monitor.
    uint32_t rc = deliver(*job, &monitor);
    jobs.finish({job->id, job->printer, job->port, job->document, job->datatype, monitor, job->data,
                 rc, rc == err::kSuccess ? JobState::Printed : JobState::Failed});
    // Pruning after every finish keeps the history within historyBound.
    jobs.prune(historyBound());
    log.line("job " + std::to_string(job->id) + " \"" + job->document + "\" on \"" + job->printer +
             "\" (" + job->port + (monitor.empty() ? "" : ", " + monitor) +
             "): " + std::to_string(job->data.size()) + " bytes, " +
             (rc == err::kSuccess ? std::string("printed")
                                  : "failed: " + platform::systemErrorText(rc)));
    return rc;
  }

  void abortJob(const Job& job) {
    // Nothing is delivered; the record carries kOperationAborted and no monitor.
    jobs.finish({job.id, job.printer, job.port, job.document, job.datatype, "", job.data,
                 err::kOperationAborted, JobState::Aborted});
    jobs.prune(historyBound());
    log.line("job " + std::to_string(job.id) + " \"" + job.document +
             "\" discarded: its client went away");
  }

  // ---- requests ------------------------------------------------------------------------

  // One request as its handler sees it. A handler reads all its fields before it acts; a
  // request with fields missing or left over is malformed and changes nothing.
  struct Call {
    Session& session;
    Reader& in;
    Writer& out;
    bool* stop;
    // A reader not finished still has bytes left or failed a read, per the Call comment's rule.
    bool malformed() const { return !in.finished(); }
    OpenPrinter* printer(uint32_t handle) {
      auto it = session.printers.find(handle);
      return it == session.printers.end() ? nullptr : &it->second;
    }
  };
  using Handler = uint32_t (Impl::*)(Call&);
  // Returns nullptr for an op with no handler.
  static Handler handlerOf(Op op);

  uint32_t ping(Call& c) {
    if (c.malformed()) return err::kInvalidParameter;
    // Replies with the service's process id.
    c.out.u32(static_cast<uint32_t>(::getpid()));
    return err::kSuccess;
  }

  uint32_t stop(Call& c) {
    if (c.malformed()) return err::kInvalidParameter;
    // Only a session that administers may stop; the handler only sets the flag, and the caller of
    // handle acts on it.
    if (!c.session.administers) return err::kAccessDenied;
    *c.stop = true;
    return err::kSuccess;
  }

  uint32_t openPrinter(Call& c) {
    std::string name = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    std::shared_lock lock(records);
    Key key;
    if (!printerExists(name, &key)) return err::kInvalidPrinterName;
    // Checked after existence, so an unknown name reports kInvalidPrinterName even at the cap.
    if (c.session.printers.size() >= kMaxHandlesPerSession) return err::kNotEnoughMemory;
    // Numbers come from the session's counter, not the map, so a closed handle's number is not
    // given to the next open.
    uint32_t handle = c.session.nextHandle++;
    // The record's Name is stored, so later lookups use the name as recorded.
    c.session.printers[handle].name = key.getString("Name").value_or(name);
    c.out.u32(handle);
    return err::kSuccess;
  }

  uint32_t startDoc(Call& c) {
    uint32_t handle = c.in.u32();
    std::string document = c.in.text();
    std::optional<std::string> outputFile = c.in.optText();
    std::string datatype = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    OpenPrinter* p = c.printer(handle);
    if (!p) return err::kInvalidHandle;
    // One document at a time per handle.
    if (p->job) return err::kInvalidPrinterState;
    if (hasNul(document) || (outputFile && hasNul(*outputFile))) return err::kInvalidParameter;
    PrinterInfo2 info;
    {
      std::shared_lock lock(records);
      Key key;
      // The printer may have been deleted since the handle was opened.
      if (!printerExists(p->name, &key)) return err::kInvalidPrinterName;
      info = readPrinter(key, p->name);
    }
    // An empty datatype takes the printer's, else RAW; only RAW passes.
    if (datatype.empty()) datatype = info.datatype.empty() ? "RAW" : info.datatype;
    if (!equalsNoCase(datatype, "RAW")) return err::kInvalidDatatype;
    // The job is tied to the budget and this session's client, so its writes count against that
    // client's bound.
    auto job = std::make_unique<Job>(budget, c.session.client);
    job->printer = info.printerName;
    job->port = info.portName;
    job->driver = info.driverName;
    job->document = document;
    job->datatype = datatype;
    job->outputFile = outputFile;
    job->id = jobs.begin(job->printer, job->port, job->document, job->datatype);
    c.out.u32(job->id);
    // The handle owns the job until EndDoc, ClosePrinter or endSession.
    p->job = std::move(job);
    return err::kSuccess;
  }

  uint32_t startOrEndPage(Call& c, bool start) {
    uint32_t handle = c.in.u32();
    if (c.malformed()) return err::kInvalidParameter;
    OpenPrinter* p = c.printer(handle);
    if (!p) return err::kInvalidHandle;
    if (!p->job) return err::kSplNoStartDoc;
    // Only a flag is kept; no page count is recorded here.
    p->job->inPage = start;
    return err::kSuccess;
  }
  uint32_t startPage(Call& c) { return startOrEndPage(c, true); }
  uint32_t endPage(Call& c) { return startOrEndPage(c, false); }

  uint32_t write(Call& c) {
    uint32_t handle = c.in.u32();
    // At most wire::kMaxWrite bytes are read for one chunk.
    std::vector<uint8_t> data = c.in.bytes(wire::kMaxWrite);
    if (c.malformed()) return err::kInvalidParameter;
    OpenPrinter* p = c.printer(handle);
    if (!p) return err::kInvalidHandle;
    if (!p->job) return err::kSplNoStartDoc;
    // Example: a job holding kMaxJob - 10 bytes refuses a 20-byte chunk; this check runs before
    // take, so nothing is taken for it.
    if (p->job->data.size() + data.size() > wire::kMaxJob) return err::kNotEnoughMemory;
    // take fails taking nothing, so a refused chunk leaves the job as it was.
    if (!p->job->held.take(data.size())) return err::kNotEnoughMemory;
    p->job->data.insert(p->job->data.end(), data.begin(), data.end());
    // A chunk is taken whole; the reply is its length.
    c.out.u32(static_cast<uint32_t>(data.size()));
    return err::kSuccess;
  }

  uint32_t endDoc(Call& c) {
    uint32_t handle = c.in.u32();
    if (c.malformed()) return err::kInvalidParameter;
    OpenPrinter* p = c.printer(handle);
    if (!p) return err::kInvalidHandle;
    if (!p->job) return err::kSplNoStartDoc;
    // Moving the job out frees the handle for another StartDoc even when delivery fails; the reply
    // is the delivery's code.
    return finishJob(std::move(p->job));
  }

  uint32_t closePrinter(Call& c) {
    uint32_t handle = c.in.u32();
    if (c.malformed()) return err::kInvalidParameter;
    OpenPrinter* p = c.printer(handle);
    if (!p) return err::kInvalidHandle;
    // Closing ends a started document: the job is printed, not lost.
    if (p->job) finishJob(std::move(p->job));
    c.session.printers.erase(handle);
    return err::kSuccess;
  }

  uint32_t deletePrinter(Call& c) {
    uint32_t handle = c.in.u32();
    if (c.malformed()) return err::kInvalidParameter;
    OpenPrinter* p = c.printer(handle);
    if (!p) return err::kInvalidHandle;
    // Deletes the record the handle names; the handle stays open, and a later StartDoc on it fails
    // with kInvalidPrinterName.
    return deletePrinter(p->name);
  }

  uint32_t addPrinter(Call& c) {
    PrinterInfo2 info = wire::readPrinterInfo(c.in);
    if (c.malformed()) return err::kInvalidParameter;
    return addPrinter(info);
  }

  uint32_t enumPrinters(Call& c) {
    if (c.malformed()) return err::kInvalidParameter;
    std::shared_lock lock(records);
    // Records are collected first so the count can precede them.
    std::vector<PrinterInfo2> list;
    for (const auto& name : subkeyNames(kPrintersKey)) {
      Key key;
      // Keys that cannot be opened are skipped, so the count always matches what is written.
      if (Key::open(Root::LocalMachine, printerPath(name), &key)) continue;
      list.push_back(readPrinter(key, name));
    }
    c.out.u32(static_cast<uint32_t>(list.size()));
    for (const auto& p : list) wire::writePrinterInfo(c.out, p);
    return err::kSuccess;
  }

  uint32_t getPrinter(Call& c) {
    std::string name = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    std::shared_lock lock(records);
    Key key;
    if (!printerExists(name, &key)) return err::kInvalidPrinterName;
    wire::writePrinterInfo(c.out, readPrinter(key, name));
    return err::kSuccess;
  }

  uint32_t setDefaultPrinter(Call& c) {
    std::string name = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    std::unique_lock lock(records);
    Key key;
    if (!printerExists(name, &key)) return err::kInvalidPrinterName;
    Key print;
    // The Print key is created if it is missing.
    if (uint32_t rc = Key::create(Root::LocalMachine, kPrintKey, &print)) return rc;
    // The record's Name is stored; the reply is this single write's code.
    return print.setString(kDefaultPrinterValue, key.getString("Name").value_or(name));
  }

  uint32_t getDefaultPrinter(Call& c) {
    if (c.malformed()) return err::kInvalidParameter;
    std::shared_lock lock(records);
    auto name = defaultPrinterLocked();
    // No default set, or one naming a missing printer, gives kFileNotFound.
    if (!name) return err::kFileNotFound;
    c.out.text(*name);
    return err::kSuccess;
  }

  uint32_t enumPorts(Call& c) {
    if (c.malformed()) return err::kInvalidParameter;
    std::shared_lock lock(records);
    c.out.texts(subkeyNames(kPortsKey));
    return err::kSuccess;
  }

  uint32_t addPort(Call& c) {
    std::string name = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    // Validated as printer names are, before taking the lock.
    if (!isValidRecordName(name, true)) return err::kInvalidParameter;
    std::unique_lock lock(records);
    if (portExists(name)) return err::kAlreadyExists;
    Key key;
    // A port is a bare key with no values; the existence check above ran under the same lock.
    if (uint32_t rc = Key::create(Root::LocalMachine, portPath(name), &key)) return rc;
    log.line("port \"" + name + "\" added");
    return err::kSuccess;
  }

  uint32_t addMonitor(Call& c) {
    std::string name = c.in.text();
    std::optional<std::string> env = c.in.optText();
    std::string dll = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    return addMonitor(name, env, dll);
  }

  uint32_t deleteMonitor(Call& c) {
    std::optional<std::string> env = c.in.optText();
    std::string name = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    return deleteMonitor(env, name);
  }

  uint32_t enumMonitors(Call& c) {
    if (c.malformed()) return err::kInvalidParameter;
    std::shared_lock lock(records);
    auto names = subkeyNames(kMonitorsKey);
    c.out.u32(static_cast<uint32_t>(names.size()));
    for (const auto& name : names) {
      c.out.text(name);
      // Every monitor is listed with this service's environment.
      c.out.optText(std::string(platform::spooler::kEnvironment));
      // An empty dll when no installed dll is found for the name.
      c.out.text(installedMonitorDll(name).value_or(""));
    }
    return err::kSuccess;
  }

  uint32_t monitorControl(Call& c) {
    std::string name = c.in.text();
    std::string request = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    if (hasNul(request)) return err::kInvalidParameter;
    uint32_t error = 0;
    auto monitor = monitors.get(name, &error);
    // An unknown monitor is reported as kInvalidPrintMonitor; other load errors pass through.
    if (!monitor) return error == err::kUnknownPrintMonitor ? err::kInvalidPrintMonitor : error;
    std::string answer;
    uint32_t rc = monitor->control(request, &answer);
    if (rc != err::kSuccess) return rc;
    // An answer longer than wire::kMaxFrame - 64 bytes gives kMoreData and no answer.
    if (answer.size() > wire::kMaxFrame - 64) return err::kMoreData;
    c.out.text(answer);
    return err::kSuccess;
  }

  uint32_t addDriver(Call& c) {
    DriverInfo3 d = wire::readDriverInfo(c.in);
    if (c.malformed()) return err::kInvalidParameter;
    return addDriver(d);
  }

  uint32_t deleteDriver(Call& c) {
    std::string env = c.in.text();
    std::string name = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    return deleteDriver(env, name);
  }

  uint32_t enumDrivers(Call& c) {
    std::string env = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    if (!isOurEnvironment(env)) return err::kInvalidEnvironment;
    std::shared_lock lock(records);
    std::vector<DriverInfo3> list;
    for (uint32_t v = 0; v <= kMaxDriverVersion; ++v) {
      std::string base = driverVersionPath(v);
      for (const auto& name : subkeyNames(base.c_str())) {
        Key key;
        if (Key::open(Root::LocalMachine, base + "\\" + name, &key)) continue;
        list.push_back(readDriver(key, v, name));
      }
    }
    c.out.u32(static_cast<uint32_t>(list.size()));
    for (const auto& d : list) wire::writeDriverInfo(c.out, d);
    return err::kSuccess;
  }

  uint32_t driverDirectory(Call& c) {
    std::string env = c.in.text();
    if (c.malformed()) return err::kInvalidParameter;
    if (!isOurEnvironment(env)) return err::kInvalidEnvironment;
    std::error_code ec;
    // The directory is made on the host; an error code is mapped like errno.
    fs::create_directories(platform::hostPath(kDriverDirectory), ec);
    if (ec) return errnoToWin32(ec.value());
    // The reply is the Windows-form path, not the host path.
    c.out.text(kDriverDirectory);
    return err::kSuccess;
  }

  uint32_t enumJobs(Call& c) {
    uint32_t after = c.in.u32();
    if (c.malformed()) return err::kInvalidParameter;
    bool more = false;
    // more is set by the store when records remain beyond this page.
    auto page = jobs.finished(after, kJobPageBudget, &more);
    c.out.u32(static_cast<uint32_t>(page.size()));
    for (const auto& job : page) wire::writeJobRecord(c.out, job.record);
    // The reply ends with one byte: 1 when more records wait.
    c.out.u8(more ? 1 : 0);
    return err::kSuccess;
  }

  uint32_t purgeJobs(Call& c) {
    const uint32_t through = c.in.u32();
    const uint32_t days = c.in.u32();
    if (c.malformed()) return err::kInvalidParameter;
    // Replies with the number of records the store purged.
    c.out.u32(static_cast<uint32_t>(jobs.purge(through, days)));
    return err::kSuccess;
  }
};

// One handler per operation; an operation not listed is unknown.
SpoolerService::Impl::Handler SpoolerService::Impl::handlerOf(Op op) {
  struct Route {
    Op op;
    Handler handler;
  };
  // Searched in order; where Impl has two overloads of a name, the Handler type selects the one
  // taking Call&.
  static constexpr Route kRoutes[] = {
      {Op::Ping, &Impl::ping},
      {Op::Stop, &Impl::stop},
      {Op::OpenPrinter, &Impl::openPrinter},
      {Op::StartDoc, &Impl::startDoc},
      {Op::StartPage, &Impl::startPage},
      {Op::Write, &Impl::write},
      {Op::EndPage, &Impl::endPage},
      {Op::EndDoc, &Impl::endDoc},
      {Op::ClosePrinter, &Impl::closePrinter},
      {Op::DeletePrinter, &Impl::deletePrinter},
      {Op::AddPrinter, &Impl::addPrinter},
      {Op::EnumPrinters, &Impl::enumPrinters},
      {Op::GetPrinter, &Impl::getPrinter},
      {Op::SetDefaultPrinter, &Impl::setDefaultPrinter},
      {Op::GetDefaultPrinter, &Impl::getDefaultPrinter},
      {Op::EnumPorts, &Impl::enumPorts},
      {Op::AddPort, &Impl::addPort},
      {Op::AddMonitor, &Impl::addMonitor},
      {Op::DeleteMonitor, &Impl::deleteMonitor},
      {Op::EnumMonitors, &Impl::enumMonitors},
      {Op::MonitorControl, &Impl::monitorControl},
      {Op::AddDriver, &Impl::addDriver},
      {Op::DeleteDriver, &Impl::deleteDriver},
      {Op::EnumDrivers, &Impl::enumDrivers},
      {Op::GetDriverDirectory, &Impl::driverDirectory},
      {Op::EnumJobs, &Impl::enumJobs},
      {Op::PurgeJobs, &Impl::purgeJobs},
  };
  for (const Route& route : kRoutes) {
    if (route.op == op) return route.handler;
  }
  // handle answers kInvalidFunction for this.
  return nullptr;
}

SpoolerService::SpoolerService(platform::LogFile& log, JobStore& jobs)
    : impl_(std::make_unique<Impl>(log, jobs)) {}

// Defined here, where Impl is complete, as std::unique_ptr needs for its deleter.
SpoolerService::~SpoolerService() = default;

uint32_t SpoolerService::seed() {
  std::unique_lock lock(impl_->records);
  // All keys are created in one batch, committed once at the end.
  platform::registry::Batch batch;
  Key key;
  for (const char* path : {kPrintersKey, kMonitorsKey}) {
    if (uint32_t rc = Key::create(Root::LocalMachine, path, &key)) return rc;
  }
  Key env;
  if (uint32_t rc = Key::create(Root::LocalMachine, kEnvironmentKey, &env)) return rc;
  if (uint32_t rc = env.setString("Directory", "w32x86")) return rc;
  // Only driver versions 0 to 2 get keys here.
  for (uint32_t v = 0; v <= 2; ++v) {
    if (uint32_t rc = Key::create(Root::LocalMachine, driverVersionPath(v), &key)) return rc;
  }
  bool created = false;
  Key ports;
  if (uint32_t rc = Key::create(Root::LocalMachine, kPortsKey, &ports, &created)) return rc;
  // Seed ports are added only to a new Ports key; a Ports key that already exists is left as it
  // is.
  if (created) {
    for (const char* port : kSeedPorts) {
      if (uint32_t rc = ports.createSubkey(port, &key)) return rc;
    }
  }
  return batch.commit();
}

void SpoolerService::loadMonitors() {
  std::vector<std::string> names;
  {
    std::shared_lock lock(impl_->records);
    // Names are read under the lock; the loading below runs outside it.
    names = subkeyNames(kMonitorsKey);
  }
  for (const auto& name : names) {
    uint32_t error = 0;
    // Errors are ignored; this only loads each monitor ahead of use.
    impl_->monitors.get(name, &error);
  }
}

// A stop request sets *stop through Impl::Call, which clang-tidy does not follow.
std::vector<uint8_t> SpoolerService::handle(
    Session& session, std::span<const uint8_t> request,
    bool* stop) {  // NOLINT(readability-non-const-parameter)
  Reader r(request);
  // The op is the request's first u16; a failed read makes r.ok() false and the request invalid
  // before any handler runs.
  auto op = static_cast<Op>(r.u16());
  Writer out;
  // A status of 0 is put at the front; handlers append their reply after it.
  out.u32(0);
  uint32_t code;
  try {
    Impl::Handler handler = Impl::handlerOf(op);
    Impl::Call call{session, r, out, stop};
    code = !r.ok()    ? err::kInvalidParameter
           : !handler ? err::kInvalidFunction
                      : (impl_.get()->*handler)(call);
  } catch (const std::bad_alloc&) {
    code = err::kNotEnoughMemory;
  } catch (const platform::sqlite::Error& e) {
    impl_->log.line(std::string("database: ") + e.what());
    code = err::kCantWrite;
  }
  // On failure the partial reply is dropped and only the code is sent.
  if (code != err::kSuccess) {
    Writer failed;
    failed.u32(code);
    return std::move(failed.buffer());
  }
  return std::move(out.buffer());
}

void SpoolerService::endSession(Session& session) {
  // Each open job is recorded as aborted; a failure is logged and the loop goes on to the rest.
  for (auto& [handle, printer] : session.printers) {
    if (!printer.job) continue;
    try {
      impl_->abortJob(*printer.job);
    } catch (const std::exception& e) {
      impl_->log.line(std::string("job not recorded: ") + e.what());
    }
  }
  // Clearing drops every handle together with its job.
  session.printers.clear();
}

// Empties the monitor table.
void SpoolerService::shutdown() { impl_->monitors.clear(); }

}  // namespace spoolerd
