// The command lines of every tool of the kit: help and version, and each kind of bad usage
// answered with exit status 64 and a reason, before anything is done.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temporary_root.h"
#include "testsupport/test_machine.h"

// Passed as the child's environment to posix_spawn, so each tool sees the same variables as the
// test process.
extern char** environ;

namespace {

// The result of one tool run, read back by every test in this file.
struct Finished {
  // Stays -1 when the pipe or the spawn fails or the child ends without exiting normally, for
  // example when killed by a signal; otherwise it holds the exit status, 0 to 255.
  int status = -1;
  std::string output;  // stdout and stderr together
};

// The CUPS backend veltrane lives under lib/cups/backend of the build tree and every other tool
// under bin, so "vtspool" gives <build>/bin/vtspool.
std::string program(const std::string& name) {
  const auto build = testsupport::buildDirectory();
  return (name == "veltrane" ? build / "lib" / "cups" / "backend" / name : build / "bin" / name).string();
}

// Runs a tool to its end with stdin empty (VELTRANE_ROOT is this test's root).
Finished run(const std::string& name, const std::vector<std::string>& args) {
  // argv[0] must be the full path, because posix_spawn, unlike posix_spawnp, does not search PATH.
  std::vector<std::string> words{program(name)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // data() gives the non-const char* that argv needs; words stays alive until run returns, so the
  // pointers stay valid through the spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends are close-on-exec; the dup2 copies on descriptors 1 and 2 are not, so the child
  // keeps only those two.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that reads stdin gets end of file at once instead of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // stdout and stderr go into one pipe, so their text interleaves in the order the tool wrote it.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent then closes its own write end, so the read loop below ends once the child, the last
  // holder, exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Finished f;
  // With no child there is nothing to wait for, so status stays -1 and output stays empty.
  if (rc != 0) {
    ::close(out[0]);
    return f;
  }
  char buf[4096];
  // Reads until end of file; a read error also ends the loop.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) f.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The output is drained before waitpid, so a child that fills the pipe buffer cannot block while
  // the parent waits on it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

// Each test gets a fresh TestMachine, with the K310 installed before the test body runs.
class ToolArguments : public ::testing::Test {
 protected:
  // Installing the K310 gives the printer K310 on LPT1: that the printers, ports and k310ctl cases
  // expect.
  void SetUp() override { machine_.installK310(); }
  testsupport::TestMachine machine_;
};

// The cases run in order on one shared machine, so state carries over: set-cups K310 Q310 makes
// the next printers line name the queue, and set-cups with an empty queue removes it again.
TEST_F(ToolArguments, EveryToolAnswersHelpVersionAndBadUsageWithItsStatus) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    // An empty piece matches any output, because find("") returns 0.
    const char* says;  // a piece of the output
  };
  const Case cases[] = {
      {"vtspool", {}, 64, "usage: vtspool"},
      {"vtspool", {"--help"}, 0, "usage: vtspool"},
      {"vtspool", {"--version"}, 0, "vtspool (K310 kit) 1."},
      {"vtspool", {"bogus"}, 64, "unknown command bogus"},
      {"vtspool", {"--root"}, 64, "--root needs a directory"},
      {"vtspool", {"--root", ""}, 64, "--root needs a directory"},
      {"vtspool", {"--root", "/tmp"}, 64, "usage: vtspool [--root DIR]"},
      {"vtspool", {"printers", "extra"}, 64, "unexpected argument \"extra\""},
      {"vtspool", {"printers", "--bogus"}, 64, "unknown option --bogus"},
      {"vtspool", {"jobs", "--default"}, 64, "unknown option --default"},
      {"vtspool", {"add-printer", "P", "LPT1:"}, 64, "needs more arguments"},
      {"vtspool", {"add-printer", "P", "LPT1:", "K310", "LPT2:"}, 64, "unexpected argument \"LPT2:\""},
      {"vtspool", {"add-driver", "D", "--monitor"}, 64, "--monitor needs a value"},
      {"vtspool", {"jobs", "--data"}, 0, ""},
      {"vtspool", {"jobs", "--state", "done"}, 64, "--state takes printed, failed or aborted"},
      {"vtspool", {"jobs", "--state", "failed"}, 0, ""},
      {"vtspool", {"purge-jobs"}, 64, "say --all, or which jobs"},
      {"vtspool", {"purge-jobs", "--all", "--through", "3"}, 64, "say --all, or which jobs"},
      {"vtspool", {"purge-jobs", "--through", "x"}, 64, "--through takes a job id"},
      {"vtspool", {"purge-jobs", "--through", "99999999999"}, 64, "--through takes a job id"},
      {"vtspool", {"purge-jobs", "--older-than", "0"}, 64, "--older-than takes a number of days"},
      {"vtspool", {"purge-jobs", "--older-than", "-1"}, 64, "--older-than takes a number of days"},
      {"vtspool", {"purge-jobs", "--older-than", "30"}, 0, "0 job records removed"},
      {"vtspool", {"purge-jobs", "--all"}, 0, "job records removed"},
      {"vtspool", {"ports"}, 0, "LPT1:"},
      {"vtspool", {"printers"}, 0, "K310 (default)  port LPT1:  driver K310\n"},
      {"vtspool", {"set-cups", "K310", "Q310", "/run/q.sock"}, 0, ""},
      {"vtspool", {"printers"}, 0, "K310 (default)  port LPT1:  driver K310  through CUPS queue Q310 on /run/q.sock\n"},
      {"vtspool", {"set-cups", "K310", ""}, 0, ""},
      {"vtspool", {"printers"}, 0, "K310 (default)  port LPT1:  driver K310\n"},
      {"vtspool", {"control", "MVL Language Monitor", "--port", "LPT1:", "status"}, 0, "status"},
      {"k310ctl", {}, 64, "no request"},
      {"k310ctl", {"--help"}, 0, "usage: k310ctl"},
      {"k310ctl", {"--version"}, 0, "k310ctl (K310 kit) 1."},
      {"k310ctl", {"cheque", "--help"}, 0, "usage: k310ctl"},
      {"k310ctl", {"log", "-5"}, 64, "number of lines"},
      {"k310ctl", {"log", "0"}, 64, "number of lines"},
      {"k310ctl", {"log", "5x"}, 64, "number of lines"},
      {"k310ctl", {"log", "5", "6"}, 64, "at most a number"},
      {"k310ctl", {"log", "3"}, 0, ""},
      {"k310ctl", {"--port", "LPT9:", "paper-low", "on"}, 64, "no port \"LPT9:\""},
      {"k310ctl", {"--root"}, 64, "--root needs a directory"},
      {"k310ctl", {"--port"}, 64, "--port needs a port and a request"},
      {"k310ctl", {"--port", "LPT1:"}, 64, "--port needs a port and a request"},
      {"k310ctl", {"paper-low", "maybe"}, 64, "paper-low takes on or off"},
      {"k310ctl", {"paper-low", "on", "--force"}, 64, "unknown option --force"},
      {"k310ctl", {"--port", "lpt1:", "status"}, 0, "status"},
      {"mvl", {}, 64, "usage: mvl"},
      {"mvl", {"--help"}, 0, "usage: mvl"},
      {"mvl", {"--version"}, 0, "mvl (K310 kit) 1."},
      {"mvl", {"bogus"}, 64, "unknown command bogus"},
      {"mvl", {"--root"}, 64, "--root needs a directory"},
      {"mvl", {"--root", "", "status"}, 64, "--root needs a directory"},
      {"mvl", {"--bogus", "cut"}, 64, "unknown option --bogus"},
      {"mvl", {"--timeout", "0", "cut"}, 64, "--timeout takes"},
      {"mvl", {"cut", "extra"}, 64, "wrong number of arguments"},
      {"mvl", {"diag-read", ""}, 64, "diag-read: CODE"},
      {"mvl", {"diag-read", "03 5"}, 64, "diag-read: CODE"},
      {"mvl", {"diag-write", ""}, 64, "diag-write: TEXT"},
      {"mvl", {"drawer", "3"}, 64, "drawer: 1 or 2"},
      {"mvl", {"rt-status", "7"}, 64, "rt-status"},
      {"mvl", {"micr-parse", "P", "keep"}, 64, "micr-parse: PARAMS [store]"},
      {"mvl", {"micr-set-exception", "1", "2", "256"}, 64, "bytes 0 to 255"},
      {"mvl", {"watch", "0"}, 64, "watch: [COUNT]"},
      {"spoolerd", {"--bogus"}, 64, "unknown argument --bogus"},
      {"spoolerd", {"--help"}, 0, "usage: spoolerd [--root DIR]"},
      {"spoolerd", {"--root"}, 64, "--root needs a directory"},
      {"spoolerd", {"--version"}, 0, "spoolerd (K310 kit) 1."},
      // A CUPS backend's statuses are those CUPS reads: 1 is "the job failed".
      {"veltrane", {"--help"}, 0, "job-id user title copies options"},
      {"veltrane", {"--version"}, 0, "(K310 kit) 1."},
      {"veltrane", {"1", "2"}, 1, "Usage:"},
  };
  // A failed expectation reports the tool line, its exit status and the whole output.
  for (const Case& c : cases) {
    std::string line = c.tool;
    // Each argument is wrapped in single quotes so an empty argument still shows in the trace,
    // e.g. vtspool '--root' ''.
    for (const auto& a : c.args) line += " '" + a + "'";
    SCOPED_TRACE(line);
    const Finished f = run(c.tool, c.args);
    EXPECT_EQ(f.status, c.status) << f.output;
    EXPECT_NE(f.output.find(c.says), std::string::npos) << f.output;
  }
}

// The order matters: the accepted and refused runs come first, and the single state query at the
// end must show only the effects of the accepted ones.
TEST_F(ToolArguments, RefusedArgumentsLeaveNothingBehind) {
  // Neither a printer for a port the spooler lacks (nor for another spelling of one it has), nor
  // a cheque whose line is "--help".
  ASSERT_EQ(run("k310ctl", {"status"}).status, 0);  // the printer on LPT1:
  // An unknown port is refused with 64 and must not create a printer for LPT9:.
  ASSERT_EQ(run("k310ctl", {"--port", "LPT9:", "paper-low", "on"}).status, 64);
  ASSERT_EQ(run("k310ctl", {"cheque", "--help"}).status, 0);
  // The lowercase spelling reaches LPT1:'s printer rather than creating a second one, so its
  // receipt paper shows low below.
  ASSERT_EQ(run("k310ctl", {"--port", "lpt1:", "paper-low", "on"}).status, 0);  // LPT1:'s printer
  const Finished state = run("k310ctl", {"state"});
  ASSERT_EQ(state.status, 0) << state.output;
  EXPECT_EQ(state.output.find("LPT9:"), std::string::npos) << state.output;
  EXPECT_EQ(state.output.find("lpt1:"), std::string::npos) << state.output;
  EXPECT_NE(state.output.find("receipt paper: low"), std::string::npos) << state.output;
  EXPECT_EQ(state.output.find("--help"), std::string::npos) << state.output;
  // The slip station still being empty confirms the --help run inserted no cheque.
  EXPECT_NE(state.output.find("slip station: empty"), std::string::npos) << state.output;
}


// Everything in a root: each entry with its size and time of change.
std::string snapshot(const std::filesystem::path& root) {
  // Any error stops the walk instead of throwing, so an unreadable root gives a shorter string.
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    // lstat describes a symbolic link itself, not its target; the nanosecond part of the change
    // time lets a rewrite of the same size within one second still alter the snapshot.
    out += it->path().string() + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec) + "\n";
  }
  return out;
}

