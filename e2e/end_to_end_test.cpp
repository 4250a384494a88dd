// The whole chain as separate processes: the Spooler service with the monitor plug-in, mvl as the
// application using the library, and the emulator's scenario tool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/spooler.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

extern "C" char** environ;

// A program of the build tree, run with the test's machine root, its stdout collected; with
// `withInput` its standard input is a pipe the test writes (else it is inherited).
class Program {
 public:
  explicit Program(std::vector<std::string> argv, bool withInput = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int input[2] = {-1, -1};
    if (withInput && ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      if (withInput) ::dup2(input[0], STDIN_FILENO);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    if (withInput) {
      ::close(input[0]);
      in_ = input[1];
    }
  }
  ~Program() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  bool write(const std::string& text) {
    return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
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
  int in_ = -1;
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
  EXPECT_THAT(read.output(), HasSubstr("\"fields\":{\"transit\":\"021000021\",\"onUs\":\"123456789O 1001\","
                                       "\"account\":\"123456789\",\"serial\":\"1001\",\"amount\":\"\","
                                       "\"auxiliaryOnUs\":\"\"}"));

  // Remote diagnostics: the knife-cut tally counts what happened.
  ASSERT_EQ(run(mvl({"cut"})).status, 0);
  Finished tally = run(mvl({"diag-read", "135"}));
  EXPECT_EQ(tally.status, 0) << tally.output;
  EXPECT_THAT(tally.output, HasSubstr("\"text\":\"1\""));

  // A watch whose connection ends under it (the service stops) ends too, and says so.
  Program ending(mvl({"watch"}));
  ASSERT_TRUE(ending.waitForOutput("watching", std::chrono::seconds(20))) << ending.output();
  // Every connection was shut down: after the service stops, no named object is left and the
  // service's process is gone.
  machine.stopSpooler();
  EXPECT_EQ(ending.finish(), 4) << ending.output();
  EXPECT_THAT(ending.output(), HasSubstr("\"result\":\"CONNECTION_ENDED\""));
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

// While communication with the printer is lost, no command that changes it is reported done: each
// fails at once with the reason, and the same commands are carried out once it is back.
TEST(EndToEnd, CommandsThatChangeThePrinterFailWhileCommunicationIsLost) {
  testsupport::TestMachine machine;
  machine.installK310();
  // In an order in which each can be carried out after the one before (a print before the slip
  // station is chosen).
  const std::vector<std::vector<std::string>> commands = {
      {"drawer", "1"},
      {"cut"},
      {"raw", "receipt line\\n"},
      {"tone"},
      {"reset"},
      {"resume"},
      {"station", "slip"},
      {"rt-request", "1"},
      {"diag-write", "032 \"SN-0042\""},
      {"micr-parse", "T,A"},
      {"micr-set-exception", "5", "1", "2"},
  };

  ASSERT_EQ(run({tool("k310ctl"), "communication", "lost"}).status, 0);
  // At once, each its own process and connection: none of them reaches the printer. The MICR
  // commands claim the reader, which one connection holds at a time, so they come one by one.
  const auto claimsTheReader = [](const std::vector<std::string>& command) {
    return command[0].rfind("micr-", 0) == 0;
  };
  std::vector<std::unique_ptr<Program>> running(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!claimsTheReader(commands[i])) running[i] = std::make_unique<Program>(mvl(commands[i]));
  }
  std::vector<Finished> lost(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (running[i]) {
      const int status = running[i]->finish();
      lost[i] = {status, running[i]->output()};
    }
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (claimsTheReader(commands[i])) lost[i] = run(mvl(commands[i]));
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][0]);
    EXPECT_EQ(lost[i].status, 3) << lost[i].output;
    EXPECT_THAT(lost[i].output, HasSubstr("\"reason\":\"communication with the printer is lost\""))
        << lost[i].output;
    EXPECT_THAT(lost[i].output, HasSubstr("\"result\":\"NOT_CARRIED_OUT\"")) << lost[i].output;
  }
  Finished log = run({tool("k310ctl"), "log", "200"});
  EXPECT_THAT(log.output, HasSubstr("not delivered: communication with the printer is lost")) << log.output;

