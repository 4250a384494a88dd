/*
 * Serves one USB topology to clients in three ways and keeps it current. channelLoop answers
 * command blocks passed through a named shared section and signalled by named events. The socket
 * server gives each device connection its own thread, which reads framed requests and passes
 * device-control codes to deviceControl. watchLoop debounces change notices from the source and
 * calls refresh. refresh builds a new Topology under refreshLock, writes the registry and stored
 * node ids, then publishes the result under topologyLock, and readers take shared_ptr snapshots of
 * it. start prepares everything and refreshes once before starting the threads, and the destructor
 * signals all stop paths before joining them.
 */
#include "hubservice/service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "devicefile/wire.h"
#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/socket_server.h"
#include "platform/thread_safety.h"

namespace hubservice {

namespace reg = platform::registry;
namespace wire = devicefile::wire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusInvalidDeviceRequest = static_cast<int32_t>(0xC0000010);
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023);
constexpr int32_t kStatusNoSuchDevice = static_cast<int32_t>(0xC000000E);
// The connection limit handed to the socket server; clients beyond it are refused and logged.
constexpr std::size_t kMaxConnections = 64;
// Refused clients being answered at once; more are closed unanswered, so that users who may
// not use the service cannot take the places of those who may.
constexpr std::size_t kMaxRefusedAnswered = 8;

// A non-blocking eventfd whose readability wakes every poll that includes it. Nothing ever reads
// it, so once signalled it stays readable for all of them.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Write errors are ignored, and the "!" keeps the unused-result warning quiet.
  void signal() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  // -1 when eventfd failed; start checks for this before going on.
  int fd_;
};

// "\\.\USBHUBDRV" and the other spellings of the same device name.
bool isOurDevice(std::string name) {
  // Only the first matching prefix is stripped.
  for (const char* prefix : {"\\\\.\\", "\\??\\", "\\DosDevices\\"}) {
    if (name.rfind(prefix, 0) == 0) {
      name.erase(0, std::strlen(prefix));
      break;
    }
  }
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "USBHUBDRV";
}

// Puts hublink.dll beside the other libraries of the root's system directory (a new file renamed
// into place, so a process that has the old one loaded keeps it intact).
bool installLibrary(std::string* error) {
  namespace fs = std::filesystem;
  const fs::path from = platform::privateLibraryDirectory() / hubwire::kLibraryName;
  const fs::path to = platform::hostPathForWriting(
      platform::systemDirectory() + "\\" + hubwire::kLibraryName, error);
  if (to.empty()) return false;
  std::error_code ec;
  const fs::path temp = to.string() + ".new";
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) *error = "cannot install " + from.string() + " as " + to.string() + ": " + ec.message();
  return !ec;
}

}  // namespace

struct Service::State {
  ServiceOptions options;
  std::unique_ptr<UsbSource> source;
  IdLists names;
  platform::sync::Mutex refreshLock;  // one refresh at a time
  NodeIds ids VT_GUARDED_BY(refreshLock);
  // Null when the last registry write failed, so that the next refresh writes every key again.
  std::shared_ptr<const Topology> written
      VT_GUARDED_BY(refreshLock);  // whose keys the registry holds
  // Separate from refreshLock, so readers wait only for the pointer swap and not for a whole
  // rebuild.
  mutable platform::sync::Mutex topologyLock;
  std::shared_ptr<const Topology> topology VT_GUARDED_BY(topologyLock);
  // Incremented once per published topology, so callers can tell whether it has changed.
  std::atomic<uint64_t> generation{0};

  // The named events are auto-reset, so each signal releases one waiter.
  std::unique_ptr<platform::Event> requestEvent, responseEvent, suicideEvent, refreshEvent,
      quitEvent, stopEvent;
  std::unique_ptr<platform::Section> section;
  // Woken by the destructor and by deviceLoop; the poll-based waits in watchLoop and in the
  // connection threads end on it.
  EventFd stopFd;
  // The device's clients. A refused client's first request is answered "access denied", then
  // it is closed.
  std::unique_ptr<platform::SocketServer> socket;
  std::thread channelThread, deviceThread, watchThread;

