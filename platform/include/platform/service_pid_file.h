// The pid file a service of the machine root holds for its life: its lock says that this
// process is the root's service, and the word after the pid its state ("running", ...), which
// the service manager reads (services.h).
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd_, F_SETLK, &lock) == 0;
  }

  void state(const char* word) {
    std::string text = std::to_string(::getpid()) + " " + word + "\n";
    (void)!::ftruncate(fd_, 0);
    (void)!::pwrite(fd_, text.data(), text.size(), 0);
  }

 private:
  int fd_ = -1;
};

}  // namespace platform
