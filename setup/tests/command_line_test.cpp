// setup's command-line mode against a private machine root with its Spooler service: each
// scenario as an administrator would run it, with its lines and exit status, then what it left
// in the spooler and the file system; and the usage errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform/machine_root.h"
#include "scenarios.h"

namespace {

using namespace setuptest;

// Result of one in-memory run: the exit status, left at -1 until runCommandLine returns, and
// everything the command wrote to its two streams.
struct SetupRun {
  int status = -1;
  std::string out, err;
};

// Runs the command line as a process would see it. "setup" goes in front as argv[0], and argv ends
// with a null pointer. The pointers point into the by-value copy of `args`, so they stay valid for
// the whole call. Both streams are memory streams, so the test reads exactly what was printed.
SetupRun runSetup(std::vector<std::string> args, setup::ServiceControl& services) {
  args.insert(args.begin(), "setup");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  std::FILE* out = open_memstream(&outText, &outSize);
  std::FILE* err = open_memstream(&errText, &errSize);
  SetupRun run;
  run.status = setup::runCommandLine(static_cast<int>(args.size()), argv.data(), out, err, services);
  // Both streams are closed before their buffers are read, because open_memstream brings the
  // buffer pointer and size up to date only on flush or close. The buffers are then released with
  // free.
  std::fclose(out);
  std::fclose(err);
  run.out.assign(outText, outSize);
  run.err.assign(errText, errSize);
  std::free(outText);
  std::free(errText);
  return run;
}

// Gives the word that --older takes for an answer. Any value other than Yes or No prints as
// "cancel".
const char* answerWord(setup::Answer answer) {
  return answer == setup::Answer::Yes ? "yes" : answer == setup::Answer::No ? "no" : "cancel";
}

// The parameter is an index into scenarios(), shared with the dialog test.
class CommandLine : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CommandLine, Scenario) {
  const Scenario& scenario = scenarios()[GetParam()];
  SetupMachine machine;
  CountingServices services;
  if (scenario.prepare) scenario.prepare(machine, services);
  ASSERT_FALSE(HasFatalFailure());
  // The counters are reset after prepare, so the checks see only the stops and starts of the
  // command under test.
  services.stops = services.starts = 0;

  // Only an install takes a port and the answer to the older-file question. An uninstall names
  // just the printer.
  std::vector<std::string> args = {scenario.install ? "--install" : "--uninstall", "--printer", scenario.printer};
  if (scenario.install) {
    args.insert(args.end(), {"--port", scenario.port, "--older", answerWord(scenario.older)});
  }
  const SetupRun run = runSetup(args, services);

  // Questions and information on standard output, warnings and failures on standard error.
  std::string out, err;
  // Builds the expected streams from the scenario's events. A question is printed together with
  // the answer already given by --older, echoing the option. Info goes to standard output; Warning
  // and Error go to standard error after "setup: ".
  for (const Event& e : scenario.events) {
    if (e.question) {
      const std::string word = answerWord(scenario.older);
      out += e.caption + ": The installed file is newer than the file you are installing. Install older file? " +
             word + " (--older " + word + ")\n";
    } else if (e.severity == setup::Severity::Info) {
      out += e.caption + ": " + e.text + "\n";
    } else {
      err += "setup: " + e.caption + ": " + e.text + "\n";
    }
  }
  // The notes that say what a box's Windows words mean here are e2e/system_root_test.cpp's.
  std::string boxes;
  // Splits standard error into lines and drops those that begin with the 12 characters "setup:
  // note:". A last line without a newline ends at the size of the text. For example, "setup: note:
  // x\nsetup: A: b\n" keeps only "setup: A: b\n".
  for (std::size_t at = 0, end; at < run.err.size(); at = end) {
    end = run.err.find('\n', at);
    end = end == std::string::npos ? run.err.size() : end + 1;
    if (run.err.compare(at, 12, "setup: note:") != 0) boxes += run.err.substr(at, end - at);
  }
  EXPECT_EQ(run.status, scenario.exitStatus);
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(boxes, err);
  // The scenario's check runs last, so it sees the state the command left behind.
  if (scenario.check) scenario.check(machine, services);
}

