/*
 * Writes timestamped lines to one log file under a mutex, with flood control and size-based
 * rotation. Each line first advances a time window, then must pass a total-per-window cap and a
 * per-kind cap, where a kind is the line's opening text with its digits masked. Refused lines are
 * only counted. The count is written as one summary line before the next admitted line, when a new
 * window starts, or at destruction. A line that would push the file past its size limit first
 * rotates the numbered files. When stderr is the journal, each line is copied there with a
 * priority in place of the stamp.
 */
#include "platform/log_file.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "os/os.h"
#include "platform/system_service.h"
#include "platform/thread_safety.h"

namespace platform {

namespace {

constexpr std::size_t kMaxKinds = 256;   // kinds counted per window; more count as others
constexpr std::size_t kKindPrefix = 96;  // bytes of a masked line that make its kind

// Lines of one kind differ in their numbers (thread ids, lengths, counts).
std::string kindOf(std::string_view text) {
  std::string kind;
  for (char c : text) {
    if (kind.size() >= kKindPrefix) break;
    const bool digit = c >= '0' && c <= '9';
    // A run of digits collapses to one '#', e.g. "tid 1234 took 56ms" becomes "tid # took #ms".
    if (digit && !kind.empty() && kind.back() == '#') continue;
    kind.push_back(digit ? '#' : c);
  }
  return kind;
}

std::string stamp() {
  const os::LocalTime now = os::localTimeNow();
  char text[64];
  // Fixed widths keep the stamp well under 64 bytes. The pid is included so lines of several
  // processes sharing a file can be told apart.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%u] ", now.year, now.month,
                now.day, now.hour, now.minute, now.second, now.millisecond,
                static_cast<unsigned>(os::currentProcessId()));
  return text;
}

}  // namespace

struct LogFile::State {
  std::filesystem::path path;
  LogLimits limits;
  sync::Mutex mutex;
  int fd VT_GUARDED_BY(mutex) = -1;
  std::uint64_t size VT_GUARDED_BY(mutex) = 0;

  std::chrono::steady_clock::time_point windowStart VT_GUARDED_BY(mutex){};
  unsigned linesInWindow VT_GUARDED_BY(mutex) = 0;
  std::map<std::string, unsigned> kindsInWindow VT_GUARDED_BY(mutex);
  std::uint64_t heldBack VT_GUARDED_BY(mutex) = 0;  // lines not logged since the last report
  bool journal = false;  // run by systemd: every line also goes to the journal

  std::chrono::steady_clock::time_point now() const {
    return limits.clock ? limits.clock() : std::chrono::steady_clock::now();
  }

  void open() VT_REQUIRES(mutex) {
    fd = os::openLogFile(path);
    // Starting from the existing length means appended text counts toward maxFileBytes.
    size = fd >= 0 ? os::fileSizeOf(fd) : 0;
  }

  std::filesystem::path numbered(unsigned n) const {
    return std::filesystem::path(path.string() + "." + std::to_string(n));
  }

  void rotate() VT_REQUIRES(mutex) {
    std::error_code ec;
    // With keepFiles 3, path.3 is removed, .2 becomes .3, .1 becomes .2, and path becomes .1.
    // Errors are ignored, so missing files are skipped.
    if (limits.keepFiles == 0) {
      std::filesystem::remove(path, ec);
    } else {
      std::filesystem::remove(numbered(limits.keepFiles), ec);
      for (unsigned n = limits.keepFiles; n > 1; --n) {
        std::filesystem::rename(numbered(n - 1), numbered(n), ec);
      }
      std::filesystem::rename(path, numbered(1), ec);
    }
    const int old = fd;
    open();
    if (old >= 0 && fd >= 0) os::moveStandardStreams(old, fd);
    if (old >= 0) os::closeFile(old);
  }

  void write(std::string_view text) VT_REQUIRES(mutex) {
    std::string out = stamp();
    // Remembered so the journal copy can drop the stamp.
    const std::size_t stampLength = out.size();
    const std::size_t keep = std::min(text.size(), limits.maxLineBytes);
    for (std::size_t i = 0; i < keep; ++i) {
      const char c = text[i];
      // Control bytes and DEL become spaces, so one call can never yield more than one line.
      out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
    }
    // E.g. maxLineBytes 100 and 130 bytes of text append " [30 more bytes]".
    if (keep < text.size()) out += " [" + std::to_string(text.size() - keep) + " more bytes]";
    out.push_back('\n');
    // An empty file takes even an oversized line, so one long line cannot rotate on every write.
    if (size > 0 && size + out.size() > limits.maxFileBytes) rotate();
    if (journal) {
      // The journal stamps lines itself: the priority, then the text alone.
      std::string line = platform::system_service::journalPriority(text);
      line.append(out, stampLength, std::string::npos);
      os::writeStandardError(line);
    }
    if (fd < 0) return;
    // Size grows only when the write succeeds.
    if (os::writeOnce(fd, out)) size += out.size();
  }

  // Starts a new window when the current one has passed; says what the last one held back.
  void advance() VT_REQUIRES(mutex) {
    const auto t = now();
    if (t - windowStart < limits.window) return;
    windowStart = t;
    linesInWindow = 0;
    kindsInWindow.clear();
    reportHeldBack();
  }

  void reportHeldBack() VT_REQUIRES(mutex) {
    if (heldBack == 0) return;
    const std::uint64_t n = heldBack;
    heldBack = 0;
    // Goes straight to write, bypassing admit, so the summary is never held back itself.
    write("... " + std::to_string(n) + " line(s) not logged: too many alike or too many at once");
  }

  bool admit(std::string_view text) VT_REQUIRES(mutex) {
    // The total cap is checked first, so refused lines do not advance any kind's count.
    if (linesInWindow >= limits.linesPerWindow) return false;
    std::string kind = kindOf(text);
    auto it = kindsInWindow.find(kind);
    if (it == kindsInWindow.end()) {
      // Once 256 kinds are tracked, a new kind is not recorded, and only the total cap limits it.
      if (kindsInWindow.size() < kMaxKinds) kindsInWindow.emplace(std::move(kind), 1);
    } else if (it->second >= limits.similarPerWindow) {
      return false;
    } else {
      ++it->second;
    }
    ++linesInWindow;
    return true;
  }
};

LogFile::LogFile(const std::filesystem::path& file, LogLimits limits)
    : state_(std::make_unique<State>()) {
  state_->path = file;
  state_->limits = std::move(limits);
  state_->windowStart = state_->now();
  state_->journal = system_service::stderrIsJournal();
  // An empty path leaves fd at -1, so line drops everything.
  if (!file.empty()) state_->open();
}

LogFile::~LogFile() {
  sync::LockGuard lock(state_->mutex);
  state_->reportHeldBack();
  if (state_->fd >= 0) os::closeFile(state_->fd);
}

bool LogFile::isOpen() const {
  sync::LockGuard lock(state_->mutex);
  return state_->fd >= 0;
}

void LogFile::line(std::string_view text) {
  sync::LockGuard lock(state_->mutex);
  // With no file open, lines are neither written nor counted as held back.
  if (state_->fd < 0) return;
  state_->advance();
  if (!state_->admit(text)) {
    ++state_->heldBack;
    return;
  }
  state_->reportHeldBack();
  state_->write(text);
}

}  // namespace platform