  void channelLoop();
  void deviceLoop();
  void watchLoop();
  platform::SocketServerOptions socketOptions();
  void serveConnection(const platform::SocketClient& c);
  std::vector<uint8_t> answerRequest(const std::vector<uint8_t>& request, bool* created,
                                     bool* keep);
  void tell(const std::string& text) const {
    if (options.log) options.log(text);
  }
  // The back pointer set by Service's constructor; the loops use it to reach topology, refresh and
  // deviceControl.
  Service* self = nullptr;
};

Service::Service(std::unique_ptr<State> state) : state_(std::move(state)) { state_->self = this; }

std::unique_ptr<Service> Service::start(const ServiceOptions& options, std::string* error) {
  auto s = std::make_unique<State>();
  s->options = options;
  // A fixture directory, when one is given, replaces libudev as the source.
  s->source = options.fixtureTree.empty() ? makeUdevSource(error)
                                          : makeDirectorySource(options.fixtureTree, error);
  if (!s->source) return nullptr;
  const auto ids = options.idsDirectory.empty() ? defaultIdsDirectory() : options.idsDirectory;
  // A missing ids file leaves that table empty.
  s->names.usb = IdNames::load(ids / "usb.ids");
  s->names.pci = IdNames::load(ids / "pci.ids");
  {
    platform::sync::LockGuard lock(s->refreshLock);
    s->ids.restore(loadNodeIds());  // the places an earlier run numbered keep their ids
  }
  if (options.installLibrary && !installLibrary(error)) return nullptr;

  using platform::Event;
  s->requestEvent = Event::create(hubwire::kRequestEvent, Event::ResetMode::Auto, false);
  s->responseEvent = Event::create(hubwire::kResponseEvent, Event::ResetMode::Auto, false);
  s->suicideEvent = Event::create(hubwire::kSuicideEvent, Event::ResetMode::Auto, false);
  s->refreshEvent = Event::create(hubwire::kRefreshEvent, Event::ResetMode::Auto, false);
  s->quitEvent = Event::create(hubwire::kQuitEvent, Event::ResetMode::Auto, false);
  // Unnamed and manual-reset: once set, it stays set, so channelLoop sees it on every wait.
  s->stopEvent = Event::create("", Event::ResetMode::Manual, false);
  s->section =
      platform::Section::create(hubwire::kCommandSection, sizeof(hubwire::SharedCommandBlock));
  // One failed object fails the whole start, and the message carries the platform's last error.
  if (!s->requestEvent || !s->responseEvent || !s->suicideEvent || !s->refreshEvent ||
      !s->quitEvent || !s->stopEvent || !s->section ||
      s->section->size() < sizeof(hubwire::SharedCommandBlock) || s->stopFd.fd() < 0) {
    *error = "cannot make the named events and section of the shared-command channel (error " +
             std::to_string(platform::lastError()) + ")";
    return nullptr;
  }

  // The device's socket, among the driver hosts' sockets, with the same access as theirs.
  s->socket = std::make_unique<platform::SocketServer>(s->socketOptions());
  // Listening happens before any thread starts; a failure returns with `error` set by listen.
  if (!s->socket->listen(wire::socketPath(hubwire::kDeviceHostName), error)) return nullptr;

  std::unique_ptr<Service> service(new Service(std::move(s)));
  // The first refresh runs before the threads start, so channelLoop and deviceControl always find
  // a published topology.
  service->refresh();
  // The raw pointer stays valid for the threads because the State belongs to the Service, whose
  // destructor joins them.
  State* st = service->state_.get();
  st->channelThread = std::thread([st] { st->channelLoop(); });
  st->deviceThread = std::thread([st] { st->deviceLoop(); });
  st->watchThread = std::thread([st] { st->watchLoop(); });
  return service;
}

