// mvl: drives a K310 through libVeltrane310 from a terminal.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_root.h"
#include "subcommands.h"
#include "session.h"

namespace {

using namespace mvlcli;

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

void printUsage(FILE* to) {
  std::fprintf(to,
               "usage: mvl [options] COMMAND [ARGS]\n"
               "Drives the K310 of this machine root through libVeltrane310.\n\n"
               "options:\n"
               "  --root DIR       the machine root (default: VELTRANE_ROOT, else\n"
               "                   ~/.local/state/veltrane)\n"
               "  --printer NAME   spooler printer (default: the default printer)\n"
               "  --port NAME      printer port (default: the printer's port)\n"
               "  --driver NAME    printer driver (default: the printer's driver)\n"
               "  --timeout SEC    how long to wait for the printer's answers (default 10)\n"
               "  --json           print the result as one JSON object\n"
               "  --help           this text; 'mvl COMMAND --help' describes a command\n"
               "  --version        the kit's version\n\n"
               "commands:\n");
  for (const auto& c : subcommands()) {
    std::string head = std::string(c.name) + (c.usage[0] ? std::string(" ") + c.usage : "");
    std::fprintf(to, "  %-28s %s\n", head.c_str(), c.summary);
  }
  std::fprintf(to,
               "\nexit status: 0 done, 1 the library or the printer refused (the result code's\n"
               "name is printed), 2 no answer in time, 3 a drawer, cut or print the printer did\n"
               "not carry out (off line, in error, out of paper; the reason is printed), 64 bad usage\n");
}

bool takeValue(int& i, int argc, char** argv, std::string* out) {
  if (i + 1 >= argc) return false;
  *out = argv[++i];
  return true;
}

// Returns an empty text, or what is wrong with the command line.
std::string parse(int argc, char** argv, Options& o) {
  int i = 1;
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
  // "micr read" is "micr-read", and so on.
  if ((o.command == "micr" || o.command == "diag" || o.command == "rt") && !o.args.empty()) {
    o.command += "-" + o.args.front();
    o.args.erase(o.args.begin());
  }
  return {};
}

void onSignal(int) { g_interrupted.store(true); }

void print(const Outcome& out, bool json) {
  if (json) {
    std::string line = out.report.asJson();
    if (!out.error.empty()) {
      line.insert(line.size() - 1, std::string(line.size() > 2 ? "," : "") +
                                       "\"error\":" + jsonEscape(out.error));
    }
    std::printf("%s\n", line.c_str());
  } else {
    std::fputs(out.report.asText().c_str(), stdout);
    if (!out.error.empty()) std::fprintf(stderr, "mvl: %s\n", out.error.c_str());
  }
  std::fflush(stdout);
}

// The whole session runs on a thread of its own, as an application's printer thread would:
// the library keeps connections per thread.
int run(const Options& o) {
  Outcome out;
  Target target = o.target;
  if (std::string problem = resolveTarget(target); !problem.empty()) {
    out.exitStatus = kExitLibraryFailure;
    out.error = problem;
    print(out, o.json);
    return out.exitStatus;
  }
  const Subcommand* command = findSubcommand(o.command);
  {
    Session session(target, std::chrono::seconds(o.timeoutSeconds));
    const int rc = session.open();
    if (rc == Session::kTimedOut) {
      out.exitStatus = kExitTimeout;
      out.error = "the printer " + target.printer + " on " + target.port +
                  " did not answer the initialisation in time";
    } else if (rc != MVL_OK) {
      out.exitStatus = kExitLibraryFailure;
      out.error = "MVLSystem_Initialize failed: " + resultName(rc) + " (" + std::to_string(rc) + ")";
    } else {
      out = command->run(session, o.args);
    }
  }  // shuts the connection down
  print(out, o.json);
  return out.exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::string problem = parse(argc, argv, o); !problem.empty()) {
    std::fprintf(stderr, "mvl: %s\n", problem.c_str());
    printUsage(stderr);
    return kExitUsage;
  }
  if (o.version) {
    std::printf("mvl (K310 kit) %s\n", KIT_VERSION);
    return kExitOk;
  }
  if (o.command.empty()) {
    printUsage(o.help ? stdout : stderr);
    return o.help ? kExitOk : kExitUsage;
  }
  const Subcommand* command = findSubcommand(o.command);
  if (!command) {
    std::fprintf(stderr, "mvl: unknown command %s\n", o.command.c_str());
    printUsage(stderr);
    return kExitUsage;
  }
  if (o.help) {
    std::printf("usage: mvl [options] %s %s\n%s\n", command->name, command->usage, command->summary);
    return kExitOk;
  }
  std::string problem = o.args.size() < command->minArgs || o.args.size() > command->maxArgs
                            ? "wrong number of arguments"
                            : command->check(o.args);
  if (!problem.empty()) {
    std::fprintf(stderr, "mvl: %s\nusage: mvl [options] %s %s\n", problem.c_str(), command->name,
                 command->usage);
    return kExitUsage;
  }
  if (!o.root.empty()) platform::setMachineRoot(o.root);
  g_jsonOutput = o.json;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  int status = kExitOk;
  std::thread session([&] { status = run(o); });
  session.join();
  return status;
}
