// The connections of a service's socket in the machine root (listenOnRootSocket), each served
// on a thread of its own: its peer checked (peerMayUseRoot), the number of connections bounded,
// the threads of ended connections joined as they end, and everything stopped on request.
// The Spooler service, the driver host and the hub service serve their clients through it.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/export.h"
#include "platform/machine_root.h"

namespace platform {

// One connection of a client.
struct SocketClient {
  int fd = -1;              // its socket; the server shuts it down and closes it
  PeerCredentials peer;     // who connected; pid -1 when that could not be read
  bool mayUseRoot = false;  // what peerMayUseRoot says of it
};

// Why a client is not served (or, for NotPermitted, only told that it is refused).
enum class SocketRefusal {
  NotPermitted,  // peerMayUseRoot refuses it
  TooMany,       // maxConnections are open
  NoThread,      // no thread could be made for it
};

struct SocketServerOptions {
  std::size_t maxConnections = 256;
  // Clients that peerMayUseRoot refuses: 0 closes each at once; n serves up to n of them at a
  // time (serve then tells each that it is refused) and closes the others unanswered, so that
  // refused users cannot take the places of those who may use the service.
  std::size_t refusedServedAtOnce = 0;
  bool nonBlockingConnections = false;  // the accepted sockets' mode
  // A connection's requests, on its own thread; when it returns the socket is shut down.
  std::function<void(const SocketClient& client)> serve;
  // Told of every client refused or dropped, and of every refused client that is still served
  // (NotPermitted). With refusedServedAtOnce 0 a refused client is told before the limit is
  // checked, else after it. `detail` says why a thread could not be made.
  std::function<void(const SocketClient& client, SocketRefusal why, const std::string& detail)>
      refused;
  // After the threads of ended connections were joined and their sockets closed.
  std::function<void()> reaped;
  // Another descriptor run() watches; its handler returns whether to go on.
  int watchFd = -1;
  std::function<bool()> onWatchFd;
  // Called after each wake-up of run() and at least every `tick` (0: only on wake-ups); returns
  // whether to go on.
  std::chrono::milliseconds tick{0};
  std::function<bool()> onTick;
};

class VT_PLATFORM_API SocketServer {
 public:
  explicit SocketServer(SocketServerOptions options);
  ~SocketServer();  // close()
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // listenOnRootSocket(socket); false with *error in words for the user.
  bool listen(const std::filesystem::path& socket, std::string* error);
  // Accepts and serves clients until requestStop() or a handler says to stop. Connections go on
  // until close().
  void run();
  // From any thread, a connection's own included: run() returns.
  void requestStop();
  // Stops listening (the socket file is removed), ends every connection (its socket shut down)
  // and joins their threads. Call it after run() has returned, or instead of it.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
