// The services' local stream sockets and who is at their other end.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/os.h"

namespace platform::os {

// sun_path must hold the path plus its terminating zero, hence the strict less-than.
bool fitsLocalSocket(const std::filesystem::path& path) {
  return path.string().size() < sizeof(sockaddr_un{}.sun_path);
}

int bindLocalSocket(const std::filesystem::path& path) {
  if (!fitsLocalSocket(path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating zero as well, which fitsLocalSocket left room for.
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Owner only (0600) from the start: no moment in which others could connect.
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound) {
    // errno from bind is kept across close, so the caller sees why bind failed.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool listenOnSocket(int fd, int backlog) { return ::listen(fd, backlog) == 0; }

bool socketPeer(int fd, SocketPeer* out) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  out->processId = credentials.pid;
  out->userId = static_cast<uint32_t>(credentials.uid);
  out->groupId = static_cast<uint32_t>(credentials.gid);
  return true;
}

// Starts with room for 64 groups. On ERANGE the kernel has set size to the bytes needed, so one
// resized retry follows; size is then cut to the bytes actually returned.
bool socketPeerGroups(int fd, std::vector<uint32_t>* groups) {
  std::vector<gid_t> ids(64);
  socklen_t size = static_cast<socklen_t>(ids.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, ids.data(), &size) != 0) {
    if (errno != ERANGE) return false;
    ids.resize(size / sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, ids.data(), &size) != 0) return false;
  }
  ids.resize(size / sizeof(gid_t));
  groups->assign(ids.begin(), ids.end());
  return true;
}

int acceptConnection(int listenFd, bool nonBlocking) {
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

// Uses the same eventfd pattern as the ready descriptor: signalWakeup adds one and drainWakeup
// resets the counter.
int makeWakeup() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void signalWakeup(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void drainWakeup(int fd) {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

// Each readable entry says whether that descriptor had input, and all are false on a timeout or
// error. An interrupted poll still returns true, with nothing readable.
bool waitReadable(const int* fds, bool* readable, std::size_t count, int timeoutMs) {
  std::vector<pollfd> polled(count);
  for (std::size_t i = 0; i < count; ++i) polled[i] = {fds[i], POLLIN, 0};
  const int n = ::poll(polled.data(), polled.size(), timeoutMs);
  for (std::size_t i = 0; i < count; ++i) readable[i] = n > 0 && (polled[i].revents & POLLIN) != 0;
  return n >= 0 || errno == EINTR;
}

}  // namespace platform::os
