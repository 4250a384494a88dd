// A service's socket: a thread per client up to the limit, ended connections making room at
// once, a stop asked for by a connection, and the loop ended by its handlers.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine_root.h"
#include "platform/socket_server.h"
#include "testsupport/temporary_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A client's end of a connection; reads give up after 10 s, so a fault fails rather than hangs.
class Client {
 public:
  explicit Client(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // The byte the server sent, 0 at the end of the connection, -1 when nothing came in time.
  int read() const {
    char c = 0;
    const ssize_t n = ::read(fd_, &c, 1);
    return n == 1 ? static_cast<unsigned char>(c) : n == 0 ? 0 : -1;
  }
  void send(char c) const { ASSERT_EQ(::write(fd_, &c, 1), 1); }

 private:
  int fd_;
  bool connected_ = false;
};

// Says 'h' to each client it serves, then reads until the client or close() ends it; 's' asks
// the server to stop.
class SocketServerTest : public ::testing::Test {
 protected:
  platform::SocketServerOptions options(std::size_t maxConnections) {
    platform::SocketServerOptions o;
    o.maxConnections = maxConnections;
    o.serve = [this](const platform::SocketClient& client) {
      EXPECT_TRUE(client.mayUseRoot);
      EXPECT_EQ(client.peer.pid, ::getpid());
      ASSERT_EQ(::write(client.fd, "h", 1), 1);
      char c = 0;
      while (::read(client.fd, &c, 1) == 1) {
        if (c == 's') server_->requestStop();
      }
    };
    o.refused = [this](const platform::SocketClient&, platform::SocketRefusal why, const std::string&) {
      std::lock_guard lock(mutex_);
      refusals_.push_back(why);
    };
    o.reaped = [this] {
      std::lock_guard lock(mutex_);
      ++reapings_;
      changed_.notify_all();
    };
    return o;
  }

  void start(platform::SocketServerOptions o) {
    server_ = std::make_unique<platform::SocketServer>(std::move(o));
    std::string error;
    ASSERT_TRUE(server_->listen(socket_, &error)) << error;
    runner_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    if (!server_) return;
    server_->requestStop();
    if (runner_.joinable()) runner_.join();
    server_->close();
  }

  bool waitForReapings(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reapings_ >= count; });
  }

  testsupport::TemporaryRoot root_{"vt-socket"};
  const fs::path socket_ = platform::runDirectory() / "test.sock";
  std::unique_ptr<platform::SocketServer> server_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::SocketRefusal> refusals_;
  int reapings_ = 0;
};

TEST_F(SocketServerTest, ClientsBeyondTheLimitAreRefusedAndAnEndedConnectionMakesRoomAtOnce) {
  start(options(2));
  auto first = std::make_unique<Client>(socket_);
  Client second(socket_);
  ASSERT_EQ(first->read(), 'h');
  ASSERT_EQ(second.read(), 'h');

  Client third(socket_);  // both places are taken: closed unanswered
  EXPECT_EQ(third.read(), 0);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(refusals_, std::vector{platform::SocketRefusal::TooMany});
  }

  first.reset();  // its thread ends and is joined without another client's arrival
  ASSERT_TRUE(waitForReapings(1));
  Client fourth(socket_);
  EXPECT_EQ(fourth.read(), 'h');
  std::lock_guard lock(mutex_);
  EXPECT_EQ(refusals_.size(), 1u);
}

TEST_F(SocketServerTest, AConnectionStopsTheServerAndCloseEndsTheConnectionsLeft) {
  start(options(8));
  Client idle(socket_);
  Client stopper(socket_);
  ASSERT_EQ(idle.read(), 'h');
  ASSERT_EQ(stopper.read(), 'h');
  stopper.send('s');
  runner_.join();  // run() has returned
  EXPECT_TRUE(fs::exists(socket_));

  server_->close();  // the idle connection's thread is blocked in a read
  EXPECT_EQ(idle.read(), 0);
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_FALSE(Client(socket_).connected());
}

TEST_F(SocketServerTest, ItsHandlersEndTheLoop) {
  // The tick's check, called at every wake-up and at least every tick.
  {
    auto o = options(8);
    std::atomic<int> ticks{0};
    o.tick = 5ms;
    o.onTick = [&] { return ++ticks < 3; };
    start(std::move(o));
    runner_.join();
    EXPECT_EQ(ticks, 3);
    server_->close();
  }
  // A descriptor watched beside the socket.
  {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    auto o = options(8);
    std::atomic<bool> handled{false};
    o.watchFd = pipeFds[0];
    o.onWatchFd = [&] {
      handled = true;
      return false;
    };
    start(std::move(o));
    Client client(socket_);  // the loop serves while the descriptor is quiet
    EXPECT_EQ(client.read(), 'h');
    EXPECT_FALSE(handled);
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    runner_.join();
    EXPECT_TRUE(handled);
    server_->close();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
}

}  // namespace