// Order matters: stopEvent ends channelLoop, stopFd wakes watchLoop and any connection blocked in
// poll, and requestStop makes socket->run return in deviceLoop. Only then are the threads joined.
Service::~Service() {
  auto& s = *state_;
  s.stopEvent->set();
  s.stopFd.signal();
  s.socket->requestStop();
  if (s.channelThread.joinable()) s.channelThread.join();
  if (s.deviceThread.joinable()) s.deviceThread.join();
  if (s.watchThread.joinable()) s.watchThread.join();
  s.socket->close();
}

void Service::refresh() {
  auto& s = *state_;
  {
    // refreshLock makes refreshes from the watch thread and from the device-control code run one
    // at a time. topologyLock is always taken inside it, never the other way round.
    platform::sync::LockGuard lock(s.refreshLock);
    // buildTopology gives each node its id through `ids`, which is why it runs under refreshLock.
    auto topo = std::make_shared<Topology>(buildTopology(s.source->read(), s.ids, s.names));
    // Only the keys of what changed since the last tree written; everything anew when that
    // write failed (or at start). A registry that refuses leaves the channel's answers intact.
    const bool wrote = writeRegistry(*topo, s.written.get()) == platform::err::kSuccess;
    s.written = wrote ? topo : nullptr;
    // kept() runs only after a successful store, so ids whose store failed are tried again on the
    // next refresh.
    if (!s.ids.unkept().empty() && storeNodeIds(s.ids.unkept()) == platform::err::kSuccess)
      s.ids.kept();
    platform::sync::LockGuard tlock(s.topologyLock);
    s.topology = std::move(topo);
    s.generation.fetch_add(1);
  }
  // Set after both locks are released; the event is named, so outside waiters learn of the new
  // tree.
  s.refreshEvent->set();
}

uint64_t Service::generation() const { return state_->generation.load(); }

// The snapshot stays alive for its holder even when a refresh replaces it.
std::shared_ptr<const Topology> Service::topology() const {
  platform::sync::LockGuard lock(state_->topologyLock);
  return state_->topology;
}

// The command field is set to failed first and gets the command back only on success, so the
// caller tells the outcome from that field alone.
void Service::answer(const Topology& topo, hubwire::SharedCommandBlock* block) {
  const uint32_t command = block->command;
  block->command = hubwire::kCommandFailed;
  switch (command) {
    case hubwire::kCommandRootHubCount:
      block->controllerCount = static_cast<uint32_t>(topo.controllers.size());
      block->command = command;
      break;
    case hubwire::kCommandRootHubId: {
      // Only the low 16 bits of the index count.
      const uint32_t index = block->controllerIndex & 0xFFFF;
      const uint32_t id =
          index < topo.controllers.size() ? topo.controllers[index].rootHubId : hubwire::kNoNode;
      std::memcpy(block->data, &id, sizeof id);
      if (index < topo.controllers.size()) block->command = command;
      break;
    }
    case hubwire::kCommandNodeInfo: {
      uint32_t id = 0;
      // memcpy reads the id from the first four bytes of data whatever their alignment.
      std::memcpy(&id, block->data, sizeof id);
      if (const NodeRecord* rec = topo.node(id)) {
        std::memcpy(block->data, &rec->info, sizeof rec->info);
        block->command = command;
      }
      break;
    }
    default:
      break;
  }
}

