/*
 * Carries posts to the frame over a Unix datagram socket in the run directory. Listen binds the
 * socket nonblocking with owner-only permissions and asks for sender credentials. The frame waits
 * on Descriptor and calls Drain, which reads until nothing is queued and passes on only whole
 * 20-byte posts from the same effective user in the registered range. PostToHubscope sends one
 * datagram from a fresh unbound socket.
 */
#include "tray/frame_port.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/machine_root.h"

namespace tray {

namespace {

std::string SocketPath() { return (platform::runDirectory() / "hubscope-frame.sock").string(); }

bool Address(const std::string& path, sockaddr_un* out) {
  *out = {};
  out->sun_family = AF_UNIX;
  // sun_path needs room for the path plus its terminating zero, so a path exactly its size is
  // refused.
  if (path.size() >= sizeof out->sun_path) return false;
  std::memcpy(out->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::unique_ptr<FramePort> FramePort::Listen(std::string* error) {
  const std::string path = SocketPath();
  sockaddr_un addr;
  if (!Address(path, &addr)) {
    if (error) *error = "the machine root's path is too long for a socket: " + path;
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return nullptr;
  }
  // Only one copy runs (the single-instance mutex), so a socket left here is a dead copy's.
  ::unlink(path.c_str());
  // A mask of 0077 makes bind create the socket file for its owner only; the old mask is restored
  // straight after.
  const mode_t old = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  const int on = 1;
  // SO_PASSCRED makes the kernel attach the sender's credentials to each datagram. Drain depends
  // on these, since without them peer stays null and every post is skipped.
  if (bound != 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    if (error) *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FramePort>(new FramePort(fd, path));
}

FramePort::~FramePort() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

int FramePort::Drain(const std::function<void(const FramePost&)>& deliver) {
  int taken = 0;
  for (;;) {
    FramePost post{};
    iovec io{&post, sizeof post};
    // Room, sized and aligned, for exactly one ucred control message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With an empty queue the call fails instead of blocking, which ends the loop; EINTR retries.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return taken;  // nothing more waits
    }
    const ucred* peer = nullptr;
    // If several credential messages arrive, the last one is used.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        peer = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    // Short or truncated datagrams, and those with no credentials or from another user, are
    // skipped and not counted.
    if (n != sizeof post || (msg.msg_flags & MSG_TRUNC) || !peer || peer->uid != ::geteuid())
      continue;
    // E.g. 0xC001 passes, while 0x0400 or 0x10000 is skipped.
    if (post.message < 0xC000 || post.message > 0xFFFF) continue;  // registered messages only
    ++taken;
    deliver(post);
  }
}

bool PostToHubscope(uint32_t message, uint64_t wParam, int64_t lParam) {
  sockaddr_un addr;
  if (!Address(SocketPath(), &addr)) return false;
  // No bind is needed, since the post expects no reply. The send fails when the socket file is
  // absent or no one is bound to it.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const FramePost post{message, wParam, lParam};
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  const ssize_t n = ::sendto(fd, &post, sizeof post, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof post);
}

}  // namespace tray
