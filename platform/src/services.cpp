// The service manager for the platform's own services: the Spooler (the program spoolerd of the
// program directory, one per machine root), the kernel driver services that drvhost runs, and
// program services of the kit (Type 0x10, ImagePath a program of the program directory).
#include "platform/services.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/internal/spooler_wire.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "root_access.h"
#include "services_internal.h"

namespace platform::services {

namespace detail {

std::filesystem::path spoolerPidFile() { return runDirectory() / "spoolerd.pid"; }

uint32_t lockHolder(const std::filesystem::path& pidFile) { return os::fileLockHolder(pidFile); }

std::string stateWord(const std::filesystem::path& pidFile) {
  std::ifstream in(pidFile);
  std::string pid, word;
  in >> pid >> word;
  return word;
}

}  // namespace detail

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds for a service to come up or go down; generous, as sanitizer builds start slowly.
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 30s;
constexpr auto kPollInterval = 5ms;

bool isSpooler(std::string_view name) {
  std::string_view spooler = detail::kSpoolerServiceName;
  if (name.size() != spooler.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(spooler[i]))) {
      return false;
    }
  }
  return true;
}

bool fail(uint32_t code) {
  setLastError(code);
  return false;
}

// Asks the service for its process id; 0 when it does not answer.
uint32_t ping() {
  if (platform::detail::rootError()) return 0;
  int fd = spooler::wire::connectUnix(spooler::wire::socketPath());
  if (fd < 0) return 0;
  spooler::wire::Writer w;
  w.u16(static_cast<uint16_t>(spooler::wire::Op::Ping));
  std::vector<uint8_t> reply;
  uint32_t pid = 0;
  if (spooler::wire::sendFrame(fd, w.buffer()) && spooler::wire::recvFrame(fd, &reply)) {
    spooler::wire::Reader r(reply);
    uint32_t code = r.u32();
    uint32_t answer = r.u32();
    if (code == 0 && r.finished()) pid = answer;
  }
  os::closeFile(fd);
  return pid;
}

// Asks the service to stop: its answer's code (kSuccess once it stops, kAccessDenied for a
// client that may use the service but not stop it), or kServiceNotActive when it does not answer.
uint32_t askToStop() {
  if (platform::detail::rootError()) return err::kServiceNotActive;
  int fd = spooler::wire::connectUnix(spooler::wire::socketPath());
  if (fd < 0) return err::kServiceNotActive;
  spooler::wire::Writer w;
  w.u16(static_cast<uint16_t>(spooler::wire::Op::Stop));
  std::vector<uint8_t> reply;
  uint32_t code = err::kServiceNotActive;
  if (spooler::wire::sendFrame(fd, w.buffer()) && spooler::wire::recvFrame(fd, &reply)) {
    spooler::wire::Reader r(reply);
    code = r.u32();
    if (!r.ok()) code = err::kServiceNotActive;
  }
  os::closeFile(fd);
  return code;
}

// Starts the program as a daemon with this machine root: a new session, stdin from the null
// device, stdout and stderr to the log, no inherited descriptors. Returns its pid, or 0 with
// *error set.
uint32_t spawnDaemon(const std::string& program, const std::string& log, uint32_t* error,
                     const std::vector<std::string>& args = {}) {
  os::DaemonRequest request;
  request.program = program;
  request.args = args;
  request.environmentName = "VELTRANE_ROOT";
  request.environmentValue = machineRoot().string();
  request.logFile = log;
  // Started by the superuser in the service account's root: the daemon runs as that account.
  request.runAs = platform::detail::rootOwnerIdentity();
  int execError = 0;
  const uint32_t daemon = os::spawnDaemon(request, &execError);
  if (daemon != 0) return daemon;
  *error = execError == 0        ? err::kNotEnoughMemory
           : execError == ENOENT ? err::kFileNotFound
           : execError == EACCES ? err::kAccessDenied
                                 : err::kInvalidFunction;
  return 0;
}

// The code a service that did not start left in its pid file ("<pid> failed <code>").
uint32_t failureCode(const std::filesystem::path& pidFile, uint32_t daemon) {
  std::ifstream in(pidFile);
  long pid = 0;
  std::string word;
  uint32_t code = 0;
  if (in >> pid >> word >> code && pid == static_cast<long>(daemon) && word == "failed")
    return code;
  return err::kSuccess;
}

// A kernel driver service (Type 1 under the Services key) runs in its own driver host, drvhost.
// A program service (Type 0x10) is a program of the kit's program directory named by its
// ImagePath (a plain file name). Both keep a locked pid file with their state word.
struct HostedService {
  std::string program;  // in the program directory
  std::vector<std::string> args;
  std::string baseName;  // of the pid file and the log in run/
};