  ASSERT_EQ(run({tool("k310ctl"), "communication", "back"}).status, 0);
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    Finished done = run(mvl(command));
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_THAT(done.output, HasSubstr("\"result\":\"MVL_OK\"")) << done.output;
  }
}

// The CUPS backend, run as CUPS runs it, fails a job the printer did not print, tells CUPS the
// printer's state on STATE: lines (a warning such as paper low with a job that printed), and
// clears it once the printer is well again.
TEST(EndToEnd, CupsBackendFailsAJobThePrinterDidNotPrintAndReportsTheState) {
  testsupport::TestMachine machine;
  machine.installK310();
  const fs::path job = machine.root() / "job.txt";
  std::ofstream(job) << "a receipt\n";
  ::setenv("DEVICE_URI", "veltrane:/LPT1:", 1);
  const std::string backend = (testsupport::buildDirectory() / "lib" / "cups" / "backend" / "veltrane").string();
  struct Case {
    const char* scenario;
    const char* undo;
    int status;         // 1: CUPS_BACKEND_FAILED
    const char* state;  // the STATE: line of reasons added
  };
  const Case cases[] = {
      {"paper-exhausted on", "paper-exhausted off", 1, "STATE: +media-empty-error\n"},
      {"door open", "door closed", 1, "STATE: +door-open-error,offline-report\n"},
      {"offline", "online", 1, "STATE: +offline-report\n"},
      {"mechanical-error on", "mechanical-error off", 1, "STATE: +offline-report,other-error\n"},
      {"paper-low on", "paper-low off", 0, "STATE: +media-low-report\n"},
  };
  const std::string cleared =
      "STATE: -media-empty-error,media-low-report,door-open-error,offline-report,other-error,media-needed-error\n";
  ::setenv("VELTRANE_BACKEND_PAPER_WAIT", "0", 1);  // out of paper fails at once, as other states do
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_EQ(run({tool("k310ctl"), c.scenario}).status, 0);
    Finished f = run({backend, "7", "user", "receipt", "1", "", job.string()});
    EXPECT_EQ(f.status, c.status) << f.output;
    EXPECT_THAT(f.output, HasSubstr(c.state));
    EXPECT_EQ(f.output.find("ERROR: the job for LPT1: was not printed") != std::string::npos, c.status != 0)
        << f.output;
    ASSERT_EQ(run({tool("k310ctl"), c.undo}).status, 0);
    Finished again = run({backend, "8", "user", "receipt", "1", "", job.string()});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_THAT(again.output, HasSubstr(cleared));
    EXPECT_THAT(again.output, Not(HasSubstr("STATE: +")));
  }
  // A cheque slip station without a slip: paper the job needs, though the byte shows none missing.
  ASSERT_EQ(run({tool("mvl"), "station", "slip"}).status, 0);
  Finished slip = run({backend, "9", "user", "slip", "1", "", job.string()});
  EXPECT_EQ(slip.status, 1) << slip.output;
  EXPECT_THAT(slip.output, HasSubstr("STATE: +media-needed-error\n"));
  ::unsetenv("VELTRANE_BACKEND_PAPER_WAIT");
  ::unsetenv("DEVICE_URI");
}

