#include "log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

namespace mvlmon {

Log::Log(const std::filesystem::path& path, std::function<void(const std::string&)> hostLog)
    : hostLog_(std::move(hostLog)) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    file_ = ::fdopen(fd, "a");
    if (!file_) ::close(fd);
  }
  if (!file_ && hostLog_) hostLog_("MVL monitor: cannot open its log " + path.string());
}

Log::~Log() {
  if (file_) std::fclose(file_);
}

void Log::info(std::string_view line) { write("", line); }

void Log::error(std::string_view line) {
  write("error: ", line);
  if (hostLog_) hostLog_("MVL monitor: " + std::string(line));
}

void Log::write(std::string_view level, std::string_view line) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::lock_guard lock(mutex_);
  if (!file_) return;
  std::fprintf(file_, "%s.%03ld %.*s%.*s\n", stamp, static_cast<long>(now.tv_usec / 1000),
               static_cast<int>(level.size()), level.data(), static_cast<int>(line.size()), line.data());
  std::fflush(file_);
}

}  // namespace mvlmon
