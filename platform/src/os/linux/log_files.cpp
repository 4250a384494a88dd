// What the services' log files need: appending, the wall clock's local time, and standard
// output and error that follow a rotated log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "os/os.h"

namespace platform::os {

int openLogFile(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Returns 0 when fstat fails, the same as for an empty file.
uint64_t fileSizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// A single write, so it returns true even if only part of the data was written.
bool writeOnce(int fd, std::string_view data) { return ::write(fd, data.data(), data.size()) > 0; }

void writeStandardError(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

// stdout and stderr are redirected only when they are the same file as from, by device and inode,
// so streams pointing elsewhere, such as a terminal, stay put.
void moveStandardStreams(int from, int to) {
  struct stat was {};
  if (::fstat(from, &was) != 0) return;
  for (int stream : {1, 2}) {
    struct stat info {};
    if (::fstat(stream, &info) == 0 && info.st_dev == was.st_dev && info.st_ino == was.st_ino) {
      ::dup2(to, stream);
    }
  }
}

LocalTime localTimeNow() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  LocalTime out;
  // tm counts years from 1900 and months from 0; both are converted to calendar numbering.
  out.year = local.tm_year + 1900;
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  out.millisecond = static_cast<int>(now.tv_usec / 1000);
  return out;
}

}  // namespace platform::os