// Out of receipt paper, the backend keeps the job: CUPS shows media-empty-error while it polls
// the printer, and once paper is loaded the reason goes and the same job prints, without waiting
// for CUPS's retry interval.
TEST(EndToEnd, CupsBackendWaitsForPaperAndClearsTheReasonOnceItIsBack) {
  testsupport::TestMachine machine;
  machine.installK310();
  const fs::path job = machine.root() / "job.txt";
  std::ofstream(job) << "a receipt after the paper came\n";
  ::setenv("DEVICE_URI", "veltrane:/LPT1:", 1);
  const std::string backend = (testsupport::buildDirectory() / "lib" / "cups" / "backend" / "veltrane").string();
  ASSERT_EQ(run({tool("k310ctl"), "paper-exhausted on"}).status, 0);
  Program waiting({backend, "7", "user", "receipt", "1", "", job.string()});
  ASSERT_TRUE(waiting.waitForOutput("is out of paper; the job waits", std::chrono::seconds(60))) << waiting.output();
  ASSERT_EQ(run({tool("k310ctl"), "paper-exhausted off"}).status, 0);
  EXPECT_EQ(waiting.finish(), 0) << waiting.output();
  const std::string out = waiting.output();
  const auto shown = out.find("STATE: +media-empty-error\n");
  const auto cleared = out.find("STATE: -media-empty-error");
  ASSERT_NE(shown, std::string::npos) << out;
  ASSERT_NE(cleared, std::string::npos) << out;
  EXPECT_LT(shown, cleared) << out;
  EXPECT_THAT(out.substr(cleared), Not(HasSubstr("STATE: +media-empty-error"))) << out;
  EXPECT_THAT(out, HasSubstr("INFO: handed to the Spooler service for LPT1:"));
  std::vector<platform::spooler::JobRecord> records;
  ASSERT_TRUE(platform::spooler::enumJobRecords(&records));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().state, "printed");
  EXPECT_EQ(records.back().documentName, "receipt");
  ::unsetenv("DEVICE_URI");
}

// Discovery offers each port once; a job meeting a stopped Spooler service waits for it, and asks
// CUPS to run it again at once (ahead of later jobs) when it does not come back in time.
TEST(EndToEnd, CupsBackendListsEachPortOnceAndWaitsForAStoppedService) {
  testsupport::TestMachine machine;
  machine.installK310();
  platform::spooler::PrinterInfo2 second{"K310 Kitchen", "LPT1:", "K310", "winprint", "RAW", 1, 1};
  ASSERT_TRUE(platform::spooler::addPrinter(second)) << platform::lastError();
  const std::string backend = (testsupport::buildDirectory() / "lib" / "cups" / "backend" / "veltrane").string();

  Finished devices = run({backend});
  EXPECT_EQ(devices.status, 0) << devices.output;
  EXPECT_EQ(devices.output, "direct veltrane:/LPT1: \"K310\" \"K310 on LPT1: (printer K310)\" \"\" \"\"\n");

  const fs::path job = machine.root() / "job.txt";
  std::ofstream(job) << "a receipt\n";
  ::setenv("DEVICE_URI", "veltrane://LPT1%3A", 1);  // the port as the URI's host, percent-encoded
  machine.stopSpooler();
  ::setenv("VELTRANE_BACKEND_WAIT", "0", 1);
  Finished later = run({backend, "7", "user", "receipt", "1", "", job.string()});
  EXPECT_EQ(later.status, 7) << later.output;  // CUPS_BACKEND_RETRY_CURRENT
  EXPECT_THAT(later.output, HasSubstr("STATE: +connecting-to-device\n"));
  EXPECT_THAT(later.output, HasSubstr("not running"));

  ::setenv("VELTRANE_BACKEND_WAIT", "600", 1);
  Program waiting({backend, "8", "user", "receipt", "1", "", job.string()});
  ASSERT_TRUE(waiting.waitForOutput("INFO: waiting for the Spooler service", std::chrono::seconds(60)))
      << waiting.output();
  machine.startSpooler();
  EXPECT_EQ(waiting.finish(), 0) << waiting.output();
  EXPECT_THAT(waiting.output(), HasSubstr("STATE: -connecting-to-device\n"));
  EXPECT_THAT(waiting.output(), HasSubstr("INFO: handed to the Spooler service for LPT1:"));
  std::vector<platform::spooler::JobRecord> records;
  ASSERT_TRUE(platform::spooler::enumJobRecords(&records));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().documentName, "receipt");
  EXPECT_EQ(records.back().state, "printed");
  ::unsetenv("VELTRANE_BACKEND_WAIT");
  ::unsetenv("DEVICE_URI");
}

