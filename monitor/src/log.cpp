/*
 * Writes the monitor's log lines to a file, creating its folder first, and mirrors errors, and a
 * log file that cannot be opened, to the host's log function when one is given.
 */
#include "log.h"

namespace mvlmon {
namespace {

std::filesystem::path prepared(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code keeps a failed folder creation from throwing.
  if (!path.empty()) std::filesystem::create_directories(path.parent_path(), ec);
  return path;
}

}  // namespace

Log::Log(const std::filesystem::path& path, std::function<void(const std::string&)> hostLog)
    : file_(prepared(path)), hostLog_(std::move(hostLog)) {
  if (!path.empty() && !file_.isOpen() && hostLog_) {
    hostLog_("MVL monitor: cannot open its log " + path.string());
  }
}

void Log::info(std::string_view line) { file_.line(line); }

void Log::error(std::string_view line) {
  file_.line("error: " + std::string(line));
  if (hostLog_) hostLog_("MVL monitor: " + std::string(line));
}

}  // namespace mvlmon
