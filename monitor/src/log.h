// The monitor's log: one readable line per command taken, answer sent, scenario and error,
// appended to <root>/run/mvlmon.log (owner-only). Errors also go to the host's log.
#pragma once
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace mvlmon {

class Log {
 public:
  // An empty path logs nowhere (a test may still watch through the host function).
  Log(const std::filesystem::path& path, std::function<void(const std::string&)> hostLog);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void info(std::string_view line);
  void error(std::string_view line);

 private:
  void write(std::string_view level, std::string_view line);

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::function<void(const std::string&)> hostLog_;
};

}  // namespace mvlmon
