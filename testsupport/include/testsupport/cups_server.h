// A private CUPS server for one test's machine root: its own configuration, spool and log
// directories under <root>/run/cups, listening only on a socket there, with the kit's "veltrane"
// backend installed. Nothing of the machine's own CUPS is used or touched.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class CupsServer {
 public:
  // Starts cupsd and waits until it answers; throws std::runtime_error on failure.
  explicit CupsServer(const std::filesystem::path& machineRoot);
  ~CupsServer();  // stops cupsd and waits for it
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // What CUPS_SERVER must hold to reach this server.
  const std::string& socketPath() const { return socket_; }

  // Adds an enabled raw queue whose device is the kit's backend for `port` (veltrane:/PORT).
  void addQueue(const std::string& queue, const std::string& port);

  // The server's error log (for failure messages).
  std::string errorLog() const;

  // Runs a CUPS client program against this server; returns its exit status.
  int runClient(const std::vector<std::string>& argv) const;

 private:
  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
