// spoolerd: the Spooler service of one machine root (VELTRANE_ROOT).
//
//   spoolerd               runs the service (services::startService starts it as a daemon)
//   spoolerd --list-jobs   prints the record of every job the service handled
//
// It listens on <root>/run/spooler.sock (the owner's, and the machine root's group's when
// VELTRANE_GROUP names one: their processes are served, and the superuser's), keeps its pid in
// run/spoolerd.pid (locked while it lives) and logs to run/spoolerd.log. It ends on a stop request,
// on SIGTERM or SIGINT, and by itself when its machine root disappears.
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "job_store.h"
#include "platform/errors.h"
#include "platform/internal/spooler_wire.h"
#include "platform/log_file.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/service_pid_file.h"
#include "platform/socket_server.h"
#include "platform/system_service.h"
#include "platform/tool_usage.h"
#include "spooler_service.h"

namespace {

namespace wire = platform::spooler::wire;
using platform::LogFile;

constexpr int kExitAlreadyRunning = 3;
constexpr int kExitSetupFailed = 4;
constexpr int kExitDamagedRegistry = 5;
constexpr std::size_t kMaxConnections = 256;
constexpr int kWatchIntervalMs = 250;
constexpr std::size_t kKeptBuffer = 64u << 10;

// The usage text, --help and --version, and usage errors.
const platform::ToolUsage& tool() {
  static const platform::ToolUsage usage(
      "spoolerd", "spoolerd (K310 kit)", KIT_VERSION,
      "usage: spoolerd [--root DIR] [--list-jobs]\n"
      "       spoolerd --help | --version\n"
      "  Runs the Spooler service of the machine root (--root, else VELTRANE_ROOT, else the root\n"
      "  that /etc/veltrane310/veltrane310.conf names, else ~/.local/state/veltrane);\n"
      "  vtspool start starts it as a daemon.\n"
      "  --list-jobs  print the record of every job the service handled, oldest first\n"
      "exit status: 0 done, 3 already running, 4 cannot set itself up, 5 the registry database\n"
      "is damaged, 64 bad usage\n");
  return usage;
}

int listJobs() {
  spoolerd::JobStore store(platform::runDirectory() / "jobs.db");
  uint32_t after = 0;
  bool more = true;
  std::printf("%-6s %-9s %-6s %-20s %-12s %-24s %-8s %8s  %s\n", "id", "state", "status", "printer",
              "port", "monitor", "datatype", "bytes", "document");
  while (more) {
    auto page = store.finished(after, 1u << 20, &more);
    for (const auto& job : page) {
      const auto& r = job.record;
      std::printf("%-6u %-9s %-6u %-20s %-12s %-24s %-8s %8zu  %s\n", r.jobId,
                  spoolerd::jobStateName(job.state), r.status, r.printerName.c_str(),
                  r.portName.c_str(), r.monitorName.empty() ? "-" : r.monitorName.c_str(),
                  r.datatype.c_str(), r.data.size(), r.documentName.c_str());
      after = r.jobId;
    }
  }
  return 0;
}

// The service's socket: each client on a thread of its own, as many as kMaxConnections.
class Server {
 public:
  Server(LogFile& log, spoolerd::SpoolerService& service, int signalFd, const struct stat& root,
         std::string rootPath)
      : log_(log),
        service_(service),
        signalFd_(signalFd),
        root_(root),
        rootPath_(std::move(rootPath)),
        socket_(options()) {}

  // Fails with *error in words for the user. Relative to the run directory (the working
  // directory), so a deep root still fits an address.
  bool listen(std::string* error) { return socket_.listen("spooler.sock", error); }

  // Until a stop request, a signal, or the machine root's disappearance.
  void run() { socket_.run(); }

  void shutdown() { socket_.close(); }

 private:
  platform::SocketServerOptions options() {
    platform::SocketServerOptions o;
    o.maxConnections = kMaxConnections;
    o.serve = [this](const platform::SocketClient& client) { serve(client); };
    o.refused = [this](const platform::SocketClient& client, platform::SocketRefusal why,
                       const std::string& detail) {
      switch (why) {
        case platform::SocketRefusal::NotPermitted:
          log_.line("refused a client of user " + std::to_string(client.peer.uid));
          break;
        case platform::SocketRefusal::TooMany:
          log_.line("refused a client: too many connections");
          break;
        case platform::SocketRefusal::NoThread:
          log_.line("refused a client: no thread to serve it (" + detail + ")");
          break;
      }
    };
    // What ended clients held goes back to the system, not only to the threads' heaps.
    o.reaped = [] { ::malloc_trim(0); };
    o.watchFd = signalFd_;
    o.onWatchFd = [this] {
      signalfd_siginfo info{};
      (void)!::read(signalFd_, &info, sizeof info);
      log_.line("signal " + std::to_string(info.ssi_signo) + ": stopping");
      return false;
    };
    o.tick = std::chrono::milliseconds(kWatchIntervalMs);
    o.onTick = [this] {
      struct stat now {};
      if (::stat(rootPath_.c_str(), &now) != 0 || now.st_ino != root_.st_ino ||
          now.st_dev != root_.st_dev) {
        log_.line("machine root is gone: stopping");
        return false;
      }
      return true;
    };
    return o;
  }