// Each line of output as a JSON object; a line that is not one fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& output) {
  std::vector<nlohmann::json> objects;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '{') continue;  // words on standard error
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << line;
    if (object.is_object()) objects.push_back(std::move(object));
  }
  return objects;
}

fs::path writeBatch(const testsupport::TestMachine& machine, const std::string& name, const std::string& text) {
  const fs::path file = machine.root() / name;
  std::ofstream(file) << text;
  return file;
}

TEST(EndToEnd, BatchRunsSeveralCommandsOverOneConnectionAndChecksThemAllFirst) {
  testsupport::TestMachine machine;
  machine.installK310();
  const fs::path good = writeBatch(machine, "good", "status\ndrawer 1\n# a comment\n\ncut\ndiag read 135\n");
  Finished batch = run(mvl({"batch", good.string()}));
  EXPECT_EQ(batch.status, 0) << batch.output;
  const auto results = jsonLines(batch.output);
  ASSERT_EQ(results.size(), 4u) << batch.output;
  const char* commands[] = {"status", "drawer 1", "cut", "diag read 135"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].value("command", ""), commands[i]);
    EXPECT_EQ(results[i].value("result", ""), "MVL_OK");
  }
  EXPECT_EQ(results[0].value("online", false), true);
  EXPECT_EQ(results[3].value("text", ""), "1");  // the cut of this batch was counted

  // One connection for the whole batch: the monitor's log shows one initialisation.
  Finished log = run({tool("k310ctl"), "log", "200"});
  std::size_t initialisations = 0;
  for (std::size_t at = 0; (at = log.output.find("initialisation job", at)) != std::string::npos; ++at) {
    ++initialisations;
  }
  EXPECT_EQ(initialisations, 1u) << log.output;

  // A bad line anywhere refuses the whole batch before anything is sent, as for one command.
  std::vector<platform::spooler::JobRecord> before, after;
  ASSERT_TRUE(platform::spooler::enumJobRecords(&before));
  struct Refused {
    const char* text;
    const char* says;
  };
  const Refused refusals[] = {
      {"drawer 2\ndrawer 3\n", "line 2: drawer: 1 or 2"},
      {"cut\nfrobnicate\n", "line 2: unknown command frobnicate"},
      {"watch 3\n", "line 1: watch runs on its own"},
      {"raw 'not closed\n", "line 1: a ' is not closed"},
      {"# only a comment\n", "the batch holds no command"},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.text);
    Finished refused = run(mvl({"batch", writeBatch(machine, "bad", r.text).string()}));
    EXPECT_EQ(refused.status, 64) << refused.output;
    const auto objects = jsonLines(refused.output);
    ASSERT_EQ(objects.size(), 1u) << refused.output;
    EXPECT_EQ(objects[0].value("result", ""), "USAGE");
    EXPECT_THAT(objects[0].value("error", ""), HasSubstr(r.says));
  }
  EXPECT_EQ(run(mvl({"drawer", "3"})).status, 64);
  ASSERT_TRUE(platform::spooler::enumJobRecords(&after));
  EXPECT_EQ(after.size(), before.size());  // no initialisation job: nothing connected
  Finished status = run(mvl({"status"}));
  EXPECT_THAT(status.output, HasSubstr("\"cashDrawer\":true"));  // drawer 1 only, from the good batch

  // The first failing command gives the exit status; the rest still run.
  ASSERT_EQ(run({tool("k310ctl"), "door", "open"}).status, 0);
  Finished mixed = run(mvl({"batch", writeBatch(machine, "mixed", "tone\ncut\ndiag-read 035\n").string()}));
  EXPECT_EQ(mixed.status, 3) << mixed.output;
  const auto mixedResults = jsonLines(mixed.output);
  ASSERT_EQ(mixedResults.size(), 3u) << mixed.output;
  EXPECT_EQ(mixedResults[1].value("result", ""), "NOT_CARRIED_OUT");
  EXPECT_EQ(mixedResults[2].value("result", ""), "MVL_OK");
}

