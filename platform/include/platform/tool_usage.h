// What every command-line program of the kit says of itself: --help prints its usage text on
// standard output, --version its name and the kit's version, and a usage error the problem
// ("tool: ...") and the usage text on standard error with exit status 64.
#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

class VT_PLATFORM_API ToolUsage {
 public:
  static constexpr int kExitUsage = 64;

  // `program` starts the program's messages ("usbplug: ..."); --version prints `versionName`
  // and `version` ("vtspool (K310 kit) 1.0.0"); `text` is the usage text, newlines included.
  ToolUsage(std::string program, std::string versionName, std::string version, std::string text);

  // --help (and -h when `shortHelpToo`) or --version answered on standard output: exit status
  // 0. None for any other word.
  std::optional<int> answer(std::string_view arg, bool shortHelpToo = false) const;
  int help() const;     // the text on standard output; 0
  int version() const;  // "<versionName> <version>"; 0

  void print(FILE* to) const;
  // A usage error: the problem (when given) as "<program>: <problem>", then the text, on
  // standard error; 64.
  int error() const;
  int error(const std::string& problem) const;
  // Only "<program>: <problem>" on standard error; 64.
  int problem(const std::string& problem) const;

 private:
  std::string program_, versionName_, version_, text_;
};

}  // namespace platform
