// The pid file a service of the machine root holds for its life: its lock says that this
// process is the root's service, and the word after the pid its state ("running", ...), which
// the service manager reads (services.h).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/machine_root.h"

namespace platform {

class ServicePidFile {
 public:
  ServicePidFile() = default;
  ServicePidFile(const ServicePidFile&) = delete;
  ServicePidFile& operator=(const ServicePidFile&) = delete;
  ~ServicePidFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // false when another process holds it (or it cannot be made).
  bool take(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    // The root's group reads it (its members ask for the service's state); only the service
    // writes it.
    if (const auto group = machineRootGroup();
        group && ::fchown(fd_, static_cast<uid_t>(-1), *group) == 0) {
      ::fchmod(fd_, 0640);
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd_, F_SETLK, &lock) == 0;
  }

  void state(std::string_view word) {
    const std::string text = std::to_string(::getpid()) + " " + std::string(word) + "\n";
    if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, text.data(), text.size(), 0);
  }
  // The service did not start; the Win32 code says why to the one who started it.
  void failed(uint32_t code) { state("failed " + std::to_string(code)); }

 private:
  int fd_ = -1;
};

}  // namespace platform
