// The monitor's log: one readable line per command taken, answer sent, scenario and error,
// appended to <root>/run/mvlmon.log (owner-only, bounded as every log of the kit is). Errors
// also go to the host's log.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/log_file.h"

namespace mvlmon {

class Log {
 public:
  // An empty path logs nowhere (a test may still watch through the host function).
  Log(const std::filesystem::path& path, std::function<void(const std::string&)> hostLog);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void info(std::string_view line);
  void error(std::string_view line);

 private:
  platform::LogFile file_;
  std::function<void(const std::string&)> hostLog_;
};

}  // namespace mvlmon
