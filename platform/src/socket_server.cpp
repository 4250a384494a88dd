/*
 * Serves a listening Unix socket from one loop in run(), giving each admitted client its own
 * thread that runs options.serve. The loop waits on the listening socket and on two wake-up
 * descriptors. stopFd, signalled by requestStop, ends the loop. reapFd, signalled by each serve
 * thread as it ends, makes the loop join finished threads and close their descriptors. The
 * connection list is guarded by the lock, while a serve thread touches only its own Connection,
 * whose address stays fixed inside its unique_ptr. listen must succeed before run, and close,
 * which the destructor also calls, shuts every connection and joins every thread.
 */
#include "platform/socket_server.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <system_error>
#include <thread>

#include "os/os.h"
#include "platform/thread_safety.h"

namespace platform {

namespace {

struct Connection {
  SocketClient client;
  std::thread thread;
  // Set by the serve thread and read by admit and reap on the loop thread, hence atomic.
  std::atomic<bool> done{false};
};

}  // namespace

struct SocketServer::State {
  SocketServerOptions options;
  int listenFd = -1;
  std::filesystem::path socket;
  int stopFd = -1;  // requestStop()
  int reapFd = -1;  // a connection has ended
  sync::Mutex lock;
  std::list<std::unique_ptr<Connection>> connections VT_GUARDED_BY(lock);

  // Defined here, inline: nothing of the state leaves the library.
  void accept() {
    SocketClient client;
    client.fd = os::acceptConnection(listenFd, options.nonBlockingConnections);
    if (client.fd < 0) return;
    // The value -1 stays if peerMayUseRoot does not fill the peer in.
    client.peer.pid = -1;
    client.mayUseRoot = peerMayUseRoot(client.fd, &client.peer);
    // The lock is held through admit, the thread's start and the push_back, so admit's count and
    // the list change as one step.
    sync::LockGuard guard(lock);
    if (!admit(client)) {
      os::closeFile(client.fd);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->client = client;
    Connection* raw = c.get();
    try {
      c->thread = std::thread([this, raw] { serve(raw); });
    } catch (const std::system_error& e) {
      refuse(client, SocketRefusal::NoThread, e.what());
      os::closeFile(client.fd);
      return;
    }
    connections.push_back(std::move(c));
  }

  // A client that may not use the root is always reported as NotPermitted, but when
  // refusedServedAtOnce is above zero it is still served while fewer such clients are live: with a
  // limit of 2 and one unfinished refused connection, the count is 1 and the new one is admitted.
  // maxConnections counts every listed connection, finished or not, until reap removes it.
  bool admit(const SocketClient& client) VT_REQUIRES(lock) {
    if (!client.mayUseRoot && options.refusedServedAtOnce == 0) {
      refuse(client, SocketRefusal::NotPermitted);
      return false;
    }
    if (connections.size() >= options.maxConnections) {
      refuse(client, SocketRefusal::TooMany);
      return false;
    }
    if (client.mayUseRoot) return true;
    refuse(client, SocketRefusal::NotPermitted);
    const auto refusedServed =
        std::count_if(connections.begin(), connections.end(),
                      [](const auto& other) { return !other->client.mayUseRoot && !other->done; });
    return static_cast<std::size_t>(refusedServed) < options.refusedServedAtOnce;
  }

  void serve(Connection* c) const {
    if (options.serve) options.serve(c->client);
    // The client sees the end now; the descriptor goes when the thread is joined.
    os::shutdownSocket(c->client.fd);
    c->done = true;
    os::signalWakeup(reapFd);
  }

  // Connections leave the list under the lock, and joining and closing happen after it is
  // released, so a join never waits with the lock held. With all set, every thread is joined
  // whether done or not.
  void reap(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
      sync::LockGuard guard(lock);
      for (auto it = connections.begin(); it != connections.end();) {
        if (all || (*it)->done) {
          finished.push_back(std::move(*it));
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) {
      if (c->thread.joinable()) c->thread.join();
      os::closeFile(c->client.fd);
    }
    if (!finished.empty() && options.reaped) options.reaped();
  }

  void refuse(const SocketClient& client, SocketRefusal why, const std::string& detail = {}) const {
    if (options.refused) options.refused(client, why, detail);
  }
};

SocketServer::SocketServer(SocketServerOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->stopFd = os::makeWakeup();
  state_->reapFd = os::makeWakeup();
}

SocketServer::~SocketServer() {
  close();
  if (state_->stopFd >= 0) os::closeFile(state_->stopFd);
  if (state_->reapFd >= 0) os::closeFile(state_->reapFd);
}

bool SocketServer::listen(const std::filesystem::path& socket, std::string* error) {
  if (state_->stopFd < 0 || state_->reapFd < 0) {
    *error = "cannot make the wake-up descriptors of the service's socket";
    return false;
  }
  state_->listenFd = listenOnRootSocket(socket, error);
  if (state_->listenFd < 0) return false;
  state_->socket = socket;
  return true;
}

void SocketServer::run() {
  State& s = *state_;
  const auto& o = s.options;
  // Indices in ready stay fixed (0 watch, 1 stop, 2 reap, 3 listen); without a watchFd both arrays
  // are passed from their second element. A tick of zero or less waits with no timeout (-1).
  const int fds[4] = {o.watchFd, s.stopFd, s.reapFd, s.listenFd};
  const std::size_t count = o.watchFd >= 0 ? 4 : 3;
  const int* watched = o.watchFd >= 0 ? fds : fds + 1;
  const int timeout = o.tick.count() > 0 ? static_cast<int>(o.tick.count()) : -1;
  for (;;) {
    bool ready[4] = {};
    bool* readyOf = o.watchFd >= 0 ? ready : ready + 1;
    if (!os::waitReadable(watched, readyOf, count, timeout)) break;
    if (ready[0] && o.onWatchFd && !o.onWatchFd()) break;
    if (ready[1]) break;
    // Ended connections go first, so that their places are free for the one waiting.
    if (ready[2]) {
      os::drainWakeup(s.reapFd);
      s.reap(false);
    }
    if (ready[3]) s.accept();
    // onTick runs after every wake, a timeout included, and returning false ends the loop.
    if (o.onTick && !o.onTick()) break;
  }
}

void SocketServer::requestStop() {
  if (state_->stopFd >= 0) os::signalWakeup(state_->stopFd);
}

void SocketServer::close() {
  State& s = *state_;
  if (s.listenFd >= 0) {
    os::closeFile(s.listenFd);
    s.listenFd = -1;
    static_cast<void>(os::removeFile(s.socket));
  }
  {
    sync::LockGuard lock(s.lock);
    // Shutting each socket gives its serve call an end to see, so the joins in reap(true) can
    // finish.
    for (auto& c : s.connections) os::shutdownSocket(c->client.fd);
  }
  s.reap(true);
}

}  // namespace platform
