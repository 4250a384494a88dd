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
inline constexpr int kExitNotCarriedOut = 3;    // sent, but the printer was off line or in error
inline constexpr int kExitConnectionEnded = 4;  // watch: the connection ended under it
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
  bool connects = true;  // false: runs without the library's connection (its target only)
};

const std::vector<Subcommand>& subcommands();
// The command of a name ("micr read" given as two words is "micr-read": the first word of
// *args joins the name and leaves *args), or null.
const Subcommand* findSubcommand(std::string* name, std::vector<std::string>* args);
const Subcommand* findSubcommand(const std::string& name);
// The longer help of a command: formats, output fields and examples ("" when it has none).
const char* commandHelp(const std::string& name);
// What is wrong with a command's arguments, or an empty text; made before any connection.
std::string checkArguments(const Subcommand& command, const std::vector<std::string>& args);

// Set by SIGINT/SIGTERM; `watch` ends when it is.
extern std::atomic<bool> g_interrupted;
// Streamed output (watch) follows the --json choice.
extern bool g_jsonOutput;

}  // namespace mvlcli