  void serve(const platform::SocketClient& client) {
    spoolerd::Session session;
    session.client = static_cast<uint32_t>(client.peer.pid);
    session.administers = platform::peerAdministersRoot(client.peer);
    std::vector<uint8_t> request;
    while (wire::recvFrame(client.fd, &request)) {
      bool stop = false;
      auto reply = service_.handle(session, request, &stop);
      if (!wire::sendFrame(client.fd, reply)) break;
      if (stop) {
        log_.line("stop requested");
        socket_.requestStop();
      }
      // An idle connection keeps no large buffer: 256 of them would hold 512 MiB.
      if (request.capacity() > kKeptBuffer) std::vector<uint8_t>().swap(request);
    }
    service_.endSession(session);
  }

  LogFile& log_;
  spoolerd::SpoolerService& service_;
  const int signalFd_;
  const struct stat root_;
  const std::string rootPath_;
  platform::SocketServer socket_;
};

void tell(LogFile& log, const std::string& text) {
  platform::system_service::tell(log, "spoolerd", text);
}

void complain(const std::string& text) { platform::system_service::complain("spoolerd", text); }

int runService() {
  if (!platform::createMachineRoot()) {
    complain(platform::machineRootProblem());
    return kExitSetupFailed;
  }
  const std::string rootPath = platform::machineRoot().string();
  const auto runDir = platform::runDirectory();
  struct stat root {};
  if (::stat(rootPath.c_str(), &root) != 0 || ::chdir(runDir.c_str()) != 0) {
    const int error = errno;
    complain("cannot use machine root " + rootPath + ": " + std::strerror(error));
    return kExitSetupFailed;
  }

  platform::ServicePidFile pidFile;
  if (!pidFile.take(runDir / "spoolerd.pid")) {
    complain("the Spooler service of " + rootPath + " is already running");
    return kExitAlreadyRunning;
  }
  pidFile.state("starting");

  // Signals are taken through a descriptor; every thread made from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  LogFile log(runDir / "spoolerd.log");
  try {
    // A damaged registry is kept as it is for recovery; running on it would lose records.
    std::string problem;
    if (platform::registry::verifyDatabase(&problem) == platform::err::kBadDb) {
      const std::string text = "the registry database is damaged: " + problem +
                               "; the Spooler service does not start (the file is kept as it "
                               "is; restore it from a copy, or remove it to begin anew)";
      tell(log, text);
      pidFile.failed(platform::err::kBadDb);
      return kExitDamagedRegistry;
    }
    spoolerd::JobStore jobs(runDir / "jobs.db",
                            [&log](const std::string& what) { tell(log, what); });
    jobs.abandonUnfinished(platform::err::kOperationAborted);
    spoolerd::SpoolerService service(log, jobs);
    if (const uint32_t code = service.seed()) {
      tell(log, std::string("cannot write the printer records to the registry: ") +
                    platform::systemErrorText(code));
      pidFile.failed(code);
      return kExitSetupFailed;
    }
    service.loadMonitors();
    Server server(log, service, signalFd, root, rootPath);
    if (std::string error; !server.listen(&error)) {
      log.line(error);
      return kExitSetupFailed;
    }
    pidFile.state("running");
    log.line("Spooler service started for " + rootPath);
    platform::system_service::notify("READY=1");
    server.run();
    platform::system_service::notify("STOPPING=1");
    pidFile.state("stopping");
    server.shutdown();
    service.shutdown();
    log.line("Spooler service stopped");
  } catch (const std::exception& e) {
    log.line(std::string("Spooler service failed: ") + e.what());
    return kExitSetupFailed;
  }
  pidFile.state("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool list = false;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--list-jobs") {
      list = true;
    } else if (arg == "--root") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return tool().problem("--root needs a directory");
      }
      root = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      return tool().help();
    } else if (arg == "--version") {
      return tool().version();
    } else {
      std::fprintf(stderr, "spoolerd: unknown argument %s\n", arg.c_str());
      return tool().error();
    }
  }
  try {
    if (!root.empty()) platform::setMachineRoot(root);
    // Started by the superuser in the service account's root, it runs as that account.
    if (std::string why; !platform::actAsRootOwner(&why)) {
      std::fprintf(stderr, "spoolerd: %s\n", why.c_str());
      return kExitSetupFailed;
    }
    return list ? listJobs() : runService();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spoolerd: %s\n", e.what());
    return kExitSetupFailed;
  }
}
