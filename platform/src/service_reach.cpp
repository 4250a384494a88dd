// Why a tool cannot use the Spooler service, said so that a person knows what to do.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/internal/spooler_wire.h"
#include "platform/machine_root.h"
#include "platform/services.h"

namespace platform::services {

namespace {

std::string userName(uint32_t uid) {
  const std::string name = os::userNameOf(uid);
  // Falls back to the bare number when the id has no user name.
  if (!name.empty()) return name + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

// The root as a shell word, for a command the person can paste.
std::string shellWord(const std::string& text) {
  // A text made only of these characters is passed as it is. Anything else, including the empty
  // string, is wrapped in single quotes, with each quote written as '\'', so it's becomes
  // 'it'\''s'.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+,:@") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// How to start the root's Spooler service: the systemd unit for a system root
// (/var/lib/veltrane310, /var/lib/veltrane310-NAME), vtspool for any other.
std::string startAdvice(const std::string& root) {
  const std::string vtspool = "'vtspool --root " + shellWord(root) + " start'";
  constexpr std::string_view kSystemRoot = "/var/lib/veltrane310";
  std::string unit;
  // The system root itself maps to the plain unit. A root of the system root, a '-' and a NAME
  // with no '/' after it maps to the templated unit "@NAME". A '/' after the '-' or no NAME falls
  // through to the vtspool advice.
  if (root == kSystemRoot) {
    unit = "veltrane310-spooler";
  } else if (root.size() > kSystemRoot.size() + 1 &&
             root.compare(0, kSystemRoot.size(), kSystemRoot) == 0 &&
             root[kSystemRoot.size()] == '-' &&
             root.find('/', kSystemRoot.size()) == std::string::npos) {
    unit = "veltrane310-spooler@" + root.substr(kSystemRoot.size() + 1);
  }
  if (unit.empty()) return "start it with " + vtspool;
  return "start it with 'sudo systemctl start " + unit + "' (the system's service), or " + vtspool +
         " as its owner";
}

// True on any reply of at least 4 bytes; the reply is not decoded.
bool answersPing(int fd) {
  spooler::wire::Writer w;
  w.u16(static_cast<uint16_t>(spooler::wire::Op::Ping));
  std::vector<uint8_t> reply;
  return spooler::wire::sendFrame(fd, w.buffer()) && spooler::wire::recvFrame(fd, &reply) &&
         reply.size() >= 4;
}

}  // namespace

std::string spoolerUnreachableReason() {
  namespace fs = std::filesystem;
  // A refused or missing root is reported first, since nothing under it can be checked.
  if (std::string problem = machineRootProblem(); !problem.empty()) return problem;
  const std::string root = machineRoot().string();
  const std::string inRoot = "the machine root " + root;
  const std::string start = startAdvice(root);
  const std::string socket = spooler::wire::socketPath();
  const std::string you = "you (" + userName(os::effectiveUserId()) + ")";
  os::PathFacts socketFacts;
  // If the socket cannot be examined, EACCES means the run directory is closed to this user.
  // Otherwise a missing registry means no kit is set up there, and any other case means the
  // service is not running.
  if (!os::pathFacts(socket, true, &socketFacts)) {
    if (errno == EACCES) {
      return you + " may not use " + inRoot +
             ": its run directory is closed to you. Ask for access to it, or use a root of your "
             "own (--root or VELTRANE_ROOT)";
    }
    std::error_code ec;
    if (!fs::exists(machineRoot() / "registry.db", ec)) {
      return "no kit is set up in " + inRoot +
             " (it has no registry). Name the root that holds the kit with --root or "
             "VELTRANE_ROOT, or set one up as docs/running.md shows";
    }
    return "the Spooler service of " + inRoot + " is not running; " + start;
  }
  const int fd = spooler::wire::connectUnix(socket);
  if (fd < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      return you + " may not use the Spooler service of " + inRoot +
             " (its socket is closed to you). Ask for access to it, or use a root of your own";
    }
    // ECONNREFUSED means the socket file exists but nothing listens on it.
    if (e == ECONNREFUSED) {
      return "the Spooler service of " + inRoot +
             " is not running (an earlier run left its socket behind); " + start;
    }
    return "the Spooler service of " + inRoot + " cannot be reached: " + std::strerror(e);
  }
  const bool answered = answersPing(fd);
  os::closeFile(fd);
  // A connection closed without an answer is read as the service refusing this user or being full.
  // The owner named comes from the socket facts gathered earlier.
  if (!answered) {
    return "the Spooler service of " + inRoot + " closed the connection of " + you +
           " unanswered: it serves only the user who runs it, " + userName(socketFacts.ownerId) +
           " (or it has too many clients; its log is " + root + "/run/spoolerd.log)";
  }
  // An empty result means the service answered and nothing is wrong with reaching it.
  return {};
}

std::string failureText(uint32_t code) {
  // Every call refuses a root it cannot trust, so while the root is refused that is what the
  // person must set right; the codes a refused root gives keep their system text before it.
  if (std::string problem = machineRootProblem(); !problem.empty()) {
    if (code == err::kPathNotFound || code == err::kAccessDenied || code == err::kInvalidData) {
      return systemErrorText(code) + " (" + std::to_string(code) + "): " + problem;
    }
    return problem;
  }
  // Only kRpcServerUnavailable gets the reachability diagnosis; if that finds nothing wrong, the
  // plain system text follows.
  if (code == err::kRpcServerUnavailable) {
    if (std::string why = spoolerUnreachableReason(); !why.empty()) return why;
  }
  return systemErrorText(code) + " (" + std::to_string(code) + ")";
}

}  // namespace platform::services
