// mvl: drives a K310 through libVeltrane310 from a terminal.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "platform/machine_root.h"
#include "session.h"
#include "subcommands.h"

namespace {

using namespace mvlcli;

// Everything parse gathers from the command line; timeoutSeconds lies within 1 to 86400 once parse
// has accepted it.
struct Options {
  Target target;
  long timeoutSeconds = 10;
  bool json = false;
  bool help = false;
  bool version = false;
  std::string root;
  std::string command;
  std::vector<std::string> args;
};

// Shown after a batch usage error, as the last part of usageError's message.
constexpr const char* kBatchUsage = "usage: mvl [options] batch [FILE|-]\n";
constexpr const char* kBatchHelp =
    "usage: mvl [options] batch [FILE|-]\n"
    "Runs several commands over one connection: one command a line, from FILE or standard\n"
    "input, written as on mvl's command line (quote with '...' or \"...\"); blank lines and\n"
    "lines starting with # are skipped. Prints one result line per command, at once (with\n"
    "--json one object, its first field \"command\").\n"
    "FILE: every line is checked before the connection opens; a bad line refuses the batch.\n"
    "Standard input: each line runs as soon as it arrives, so a script can keep one\n"
    "connection and feed it commands; a bad line gets a result line of its own (USAGE) and\n"
    "the batch goes on.\n"
    "Exit status: the first failing command's (64 for a bad line), else 0.\n\n"
    "examples:\n"
    "  printf 'status\\ndrawer 1\\ncut\\n' | mvl --json batch\n"
    "  coproc MVL { mvl batch -; }; echo 'drawer 1' >&${MVL[1]}; read -r answer <&${MVL[0]}\n";

void printUsage(FILE* to) {
  std::fprintf(to,
               "usage: mvl [options] COMMAND [ARGS]\n"
               "Drives the K310 of this machine root through libVeltrane310.\n\n"
               "options:\n"
               "  --root DIR       the machine root (default: VELTRANE_ROOT, else\n"
               "                   the root that /etc/veltrane310/veltrane310.conf names,\n"
               "                   else ~/.local/state/veltrane)\n"
               "  --printer NAME   spooler printer (default: the default printer)\n"
               "  --port NAME      printer port (default: the printer's port)\n"
               "  --driver NAME    printer driver (default: the printer's driver)\n"
               "  --timeout SEC    how long to wait for the printer's answers (default 10)\n"
               "  --json           print the result as one JSON object\n"
               "  --help           this text; 'mvl COMMAND --help' describes a command\n"
               "  --version        the kit's version\n\n"
               "commands:\n");
  for (const auto& c : subcommands()) {
    // A command without usage text prints its name alone, with no trailing blank.
    std::string head = std::string(c.name) + (c.usage[0] ? std::string(" ") + c.usage : "");
    std::fprintf(to, "  %-28s %s\n", head.c_str(), c.summary);
  }
  // The second line of the summary is indented 31 columns, the two leading blanks plus the 28-wide
  // name column plus one blank, so it lines up under the first.
  std::fprintf(to, "  %-28s %s\n", "batch [FILE|-]",
               "run the commands of FILE (or standard input, each as it arrives), one a\n"
               "                               line, over one connection; one result line each");
  std::fprintf(to,
               "\nexit status: 0 done, 1 the library or the printer refused (the result code's\n"
               "name is printed), 2 no answer in time, 3 a command the printer did not carry out\n"
               "(communication lost, off line, in error, out of paper; the reason is printed),\n"
               "4 watch's connection ended (the service stopped), 64 bad usage\n");
}

bool takeValue(int& i, int argc, char** argv, std::string* out) {
  // On success i is moved onto the value, so the loop's increment steps past it.
  if (i + 1 >= argc) return false;
  *out = argv[++i];
  return true;
}

// Returns an empty text, or what is wrong with the command line.
std::string parse(int argc, char** argv, Options& o) {
  int i = 1;
  // --root is taken only before the command word; after it, --root and any unknown word starting
  // with a dash become command arguments, while --printer, --port, --driver, --timeout, --json,
  // --help and --version are taken wherever they appear.
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    std::string value;
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--root" && o.command.empty()) {
      if (!takeValue(i, argc, argv, &o.root) || o.root.empty()) return "--root needs a directory";
    } else if (a == "--printer") {
      if (!takeValue(i, argc, argv, &o.target.printer)) return "--printer needs a name";
    } else if (a == "--port") {
      if (!takeValue(i, argc, argv, &o.target.port)) return "--port needs a name";
    } else if (a == "--driver") {
      if (!takeValue(i, argc, argv, &o.target.driver)) return "--driver needs a name";
    } else if (a == "--timeout") {
      if (!takeValue(i, argc, argv, &value)) return "--timeout needs seconds";
      char* end = nullptr;
      // An empty value leaves end at the terminating zero and gives 0, which the range test
      // refuses; trailing text such as 5s is refused by the end check.
      o.timeoutSeconds = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || o.timeoutSeconds < 1 || o.timeoutSeconds > 86400) {
        return "--timeout takes 1 to 86400 seconds";
      }
    } else if (a.size() > 1 && a[0] == '-' && o.command.empty()) {
      return "unknown option " + a;
    } else if (o.command.empty()) {
      o.command = a;
    } else if (a == "--help") {
      o.help = true;
    } else {
      o.args.push_back(a);
    }
  }
  return {};
}