// Returns a status code, and `output` is cleared before anything else. The whole call works on one
// topology snapshot, so a refresh that runs meanwhile cannot change its answer.
int32_t Service::deviceControl(uint32_t code, const std::vector<uint8_t>& input,
                               uint32_t outputLength, std::vector<uint8_t>* output) {
  output->clear();
  const auto topo = topology();
  switch (code) {
    case hubwire::kIoctlGetRootHub: {
      hubwire::RootHubQuery q{};
      // Both the input and the space the caller allows must hold a whole RootHubQuery.
      if (input.size() < sizeof q || outputLength < sizeof q) return kStatusBufferTooSmall;
      std::memcpy(&q, input.data(), sizeof q);
      const std::size_t count = topo->controllers.size();
      // With no controllers, any index is accepted and the answer carries kNoNode. With
      // controllers, an index past the end gives no-such-device.
      if (count > 0 && q.controllerIndex >= count) return kStatusNoSuchDevice;
      // Counts saturate to fit their fields: 300 controllers give a controllerCount of 255 and a
      // controllerTotal of 300.
      q.controllerCount = static_cast<uint8_t>(std::min<std::size_t>(count, 255));
      q.controllerTotal = static_cast<uint16_t>(std::min<std::size_t>(count, 0xFFFF));
      q.rootHubId = count ? topo->controllers[q.controllerIndex].rootHubId : hubwire::kNoNode;
      output->resize(sizeof q);
      std::memcpy(output->data(), &q, sizeof q);
      return kStatusSuccess;
    }
    case hubwire::kIoctlGetNodeInfo: {
      if (input.size() < 4 || outputLength < sizeof(hubwire::UsbNodeInfo))
        return kStatusBufferTooSmall;
      uint32_t id = 0;
      std::memcpy(&id, input.data(), sizeof id);
      const NodeRecord* rec = topo->node(id);
      if (!rec) return kStatusNoSuchDevice;
      output->resize(sizeof rec->info);
      std::memcpy(output->data(), &rec->info, sizeof rec->info);
      return kStatusSuccess;
    }
    case hubwire::kIoctlRefreshNow:
      // The refresh runs on the calling connection's thread and finishes before the reply is sent.
      refresh();
      return kStatusSuccess;
    case hubwire::kIoctlSignalQuit:
      state_->quitEvent->set();
      return kStatusSuccess;
    default:
      return kStatusInvalidDeviceRequest;
  }
}

// Each request is answered on a private copy of the block, which is written back whole before
// responseEvent is set. A failed wait or the stop event, index 0, ends the loop.
void Service::State::channelLoop() {
  platform::Waitable* objects[] = {stopEvent.get(), requestEvent.get()};
  for (;;) {
    auto r = platform::waitAny(objects, platform::kInfinite);
    if (r.status != platform::WaitStatus::Signaled || r.index == 0) return;
    hubwire::SharedCommandBlock block;
    auto view = section->view();
    std::memcpy(&block, view.data(), sizeof block);
    Service::answer(*self->topology(), &block);
    std::memcpy(view.data(), &block, sizeof block);
    responseEvent->set();
  }
}

namespace {

// Done means ready or finished, Closed means the connection failed or was closed, Late means the
// deadline passed, and Stopping means the service is stopping.
enum class Io { Done, Closed, Late, Stopping };

// Waits until the client's socket is ready for `events`; Late once the deadline (when there is
// one) has passed, Stopping when the service stops.
Io waitFor(int fd, short events, int stopFd, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounding up means a remaining 0.4 ms waits 1 ms instead of polling again and again with a
      // zero timeout.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Io::Late;
      // A wait is capped at 60 s; the loop then works out the time left again.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(fds, 2, timeout);
    // EINTR and a poll that timed out both go round the loop again.
    if (n < 0 && errno != EINTR) return Io::Closed;
    // Stopping is checked first, so it wins when the client is ready at the same moment.
    if (n > 0 && (fds[0].revents & POLLIN)) return Io::Stopping;
    // Any event counts, including an error or a hang-up; the recv or send that follows then
    // reports the failure.
    if (n > 0 && fds[1].revents) return Io::Done;
  }
}

