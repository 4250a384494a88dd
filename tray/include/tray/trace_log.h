// CTraceLog: Hubscope's diagnostic trace, switched on by the registry key
// HKEY_LOCAL_MACHINE "SOFTWARE\Zentrova": "LogFile" (a path: lines go to that file) and
// "OutputDebugString" ("Yes" in any letter case: lines go to the debugger output, which is
// standard error here). Safe from any thread.
#pragma once
#include <cstdio>
#include <string>

#include "platform/thread_safety.h"

namespace tray {

inline constexpr const char* kTraceKey = "SOFTWARE\\Zentrova";

class CTraceLog {
 public:
  CTraceLog() = default;
  ~CTraceLog();
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  // Reads the two switches (at program start).
  void ReadSwitches();
  bool FileTracing() const;
  bool DebuggerTracing() const;

  // "[hh:mm:ss.mmmm] text\r\n" to each output that is on; nothing when both are off.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The line as written, for the given local time of day and milliseconds.
  static std::string Line(int hours, int minutes, int seconds, int milliseconds,
                          const std::string& text);

 private:
  mutable platform::sync::Mutex lock_;
  bool fileTracing_ VT_GUARDED_BY(lock_) = false;
  bool debuggerTracing_ VT_GUARDED_BY(lock_) = false;
  std::string path_ VT_GUARDED_BY(lock_);  // a Windows path of the machine root or a host path
  FILE* file_ VT_GUARDED_BY(lock_) = nullptr;
};

}  // namespace tray
