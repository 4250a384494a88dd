// The driver host's server of device files: every connection of the machine root's socket is
// one handle on a device of the host's kernel; its requests reach the driver as IRPs. The bus
// of emulated devices is controlled through the same socket.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/host.h"
#include "platform/log_file.h"
#include "platform/socket_server.h"
#include "platform/thread_safety.h"
#include "usbstack/bus.h"

namespace drvhost {

class Server {
 public:
  // One handle's state between requests.
  struct Session {
    std::unique_ptr<kernel::File> file;
  };

  // How long a request may take to arrive once its first byte has: a client that stalls longer
  // in the middle of a frame is dropped, so that it cannot hold a connection slot for ever.
  static constexpr std::chrono::milliseconds kFrameDeadline{10000};

  // Refused and dropped clients are logged to `log` when given.
  explicit Server(usbstack::Bus* bus, platform::LogFile* log = nullptr,
                  std::chrono::milliseconds frameDeadline = kFrameDeadline);
  ~Server();  // stops listening and ends every connection, closing its handle
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the socket (the root's access: owner only, or owner and the root's group); false
  // with *error when it cannot.
  bool listen(const std::filesystem::path& socket, std::string* error);

  // One request of a session; *end when the connection ends after the reply. `peer` is the
  // client's socket, watched for a hang-up while a request waits in the driver (-1: none).
  std::vector<uint8_t> handle(Session& session, const std::vector<uint8_t>& request, bool* end,
                              int peer);
  // Ends a session: its handle is cleaned up and closed.
  static void endSession(Session& session);

 private:
  platform::SocketServerOptions socketOptions();
  void serve(const platform::SocketClient& client);
  std::vector<uint8_t> control(uint8_t op, const std::vector<uint8_t>& request);

  usbstack::Bus* bus_;
  platform::LogFile* log_;
  const std::chrono::milliseconds frameDeadline_;
  platform::sync::Mutex busLock_;  // one control request at a time
  // The last printers unplugged, so that what they took can still be asked for by their ids.
  std::deque<std::pair<uint32_t, std::shared_ptr<usbstack::EmulatedPrinter>>> unplugged_
      VT_GUARDED_BY(busLock_);
  platform::SocketServer socket_;
  std::thread acceptor_;  // socket_.run()
};

}  // namespace drvhost
