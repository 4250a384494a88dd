// The system's service manager as a service program meets it: a notification socket
// ($NOTIFY_SOCKET) and a journal stream ($JOURNAL_STREAM) that is the program's standard error.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class ServiceManagerStandIn {
 public:
  // The notification socket is made in `directory` (it must be short enough for an address).
  explicit ServiceManagerStandIn(const std::filesystem::path& directory);
  ~ServiceManagerStandIn();  // ends a program still running (SIGKILL)
  ServiceManagerStandIn(const ServiceManagerStandIn&) = delete;
  ServiceManagerStandIn& operator=(const ServiceManagerStandIn&) = delete;

  bool ready() const;  // the socket and the stream could be made
  // Starts argv[0] with the rest as its arguments, as systemd would run a unit's ExecStart.
  bool start(const std::vector<std::string>& argv);
  // The next notification, or "" when none comes within the time.
  std::string nextNotification(int timeoutMs);
  // SIGTERM, as `systemctl stop` sends; the program's wait status once it ended.
  int stop();
  // The program's wait status once it has ended by itself.
  int wait();
  // Everything the program wrote on its standard error, once stop() or wait() has returned.
  std::string journal() const;

 private:
  std::filesystem::path socketPath_;
  int notifyFd_ = -1;
  int journalRead_ = -1;
  int journalWrite_ = -1;
  pid_t program_ = -1;
  std::string journal_;
};

}  // namespace testsupport