// Reads `length` bytes. *deadline: none while the client may stay idle; it is set `whole` after
// the first byte that comes.
Io readWithin(int fd, int stopFd, uint8_t* data, std::size_t length,
              std::optional<Clock::time_point>* deadline, Clock::duration whole) {
  while (length) {
    if (Io w = waitFor(fd, POLLIN, stopFd, *deadline); w != Io::Done) return w;
    const ssize_t n = ::recv(fd, data, length, MSG_DONTWAIT);
    // A read that finds nothing after poll said ready waits again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero bytes means the peer closed the connection.
    if (n <= 0) return Io::Closed;
    if (!*deadline) *deadline = Clock::now() + whole;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return Io::Done;
}

// One request frame (devicefile/wire.h): the whole of it within `whole` of its first byte, and
// that byte by `firstBy` when given.
Io receiveFrame(int fd, int stopFd, std::optional<Clock::time_point> firstBy, Clock::duration whole,
                std::vector<uint8_t>* payload) {
  uint8_t header[4];
  if (Io r = readWithin(fd, stopFd, header, sizeof header, &firstBy, whole); r != Io::Done)
    return r;
  // The length is little-endian, so bytes 05 00 00 00 give 5. The cast keeps the shift by 24 out
  // of signed int.
  const uint32_t n =
      header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
  // An oversized length closes the connection without reading the payload.
  if (n > wire::kMaxPayload) return Io::Closed;
  payload->resize(n);
  // The payload shares the deadline that the header's first byte set, so the whole frame must
  // arrive within `whole`.
  return n == 0 ? Io::Done : readWithin(fd, stopFd, payload->data(), n, &firstBy, whole);
}

// One reply frame, taken whole by the client before the deadline.
Io sendFrame(int fd, int stopFd, const std::vector<uint8_t>& payload, Clock::time_point deadline) {
  // A reply frame is the u32 payload length followed by the payload.
  const std::vector<uint8_t> frame = wire::Writer()
                                         .u32(static_cast<uint32_t>(payload.size()))
                                         .bytes(payload.data(), payload.size())
                                         .buffer();
  const uint8_t* data = frame.data();
  std::size_t length = frame.size();
  while (length) {
    // MSG_NOSIGNAL keeps a peer that has closed its end from raising SIGPIPE.
    const ssize_t n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The loop waits for the socket to be writable only when its buffer is full.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Io w = waitFor(fd, POLLOUT, stopFd, deadline); w != Io::Done) return w;
      continue;
    }
    if (n <= 0) return Io::Closed;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return Io::Done;
}

std::string clientText(const platform::PeerCredentials& peer) {
  return "user " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")";
}

// Why a peer is refused: peerMayUseRoot's rule in words.
std::string refusalText(const platform::PeerCredentials& peer) {
  std::string text = "refused a client of " + clientText(peer) +
                     ": it is not the service's user (" + std::to_string(::geteuid()) +
                     "), the superuser";
  if (auto group = platform::machineRootGroup())
    return text + " or a member of group " + std::to_string(*group);
  return text + ", and the machine root is shared with no group (VELTRANE_GROUP)";
}