// A command ends as soon as the printer has answered it: mvl's connection ends with its thread
// (the monitor is sent Shutdown) instead of the Shutdown export's fixed 2.5 s of waits, and no
// connection is left behind at the monitor however many runs there were.
TEST(EndToEnd, OneCommandSkipsTheShutdownWaitsAndLeavesNoConnectionBehind) {
  testsupport::TestMachine machine;
  machine.installK310();
  constexpr int kRuns = 4;
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Finished drawer = run(mvl({"drawer", "1"}));
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    ASSERT_EQ(drawer.status, 0) << drawer.output;
  }
  // Not a speed figure (bench/mvl_bench has those): no run can be this quick with the waits.
  EXPECT_LT(fastest, std::chrono::milliseconds(2500));

  Finished log = run({tool("k310ctl"), "log", "400"});
  std::size_t shutdowns = 0;
  std::istringstream lines(log.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("<- ") != std::string::npos && line.find(" Shutdown ") != std::string::npos) ++shutdowns;
  }
  EXPECT_EQ(shutdowns, static_cast<std::size_t>(kRuns)) << log.output;
  // The monitor ends each connection on its Shutdown; none is left.
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    state = run({tool("k310ctl"), "state"}).output;
  } while (state.find("connections: none") == std::string::npos && std::chrono::steady_clock::now() < deadline);
  EXPECT_THAT(state, HasSubstr("connections: none"));
}

// mvl batch - runs each line as it arrives and answers it at once: a script writes a command and
// reads its answer line before it writes the next, over one connection.
TEST(EndToEnd, BatchFromStandardInputAnswersEachLineBeforeTheNextArrives) {
  testsupport::TestMachine machine;
  machine.installK310();
  Program batch(mvl({"batch", "-"}), true);
  const auto answer = std::chrono::seconds(20);  // a regression fails here instead of hanging
  ASSERT_TRUE(batch.write("drawer 1\n"));
  ASSERT_TRUE(batch.waitForOutput("{\"command\":\"drawer 1\",\"result\":\"MVL_OK\"}\n", answer)) << batch.output();
  // A bad line is answered as such, and the connection goes on.
  ASSERT_TRUE(batch.write("drawer 3\n"));
  ASSERT_TRUE(batch.waitForOutput("\"result\":\"USAGE\",\"error\":\"line 2: drawer: 1 or 2", answer)) << batch.output();
  ASSERT_TRUE(batch.write("status\n"));
  ASSERT_TRUE(batch.waitForOutput("\"cashDrawer\":true", answer)) << batch.output();
  batch.closeInput();
  EXPECT_EQ(batch.finish(), 64) << batch.output();  // the bad line's
  EXPECT_EQ(jsonLines(batch.output()).size(), 3u) << batch.output();

  Finished log = run({tool("k310ctl"), "log", "200"});
  std::size_t initialisations = 0;
  for (std::size_t at = 0; (at = log.output.find("initialisation job", at)) != std::string::npos; ++at) {
    ++initialisations;
  }
  EXPECT_EQ(initialisations, 1u) << log.output;
}

// The receipts and slips the emulated printer finished: kind and text file, in order.
std::vector<std::pair<std::string, std::string>> printedSheets() {
  Finished listed = run({tool("k310ctl"), "printed"});
  std::vector<std::pair<std::string, std::string>> sheets;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string number, kind, size, image, text;
    if (!(words >> number >> kind >> size >> image >> text)) continue;
    std::ifstream in(text, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    sheets.emplace_back(kind, content.str());
  }
  return sheets;
}

