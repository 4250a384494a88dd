// The spooler's client calls: each is one request to the Spooler service. An open printer keeps
// its own connection, because the service scopes a printer handle (and a job on it) to the
// connection that opened it: a client that goes away takes its unfinished job with it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/internal/spooler_wire.h"
#include "platform/spooler.h"
#include "platform/thread_safety.h"
#include "root_access.h"
#include "spooler_cups.h"

namespace platform::spooler {

using wire::Op;
using wire::readDriverInfo;
using wire::Reader;
using wire::readJobRecord;
using wire::readPrinterInfo;
using wire::writeDriverInfo;
using wire::writePrinterInfo;
using wire::Writer;

namespace {

class ServiceConnection {
 public:
  ServiceConnection() = default;
  ~ServiceConnection() { close(); }
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  bool open() {
    fd_ = detail::rootError() ? -1 : wire::connectUnix(wire::socketPath());
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) os::closeFile(fd_);
    fd_ = -1;
  }
  bool isOpen() const { return fd_ >= 0; }

  // Sends the request and returns the reply's code; *reply holds the fields after it.
  // A service that cannot be reached, or that breaks off, is an unavailable server.
  uint32_t call(const Writer& request, std::vector<uint8_t>* reply) {
    if (fd_ < 0 || !wire::sendFrame(fd_, request.buffer()) || !wire::recvFrame(fd_, reply) ||
        reply->size() < 4) {
      close();
      return err::kRpcServerUnavailable;
    }
    Reader r(*reply);
    uint32_t code = r.u32();
    reply->erase(reply->begin(), reply->begin() + 4);
    return code;
  }

 private:
  int fd_ = -1;
};

Writer request(Op op) {
  Writer w;
  w.u16(static_cast<uint16_t>(op));
  return w;
}

bool failWith(uint32_t code) {
  setLastError(code);
  return false;
}

// One request on the connection, lastError() set to its outcome. parse gets the reply's
// fields when the code is 0 and returns false when they are malformed.
template <typename Parse>
bool exchange(ServiceConnection& c, const Writer& req, Parse&& parse) {
  std::vector<uint8_t> reply;
  uint32_t code = c.call(req, &reply);
  if (code != err::kSuccess) return failWith(code);
  Reader r(reply);
  if (!parse(r) || !r.finished()) return failWith(err::kInvalidData);
  setLastError(err::kSuccess);
  return true;
}

// One request on a connection of its own.
template <typename Parse>
bool transact(const Writer& req, Parse&& parse) {
  try {
    ServiceConnection c;
    if (!c.open()) return failWith(err::kRpcServerUnavailable);
    return exchange(c, req, parse);
  } catch (const std::bad_alloc&) {
    return failWith(err::kNotEnoughMemory);
  }
}

bool transact(const Writer& req) {
  return transact(req, [](Reader&) { return true; });
}

template <typename T, typename ReadOne>
bool readList(Reader& r, std::vector<T>* out, ReadOne&& readOne) {
  uint32_t n = r.u32();
  if (n > wire::kMaxListItems) return false;
  out->clear();
  for (uint32_t i = 0; i < n && r.ok(); ++i) out->push_back(readOne(r));
  return r.ok();
}

}  // namespace

// One call at a time on a printer: its connection carries one request and answer at once.
struct Printer::State {
  platform::sync::Mutex mutex;
  ServiceConnection connection VT_GUARDED_BY(mutex);
  uint32_t handle VT_GUARDED_BY(mutex) = 0;
  // A printer that is also a CUPS queue takes its documents through CUPS. Set at the opening,
  // before the printer is handed out, and only read after.
  std::optional<cups::Route> cupsRoute;
  std::unique_ptr<cups::Job> cupsJob VT_GUARDED_BY(mutex);
};

Printer::Printer() = default;

Printer::~Printer() {
  if (state_) {
    // Ending what was started is closePrinter's work; its outcome has no one to go to here.
    uint32_t saved = lastError();
    static_cast<void>(closePrinter(*this));
    setLastError(saved);
  }
}

