/*
 * Answers a command-line tool's standard requests and prints its usage texts. answer() turns
 * --help, and -h when shortHelpToo is set, into the help text on stdout, and turns --version into
 * one "name version" line; both return 0. Any other argument gives nullopt, so the caller goes on
 * parsing it. The error paths print to stderr and return kExitUsage.
 */
#include "platform/tool_usage.h"

#include <utility>

namespace platform {

ToolUsage::ToolUsage(std::string program, std::string versionName, std::string version,
                     std::string text)
    : program_(std::move(program)),
      versionName_(std::move(versionName)),
      version_(std::move(version)),
      text_(std::move(text)) {}

std::optional<int> ToolUsage::answer(std::string_view arg, bool shortHelpToo) const {
  if (arg == "--help" || (shortHelpToo && arg == "-h")) return help();
  if (arg == "--version") return version();
  return std::nullopt;
}

int ToolUsage::help() const {
  print(stdout);
  return 0;
}

int ToolUsage::version() const {
  std::printf("%s %s\n", versionName_.c_str(), version_.c_str());
  return 0;
}

void ToolUsage::print(FILE* to) const { std::fputs(text_.c_str(), to); }

int ToolUsage::error() const {
  print(stderr);
  return kExitUsage;
}

// Prints the "program: problem" line first, then the whole usage text, both on stderr.
int ToolUsage::error(const std::string& problem) const {
  this->problem(problem);
  return error();
}

int ToolUsage::problem(const std::string& problem) const {
  std::fprintf(stderr, "%s: %s\n", program_.c_str(), problem.c_str());
  return kExitUsage;
}

}  // namespace platform
