// The service's log: one line per event, with time and process id, appended to
// <root>/run/spoolerd.log. Safe from any thread.
#pragma once
#include <filesystem>
#include <mutex>
#include <string_view>

namespace spoolerd {

class Log {
 public:
  explicit Log(const std::filesystem::path& file);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  void line(std::string_view text);

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace spoolerd