// A root that every user could have filled is refused by every tool that would write into it,
// with the same words, before anything is written.
TEST(SquattedRoot, EveryToolThatWritesRefusesItWithTheSameWordsAndWritesNothing) {
  testsupport::TemporaryRoot root("k310-squatted");
  // Mode 0777 lets every user write into the root, which is the condition each tool below must
  // refuse.
  ASSERT_EQ(::chmod(root.path().c_str(), 0777), 0);
  const std::string dll = (testsupport::buildDirectory() / "lib" / "MVLMON.DLL").string();
  // The root's path appears twice: once as the machine root and once as the directory found
  // writable.
  const std::string problem = "the machine root " + root.path().string() + " is refused: " + root.path().string() +
                              " can be written by every user";
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
  };
  // Every vtspool, setup, hubctl and usbplug case expects status 1; k310ctl expects 2.
  const Case cases[] = {
      {"vtspool", {"start"}, 1},
      {"vtspool", {"install-dll", dll}, 1},
      {"vtspool", {"add-monitor", "MVL Language Monitor", "MVLMON.DLL"}, 1},
      {"vtspool", {"add-driver", "K310"}, 1},
      {"vtspool", {"add-printer", "K310", "LPT1:", "K310"}, 1},
      {"vtspool", {"delete-printer", "K310"}, 1},
      {"vtspool", {"set-cups", "K310", "queue"}, 1},
      {"vtspool", {"purge-jobs", "--all"}, 1},
      {"vtspool", {"control", "MVL Language Monitor", "status"}, 1},
      {"setup", {"--install", "--port", "LPT1:"}, 1},
      {"setup", {"--uninstall"}, 1},
      {"hubctl", {"start"}, 1},
      {"hubctl", {"install"}, 1},
      {"usbplug", {"plug", "usb1-1", "K310"}, 1},
      {"k310ctl", {"paper-low", "on"}, 2},
  };
  // Taken once before all cases, so a write by any tool shows up against the untouched root rather
  // than against the previous tool's result.
  const std::string before = snapshot(root.path());
  for (const Case& c : cases) {
    const Finished f = run(c.tool, c.args);
    // Names a case by its tool and first argument only, enough to tell the cases apart in a
    // failure message.
    const std::string what = std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(f.status, c.status) << what << ": " << f.output;
    EXPECT_NE(f.output.find(problem), std::string::npos) << what << ": " << f.output;
    EXPECT_EQ(snapshot(root.path()), before) << what << " wrote into the root";
  }
}

}  // namespace