std::string millisecondsText(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

// Reply layout: the u32 status, the u64 data length, then the data. An empty request or an unknown
// op keeps the invalid-parameter status. `created` and `keep` hold state for the whole connection.
std::vector<uint8_t> Service::State::answerRequest(const std::vector<uint8_t>& request,
                                                   bool* created, bool* keep) {
  wire::Reader r(request);
  uint8_t op = 0;
  int32_t status = wire::kStatusInvalidParameter;
  std::vector<uint8_t> data;
  if (!r.u8(&op)) {
  } else if (op == static_cast<uint8_t>(wire::Op::Create)) {
    std::vector<uint8_t> name = r.rest();
    // A second Create on the same connection is rejected.
    if (*created)
      status = wire::kStatusInvalidParameter;
    else if (isOurDevice(std::string(name.begin(), name.end())))
      status = kStatusSuccess, *created = true;
    else
      status = wire::kStatusObjectNameNotFound;
  } else if (op == static_cast<uint8_t>(wire::Op::Close)) {
    // Close still gets a success reply; the connection ends after that reply is sent.
    status = kStatusSuccess;
    *keep = false;
  } else if (!*created) {
    // Every other op needs the device to have been created on this connection first.
    status = wire::kStatusInvalidHandle;
  } else if (op == static_cast<uint8_t>(wire::Op::DeviceControl)) {
    uint32_t code = 0, outLength = 0;
    // A request too short for both numbers keeps the invalid-parameter status.
    if (r.u32(&code) && r.u32(&outLength)) {
      status = outLength > wire::kMaxTransfer
                   ? wire::kStatusInsufficientResources
                   : self->deviceControl(code, r.rest(), outLength, &data);
    }
  } else if (op == static_cast<uint8_t>(wire::Op::Cleanup)) {
    // Cleanup is accepted and does nothing.
    status = kStatusSuccess;
  } else if (op == static_cast<uint8_t>(wire::Op::Read) ||
             op == static_cast<uint8_t>(wire::Op::Write)) {
    status = kStatusInvalidDeviceRequest;
  }
  wire::Writer w;
  w.u32(static_cast<uint32_t>(status)).u64(data.size()).bytes(data.data(), data.size());
  return w.buffer();
}

// A connection's requests one after the other, on its own thread: a client that is slow or
// stuck keeps only itself waiting, and only until a deadline.
void Service::State::serveConnection(const platform::SocketClient& client) {
  // A refused client still gets one "access denied" reply, and then its connection ends.
  const bool refused = !client.mayUseRoot;
  bool created = false;
  // The first request comes right after connecting; later ones may wait as long as the
  // client keeps the device open (the tray program holds it between its collections).
  std::optional<Clock::time_point> firstBy = Clock::now() + options.frameDeadline;
  std::vector<uint8_t> request;
  for (;;) {
    const Io in = receiveFrame(client.fd, stopFd.fd(), firstBy, options.frameDeadline, &request);
    // Only the first request has a deadline for its first byte; later ones may wait without limit,
    // but each frame must still arrive whole within frameDeadline.
    firstBy.reset();
    if (in == Io::Late) {
      tell("dropped the connection of " + clientText(client.peer) +
           ": no whole request came within " + millisecondsText(options.frameDeadline));
    }
    if (in != Io::Done) break;
    // A refused connection is never kept, so the loop ends after its single reply.
    bool keep = !refused;
    const std::vector<uint8_t> reply =
        refused
            ? wire::Writer().u32(static_cast<uint32_t>(wire::kStatusAccessDenied)).u64(0).buffer()
            : answerRequest(request, &created, &keep);
    // Each reply gets a fresh deadline, counted from when it is ready to send.
    const Io out = sendFrame(client.fd, stopFd.fd(), reply, Clock::now() + options.replyDeadline);
    if (out == Io::Late) {
      tell("dropped the connection of " + clientText(client.peer) + ": it took no reply within " +
           millisecondsText(options.replyDeadline));
    }
    // A failed or late read or write, a stop, a Close or a refusal ends the connection.
    if (out != Io::Done || !keep) break;
  }
}

platform::SocketServerOptions Service::State::socketOptions() {
  platform::SocketServerOptions o;
  o.maxConnections = kMaxConnections;
  // Answered "access denied" to their first request, so that they can tell their users; beyond
  // a few at once, closed unanswered.
  o.refusedServedAtOnce = kMaxRefusedAnswered;
  o.nonBlockingConnections = true;
  // The server calls serve for each accepted connection, and the connection lives as long as that
  // call.
  o.serve = [this](const platform::SocketClient& client) { serveConnection(client); };
  o.refused = [this](const platform::SocketClient& c, platform::SocketRefusal why,
                     const std::string& detail) {
    switch (why) {
      case platform::SocketRefusal::TooMany:
        tell("refused a client of " + clientText(c.peer) + ": " + std::to_string(kMaxConnections) +
             " connections are open already");
        break;
      case platform::SocketRefusal::NotPermitted:
        // A pid of -1 marks a peer whose credentials could not be read.
        tell(c.peer.pid == -1 ? std::string("refused a client whose identity could not be read")
                              : refusalText(c.peer));
        break;
      case platform::SocketRefusal::NoThread:
        tell("dropped the connection of " + clientText(c.peer) + ": no thread to serve it (" +
             detail + ")");
        break;
    }
  };
  return o;
}

void Service::State::deviceLoop() {
  // run returns once the destructor calls requestStop.
  socket->run();
  stopFd.signal();  // the connections' threads end on it too
  socket->close();
}

// Changes start a debounce timer, and every further change pushes it back. Only when the timer
// lapses is the tree refreshed, on this thread. A source with no change descriptor, below zero, is
// not polled, so this loop just waits for the stop.
void Service::State::watchLoop() {
  const int changes = source->changeDescriptor();
  std::optional<Clock::time_point> due;
  for (;;) {
    pollfd fds[2] = {{stopFd.fd(), POLLIN, 0}, {changes, POLLIN, 0}};
    int timeout = -1;
    if (due) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
      // A time that has already passed gives a zero timeout, so the refresh is not delayed.
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    int n = ::poll(fds, changes >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;
    // The timer is armed only when takeChanges reports a change.
    if (changes >= 0 && (fds[1].revents & POLLIN) && source->takeChanges()) {
      due = Clock::now() + options.debounce;  // every further change moves it on
    }
    if (due && Clock::now() >= *due) {
      due.reset();
      self->refresh();
    }
  }
}

// Starts from the defaults of ServiceOptions. A value replaces a default only when it is present,
// and when the key cannot be opened every default stands.
ServiceOptions optionsFromRegistry() {
  ServiceOptions options;
  reg::Key key;
  if (reg::Key::open(reg::Root::LocalMachine, std::string(hubwire::kServiceKey) + "\\Parameters",
                     &key) != 0) {
    return options;
  }
  if (auto v = key.getString("FixtureTree")) options.fixtureTree = *v;
  if (auto v = key.getString("IdsDirectory")) options.idsDirectory = *v;
  if (auto v = key.getDword("DebounceMs")) options.debounce = std::chrono::milliseconds(*v);
  if (auto v = key.getDword("FrameDeadlineMs"))
    options.frameDeadline = std::chrono::milliseconds(*v);
  if (auto v = key.getDword("ReplyDeadlineMs"))
    options.replyDeadline = std::chrono::milliseconds(*v);
  return options;
}

// Returns the first non-zero registry code, or the result of the last write.
uint32_t installService(const ServiceOptions& options) {
  reg::Key key, params;
  if (uint32_t rc = reg::Key::create(reg::Root::LocalMachine, hubwire::kServiceKey, &key))
    return rc;
  if (uint32_t rc = key.setDword("Type", 0x10)) return rc;  // a service program of its own
  if (uint32_t rc = key.setString("ImagePath", "hubserviced")) return rc;
  if (uint32_t rc = key.createSubkey("Parameters", &params)) return rc;
  // Old values are deleted first, so an option not given now does not linger from an earlier
  // install; a value that is already absent is fine.
  for (const char* name : {"FixtureTree", "IdsDirectory"}) {
    const uint32_t rc = params.deleteValue(name);
    if (rc != platform::err::kSuccess && rc != platform::err::kFileNotFound) return rc;
  }
  if (!options.fixtureTree.empty()) {
    if (uint32_t rc = params.setString("FixtureTree", options.fixtureTree.string())) return rc;
  }
  if (!options.idsDirectory.empty()) {
    if (uint32_t rc = params.setString("IdsDirectory", options.idsDirectory.string())) return rc;
  }
  // Only the debounce time is written; the two deadlines keep whatever the key already holds.
  return params.setDword("DebounceMs", static_cast<uint32_t>(options.debounce.count()));
}

}  // namespace hubservice
