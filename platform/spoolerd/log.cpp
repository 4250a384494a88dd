/*
 * Appends one-line event records to a descriptor opened once at construction. line() builds the
 * whole line before it takes the mutex, so each event goes out in a single write call made under
 * the lock.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace spoolerd {

Log::Log(const std::filesystem::path& file) {
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) fd_ = ::dup(2);  // still say something, on stderr
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

void Log::line(std::string_view text) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[64];
  // Milliseconds are the microseconds truncated, so 123999 µs prints as .123; the process id
  // follows in brackets.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d] ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000),
                static_cast<int>(::getpid()));
  std::string out(stamp);
  // One event is one line, whatever the text holds.
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.push_back('\n');
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) (void)!::write(fd_, out.data(), out.size());
}

}  // namespace spoolerd
