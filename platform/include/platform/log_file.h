// A log file of the kit's services: one line per event with time and process id, safe from
// any thread, and bounded however fast it is written to.
//
// - Rate: lines that look alike (the same text once its numbers are masked) are written at
//   most `similarPerWindow` times per window, and at most `linesPerWindow` lines of any kind;
//   what was held back is counted and said in one line ("... not logged") when the window
//   has passed, before the next line, and when the log closes. The first lines of every kind
//   always get through.
// - Size: a line is cut at `maxLineBytes`; when the file would grow past `maxFileBytes` it is
//   renamed to <file>.1 (the older ones shift up to <file>.<keepFiles>, the oldest is removed)
//   and a new file is started. Descriptors 1 and 2 of the process that pointed at the old
//   file follow to the new one (a daemon's output appended to its log).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/export.h"

namespace platform {

struct LogLimits {
  std::uint64_t maxFileBytes = 8u << 20;
  unsigned keepFiles = 2;
  std::size_t maxLineBytes = 4096;
  std::chrono::milliseconds window{1000};
  unsigned similarPerWindow = 50;
  unsigned linesPerWindow = 2000;
  // The time the windows are measured in (tests drive it).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class VT_PLATFORM_API LogFile {
 public:
  // The file is created owner-only (0600) and appended to. An empty path, or a file that
  // cannot be opened, logs nowhere (isOpen() says which).
  explicit LogFile(const std::filesystem::path& file, LogLimits limits = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool isOpen() const;
  // One line: control characters of the text are written as blanks.
  void line(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