// One test per table row, named by scenarioName so that gtest accepts the name.
INSTANTIATE_TEST_SUITE_P(Setup, CommandLine, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const auto& info) { return scenarioName(info.param); });

// Words the command line refuses before it does anything.
TEST(CommandLineUsage, RefusedWithStatus64) {
  // Each case gives the arguments and the first error line. Every case also expects the "Try
  // 'setup --help'." line and status 64.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--install", "--port", std::string(33, 'P')}, "setup: --port: Please enter no more than 32 characters.\n"},
      {{"--uninstall", "--printer", std::string(33, 'N')},
       "setup: --printer: Please enter no more than 32 characters.\n"},
      {{"--install", "--port", "LPT1:", "--older", "maybe"}, "setup: --older takes no, yes or cancel, not \"maybe\"\n"},
      {{"--install"}, "setup: --install needs --port\n"},
      {{"--install", "--uninstall"}, "setup: --install and --uninstall exclude each other\n"},
      {{"--uninstall", "--port", "LPT1:"}, "setup: --port belongs to --install\n"},
      {{"--install", "--port"}, "setup: --port needs a port name\n"},
      {{"--printer", "K310"}, "setup: say --install or --uninstall\n"},
      {{"--install", "--printer", "", "--port", "LPT1:"}, "setup: the printer name is empty\n"},
      {{"--frobnicate"}, "setup: unknown argument \"--frobnicate\"\n"},
      {{"--install", "--port", "LPT1:", "--root"}, "setup: --root needs a directory\n"},
      {{"--root", "", "--install", "--port", "LPT1:"}, "setup: --root needs a directory\n"},
  };
  // A single machine serves all cases, because none of them may touch it.
  SetupMachine machine;
  CountingServices services;
  for (const auto& c : cases) {
    // The trace names the first one or two words, to tell the failing case apart.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const SetupRun run = runSetup(c.args, services);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err + "Try 'setup --help'.\n");
  }
  // Summed over all cases: the spooler was never stopped and no monitor was registered.
  EXPECT_EQ(services.stops, 0);
  EXPECT_FALSE(hasMonitor());
}

// --root picks the machine that is installed into, whatever root the process had before.
TEST(CommandLineRoot, InstallsIntoTheRootItNames) {
  SetupMachine machine;
  CountingServices services;
  // The named root is taken before the process root is moved to "elsewhere". After the run,
  // machineRoot() must be back at the root that --root named.
  const std::string root = machine.machine.root().string();
  platform::setMachineRoot(machine.machine.root() / "elsewhere");
  const SetupRun run = runSetup({"--root", root, "--install", "--port", "LPT1:"}, services);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(platform::machineRoot(), machine.machine.root());
  EXPECT_TRUE(hasMonitor());
}

// Which arguments open the dialogs (and in which root), and which ask for the command line.
TEST(CommandLineRoot, DialogsOpenWithoutArgumentsOrWithARootAlone) {
  // An engaged value means guiRoot picked the dialogs and carries their root, which is empty when
  // none was named. nullopt leaves the words to the command line, including a --root whose
  // directory is empty or missing.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> dialogsRoot;
  } cases[] = {
      {{}, std::string()},
      {{"--root", "/srv/pos"}, std::string("/srv/pos")},
      {{"--root", ""}, std::nullopt},
      {{"--root"}, std::nullopt},
      {{"--root", "/srv/pos", "--uninstall"}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{"--install", "--root"}, std::nullopt},
  };
  // `c` is a copy, so inserting "setup" leaves the const table unchanged.
  for (auto c : cases) {
    c.args.insert(c.args.begin(), "setup");
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(setup::guiRoot(static_cast<int>(c.args.size()), argv.data()), c.dialogsRoot)
        << c.args.size() << " words";
  }
}

TEST(CommandLineUsage, HelpAndVersion) {
  CountingServices services;
  const SetupRun help = runSetup({"--help"}, services);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("setup --install --port PORT"), std::string::npos) << help.out;
  const SetupRun version = runSetup({"--version"}, services);
  EXPECT_EQ(version.status, 0);
  // rfind(prefix, 0) == 0 tests only that the version line starts with the prefix.
  EXPECT_EQ(version.out.rfind("setup (K310 kit) ", 0), 0u) << version.out;
}

}  // namespace
