/*
 * Keeps one Port per spooler port name, each holding an emulated K310 and its client sessions,
 * plus a map of live connections keyed by the library's port name and thread id. Initialisation
 * jobs open a ClientSession or answer an existing one again. Print jobs, scenarios and ended
 * connections go to the port's printer, and the Outcome it returns is handed out to that port's
 * sessions under the port's mutex. mutex_ is always taken before a port's mutex, never the other
 * way round. A reaper thread joins finished session threads and keeps liveThreads_, which shutdown
 * waits on to reach zero, while control lines are parsed and dispatched to one resolved port.
 */
#include "monitor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "client_session.h"
#include "command_text.h"
#include "control.h"
#include "platform/errors.h"

namespace mvlmon {

Monitor::Monitor(MonitorOptions options)
    : options_(std::move(options)), log_(options_.logFile, options_.hostLog) {
  // The reaper runs until the destructor sets reaperStop_, and it must be joined before the object
  // goes.
  reaper_ = std::thread([this] { reaperLoop(); });
  log_.info("MVL language monitor started");
}

Monitor::~Monitor() {
  // Every connection is stopped and its thread joined before the reaper is told to stop.
  shutdown();
  {
    platform::sync::LockGuard lock(reaperMutex_);
    reaperStop_ = true;
  }
  reaperCv_.notify_all();
  reaper_.join();
}

// Creates the port on first mention, so any name, including one from a control line, yields a
// port; the caller holds mutex_.
Port& Monitor::portNamed(std::string_view name) {
  auto it = ports_.find(std::string(name));
  if (it == ports_.end())
    it = ports_.emplace(std::string(name), std::make_unique<Port>(std::string(name))).first;
  return *it->second;
}

// Returns false when the job does not parse, the monitor is shutting down, the session cannot be
// opened, or its thread cannot start.
bool Monitor::initialize(std::string_view spoolerPort, std::string_view job) {
  ParseResult parsed = parseInitializationJob(job);
  if (!parsed) {
    log_.error("[" + std::string(spoolerPort) + "] initialisation job refused (" + parsed.error +
               "): \"" + printable(job) + "\"");
    return false;
  }
  const Command& command = *parsed.command;
  std::shared_ptr<ClientSession> connection;
  {
    platform::sync::LockGuard lock(mutex_);
    if (shuttingDown_) return false;
    Port& port = portNamed(spoolerPort);
    log_.info("[" + port.name + " " + command.portName + " " + std::to_string(command.threadId) +
              "] <- initialisation job \"" + printable(job.substr(2)) + "\"");
    const Key key{command.portName, command.threadId};
    auto it = connections_.find(key);
    // A stopping session is not reused: a new one takes its key at the map assignment below, and
    // retire later erases an entry only if it still points to the session being retired.
    if (it != connections_.end() && !it->second->stopping()) {
      // The library initialised the same connection again: answer as the first time.
      platform::sync::LockGuard portLock(it->second->port().mutex);
      deliverLocked(it->second->port(), it->second->port().printer.initialize(command.threadId));
      return true;
    }
    connection = ClientSession::open(*this, port, command.portName, command.threadId);
    if (!connection) return false;
    {
      platform::sync::LockGuard reaperLock(reaperMutex_);
      // Counted before the thread starts, so a session that ends at once cannot be subtracted
      // before it was added; the catch below undoes it.
      ++liveThreads_;
    }
    try {
      connection->start();
    } catch (const std::system_error& e) {
      {
        platform::sync::LockGuard reaperLock(reaperMutex_);
        --liveThreads_;
      }
      // Wakes a shutdown that may be waiting for liveThreads_ to reach zero.
      reaperCv_.notify_all();
      log_.error("no thread for the connection: " + std::string(e.what()));
      return false;
    }
    // The session joins the map and the port's list only once its thread runs, and all of this
    // happens under mutex_, so a second initialisation of the same key sees it.
    connections_[key] = connection;
    platform::sync::LockGuard portLock(port.mutex);
    port.connections.push_back(connection);
    deliverLocked(port, port.printer.initialize(command.threadId));
  }
  log_.info("[" + std::string(spoolerPort) + " " + command.portName + " " +
            std::to_string(command.threadId) + "] connection opened (process " +
            std::to_string(connection->processId()) + ")");
  return true;
}

// Maps the printer's NotPrinted to a platform error code; kGenFailure is reached only for a value
// outside the enum.
uint32_t Monitor::printJob(std::string_view spoolerPort, std::span<const uint8_t> data) {
  Port* port;
  {
    platform::sync::LockGuard lock(mutex_);
    // The pointer is used after mutex_ is released; ports_ only grows here and each Port sits
    // behind a unique_ptr, so its address does not move.
    port = &portNamed(spoolerPort);
  }
  std::string note;
  Outcome::NotPrinted notPrinted;
  {
    platform::sync::LockGuard portLock(port->mutex);
    Outcome outcome = port->printer.printJob(data);
    deliverLocked(*port, outcome);
    // Sheets the job finished are collected under the same port lock.
    keepPrintedLocked(*port);
    note = std::move(outcome.note);
    notPrinted = outcome.notPrinted;
  }
  log_.info("[" + port->name + "] print job of " + std::to_string(data.size()) + " bytes: " + note);
  switch (notPrinted) {
    case Outcome::NotPrinted::No:
      return platform::err::kSuccess;
    case Outcome::NotPrinted::NotReady:
      return platform::err::kNotReady;
    case Outcome::NotPrinted::OutOfPaper:
      return platform::err::kOutOfPaper;
  }
  return platform::err::kGenFailure;
}

// The caller holds port.mutex. Example: deliveries {every: status, 7: reply} give connection 7
// both records in one enqueue and connection 9 only the status; a connection matching nothing gets
// no enqueue.
void Monitor::deliverLocked(Port& port, const Outcome& outcome) {
  // One enqueue per connection, so that the records of one outcome travel in one batch.
  for (const std::shared_ptr<ClientSession>& connection : port.connections) {
    std::vector<AnswerRecord> records;
    for (const Delivery& delivery : outcome.deliveries) {
      if (delivery.threadId == Delivery::kEveryConnection ||
          delivery.threadId == connection->threadId()) {
        records.push_back(delivery.record);
      }
    }
    if (!records.empty()) connection->enqueue(records);
  }
}

// Called for a session that has ended. The session is taken off the port's list before
// connectionEnded, so the dropped reads and released MICR are reported only to the connections
// that remain.
void Monitor::retire(const std::shared_ptr<ClientSession>& connection) {
  {
    platform::sync::LockGuard lock(mutex_);
    auto it = connections_.find(Key{connection->portName(), connection->threadId()});
    if (it != connections_.end() && it->second == connection) connections_.erase(it);
  }
  Port& port = connection->port();
  std::string note;
  {
    platform::sync::LockGuard portLock(port.mutex);
    auto& list = port.connections;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
    Outcome outcome = port.printer.connectionEnded(connection->threadId());
    deliverLocked(port, outcome);
    note = std::move(outcome.note);
  }
  log_.info("[" + port.name + " " + connection->portName() + " " +
            std::to_string(connection->threadId()) + "] connection closed" +
            (note.empty() ? "" : ": " + note));
}

// The join happens on the reaper thread, not on the caller's.
void Monitor::reap(std::shared_ptr<ClientSession> connection) {
  {
    platform::sync::LockGuard lock(reaperMutex_);
    finished_.push_back(std::move(connection));
  }
  reaperCv_.notify_all();
}

void Monitor::reaperLoop() {
  // ClientSession threads end by themselves; this joins them, so none outlives the monitor.
  platform::sync::UniqueLock lock(reaperMutex_);
  for (;;) {
    while (finished_.empty() && !reaperStop_) lock.wait(reaperCv_);
    // Reached only when stop is set and nothing is queued, so sessions queued before the stop are
    // still joined.
    if (finished_.empty()) return;
    std::vector<std::shared_ptr<ClientSession>> batch;
    batch.swap(finished_);
    // Unlocked while joining, so reap and shutdown are not held up by a slow join.
    lock.unlock();
    for (auto& connection : batch) connection->join();
    const std::size_t joined = batch.size();
    batch.clear();
    lock.lock();
    // Lowered only after the joins, so shutdown's wait ends once those threads have really ended.
    liveThreads_ -= joined;
    reaperCv_.notify_all();
  }
}

// A second call logs nothing and waits again. shuttingDown_ keeps initialize from opening new
// sessions while this waits for every counted thread to be joined.
void Monitor::shutdown() {
  std::vector<std::shared_ptr<ClientSession>> all;
  {
    platform::sync::LockGuard lock(mutex_);
    if (!shuttingDown_) log_.info("MVL language monitor shutting down");
    shuttingDown_ = true;
    for (auto& [key, connection] : connections_) all.push_back(connection);
  }
  for (auto& connection : all) connection->requestStop(ClientSession::Stop::WithShutdownRecord);
  // The references are dropped before waiting, so the sessions can be freed once they have been
  // reaped.
  all.clear();
  platform::sync::UniqueLock lock(reaperMutex_);
  while (liveThreads_ != 0) lock.wait(reaperCv_);
}

// Stopping sessions are left out, in line with initialize, which does not reuse them.
std::vector<ConnectionInfo> Monitor::connections() const {
  platform::sync::LockGuard lock(mutex_);
  std::vector<ConnectionInfo> list;
  for (const auto& [key, connection] : connections_) {
    if (connection->stopping()) continue;
    list.push_back({connection->port().name, connection->portName(), connection->threadId(),
                    connection->processId()});
  }
  return list;
}

// A named port is created if new. With no name, the only port is used, or "LPT1:" is created when
// there is none. With several, error is set and nullptr returned, e.g. "several ports (LPT1:,
// USB001): name one with --port".
Port* Monitor::resolvePort(const std::optional<std::string>& name, std::string* error) {
  platform::sync::LockGuard lock(mutex_);
  if (name) return &portNamed(*name);
  if (ports_.size() == 1) return ports_.begin()->second.get();
  if (ports_.empty()) return &portNamed("LPT1:");
  std::string names;
  for (const auto& [portName, port] : ports_) names += (names.empty() ? "" : ", ") + portName;
  *error = "several ports (" + names + "): name one with --port";
  return nullptr;
}

std::string Monitor::describePort(Port& port) {
  std::string text = "port " + port.name + "\n";
  std::string state;
  std::string connectionList;
  {
    // The printer's text and the connection list are copied under the port lock and formatted
    // after it is released.
    platform::sync::LockGuard portLock(port.mutex);
    state = port.printer.describe();
    for (const auto& connection : port.connections) {
      connectionList += " " + std::to_string(connection->threadId()) + " (\"" +
                        connection->portName() + "\", process " +
                        std::to_string(connection->processId()) + ")";
    }
  }
  std::size_t at = 0;
  // Indents each line of the printer's text by two blanks; a last line without a newline still
  // gets one, so "a\nb" gives "  a\n  b\n", and an empty text adds nothing.
  while (at < state.size()) {
    const std::size_t end = state.find('\n', at);
    text += "  " + state.substr(at, end - at) + "\n";
    at = end == std::string::npos ? state.size() : end + 1;
  }
  text +=
      "  connections:" + (connectionList.empty() ? std::string(" none") : connectionList) + "\n";
  return text;
}

// Only marks the end of the data; sheets this finishes are collected by the next printJob's
// keepPrintedLocked, not here.
void Monitor::endPrintJob(std::string_view spoolerPort) {
  Port* port;
  {
    platform::sync::LockGuard lock(mutex_);
    port = &portNamed(spoolerPort);
  }
  platform::sync::LockGuard portLock(port->mutex);
  port->printer.endOfJob();
}

void Monitor::keepPrintedLocked(Port& port) {
  // Only the newest ones are listed; their files stay.
  constexpr std::size_t kListed = 1000;
  for (PrintedSheet& sheet : port.printer.takePrinted()) {
    Port::Printed entry;
    // Numbers continue from the newest entry, so they keep rising after old entries fall off the
    // front; only an empty list restarts at 1.
    entry.number = port.printed.empty() ? 1 : port.printed.back().number + 1;
    entry.kind = sheet.kind;
    entry.width = sheet.width;
    entry.height = sheet.height;
    if (!sheet.texts.empty()) entry.firstText = sheet.texts.front().text;
    if (!options_.printedDirectory.empty()) {
      std::string folder;
      // Non-alphanumeric characters become underscores and trailing ones are cut, so "LPT1:" gives
      // folder "LPT1".
      for (char c : port.name) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      while (!folder.empty() && folder.back() == '_') folder.pop_back();
      const std::filesystem::path dir = options_.printedDirectory / folder;
      std::error_code ec;
      // A failed folder creation is not checked here; it shows up as failed file streams below.
      std::filesystem::create_directories(dir, ec);
      char stem[32];
      // Number 7 on a slip gives stem "0007-slip", hence files "0007-slip.png" and
      // "0007-slip.txt".
      std::snprintf(stem, sizeof stem, "%04d-%s", entry.number,
                    sheet.kind == PrintedSheet::Kind::Slip ? "slip" : "receipt");
      const std::filesystem::path image = dir / (std::string(stem) + ".png");
      const std::filesystem::path text = dir / (std::string(stem) + ".txt");
      const std::vector<uint8_t> png = sheetPng(sheet);
      std::ofstream imageFile(image, std::ios::binary | std::ios::trunc);
      imageFile.write(reinterpret_cast<const char*>(png.data()),
                      static_cast<std::streamsize>(png.size()));
      std::ofstream textFile(text, std::ios::binary | std::ios::trunc);
      textFile << sheetText(sheet);
      // Paths are kept only when both files were written; otherwise the entry is still listed,
      // with "-" in listPrinted.
      if (imageFile && textFile) {
        entry.image = image.string();
        entry.text = text.string();
      } else {
        log_.error("[" + port.name + "] printed " + stem + " could not be saved in " +
                   dir.string());
      }
    }
    log_.info("[" + port.name + "] printed " + std::to_string(entry.number) + ": " +
              (entry.kind == PrintedSheet::Kind::Slip ? "slip " : "receipt ") +
              std::to_string(entry.width) + "x" + std::to_string(entry.height) + " dots");
    port.printed.push_back(std::move(entry));
    // Keeps the newest kListed entries by dropping the oldest from the front.
    if (port.printed.size() > kListed) port.printed.erase(port.printed.begin());
  }
}

std::string Monitor::listPrinted(Port& port) {
  platform::sync::LockGuard portLock(port.mutex);
  if (port.printed.empty()) return port.name + " has printed nothing yet\n";
  std::string out;
  for (const Port::Printed& p : port.printed) {
    out += std::to_string(p.number) + " " +
           (p.kind == PrintedSheet::Kind::Slip ? "slip" : "receipt") + " " +
           std::to_string(p.width) + "x" + std::to_string(p.height) + " " +
           (p.image.empty() ? "-" : p.image) + " " + (p.text.empty() ? "-" : p.text) + " \"" +
           printable(p.firstText) + "\"\n";
  }
  return out;
}

// Help and a State without a port answer before any port is resolved, so they create none; every
// other verb resolves a port, which may create it by name. A bad line answers kInvalidParameter.
ControlAnswer Monitor::control(std::string_view line) {
  ControlParse parsed = parseControlLine(line);
  if (!parsed.request) {
    log_.info("control \"" + printable(line) + "\" refused: " + parsed.error);
    return {platform::err::kInvalidParameter, "error: " + parsed.error + "\n"};
  }
  const ControlRequest& request = *parsed.request;
  if (request.verb == ControlRequest::Verb::Help) return {0, controlHelp()};
  if (request.verb == ControlRequest::Verb::State && !request.port) return {0, describeAllPorts()};
  std::string error;
  Port* port = resolvePort(request.port, &error);
  if (!port) return {platform::err::kInvalidParameter, "error: " + error + "\n"};
  log_.info("[" + port->name + "] control \"" + printable(line) + "\"");

  switch (request.verb) {
    case ControlRequest::Verb::State:
      return {0, describePort(*port)};
    case ControlRequest::Verb::Printed:
      return {0, listPrinted(*port)};
    case ControlRequest::Verb::PrinterStatus:
      return printerStatus(*port);
    case ControlRequest::Verb::Identification:
      return setIdentification(*port, request.identification);
    case ControlRequest::Verb::EndConnection:
      return endConnections(*port, request.threadId);
    case ControlRequest::Verb::Scenario:
      return applyScenario(*port, request.scenario);
    case ControlRequest::Verb::Help:
      break;
  }
  return {0, controlHelp()};
}

std::string Monitor::describeAllPorts() {
  std::vector<Port*> ports;
  {
    platform::sync::LockGuard lock(mutex_);
    for (auto& [name, port] : ports_) ports.push_back(port.get());
  }
  if (ports.empty()) return "no port yet\n";
  std::string text;
  for (Port* port : ports) text += describePort(*port);
  return text;
}

// The byte a real-time printer status request answers, for programs such as the CUPS backend
// that report the printer's state without a connection of the library.
ControlAnswer Monitor::printerStatus(Port& port) {
  uint8_t status = 0;
  {
    platform::sync::LockGuard portLock(port.mutex);
    status = port.printer.printerStatus();
  }
  char text[48];
  std::snprintf(text, sizeof text, "printer-status 0x%02X\n", status);
  return {0, text};
}

ControlAnswer Monitor::setIdentification(Port& port, const Identification& identification) {
  platform::sync::LockGuard portLock(port.mutex);
  // Only later initialisations send it, as the answer says; connections already open keep what
  // they were sent.
  port.printer.setIdentification(identification);
  char text[96];
  std::snprintf(
      text, sizeof text, "%s identification %02X %02X %02X from the next initialisation\n",
      port.name.c_str(), identification.modelId, identification.typeId, identification.romVersion);
  return {0, text};
}

// threadId 0: every connection of the port.
ControlAnswer Monitor::endConnections(Port& port, uint32_t threadId) {
  std::vector<std::shared_ptr<ClientSession>> targets;
  {
    platform::sync::LockGuard portLock(port.mutex);
    for (const auto& connection : port.connections) {
      if (threadId == 0 || connection->threadId() == threadId) targets.push_back(connection);
    }
  }
  // A thread id matching no connection of this port is refused.
  if (targets.empty())
    return {platform::err::kInvalidParameter, "error: no such connection on " + port.name + "\n"};
  std::string ids;
  for (const auto& connection : targets) {
    // Stops are only requested, so the answer goes out before these connections have ended.
    connection->requestStop(ClientSession::Stop::WithShutdownRecord);
    ids += " " + std::to_string(connection->threadId());
  }
  return {0, port.name + " ending connection(s)" + ids + "\n"};
}

// The status bytes are read after the event under the same lock and added as four hex pairs, e.g.
// "(status 08 00 00 00)".
ControlAnswer Monitor::applyScenario(Port& port, const ScenarioEvent& event) {
  std::string note;
  StatusBytes status;
  {
    platform::sync::LockGuard portLock(port.mutex);
    Outcome outcome = port.printer.scenario(event);
    deliverLocked(port, outcome);
    note = std::move(outcome.note);
    status = port.printer.status();
  }
  log_.info("[" + port.name + "] " + note);
  char bytes[32];
  std::snprintf(bytes, sizeof bytes, "%02X %02X %02X %02X", status.b1, status.b2, status.b3,
                status.b4);
  // Prefix test: a note starting with "refused" turns the answer into kInvalidParameter with an
  // "error: " prefix.
  const bool refused = note.rfind("refused", 0) == 0;
  return {refused ? platform::err::kInvalidParameter : 0,
          (refused ? "error: " : "") + port.name + " " + note + " (status " + bytes + ")\n"};
}

}  // namespace mvlmon
