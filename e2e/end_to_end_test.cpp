// The whole chain as separate processes: the Spooler service with the monitor plug-in, mvl as the
// application using the library, and the emulator's scenario tool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/machine_root.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

extern "C" char** environ;

// A program of the build tree, run with the test's machine root, its stdout collected.
class Program {
 public:
  explicit Program(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads output until `text` appears or the time runs out.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  void interrupt() { ::kill(pid_, SIGINT); }

  // Waits for the end and returns the exit status (-1 when killed by a signal).
  int finish() {
    while (readSome(60000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

std::string tool(const char* name) { return (testsupport::buildDirectory() / "bin" / name).string(); }

// Processes other than this one that run with the given machine root.
std::vector<int> processesOfRoot(const fs::path& root) {
  const std::string marker = "VELTRANE_ROOT=" + root.string();
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(env, var, '\0')) {
      if (var == marker) found.push_back(pid);
    }
  }
  return found;
}

struct Finished {
  int status;
  std::string output;
};

Finished run(std::vector<std::string> argv) {
  Program p(std::move(argv));
  const int status = p.finish();
  return {status, p.output()};
}

std::vector<std::string> mvl(std::vector<std::string> args) {
  args.insert(args.begin(), {tool("mvl"), "--json", "--timeout", "20"});
  return args;
}

TEST(EndToEnd, InitialiseCommandStatusMicrDiagnosticsAndShutdownLeaveNothingBehind) {
  testsupport::TestMachine machine;
  machine.installK310();

  Finished status = run(mvl({"status"}));
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_THAT(status.output, HasSubstr("\"cashDrawer\":false"));
  EXPECT_THAT(status.output, HasSubstr("\"result\":\"MVL_OK\""));

  // A command changes the printer, and the next connection sees it in the cached status.
  ASSERT_EQ(run(mvl({"drawer", "1"})).status, 0);
  status = run(mvl({"status"}));
  EXPECT_THAT(status.output, HasSubstr("\"cashDrawer\":true")) << status.output;

  // A scenario event reaches a running application's EASB subscription.
  Program watch(mvl({"watch"}));
  ASSERT_TRUE(watch.waitForOutput("watching", std::chrono::seconds(20))) << watch.output();
  Finished event = run({tool("k310ctl"), "paper-low", "on"});
  ASSERT_EQ(event.status, 0) << event.output;
  EXPECT_TRUE(watch.waitForOutput("\"slot\":\"RECEIPT_PAPER_LOW\",\"value\":1",
                                  std::chrono::seconds(10)))
      << watch.output();
  watch.interrupt();
  EXPECT_EQ(watch.finish(), 0) << watch.output();

  // MICR: the read waits for the cheque the scenario tool inserts, then answers its line.
  Program read(mvl({"micr-read"}));
  ASSERT_TRUE(run({tool("k310ctl"), "cheque", "T021000021T 123456789O 1001"}).status == 0);
  EXPECT_EQ(read.finish(), 0) << read.output();
  EXPECT_THAT(read.output(), HasSubstr("\"text\":\"T021000021T 123456789O 1001\""));

  // Remote diagnostics: the knife-cut tally counts what happened.
  ASSERT_EQ(run(mvl({"cut"})).status, 0);
  Finished tally = run(mvl({"diag-read", "135"}));
  EXPECT_EQ(tally.status, 0) << tally.output;
  EXPECT_THAT(tally.output, HasSubstr("\"text\":\"1\""));

  // Every connection was shut down: after the service stops, no named object is left and the
  // service's process is gone.
  machine.stopSpooler();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(machine.root() / "run" / "objects")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, testing::IsEmpty());
  EXPECT_FALSE(fs::exists(machine.root() / "run" / "spooler.sock"));
  EXPECT_THAT(processesOfRoot(machine.root()), testing::IsEmpty());
}

TEST(EndToEnd, ToolReportsFailuresWithDistinctStatuses) {
  testsupport::TestMachine machine;
  machine.installK310();

  // No such printer: a failure of the setup, told readably.
  Finished noPrinter = run({tool("mvl"), "--printer", "NOPE", "status"});
  EXPECT_EQ(noPrinter.status, 1);
  EXPECT_THAT(noPrinter.output, HasSubstr("NOPE"));

  // A re-read with no cheque ever read: the printer gives no answer, so the wait runs out.
  Finished usage = run({tool("mvl"), "drawer", "3"});
  EXPECT_EQ(usage.status, 64);
  Finished unknown = run({tool("mvl"), "frobnicate"});
  EXPECT_EQ(unknown.status, 64);
}

// A drawer, cut or print the printer dropped is a failure with its reason, never "done"; once the
// printer can do it again, the same command succeeds.
TEST(EndToEnd, CommandThePrinterDidNotCarryOutFailsWithTheReason) {
  testsupport::TestMachine machine;
  machine.installK310();
  struct Case {
    const char* scenario;
    const char* undo;
    std::vector<std::string> command;
    const char* reason;
  };
  const Case cases[] = {
      {"door open", "door closed", {"drawer", "1"}, "the printer's door is open"},
      {"offline", "online", {"cut"}, "the printer is off line"},
      {"knife-error on", "knife-error off", {"drawer", "2"}, "the printer is in error"},
      {"paper-exhausted on", "paper-exhausted off", {"raw", "receipt line\\n"},
       "the receipt paper is exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_EQ(run({tool("k310ctl"), c.scenario}).status, 0);
    Finished refused = run(mvl(c.command));
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr(std::string("\"reason\":\"") + c.reason)) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("\"result\":\"NOT_CARRIED_OUT\"")) << refused.output;
    ASSERT_EQ(run({tool("k310ctl"), c.undo}).status, 0);
    Finished done = run(mvl(c.command));
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_THAT(done.output, HasSubstr("\"result\":\"MVL_OK\"")) << done.output;
  }
  // A cut with the paper exhausted is still carried out: the knife does not need paper.
  ASSERT_EQ(run({tool("k310ctl"), "paper-exhausted on"}).status, 0);
  EXPECT_EQ(run(mvl({"cut"})).status, 0);

  // status says on line or off line, and the status bytes come decoded.
  ASSERT_EQ(run({tool("k310ctl"), "offline"}).status, 0);
  Finished status = run(mvl({"status"}));
  EXPECT_THAT(status.output, HasSubstr("\"online\":false")) << status.output;
  Finished byte = run(mvl({"printer-status"}));
  EXPECT_THAT(byte.output, HasSubstr("\"offLine\":true,\"error\":false,\"receiptPaperLow\":false,"
                                     "\"receiptPaperExhausted\":true")) << byte.output;
}

}  // namespace