// Only stores the flag: StreamedBatch notices it within one 100 ms poll slice, and run stops after
// the command in progress.
void onSignal(int) { g_interrupted.store(true); }

// One result: its fields, then "error" when it failed. A batch's results start with the
// command they answer and take one line each.
void print(const Outcome& out, bool json, const std::string* batchCommand = nullptr) {
  if (json) {
    // asJson gives an object in braces, so text goes in just after the opening brace, and a size
    // above 2 means the object is not empty and needs a comma: {} becomes {"command":"status"},
    // {"result":"OK"} becomes {"command":"status","result":"OK"}.
    std::string line = out.report.asJson();
    if (batchCommand)
      line.insert(1, jsonEscape("command") + ":" + jsonEscape(*batchCommand) +
                         (line.size() > 2 ? "," : ""));
    if (!out.error.empty()) {
      // The error goes before the closing brace; the size is taken after any command field was
      // added, so with a batch command there is always a comma.
      line.insert(line.size() - 1,
                  std::string(line.size() > 2 ? "," : "") + "\"error\":" + jsonEscape(out.error));
    }
    std::printf("%s\n", line.c_str());
  } else if (batchCommand) {
    std::string line = *batchCommand + ": " + out.report.asLine();
    // The error is escaped so that a multi-line message still yields one result line per command.
    if (!out.error.empty()) line += " error=" + jsonEscape(out.error);
    std::printf("%s\n", line.c_str());
  } else {
    std::fputs(out.report.asText().c_str(), stdout);
    // A single command prints its report on standard output and its error apart on standard error.
    if (!out.error.empty()) std::fprintf(stderr, "mvl: %s\n", out.error.c_str());
  }
  std::fflush(stdout);
}

// A usage error: in words on standard error, and with --json also as a result object.
int usageError(const std::string& problem, const std::string& usageLine, bool json) {
  // usageLine ends in its own newline, so it follows the problem directly.
  std::fprintf(stderr, "mvl: %s\n%s", problem.c_str(), usageLine.c_str());
  if (json) {
    Outcome out;
    out.exitStatus = kExitUsage;
    out.report.text("result", "USAGE");
    out.error = problem;
    print(out, true);
  }
  return kExitUsage;
}

// Where a run's commands come from: one command, a checked FILE, or standard input as it comes.
struct Steps {
  // Exactly one is used: streamed is set for standard input, otherwise listed holds the checked
  // steps, a single command included.
  std::vector<BatchStep> listed;
  std::unique_ptr<StreamedBatch> streamed;
};

// Resolves the printer and opens the connection; false with the failure in *out.
bool openConnection(Session& session, Outcome* out) {
  const Target& target = session.target();
  const int rc = session.open();
  if (rc == MVL_OK) return true;
  // A timeout and a library failure map to different exit statuses and results; for a library
  // failure the code and its name go into the error text.
  out->exitStatus = rc == Session::kTimedOut ? kExitTimeout : kExitLibraryFailure;
  out->report.text("result", rc == Session::kTimedOut ? "timeout" : resultName(rc));
  out->error = rc == Session::kTimedOut ? "the printer " + target.printer + " on " + target.port +
                                              " did not answer the initialisation in time"
                                        : "MVLSystem_Initialize failed: " + resultName(rc) + " (" +
                                              std::to_string(rc) + ")";
  return false;
}

