/*
 * Writes timestamped trace lines to a file, standard error or both, as chosen by two registry
 * values that ReadSwitches reads. Every member that touches the switches, path or file takes
 * lock_, so lines from Trace calls on several threads don't interleave. The file opens on the
 * first traced line and stays open until destruction.
 */
#include "tray/trace_log.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

#include "platform/machine_root.h"
#include "platform/registry.h"

namespace tray {

namespace reg = platform::registry;

CTraceLog::~CTraceLog() {
  if (file_) std::fclose(file_);
}

void CTraceLog::ReadSwitches() {
  reg::Key key;
  // Without the key both switches stay off and Trace returns at once.
  if (reg::Key::open(reg::Root::LocalMachine, kTraceKey, &key) != 0) return;
  platform::sync::LockGuard hold(lock_);
  // The path must be 1 to 259 characters; an empty or longer one leaves file tracing off.
  if (auto path = key.getString("LogFile"); path && !path->empty() && path->size() < 260) {
    fileTracing_ = true;
    path_ = *path;
  }
  if (auto yes = key.getString("OutputDebugString"); yes && strcasecmp(yes->c_str(), "Yes") == 0) {
    debuggerTracing_ = true;
  }
}

bool CTraceLog::FileTracing() const {
  platform::sync::LockGuard hold(lock_);
  return fileTracing_;
}

bool CTraceLog::DebuggerTracing() const {
  platform::sync::LockGuard hold(lock_);
  return debuggerTracing_;
}

std::string CTraceLog::Line(int hours, int minutes, int seconds, int milliseconds,
                            const std::string& text) {
  char stamp[40];
  // Milliseconds take four digits: 9:05:03 and 42 ms give "[09:05:03.0042] text\r\n".
  std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%04d] ", hours, minutes, seconds,
                milliseconds);
  return stamp + text + "\r\n";
}

void CTraceLog::Trace(const char* format, ...) {
  platform::sync::LockGuard hold(lock_);
  if (!fileTracing_ && !debuggerTracing_) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text past 1023 characters is cut off.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  const std::string line =
      Line(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000), text);
  if (debuggerTracing_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (!fileTracing_) return;
  if (!file_) {
    // A drive-letter path is a path of the machine root; anything else is taken as it is.
    const bool windowsPath = path_.size() > 2 && path_[1] == ':';
    const std::string host = windowsPath ? platform::hostPath(path_).string() : path_;
    // Neither O_APPEND nor O_TRUNC is used, so existing contents stay and the seek below places
    // each line at the end.
    const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) file_ = ::fdopen(fd, "r+");
    if (!file_) {
      if (fd >= 0) ::close(fd);
      fileTracing_ = false;  // switched off without a message
      return;
    }
  }
  // Seeking before every write appends even if the file has grown since the last line.
  std::fseek(file_, 0, SEEK_END);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace tray
