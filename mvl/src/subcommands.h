// The subcommands of mvl, one per family of the library.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "output.h"
#include "session.h"

namespace mvlcli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitLibraryFailure = 1;
inline constexpr int kExitTimeout = 2;
inline constexpr int kExitNotCarriedOut = 3;  // sent, but the printer was off line or in error
inline constexpr int kExitUsage = 64;

struct Outcome {
  int exitStatus = kExitOk;
  Report report;
  std::string error;  // for a failure: what failed, readably
};

struct Subcommand {
  const char* name;
  const char* usage;    // arguments
  const char* summary;  // one line for --help
  std::size_t minArgs;
  std::size_t maxArgs;
  // What is wrong with the arguments (their count already fits), or an empty text.
  std::string (*check)(const std::vector<std::string>& args);
  Outcome (*run)(Session& session, const std::vector<std::string>& args);
};

const std::vector<Subcommand>& subcommands();
const Subcommand* findSubcommand(const std::string& name);

// Set by SIGINT/SIGTERM; `watch` ends when it is.
extern std::atomic<bool> g_interrupted;
// Streamed output (watch) follows the --json choice.
extern bool g_jsonOutput;

}  // namespace mvlcli