// mvl print sends text of any length as one print job: on the receipt, cut after it, and on the
// slip; UTF-8 goes to the printer's code page where it has the character.
TEST(EndToEnd, PrintSendsLongTextAsAJobToTheReceiptOrTheSlip) {
  testsupport::TestMachine machine;
  machine.installK310();
  std::string text;
  for (int i = 1; i <= 8; ++i) text += "line " + std::to_string(i) + ": a receipt longer than a raw command\n";
  text += std::string(50, 'w') + "\n";  // wraps after 44
  text += "caf\xC3\xA9 \xE2\x82\xAC" "1\n";  // é is on the code page, € is not
  ASSERT_GT(text.size(), 300u);
  const fs::path file = writeBatch(machine, "receipt.txt", text);

  Finished printed = run(mvl({"print", "--cut", file.string()}));
  ASSERT_EQ(printed.status, 0) << printed.output;
  EXPECT_THAT(printed.output, HasSubstr("\"lines\":11,\"replaced\":1,\"cut\":true")) << printed.output;
  auto sheets = printedSheets();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].first, "receipt");
  const std::string& receipt = sheets[0].second;
  EXPECT_THAT(receipt, HasSubstr("0 0 line 1: a receipt longer than a raw command\n"));
  EXPECT_THAT(receipt, HasSubstr("63 0 line 8: a receipt longer than a raw command\n"));
  EXPECT_THAT(receipt, HasSubstr("72 0 " + std::string(44, 'w') + "\n81 0 wwwwww\n"));
  EXPECT_THAT(receipt, HasSubstr("90 0 caf\x82 ?1\n"));

  // The slip: a printer without one fails the job, and says why; with one it is printed.
  Finished noSlip = run(mvl({"print", "--slip", file.string()}));
  EXPECT_EQ(noSlip.status, 3) << noSlip.output;
  EXPECT_THAT(noSlip.output, HasSubstr("\"reason\":\"no slip in the slip station\"")) << noSlip.output;
  ASSERT_EQ(run({tool("k310ctl"), "slip", "in"}).status, 0);
  Finished slip = run(mvl({"print", "--slip", file.string()}));
  ASSERT_EQ(slip.status, 0) << slip.output;
  sheets = printedSheets();
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[1].first, "slip");
  EXPECT_THAT(sheets[1].second, HasSubstr("72 0 " + std::string(50, 'w') + "\n"));  // 98 to a slip line

  Finished refused = run(mvl({"print", "--cut", "--slip", file.string()}));
  EXPECT_EQ(refused.status, 64) << refused.output;
  EXPECT_EQ(run(mvl({"print", (machine.root() / "missing.txt").string()})).status, 64);
}

// Every command's --json output, failures and usage errors included, is one JSON object a line
// with a "result" text and, for a failure, an "error" text.
TEST(EndToEnd, EveryCommandsJsonOutputParsesToOneSchema) {
  testsupport::TestMachine machine;
  machine.installK310();
  std::string every;
  for (const char* line : {"status", "drawer 1", "drawer 2", "cut", "tone", "reset", "resume",
                           "station slip", "station receipt", "raw 'a line'", "diag-read 035",
                           "diag-write '032 \"SN-1\"'", "micr-claim", "micr-release", "micr-exception 1",
                           "micr-parse P store", "micr-set-exception 1 2 3", "rt-request 1",
                           "rt-status 5", "printer-status", "micr-reread", "micr-read"}) {
    every += std::string(line) + "\n";
  }
  std::vector<std::vector<std::string>> runs = {
      {"--timeout", "2", "batch", writeBatch(machine, "every", every).string()},
      {"drawer", "9"},
      {"--printer", "NOPE", "status"},
  };
  std::size_t objects = 0;
  for (const auto& args : runs) {
    Finished f = run(mvl(args));
    SCOPED_TRACE(f.output);
    for (const nlohmann::json& o : jsonLines(f.output)) {
      ++objects;
      ASSERT_TRUE(o.contains("result")) << o.dump();
      EXPECT_TRUE(o["result"].is_string()) << o.dump();
      EXPECT_EQ(o.contains("error"), o["result"] != "MVL_OK") << o.dump();
      if (o.contains("error")) {
        EXPECT_TRUE(o["error"].is_string()) << o.dump();
      }
    }
  }
  EXPECT_EQ(objects, 22u + 1u + 1u);
}

}  // namespace