// The session runs on a thread of its own, as an application's printer thread would: the
// library keeps connections per thread, and ends this one as the thread ends (session.h). The
// connection opens at the first command that needs it. A batch of one is a plain run. The exit
// status is the first failure's, else 0.
int run(const Options& o, Session& session, Steps& steps, bool batch) {
  int status = kExitOk;
  // Keeps the first failure's status; later failures do not replace it.
  const auto note = [&status](int s) {
    if (status == kExitOk) status = s;
  };
  bool resolved = false;
  bool ran = false;
  for (std::size_t i = 0;; ++i) {
    BatchStep step;
    if (steps.streamed) {
      std::string problem;
      // g_interrupted is handed in as the stop flag, so a signal ends a batch that waits for its
      // next line.
      const StreamedBatch::Next next = steps.streamed->next(&step, &problem, g_interrupted);
      if (next == StreamedBatch::Next::End) {
        if (!problem.empty()) {
          std::fprintf(stderr, "mvl: %s\n", problem.c_str());
          note(kExitLibraryFailure);
        }
        break;
      }
      if (next == StreamedBatch::Next::Problem) {
        Outcome out;
        out.exitStatus = kExitUsage;
        out.report.text("result", "USAGE");
        out.error = problem;
        // A bad streamed line gets its own result line, tagged with the line's text, and the batch
        // goes on; ran is set so a stream of only bad lines is not reported as empty.
        print(out, o.json, &step.text);
        note(out.exitStatus);
        ran = true;
        continue;
      }
    } else {
      if (i >= steps.listed.size()) break;
      step = steps.listed[i];
    }
    ran = true;
    // The printer is resolved once, at the first real step, so a batch that holds no command never
    // consults the spooler; a failure ends the run at once with NO_PRINTER.
    if (!resolved) {
      Target target = o.target;
      if (std::string problem = resolveTarget(target); !problem.empty()) {
        Outcome out;
        out.exitStatus = kExitLibraryFailure;
        out.report.text("result", "NO_PRINTER");
        out.error = problem;
        print(out, o.json);
        return out.exitStatus;
      }
      session.setTarget(std::move(target));
      resolved = true;
    }
    // Commands that do not connect run without an open session; the first one that does opens it,
    // and a failed open ends the run with the status noted so far.
    if (step.command->connects && !session.isOpen()) {
      Outcome out;
      if (!openConnection(session, &out)) {
        print(out, o.json);
        note(out.exitStatus);
        return status;
      }
    }
    const Outcome out = step.command->run(session, step.args);
    // Results carry the step's text only in a batch, so a plain run prints as a plain command.
    print(out, o.json, batch ? &step.text : nullptr);
    note(out.exitStatus);
    // The check follows the command, so an interrupt lets the command in progress finish and print
    // its result.
    if (g_interrupted.load()) break;
  }
  // An empty standard input is a usage error unless a signal ended the wait; an empty FILE was
  // already refused by readBatch.
  if (!ran && steps.streamed && !g_interrupted.load()) {
    return usageError("the batch holds no command", kBatchUsage, o.json);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // A bad command line prints the problem and the general usage, whatever --json says.
  if (std::string problem = parse(argc, argv, o); !problem.empty()) {
    std::fprintf(stderr, "mvl: %s\n", problem.c_str());
    printUsage(stderr);
    return kExitUsage;
  }
  // --version wins over --help and over any command.
  if (o.version) {
    std::printf("mvl (K310 kit) %s\n", KIT_VERSION);
    return kExitOk;
  }
  if (o.command.empty()) {
    printUsage(o.help ? stdout : stderr);
    return o.help ? kExitOk : kExitUsage;
  }
  Steps steps;
  const bool batch = o.command == "batch";
  if (batch) {
    if (o.help) {
      std::printf("%s", kBatchHelp);
      return kExitOk;
    }
    if (o.args.size() > 1)
      return usageError("batch takes one FILE (or - for standard input)", kBatchUsage, o.json);
    // No FILE and a dash both mean standard input, read as it arrives; a FILE is read and checked
    // whole before anything connects.
    if (o.args.empty() || o.args[0] == "-") {
      steps.streamed = std::make_unique<StreamedBatch>(STDIN_FILENO);
    } else {
      std::ifstream file(o.args[0]);
      const std::string problem =
          file ? readBatch(file, &steps.listed) : "cannot read the batch file " + o.args[0];
      if (!problem.empty()) return usageError(problem, kBatchUsage, o.json);
    }
  } else {
    BatchStep step;
    std::string name = o.command;
    step.args = o.args;
    // A single command becomes a one-step list, so run handles it as it handles a batch, with
    // batch false.
    step.command = findSubcommand(&name, &step.args);
    if (!step.command) {
      std::fprintf(stderr, "mvl: unknown command %s\n", o.command.c_str());
      printUsage(stderr);
      return kExitUsage;
    }
    // --help after a known command describes that command instead of running it.
    if (o.help) {
      std::printf("usage: mvl [options] %s %s\n%s\n%s", step.command->name, step.command->usage,
                  step.command->summary, commandHelp(step.command->name));
      return kExitOk;
    }
    if (std::string problem = checkArguments(*step.command, step.args); !problem.empty()) {
      return usageError(problem,
                        std::string("usage: mvl [options] ") + step.command->name + " " +
                            step.command->usage + "\n",
                        o.json);
    }
    steps.listed.push_back(std::move(step));
  }
  // The machine root is set before switching to its owner, and both happen only after the command
  // line and any batch FILE passed their checks.
  if (!o.root.empty()) platform::setMachineRoot(o.root);
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(stderr, "mvl: %s\n", why.c_str());
    return kExitLibraryFailure;
  }
  g_jsonOutput = o.json;
  // The handlers are in place before the session thread starts, so a signal during any command
  // sets the flag rather than ending the process.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  int status = kExitOk;
  Session session(std::chrono::seconds(o.timeoutSeconds));
  // status is written by the thread and read only after join, which orders the two.
  std::thread thread([&] { status = run(o, session, steps, batch); });
  thread.join();
  return status;
}