std::optional<HostedService> hostedService(std::string_view name) {
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos) return std::nullopt;
  registry::Key key;
  if (registry::Key::open(registry::Root::LocalMachine,
                          "SYSTEM\\CurrentControlSet\\Services\\" + std::string(name),
                          &key) != err::kSuccess) {
    return std::nullopt;
  }
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto type = key.getDword("Type");
  if (type == 1u) return HostedService{"drvhost", {std::string(name)}, "drvhost-" + lower};
  if (type == 0x10u) {
    auto image = key.getString("ImagePath");
    if (!image || image->empty() || image->find_first_of("\\/") != std::string::npos ||
        (*image)[0] == '.') {
      return std::nullopt;
    }
    return HostedService{*image, {}, lower};
  }
  return std::nullopt;
}

std::filesystem::path hostedPidFile(const HostedService& service) {
  return runDirectory() / (service.baseName + ".pid");
}

bool startHostedService(const HostedService& service) {
  const auto pidFile = hostedPidFile(service);
  if (detail::lockHolder(pidFile) != 0) return fail(err::kServiceAlreadyRunning);
  uint32_t error = 0;
  uint32_t daemon =
      spawnDaemon((programDirectory() / service.program).string(),
                  (runDirectory() / (service.baseName + ".log")).string(), &error, service.args);
  if (daemon == 0) return fail(error);
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    if (detail::lockHolder(pidFile) == daemon && detail::stateWord(pidFile) == "running") {
      setLastError(err::kSuccess);
      return true;
    }
    if (!processAlive(daemon)) {
      uint32_t holder = detail::lockHolder(pidFile);
      return fail(holder != 0 && holder != daemon ? err::kServiceAlreadyRunning
                                                  : err::kServiceRequestTimeout);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return fail(err::kServiceRequestTimeout);
}

bool stopHostedService(const HostedService& service) {
  const auto pidFile = hostedPidFile(service);
  uint32_t holder = detail::lockHolder(pidFile);
  if (holder == 0) return fail(err::kServiceNotActive);
  os::askProcessToEnd(holder);
  const auto deadline = Clock::now() + kStopTimeout;
  while (Clock::now() < deadline) {
    if (detail::lockHolder(pidFile) == 0 && !processAlive(holder)) {
      setLastError(err::kSuccess);
      return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return fail(err::kServiceRequestTimeout);
}

}  // namespace

bool startService(std::string_view name) {
  if (!createMachineRoot()) return fail(platform::detail::rootError());
  if (!isSpooler(name)) {
    auto hosted = hostedService(name);
    return hosted ? startHostedService(*hosted) : fail(err::kServiceDoesNotExist);
  }
  const auto pidFile = detail::spoolerPidFile();
  if (detail::lockHolder(pidFile) != 0) return fail(err::kServiceAlreadyRunning);

  const std::string program = (programDirectory() / detail::kSpoolerProgram).string();
  const std::string log = (runDirectory() / "spoolerd.log").string();
  uint32_t error = 0;
  uint32_t daemon = spawnDaemon(program, log, &error);
  if (daemon == 0) return fail(error);

  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    uint32_t answered = ping();
    if (answered == daemon) {
      setLastError(err::kSuccess);
      return true;
    }
    if (!processAlive(daemon)) {
      // It ended at once: another start won the race, or it could not set itself up (its
      // log says why, and its pid file "failed <code>" when it knew the reason).
      uint32_t holder = detail::lockHolder(pidFile);
      if (holder != 0 && holder != daemon) return fail(err::kServiceAlreadyRunning);
      const uint32_t code = failureCode(pidFile, daemon);
      return fail(code != err::kSuccess ? code : err::kServiceRequestTimeout);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return fail(err::kServiceRequestTimeout);
}

bool stopService(std::string_view name) {
  if (!isSpooler(name)) {
    auto hosted = hostedService(name);
    return hosted ? stopHostedService(*hosted) : fail(err::kServiceDoesNotExist);
  }
  const auto pidFile = detail::spoolerPidFile();
  uint32_t holder = detail::lockHolder(pidFile);
  if (holder == 0) return fail(err::kServiceNotActive);
  // A service that is still starting does not answer yet; a signal reaches it anyway.
  const uint32_t asked = askToStop();
  if (asked == err::kAccessDenied) return fail(err::kAccessDenied);
  if (asked != err::kSuccess) os::askProcessToEnd(holder);
  const auto deadline = Clock::now() + kStopTimeout;
  while (Clock::now() < deadline) {
    if (detail::lockHolder(pidFile) == 0 && !processAlive(holder)) {
      setLastError(err::kSuccess);
      return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return fail(err::kServiceRequestTimeout);
}

bool queryServiceState(std::string_view name, State* state) {
  const auto hosted = isSpooler(name) ? std::nullopt : hostedService(name);
  if (!isSpooler(name) && !hosted) return fail(err::kServiceDoesNotExist);
  if (!state) return fail(err::kInvalidParameter);
  const auto pidFile = hosted ? hostedPidFile(*hosted) : detail::spoolerPidFile();
  if (detail::lockHolder(pidFile) == 0) {
    *state = State::Stopped;
  } else {
    std::string word = detail::stateWord(pidFile);
    *state = word == "running"    ? State::Running
             : word == "stopping" ? State::StopPending
                                  : State::StartPending;
  }
  setLastError(err::kSuccess);
  return true;
}

}  // namespace platform::services
