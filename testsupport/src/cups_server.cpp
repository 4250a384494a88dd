#include "testsupport/cups_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/spooler.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool answers(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Everything the child needs is prepared before fork: the test process has threads. With
// `outputFd` >= 0 the child's standard output and error go there.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int outputFd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) env.push_back(*e);  // getenv takes the first: ours win
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (outputFd >= 0 && (::dup2(outputFd, STDOUT_FILENO) < 0 || ::dup2(outputFd, STDERR_FILENO) < 0)) ::_exit(127);
  ::execve(args[0], args.data(), env.data());
  ::_exit(127);
}

// The machine's CUPS server directory, where cupsd finds its helpers, filters and backends.
const fs::path kSystemServerBin = "/usr/lib/cups";

// A server directory of links to the machine's programs (the kit's backend left out, should the
// package be installed), so that cupsd finds cups-exec and the usual filters and backends.
void mirrorServerBin(const fs::path& to) {
  for (const auto& dir : fs::directory_iterator(kSystemServerBin)) {
    if (!dir.is_directory()) continue;
    const fs::path mirrored = to / dir.path().filename();
    fs::create_directories(mirrored);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (dir.path().filename() == "backend" && entry.path().filename() == "veltrane") continue;
      fs::create_symlink(entry.path(), mirrored / entry.path().filename());
    }
  }
}

}  // namespace

CupsServer::CupsServer(const fs::path& machineRoot, const std::vector<std::string>& backendEnvironment)
    : dir_(machineRoot / "run" / "cups") {
  for (const char* sub : {"conf", "bin", "spool", "cache", "state", "log", "tmp"}) {
    fs::create_directories(dir_ / sub);
  }
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  socket_ = (dir_ / "cups.sock").string();
  if (socket_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw std::runtime_error("machine root path too long for a socket: " + socket_);
  }

  mirrorServerBin(dir_ / "bin");
  fs::create_directories(dir_ / "bin/backend");
  // Owner-only: a cupsd running as root runs such a backend as root (it needs the machine root's
  // private socket); one the group or others may run it would run as the print user "lp". A cupsd
  // run as the test's own user cannot change users and runs it, like everything, as that user.
  const fs::path backend = dir_ / "bin/backend/veltrane";
  fs::copy_file(buildDirectory() / "lib/cups/backend/veltrane", backend);
  fs::permissions(backend, fs::perms::owner_all, fs::perm_options::replace);

  writeFile(dir_ / "conf/cupsd.conf",
            "Listen " + socket_ + "\n"
            "LogLevel debug\n"
            "MaxLogSize 0\n"  // one whole log for the test's messages, never rotated
            "WebInterface No\n"
            "Browsing Off\n"
            "DefaultAuthType None\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  const std::string d = dir_.string();
  std::string setEnv;
  for (const std::string& variable : backendEnvironment) {
    const std::size_t equals = variable.find('=');
    if (equals == std::string::npos || equals == 0) throw std::runtime_error("not NAME=value: " + variable);
    setEnv += "SetEnv " + variable.substr(0, equals) + " " + variable.substr(equals + 1) + "\n";
  }
  writeFile(dir_ / "conf/cups-files.conf",
            "ServerRoot " + d + "/conf\n"
            "ServerBin " + d + "/bin\n"
            "DataDir /usr/share/cups\n"
            "RequestRoot " + d + "/spool\n"
            "CacheDir " + d + "/cache\n"
            "StateDir " + d + "/state\n"
            "TempDir " + d + "/tmp\n"
            "AccessLog " + d + "/log/access_log\n"
            "ErrorLog " + d + "/log/error_log\n"
            "PageLog " + d + "/log/page_log\n"
            "FileDevice No\n"
            "SetEnv VELTRANE_ROOT " + machineRoot.string() + "\n" + setEnv);

  pid_ = spawn({"/usr/sbin/cupsd", "-f", "-c", d + "/conf/cupsd.conf", "-s", d + "/conf/cups-files.conf"}, {});
  if (pid_ < 0) throw std::runtime_error("cannot start cupsd");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answers(socket_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("cupsd ended at start:\n" + errorLog());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("cupsd did not answer:\n" + errorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CupsServer::~CupsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

int CupsServer::runClient(const std::vector<std::string>& argv, std::string* output) const {
  if (argv.empty()) return -1;
  std::vector<std::string> withHost = argv;
  withHost.insert(withHost.begin() + 1, {"-h", socket_});
  int fds[2] = {-1, -1};
  if (output && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(withHost, {"CUPS_SERVER=" + socket_}, fds[1]);
  if (output) {
    ::close(fds[1]);
    output->clear();
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CupsServer::addQueue(const std::string& queue, const std::string& port) {
  const std::string uri = platform::spooler::cupsDeviceUriOfPort(port);
  if (runClient({"/usr/sbin/lpadmin", "-p", queue, "-E", "-v", uri}) != 0) {
    throw std::runtime_error("lpadmin could not add the queue " + queue + ":\n" + errorLog());
  }
}

std::string CupsServer::wholeErrorLog() const {
  std::ifstream in(dir_ / "log/error_log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string CupsServer::errorLog() const {
  const std::string all = wholeErrorLog();
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

}  // namespace testsupport
