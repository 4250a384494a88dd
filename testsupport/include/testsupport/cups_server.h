// A private CUPS server for one test's machine root: its own configuration, spool, cache, state and
// log directories under <root>/run/cups, listening only on a socket there, run as the test's own
// user, with a server directory that mirrors the machine's (links) plus the kit's "veltrane"
// backend. Nothing of the machine's own CUPS server, its configuration or its queues is used.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class CupsServer {
 public:
  // Starts cupsd and waits until it answers; throws std::runtime_error on failure.
  // `backendEnvironment` ("NAME=value") is set for the backends, as SetEnv in cups-files.conf.
  explicit CupsServer(const std::filesystem::path& machineRoot, const std::vector<std::string>& backendEnvironment = {});
  ~CupsServer();  // stops cupsd and waits for it
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // What CUPS_SERVER (or a client's -h) must hold to reach this server.
  const std::string& socketPath() const { return socket_; }

  // Adds an enabled raw queue whose device is the kit's backend for `port` (veltrane:/PORT).
  void addQueue(const std::string& queue, const std::string& port);

  // The server's error log (its last 4000 characters, for failure messages), or all of it.
  std::string errorLog() const;
  std::string wholeErrorLog() const;

  // Runs a CUPS client program (lp, lpstat, lpadmin, cupsenable...) against this server, with
  // "-h <socket>" after the program; returns its exit status, and its standard output and error
  // in `output` when given.
  int runClient(const std::vector<std::string>& argv, std::string* output = nullptr) const;

 private:
  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
