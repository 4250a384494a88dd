/*
 * Serves device files over the machine root's socket. The socket server calls serve once per
 * accepted client; serve reads frames and passes each to handle, which replies to each one with a
 * u32 status, a u64 information count and optional bytes. Ops from Plug to AddReadData go to
 * control, which works on the bus under busLock_; ops from Create to Close drive the session's one
 * kernel::File. Read, Write and DeviceControl become a kernel::Request that waitFor awaits,
 * cancelling it if the client hangs up. listen must succeed before anything is served, and the
 * destructor stops the socket and joins its thread.
 */
#include "server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "devicefile/wire.h"
#include "platform/machine_root.h"

namespace drvhost {

namespace wire = devicefile::wire;

namespace {

// Passed to the socket server as maxConnections; clients beyond it are refused, and the log
// records them as "too many connections".
constexpr size_t kMaxConnections = 256;
// Bounds unplugged_: once it holds more than this, the oldest entry is dropped from the front.
constexpr size_t kUnpluggedKept = 64;  // unplugged printers whose received bytes stay asked for

// Every answer has this layout: the status as u32, then information as u64, then the data bytes.
// For example, reply(0, 3, {'a','b','c'}) gives 4 status bytes, 8 count bytes and "abc".
std::vector<uint8_t> reply(int32_t status, uint64_t information,
                           const std::vector<uint8_t>& data = {}) {
  wire::Writer w;
  w.u32(static_cast<uint32_t>(status)).u64(information).bytes(data.data(), data.size());
  return w.buffer();
}

// A printer described by the request's text, plugged in at its location.
std::vector<uint8_t> plugPrinter(usbstack::Bus& bus, wire::Reader& r) {
  // After the op byte the request holds a u8 length n, n bytes of location, then the description
  // text up to the end. A description that does not parse is refused, with its error text returned
  // as the reply's data.
  uint8_t n;
  std::vector<uint8_t> location;
  if (!r.u8(&n) || !r.bytes(n, &location)) return reply(wire::kStatusInvalidParameter, 0);
  auto text = r.rest();
  usbstack::PrinterDescription d;
  std::string error;
  if (!usbstack::parseDescription(std::string(text.begin(), text.end()), &d, &error)) {
    return reply(wire::kStatusInvalidParameter, 0,
                 std::vector<uint8_t>(error.begin(), error.end()));
  }
  auto printer = std::make_shared<usbstack::EmulatedPrinter>(std::move(d));
  uint32_t id = 0;
  NTSTATUS status = bus.plug(printer, std::string(location.begin(), location.end()), &id);
  // Those two statuses report id 0; any other result reports whatever id bus.plug left.
  return reply(status, status == STATUS_INVALID_PARAMETER || status == STATUS_OBJECT_NAME_COLLISION
                           ? 0
                           : id);
}

// One line per device: id, location, started, start status, product, serial number, bytes taken.
std::vector<uint8_t> listDevices(usbstack::Bus& bus) {
  // Fields are separated by tabs, and an absent product or serial number prints as "-". The
  // reply's information is the text's length in bytes.
  std::ostringstream out;
  for (const auto& d : bus.devices()) {
    const auto& desc = d.printer->description();
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(d.startStatus));
    out << d.id << '\t' << d.location << '\t' << (d.started ? "started" : "not-started") << '\t'
        << status << '\t' << desc.product.value_or("-") << '\t' << desc.serialNumber.value_or("-")
        << '\t' << d.printer->receivedSize() << '\n';
  }
  std::string text = out.str();
  return reply(0, text.size(), std::vector<uint8_t>(text.begin(), text.end()));
}

// The requests that act on one emulated printer's state.
std::vector<uint8_t> controlPrinter(wire::Op op, usbstack::EmulatedPrinter& printer,
                                    wire::Reader& r) {
  switch (op) {
    case wire::Op::Received: {
      auto bytes = printer.received();
      return reply(0, bytes.size(), bytes);
    }
    case wire::Op::SetPortStatus: {
      uint8_t status;
      if (!r.u8(&status)) return reply(wire::kStatusInvalidParameter, 0);
      printer.setPortStatus(status);
      return reply(0, 0);
    }
    case wire::Op::SetDataMode: {
      uint8_t mode;
      uint32_t ms;
      // A mode above 2 is refused before it is cast to DataMode; the u32 that follows is a
      // duration in milliseconds.
      if (!r.u8(&mode) || !r.u32(&ms) || mode > 2) return reply(wire::kStatusInvalidParameter, 0);
      printer.setDataMode(static_cast<usbstack::DataMode>(mode), std::chrono::milliseconds(ms));
      return reply(0, 0);
    }
    case wire::Op::AddReadData:
      // The printer's buffer is full: refused whole, as a real one would not take it.
      if (!printer.addReadData(r.rest())) return reply(wire::kStatusInsufficientResources, 0);
      return reply(0, 0);
    default:
      return reply(wire::kStatusInvalidParameter, 0);
  }
}

// Waits for a request in the driver; a client that hangs up meanwhile has it cancelled.
kernel::IoResult waitFor(kernel::Request& request, int peer, bool* hungUp) {
  // A request that is already done, or a call with no peer (-1), just blocks in wait, with no
  // hang-up watch.
  if (request.done() || peer < 0) return request.wait();
  int event = ::eventfd(0, EFD_CLOEXEC);
  // If no eventfd can be made, the code falls back to a plain wait and no longer watches for a
  // hang-up.
  if (event < 0) return request.wait();
  request.notifyFd(event);
  while (!request.done()) {
    pollfd fds[2] = {{event, POLLIN, 0}, {peer, POLLRDHUP, 0}};
    // Waits without a timeout, and poll is retried when a signal interrupts it.
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A poll failure is treated the same as a hang-up: *hungUp is set and the request is
    // cancelled, so handle ends the connection after the reply.
    if (n < 0 || (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      *hungUp = true;
      request.cancel();
      break;
    }
    if (fds[0].revents & POLLIN) break;
  }
  // Collects the result whether the request completed or was cancelled. The eventfd is closed only
  // after this, so the descriptor the request notifies stays open until the request is done.
  kernel::IoResult result = request.wait();
  ::close(event);
  return result;
}

}  // namespace

// socket_ is declared after bus_, log_ and frameDeadline_, so those are set before socketOptions
// builds the callbacks that capture this.
Server::Server(usbstack::Bus* bus, platform::LogFile* log, std::chrono::milliseconds frameDeadline)
    : bus_(bus), log_(log), frameDeadline_(frameDeadline), socket_(socketOptions()) {}

// Order matters: stop the socket, join the acceptor once run returns, and only then close.
Server::~Server() {
  socket_.requestStop();
  if (acceptor_.joinable()) acceptor_.join();
  socket_.close();
}

platform::SocketServerOptions Server::socketOptions() {
  platform::SocketServerOptions o;
  o.maxConnections = kMaxConnections;
  o.serve = [this](const platform::SocketClient& client) { serve(client); };
  o.refused = [this](const platform::SocketClient& client, platform::SocketRefusal why,
                     const std::string& detail) {
    // With no log, refusals are silent.
    if (!log_) return;
    switch (why) {
      case platform::SocketRefusal::NotPermitted:
        log_->line("refused a client of user " + std::to_string(client.peer.uid));
        break;
      case platform::SocketRefusal::TooMany:
        log_->line("refused a client: too many connections");
        break;
      case platform::SocketRefusal::NoThread:
        log_->line("refused a client: no thread to serve it (" + detail + ")");
        break;
    }
  };
  return o;
}

bool Server::listen(const std::filesystem::path& socket, std::string* error) {
  if (!socket_.listen(socket, error)) return false;
  // This thread runs the socket server's loop until the destructor calls requestStop.
  acceptor_ = std::thread([this] { socket_.run(); });
  return true;
}

void Server::serve(const platform::SocketClient& client) {
  Session session;
  std::vector<uint8_t> request;
  bool late = false;
  // The loop ends when recvFrame fails (then late says whether the frame deadline ran out), when
  // the reply cannot be sent, or when handle sets end.
  while (wire::recvFrame(client.fd, &request, frameDeadline_, &late)) {
    bool end = false;
    auto answer = handle(session, request, &end, client.fd);
    if (!wire::sendFrame(client.fd, answer) || end) break;
  }
  // Only clients dropped for being late are logged.
  if (late && log_) {
    log_->line("dropped the client of process " + std::to_string(client.peer.pid) +
               ": its request did not arrive within " + std::to_string(frameDeadline_.count()) +
               " ms");
  }
  endSession(session);
}

void Server::endSession(Session& session) {
  // Any handle still open when the connection ends is closed before it is released.
  if (session.file) session.file->close();
  session.file.reset();
}

std::vector<uint8_t> Server::handle(Session& session, const std::vector<uint8_t>& request,
                                    bool* end, int peer) {
  *end = false;
  wire::Reader r(request);
  uint8_t op;
  // An empty request has no op byte.
  if (!r.u8(&op)) return reply(wire::kStatusInvalidParameter, 0);
  // Relies on the Op values from Plug to AddReadData being contiguous; control gets the whole
  // request and rereads it itself.
  if (op >= static_cast<uint8_t>(wire::Op::Plug) &&
      op <= static_cast<uint8_t>(wire::Op::AddReadData)) {
    return control(op, request);
  }
  if (op < static_cast<uint8_t>(wire::Op::Create) || op > static_cast<uint8_t>(wire::Op::Close)) {
    return reply(wire::kStatusInvalidParameter, 0);
  }
  if (op == static_cast<uint8_t>(wire::Op::Create)) {
    // Only one handle per connection is allowed, so a second Create is refused while the first
    // file is open.
    if (session.file) return reply(wire::kStatusInvalidParameter, 0);  // one handle per connection
    auto name = r.rest();
    std::unique_ptr<kernel::File> file;
    NTSTATUS status = kernel::File::open(std::string(name.begin(), name.end()), &file);
    // If the open fails, the session stays without a file, and the failing status is still
    // returned.
    if (NT_SUCCESS(status)) session.file = std::move(file);
    return reply(status, 0);
  }
  // With no open file, Close still ends the connection, whereas every other op gets the
  // invalid-handle status and the connection carries on.
  if (!session.file) {
    *end = op == static_cast<uint8_t>(wire::Op::Close);
    return reply(wire::kStatusInvalidHandle, 0);
  }
  std::unique_ptr<kernel::Request> pending;
  uint32_t length = 0, code = 0;
  switch (static_cast<wire::Op>(op)) {
    case wire::Op::Read:
      // Read takes exactly one u32 length; trailing bytes are refused, and a length above
      // kMaxTransfer is refused with insufficient resources.
      if (!r.u32(&length) || r.remaining()) return reply(wire::kStatusInvalidParameter, 0);
      if (length > wire::kMaxTransfer) return reply(wire::kStatusInsufficientResources, 0);
      pending = session.file->read(length);
      break;
    case wire::Op::Write: {
      auto data = r.rest();
      pending = session.file->write(data.data(), static_cast<uint32_t>(data.size()));
      break;
    }
    case wire::Op::DeviceControl: {
      // The request holds the control code, then the output length, then every remaining byte as
      // the input buffer.
      if (!r.u32(&code) || !r.u32(&length)) return reply(wire::kStatusInvalidParameter, 0);
      if (length > wire::kMaxTransfer) return reply(wire::kStatusInsufficientResources, 0);
      auto input = r.rest();
      pending = session.file->deviceControl(code, input.data(), static_cast<uint32_t>(input.size()),
                                            length);
      break;
    }
    case wire::Op::Cleanup:
      if (r.remaining()) return reply(wire::kStatusInvalidParameter, 0);
      // Cleanup completes at once, without waitFor, and the session's file stays open.
      return reply(session.file->cleanup(), 0);
    case wire::Op::Close: {
      *end = true;
      NTSTATUS status = session.file->close();
      session.file.reset();
      return reply(status, 0);
    }
    default:
      return reply(wire::kStatusInvalidParameter, 0);
  }
  bool hungUp = false;
  kernel::IoResult result = waitFor(*pending, peer, &hungUp);
  if (hungUp) *end = true;
  // The data is the request's output, such as the bytes a Read returned.
  return reply(result.status, result.information, pending->output());
}

std::vector<uint8_t> Server::control(uint8_t op, const std::vector<uint8_t>& request) {
  // With no bus, control requests fail at once, without taking the lock.
  if (!bus_) return reply(STATUS_NOT_SUPPORTED, 0);
  platform::sync::LockGuard lock(busLock_);
  wire::Reader r(request);
  uint8_t skip;
  // Skips the op byte, which the caller has already read.
  r.u8(&skip);
  switch (static_cast<wire::Op>(op)) {
    case wire::Op::Plug:
      return plugPrinter(*bus_, r);
    case wire::Op::List:
      return listDevices(*bus_);
    default:
      break;
  }
  uint32_t id = 0;
  // Every op other than Plug and List names a printer by its u32 id.
  if (!r.u32(&id)) return reply(wire::kStatusInvalidParameter, 0);
  auto printer = bus_->printer(id);
  // Only Received falls back to unplugged printers. The loop does not stop at its first match, so
  // the newest entry for an id wins.
  if (!printer && static_cast<wire::Op>(op) == wire::Op::Received) {
    for (const auto& [gone, kept] : unplugged_) {
      if (gone == id) printer = kept;
    }
  }
  if (!printer) return reply(STATUS_NO_SUCH_DEVICE, 0);
  if (static_cast<wire::Op>(op) != wire::Op::Unplug) {
    return controlPrinter(static_cast<wire::Op>(op), *printer, r);
  }
  const NTSTATUS status = bus_->unplug(id);
  // A printer is kept only if the unplug succeeded; once there are more than 64 entries, the
  // oldest is dropped.
  if (NT_SUCCESS(status)) {
    unplugged_.emplace_back(id, printer);
    if (unplugged_.size() > kUnpluggedKept) unplugged_.pop_front();
  }
  return reply(status, 0);
}

}  // namespace drvhost