Printer::Printer(Printer&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Printer& Printer::operator=(Printer&& other) noexcept {
  if (this != &other) {
    if (state_) static_cast<void>(closePrinter(*this));  // as the destructor does
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

bool Printer::isOpen() const { return state_ != nullptr; }

namespace {

// A request on an open printer's connection.
template <typename Fill, typename Parse>
bool printerCall(Printer& printer, Op op, Fill&& fill, Parse&& parse) {
  Printer::State* s = printer.state();
  if (!s) return failWith(err::kInvalidHandle);
  try {
    platform::sync::LockGuard lock(s->mutex);
    Writer w = request(op);
    w.u32(s->handle);
    fill(w);
    return exchange(s->connection, w, parse);
  } catch (const std::bad_alloc&) {
    return failWith(err::kNotEnoughMemory);
  }
}

template <typename Fill>
bool printerCall(Printer& printer, Op op, Fill&& fill) {
  return printerCall(printer, op, fill, [](Reader&) { return true; });
}

bool printerCall(Printer& printer, Op op) {
  return printerCall(printer, op, [](Writer&) {});
}

}  // namespace

namespace {

// Opens the printer on a connection of its own; nullptr with lastError() set on failure.
std::unique_ptr<Printer::State> openPrinterState(std::string_view printerName,
                                                 bool followCupsRoute) {
  auto fail = [](uint32_t code) -> std::unique_ptr<Printer::State> {
    setLastError(code);
    return nullptr;
  };
  if (printerName.size() > wire::kMaxText) return fail(err::kInvalidPrinterName);
  try {
    auto state = std::make_unique<Printer::State>();
    platform::sync::LockGuard lock(state->mutex);  // not shared yet: taken for the analysis
    if (!state->connection.open()) return fail(err::kRpcServerUnavailable);
    Writer w = request(Op::OpenPrinter);
    w.text(printerName);
    uint32_t handle = 0;
    if (!exchange(state->connection, w, [&](Reader& r) {
          handle = r.u32();
          return r.ok();
        })) {
      return nullptr;
    }
    state->handle = handle;
    if (followCupsRoute) state->cupsRoute = cups::routeOf(printerName);
    setLastError(err::kSuccess);
    return state;
  } catch (const std::bad_alloc&) {
    return fail(err::kNotEnoughMemory);
  }
}

// The document calls of a printer routed through CUPS; nullopt for one of the local spooler.
// `call` runs with the printer's mutex held.
std::optional<bool> cupsCall(Printer& printer, const std::function<bool(Printer::State&)>& call) {
  Printer::State* s = printer.state();
  if (!s || !s->cupsRoute) return std::nullopt;
  platform::sync::LockGuard lock(s->mutex);
  try {
    return call(*s);
  } catch (const std::bad_alloc&) {
    return failWith(err::kNotEnoughMemory);
  }
}

bool needsDocument(const Printer::State& s) VT_REQUIRES(s.mutex) {
  if (s.cupsJob) return true;
  return failWith(err::kSplNoStartDoc);
}

}  // namespace

bool openPrinter(std::string_view printerName, Printer* out) {
  if (!out) return failWith(err::kInvalidParameter);
  std::unique_ptr<Printer::State> state = openPrinterState(printerName, true);
  if (!state) return false;
  Printer printer;
  printer.state_ = state.release();
  *out = std::move(printer);
  return true;
}

bool startDocPrinter(Printer& printer, const DocInfo1& doc, uint32_t* jobId) {
  std::optional<std::string> outputFile = doc.outputFile;
  if (outputFile && !outputFile->empty()) {
    // A relative output file is the caller's, not the service's working directory.
    std::filesystem::path p(*outputFile);
    const bool windowsPath = outputFile->size() >= 2 && (*outputFile)[1] == ':';
    if (!windowsPath && p.is_relative()) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(p, ec);
      if (!ec) outputFile = abs.string();
    }
  }
  if (doc.documentName.size() > wire::kMaxText || doc.datatype.size() > wire::kMaxText ||
      (outputFile && outputFile->size() > wire::kMaxText)) {
    return failWith(err::kInvalidParameter);
  }
  if (auto routed = cupsCall(printer, [&](Printer::State& s) VT_REQUIRES(s.mutex) {
        if (s.cupsJob) return failWith(err::kInvalidPrinterState);
        s.cupsJob = cups::Job::start(*s.cupsRoute, doc, jobId);
        return s.cupsJob != nullptr;
      })) {
    return *routed;
  }
  uint32_t id = 0;
  bool ok = printerCall(
      printer, Op::StartDoc,
      [&](Writer& w) { w.text(doc.documentName).optText(outputFile).text(doc.datatype); },
      [&](Reader& r) {
        id = r.u32();
        return r.ok();
      });
  if (ok && jobId) *jobId = id;
  return ok;
}

bool startPagePrinter(Printer& printer) {
  if (auto routed = cupsCall(printer, needsDocument)) return *routed;
  return printerCall(printer, Op::StartPage);
}

bool writePrinter(Printer& printer, std::span<const uint8_t> data, uint32_t* written) {
  if (!written) return failWith(err::kInvalidParameter);
  *written = 0;
  if (data.size() > 0xFFFFFFFFu) return failWith(err::kInvalidParameter);
  if (auto routed = cupsCall(printer, [&](Printer::State& s) VT_REQUIRES(s.mutex) {
        if (!needsDocument(s) || !s.cupsJob->write(data)) return false;
        *written = static_cast<uint32_t>(data.size());
        return true;
      })) {
    return *routed;
  }
  std::size_t done = 0;
  do {
    std::span<const uint8_t> chunk =
        data.subspan(done, std::min<std::size_t>(data.size() - done, wire::kMaxWrite));
    uint32_t n = 0;
    bool ok = printerCall(
        printer, Op::Write, [&](Writer& w) { w.bytes(chunk); },
        [&](Reader& r) {
          n = r.u32();
          return r.ok() && n <= chunk.size();
        });
    if (!ok) return false;
    done += n;
    *written = static_cast<uint32_t>(done);
    if (n < chunk.size()) break;
  } while (done < data.size());
  return true;
}

bool endPagePrinter(Printer& printer) {
  if (auto routed = cupsCall(printer, needsDocument)) return *routed;
  return printerCall(printer, Op::EndPage);
}

bool endDocPrinter(Printer& printer) {
  if (auto routed = cupsCall(printer, [](Printer::State& s) VT_REQUIRES(s.mutex) {
        if (!needsDocument(s)) return false;
        const bool ok = s.cupsJob->finish();
        const uint32_t code = lastError();
        s.cupsJob.reset();
        setLastError(code);
        return ok;
      })) {
    return *routed;
  }
  return printerCall(printer, Op::EndDoc);
}

bool closePrinter(Printer& printer) {
  Printer::State* s = printer.state();
  if (!s) return failWith(err::kInvalidHandle);
  // A document left open is printed, as the service does with its own.
  // Its failure is left in lastError when the close itself succeeds.
  bool documentOpen;
  {
    platform::sync::LockGuard lock(s->mutex);
    documentOpen = s->cupsJob != nullptr;
  }
  if (documentOpen) static_cast<void>(endDocPrinter(printer));
  bool ok = printerCall(printer, Op::ClosePrinter);
  uint32_t code = lastError();
  printer.state_ = nullptr;  // the handle is gone, whatever the answer was
  delete s;
  setLastError(code);
  return ok;
}

bool deletePrinter(Printer& printer) { return printerCall(printer, Op::DeletePrinter); }

bool addPrinter(const PrinterInfo2& info) {
  Writer w = request(Op::AddPrinter);
  writePrinterInfo(w, info);
  return transact(w);
}

bool enumPrinters(std::vector<PrinterInfo2>* out) {
  if (!out) return failWith(err::kInvalidParameter);
  return transact(request(Op::EnumPrinters),
                  [&](Reader& r) { return readList(r, out, readPrinterInfo); });
}

bool getPrinter(std::string_view printerName, PrinterInfo2* out) {
  if (!out) return failWith(err::kInvalidParameter);
  Writer w = request(Op::GetPrinter);
  w.text(printerName);
  return transact(w, [&](Reader& r) {
    *out = readPrinterInfo(r);
    return r.ok();
  });
}

bool setDefaultPrinter(std::string_view printerName) {
  Writer w = request(Op::SetDefaultPrinter);
  w.text(printerName);
  return transact(w);
}

bool getDefaultPrinter(std::string* printerName) {
  if (!printerName) return failWith(err::kInvalidParameter);
  return transact(request(Op::GetDefaultPrinter), [&](Reader& r) {
    *printerName = r.text();
    return r.ok();
  });
}

bool enumPorts(std::vector<std::string>* out) {
  if (!out) return failWith(err::kInvalidParameter);
  return transact(request(Op::EnumPorts), [&](Reader& r) {
    *out = r.texts();
    return r.ok();
  });
}

bool addPort(std::string_view portName) {
  Writer w = request(Op::AddPort);
  w.text(portName);
  return transact(w);
}

bool addMonitor(const MonitorInfo2& info) {
  Writer w = request(Op::AddMonitor);
  w.text(info.name).optText(info.environment).text(info.dllName);
  return transact(w);
}

bool deleteMonitor(std::optional<std::string_view> environment, std::string_view name) {
  Writer w = request(Op::DeleteMonitor);
  std::optional<std::string> env;
  if (environment) env = std::string(*environment);
  w.optText(env).text(name);
  return transact(w);
}

bool enumMonitors(std::vector<MonitorInfo2>* out) {
  if (!out) return failWith(err::kInvalidParameter);
  return transact(request(Op::EnumMonitors), [&](Reader& r) {
    return readList(r, out, [](Reader& rr) {
      MonitorInfo2 m;
      m.name = rr.text();
      m.environment = rr.optText();
      m.dllName = rr.text();
      return m;
    });
  });
}

bool addPrinterDriver(const DriverInfo3& info) {
  Writer w = request(Op::AddDriver);
  writeDriverInfo(w, info);
  return transact(w);
}

bool deletePrinterDriver(std::string_view environment, std::string_view name) {
  Writer w = request(Op::DeleteDriver);
  w.text(environment).text(name);
  return transact(w);
}

bool enumPrinterDrivers(std::string_view environment, std::vector<DriverInfo3>* out) {
  if (!out) return failWith(err::kInvalidParameter);
  Writer w = request(Op::EnumDrivers);
  w.text(environment);
  return transact(w, [&](Reader& r) { return readList(r, out, readDriverInfo); });
}

bool getPrinterDriverDirectory(std::string_view environment, std::string* directory) {
  if (!directory) return failWith(err::kInvalidParameter);
  Writer w = request(Op::GetDriverDirectory);
  w.text(environment);
  return transact(w, [&](Reader& r) {
    *directory = r.text();
    return r.ok();
  });
}

bool enumJobRecords(std::vector<JobRecord>* out) {
  if (!out) return failWith(err::kInvalidParameter);
  // The records come in pages that each fit a frame; a page ends with a "more" flag.
  std::vector<JobRecord> all;
  uint32_t after = 0;
  bool more = true;
  while (more) {
    Writer w = request(Op::EnumJobs);
    w.u32(after);
    bool ok = transact(w, [&](Reader& r) {
      uint32_t n = r.u32();
      for (uint32_t i = 0; i < n && r.ok(); ++i) {
        all.push_back(readJobRecord(r));
        after = all.back().jobId;
      }
      more = r.u8() != 0;
      return r.ok();
    });
    if (!ok) return false;
  }
  *out = std::move(all);
  return true;
}

bool purgeJobRecords(uint32_t throughJobId, uint32_t olderThanDays, uint32_t* removed) {
  Writer w = request(Op::PurgeJobs);
  w.u32(throughJobId).u32(olderThanDays);
  return transact(w, [&](Reader& r) {
    const uint32_t n = r.u32();
    if (removed) *removed = n;
    return r.ok();
  });
}

bool monitorControl(std::string_view monitorName, std::string_view request_, std::string* answer) {
  if (!answer) return failWith(err::kInvalidParameter);
  Writer w = request(Op::MonitorControl);
  w.text(monitorName).text(request_);
  return transact(w, [&](Reader& r) {
    *answer = r.text(wire::kMaxFrame);
    return r.ok();
  });
}

}  // namespace platform::spooler

namespace platform::spooler {

bool submitPortJob(std::string_view portName, const DocInfo1& doc, std::span<const uint8_t> data,
                   uint32_t* jobId) {
  std::vector<PrinterInfo2> printers;
  if (!enumPrinters(&printers)) return false;
  const PrinterInfo2* target = nullptr;
  for (const auto& p : printers) {
    if (p.portName == portName) {
      target = &p;
      break;
    }
  }
  if (!target) return failWith(err::kUnknownPort);
  // Straight to the service: following the printer's CUPS route here would send the job back.
  std::unique_ptr<Printer::State> state = openPrinterState(target->printerName, false);
  if (!state) return false;
  Printer printer;
  printer.state_ = state.release();
  uint32_t written = 0;
  if (!startDocPrinter(printer, doc, jobId)) return false;
  const bool ok = startPagePrinter(printer) && writePrinter(printer, data, &written) &&
                  written == data.size() && endPagePrinter(printer) && endDocPrinter(printer);
  const uint32_t code = ok ? err::kSuccess : (lastError() ? lastError() : err::kGenFailure);
  static_cast<void>(closePrinter(printer));  // the job's outcome is the call's
  setLastError(code);
  return ok;
}

}  // namespace platform::spooler
