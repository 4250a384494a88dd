// What a service of the machine root does when the system's service manager (systemd) runs it:
// it says when it is ready or stopping on $NOTIFY_SOCKET (Type=notify units), and its log lines
// go to the journal when its standard error is the journal's stream ($JOURNAL_STREAM). Outside
// systemd both are silent no-ops. Header only: no part of the library's ABI. Every service
// program of the kit (spoolerd, drvhost, hubserviced) says these through the calls here.
#pragma once
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/log_file.h"
#include "platform/service_pid_file.h"

namespace platform::system_service {

// Sends a state ("READY=1", "STOPPING=1", "STATUS=...") to the service manager; false when no
// manager asked for it or it could not be told.
inline bool notify(std::string_view state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (!socketName || (socketName[0] != '/' && socketName[0] != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketName);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketName, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address),
                             size) == static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

// Whether standard error is the journal's stream: $JOURNAL_STREAM ("device:inode") names it.
inline bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  return ::fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

// The priority prefix of a journal line (sd-daemon's "<N>"): failures are errors (3), refusals
// warnings (4), the rest information (6).
inline const char* journalPriority(std::string_view text) {
  for (std::string_view word : {"failed", "damaged", "cannot"}) {
    if (text.find(word) != std::string_view::npos) return "<3>";
  }
  return text.find("refused") != std::string_view::npos ? "<4>" : "<6>";
}

// Why a service program cannot run, before its log is open: on standard error, an error for
// the journal when that is its stream.
inline void complain(std::string_view program, std::string_view text) {
  std::fprintf(stderr, "%s%.*s: %.*s\n", stderrIsJournal() ? "<3>" : "",
               static_cast<int>(program.size()), program.data(), static_cast<int>(text.size()),
               text.data());
}

// A line of a service's log (and so of the journal), also shown to a person who runs the
// service in a terminal (a daemon's standard error already is its log).
inline void tell(LogFile& log, std::string_view program, std::string_view text) {
  log.line(text);
  if (::isatty(2)) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(text.size()), text.data());
  }
}

// Blocks the signals that stop a service (SIGTERM from the manager, SIGINT from a terminal) in
// the calling thread: every thread it starts afterwards inherits the block, so only
// serveUntilStopped takes them. Call it before the service starts its threads.
inline sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// Says that the service runs (its pid file, the manager), waits for a stop signal and says that
// it stops; the signal that came.
inline int serveUntilStopped(const sigset_t& stop, ServicePidFile& pid) {
  pid.state("running");
  notify("READY=1");
  int signal = 0;
  sigwait(&stop, &signal);
  notify("STOPPING=1");
  pid.state("stopping");
  return signal;
}

}  // namespace platform::system_service
