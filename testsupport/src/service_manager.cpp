/*
 * Stands in for a service manager around one child program. It binds a datagram socket named
 * notify in the given directory to receive the program's readiness messages, and it keeps a pipe
 * whose write end becomes the program's standard error, the journal stream. start forks and execs
 * the program with NOTIFY_SOCKET and JOURNAL_STREAM pointing at these two. nextNotification reads
 * one message at a time. stop or wait drains the stream into journal_ and then reaps the program.
 * The destructor kills a program that is still running, closes the descriptors and unlinks the
 * socket.
 */
#include "testsupport/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace testsupport {

ServiceManagerStandIn::ServiceManagerStandIn(const std::filesystem::path& directory)
    : socketPath_(directory / "notify") {
  notifyFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that does not fit sun_path together with its terminator returns here, before the socket
  // is bound and before the pipe is made.
  if (socketPath_.string().size() >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, socketPath_.c_str());
  if (notifyFd_ >= 0 && ::bind(notifyFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(notifyFd_);
    notifyFd_ = -1;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    journalRead_ = fds[0];
    journalWrite_ = fds[1];
  }
}

ServiceManagerStandIn::~ServiceManagerStandIn() {
  if (program_ > 0) {
    ::kill(program_, SIGKILL);
    ::waitpid(program_, nullptr, 0);
  }
  for (int fd : {notifyFd_, journalRead_, journalWrite_}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(socketPath_.c_str());
}

bool ServiceManagerStandIn::ready() const { return notifyFd_ >= 0 && journalRead_ >= 0; }

bool ServiceManagerStandIn::start(const std::vector<std::string>& argv) {
  if (!ready() || argv.empty() || program_ > 0) return false;
  // Everything the child needs is made before fork.
  struct stat stream {};
  // JOURNAL_STREAM names the stream as device:inode, both taken from the pipe's write end, the
  // same end the child gets as descriptor 2.
  if (::fstat(journalWrite_, &stream) != 0) return false;
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    // Inherited copies of the two variables are dropped, so the child sees only the values added
    // below.
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0) {
      environment.emplace_back(*e);
    }
  }
  environment.push_back("NOTIFY_SOCKET=" + socketPath_.string());
  environment.push_back("JOURNAL_STREAM=" + std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino));
  std::vector<char*> envp, args;
  for (auto& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve wants non-const char pointers, so the arguments are copied into strings that this frame
  // owns until the exec.
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);
  program_ = ::fork();
  if (program_ == 0) {
    ::dup2(journalWrite_, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(journalWrite_);  // the program holds the only writing end: its end is the stream's end
  journalWrite_ = -1;
  return program_ > 0;
}

std::string ServiceManagerStandIn::nextNotification(int timeoutMs) {
  pollfd p{notifyFd_, POLLIN, 0};
  // Gives an empty string on a timeout, on a poll error or when there is no socket; a timeout of
  // -1 waits without end.
  if (notifyFd_ < 0 || ::poll(&p, 1, timeoutMs) != 1) return {};
  char buffer[512];
  // Each call takes one datagram; a message longer than 512 bytes arrives cut to its first 512.
  const ssize_t n = ::recv(notifyFd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

int ServiceManagerStandIn::stop() {
  // SIGTERM only asks the program to end; wait then blocks until it has.
  if (program_ > 0) ::kill(program_, SIGTERM);
  return wait();
}

int ServiceManagerStandIn::wait() {
  if (program_ <= 0) return -1;
  // Read to the end (the program's exit closes the stream), so a full pipe never holds it up.
  char buffer[4096];
  // The read sees end of file only once every write end is closed; the parent closed its copy in
  // start, so this comes when the program exits.
  for (ssize_t n; (n = ::read(journalRead_, buffer, sizeof buffer)) > 0;) {
    journal_.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(program_, &status, 0);
  program_ = -1;
  return status;
}

std::string ServiceManagerStandIn::journal() const { return journal_; }

}  // namespace testsupport
