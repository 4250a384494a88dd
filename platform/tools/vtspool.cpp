// vtspool: the local spooler and its service from a terminal (start and stop the Spooler
// service, install monitors, drivers and printers, list what the service handled).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/spooler.h"
#include "platform/tool_usage.h"

namespace {

namespace sp = platform::spooler;
// Returned for every refused command line, both for parseArgs problems in main and from usageOf.
constexpr int kExitUsage = platform::ToolUsage::kExitUsage;
namespace fs = std::filesystem;

// Reports a failed spooler, service or registry call with the text of the current last error code
// and returns exit status 1. It must run straight after the failing call, before anything else
// changes that code, which is why setCups stores its registry result with setLastError first.
int fail(const std::string& what) {
  std::fprintf(stderr, "vtspool: %s: %s\n", what.c_str(),
               platform::services::failureText(platform::lastError()).c_str());
  return 1;
}

// Printable ASCII passes through; every other byte becomes \xHH, and so does the backslash itself,
// so each backslash in the output starts an escape. Example: bytes 41 0A 5C print as A\x0A\x5C.
std::string printable(const std::vector<uint8_t>& data) {
  std::string out;
  for (unsigned char c : data) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// A command's words: its positional arguments and the options it allows, checked against
// what the command takes before anything is done.
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;  // "--name" -> value ("" for a flag)
  // Callers index only below the minimum count that parseArgs has already checked.
  const std::string& operator[](std::size_t i) const { return words[i]; }
  std::size_t size() const { return words.size(); }
  // A flag that is present yields an empty string, not the fallback.
  std::string option(const std::string& name, const std::string& fallback = {}) const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
  bool has(const std::string& name) const { return options.count(name) != 0; }
};

// Which root this user's commands reach (--root, VELTRANE_ROOT, the machine's configuration or
// the user's own), and why it cannot be used when it cannot.
int root(const Args&) {
  // The root is printed even when it cannot be used, so the user sees which root was rejected
  // before seeing the reason.
  std::printf("%s\n", platform::machineRoot().c_str());
  if (std::string problem = platform::machineRootProblem(); !problem.empty()) {
    std::fprintf(stderr, "vtspool: %s\n", problem.c_str());
    return 1;
  }
  return 0;
}

int start(const Args&) {
  if (!platform::services::startService("Spooler")) return fail("start Spooler");
  std::printf("Spooler started for %s\n", platform::machineRoot().c_str());
  return 0;
}
int stop(const Args&) {
  if (!platform::services::stopService("Spooler")) return fail("stop Spooler");
  std::printf("Spooler stopped\n");
  return 0;
}
int state(const Args&) {
  platform::services::State s{};
  if (!platform::services::queryServiceState("Spooler", &s)) return fail("query Spooler");
  std::printf("Spooler %s\n", s == platform::services::State::Running ? "running" : "stopped");
  // The exit status answers scripts: 0 when running, 3 for any other state the query reports.
  return s == platform::services::State::Running ? 0 : 3;
}

int printers(const Args&) {
  std::vector<sp::PrinterInfo2> list;
  if (!sp::enumPrinters(&list)) return fail("enumerate printers");
  std::string def;
  // No default printer is an answer too: then none is marked.
  static_cast<void>(sp::getDefaultPrinter(&def));
  for (const auto& p : list) {
    // The route of a printer that is also a CUPS queue (set-cups).
    std::string route;
    // The lookup is per printer and optional. open returns 0 on success, and a printer without the
    // key, or without a non-empty CUPS Queue value, simply gets no route.
    platform::registry::Key key;
    if (platform::registry::Key::open(
            platform::registry::Root::LocalMachine,
            "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + p.printerName, &key) == 0) {
      if (auto queue = key.getString("CUPS Queue"); queue && !queue->empty()) {
        route = "  through CUPS queue " + *queue;
        // A server is shown only together with a queue.
        if (auto server = key.getString("CUPS Server"); server && !server->empty()) {
          route += " on " + *server;
        }
      }
    }
    std::printf("%s%s  port %s  driver %s%s\n", p.printerName.c_str(),
                p.printerName == def ? " (default)" : "", p.portName.c_str(), p.driverName.c_str(),
                route.c_str());
  }
  return 0;
}
int ports(const Args&) {
  std::vector<std::string> list;
  if (!sp::enumPorts(&list)) return fail("enumerate ports");
  for (const auto& p : list) std::printf("%s\n", p.c_str());
  return 0;
}
int drivers(const Args&) {
  std::vector<sp::DriverInfo3> list;
  if (!sp::enumPrinterDrivers(sp::kEnvironment, &list)) return fail("enumerate drivers");
  for (const auto& d : list) {
    std::printf("%s  monitor \"%s\"  data file %s\n", d.name.c_str(), d.monitorName.c_str(),
                d.dataFile.c_str());
  }
  return 0;
}
int monitors(const Args&) {
  std::vector<sp::MonitorInfo2> list;
  if (!sp::enumMonitors(&list)) return fail("enumerate monitors");
  for (const auto& m : list) std::printf("%s  %s\n", m.name.c_str(), m.dllName.c_str());
  return 0;
}
// Declared ahead because jobs and purgeJobs report their own usage errors, and the table it
// searches comes later.
int usageOf(const char* command, const std::string& problem);

int jobs(const Args& a) {
  // An absent --state gives an empty string, which the filter below treats as all states; a
  // --state that is given, even an empty one, must name one of the three.
  const std::string state = a.option("--state");
  if (a.has("--state") && state != "printed" && state != "failed" && state != "aborted") {
    return usageOf("jobs", "--state takes printed, failed or aborted");
  }
  std::vector<sp::JobRecord> list;
  if (!sp::enumJobRecords(&list)) return fail("list jobs");
  const bool withData = a.has("--data");
  for (const auto& j : list) {
    if (!state.empty() && j.state != state) continue;
    std::printf("job %u  %s  printer %s  port %s  \"%s\"  %s  %zu bytes  monitor \"%s\"  %s",
                j.jobId, j.submitted.c_str(), j.printerName.c_str(), j.portName.c_str(),
                j.documentName.c_str(), j.datatype.c_str(), j.data.size(), j.monitorName.c_str(),
                j.state.c_str());
    // Status 0 means no error code was recorded; any other code is shown with its system text.
    if (j.status != 0) {
      std::printf(" (%u: %s)", j.status, platform::systemErrorText(j.status).c_str());
    }
    std::printf("\n");
    if (withData) std::printf("  %s\n", printable(j.data).c_str());
  }
  return 0;
}

// A whole number of at least 1 for an option, or 0 when the text is not one.
uint32_t positive(const std::string& text) {
  // At most ten digits keeps stoull from overflowing or throwing. The range check then drops
  // values above 32 bits: 4294967296 gives 0, 007 gives 7 and 0 gives 0.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const unsigned long long v = std::stoull(text);
  return v >= 1 && v <= 0xFFFFFFFFull ? static_cast<uint32_t>(v) : 0;
}

int purgeJobs(const Args& a) {
  const bool all = a.has("--all");
  // Exactly one way of choosing is allowed: --all alone, or at least one of --through and
  // --older-than. Both together, or neither, make the two sides equal and are refused.
  if (all == (a.has("--through") || a.has("--older-than"))) {
    return usageOf("purge-jobs",
                   "say --all, or which jobs with --through ID and/or --older-than DAYS");
  }
  // These values are passed when an option is absent, and --all passes both: the largest 32-bit id
  // and zero days.
  uint32_t through = 0xFFFFFFFFu, days = 0;
  // The assignment inside the test parses the value only when the option is present; 0 from
  // positive means it was not a whole number from 1.
  if (a.has("--through") && (through = positive(a.option("--through"))) == 0) {
    return usageOf("purge-jobs", "--through takes a job id");
  }
  if (a.has("--older-than") && (days = positive(a.option("--older-than"))) == 0) {
    return usageOf("purge-jobs", "--older-than takes a number of days from 1");
  }
  uint32_t removed = 0;
  if (!sp::purgeJobRecords(through, days, &removed)) return fail("purge jobs");
  std::printf("%u job record%s removed\n", removed, removed == 1 ? "" : "s");
  return 0;
}

int installDll(const Args& a) {
  // hostPathForWriting turns the system-directory path into one on the host, or returns an empty
  // path with the reason in problem.
  const fs::path source = a[0];
  std::string problem;
  const fs::path target = platform::hostPathForWriting(
      platform::systemDirectory() + "\\" + source.filename().string(), &problem);
  if (target.empty()) {
    std::fprintf(stderr, "vtspool: install-dll: %s\n", problem.c_str());
    return 1;
  }
  // Renamed into place: the Spooler service may have the old file loaded, and rewriting a
  // mapped library in place crashes it.
  const fs::path staged = target.string() + ".new";
  std::error_code ec;
  // An existing .new file is replaced. The rename runs only when the copy succeeded, and either
  // failure lands in ec.
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(staged, target, ec);
  if (ec) {
    std::fprintf(stderr, "vtspool: copy %s: %s\n", source.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("%s\\%s\n", platform::systemDirectory().c_str(), source.filename().c_str());
  return 0;
}
int addMonitor(const Args& a) {
  // Both words exist because parseArgs required exactly two.
  if (!sp::addMonitor({a[0], std::nullopt, a[1]})) return fail("add monitor " + a[0]);
  return 0;
}
int addDriver(const Args& a) {
  // The driver's other files are fixed names. The data file defaults to K310.DLL and is listed
  // first among the dependent files, so a --data-file choice is carried there too.
  sp::DriverInfo3 d;
  d.name = a[0];
  d.environment = std::string(sp::kEnvironment);
  d.driverPath = "RASDD.DLL";
  d.dataFile = a.option("--data-file", "K310.DLL");
  d.configFile = "RASDDUI.DLL";
  d.helpFile = "RASDDUI.HLP";
  d.dependentFiles = {d.dataFile, "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"};
  // Without --monitor the driver's monitor name is empty.
  d.monitorName = a.option("--monitor");
  if (!sp::addPrinterDriver(d)) return fail("add driver " + a[0]);
  return 0;
}
int addPrinter(const Args& a) {
  sp::PrinterInfo2 p;
  p.printerName = a[0];
  p.portName = a[1];
  p.driverName = a[2];
  p.printProcessor = "winprint";
  p.datatype = "RAW";
  p.attributes = 1;
  p.priority = 1;
  if (!sp::addPrinter(p)) return fail("add printer " + a[0]);
  // The default is set only after the printer was added; if this step fails, the printer stays
  // added and the tool still exits 1.
  if (a.has("--default") && !sp::setDefaultPrinter(a[0])) return fail("make it the default");
  return 0;
}
int deletePrinter(const Args& a) {
  sp::Printer printer;
  // Deleting needs an opened printer, so a name the spooler does not know fails at the open step.
  if (!sp::openPrinter(a[0], &printer)) return fail("open printer " + a[0]);
  if (!sp::deletePrinter(printer)) return fail("delete printer " + a[0]);
  return 0;
}
int control(const Args& a) {
  std::string request;
  // Joins the words after the monitor with single blanks: control M status now sends "status now".
  // The shell's own spacing between words is not kept.
  for (std::size_t i = 1; i < a.size(); ++i) request += (i > 1 ? " " : "") + a[i];
  std::string answer;
  if (!sp::monitorControl(a[0], request, &answer)) return fail("control " + a[0]);
  // A newline is added only when the answer is non-empty and lacks one, so an empty answer prints
  // nothing.
  std::printf("%s%s", answer.c_str(), answer.empty() || answer.back() == '\n' ? "" : "\n");
  return 0;
}

// A printer whose RAW jobs go through a CUPS queue (see docs/cups.md).
int setCups(const Args& a) {
  platform::registry::Key key;
  const std::string path = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + a[0];
  // Key::open returns an error code instead of setting the last error, so the code is stored
  // before fail reads it.
  if (uint32_t rc =
          platform::registry::Key::open(platform::registry::Root::LocalMachine, path, &key)) {
    platform::setLastError(rc);
    return fail("printer " + a[0]);
  }
  // An empty queue word ('' on the shell) removes the value instead of storing an empty string.
  // The server word is written only after the queue step returned 0.
  uint32_t rc = a[1].empty() ? key.deleteValue("CUPS Queue") : key.setString("CUPS Queue", a[1]);
  if (rc == 0 && a.size() > 2) rc = key.setString("CUPS Server", a[2]);
  // kFileNotFound is accepted, so clearing a printer that has no CUPS Queue value is not an error.
  if (rc != 0 && rc != platform::err::kFileNotFound) {
    platform::setLastError(rc);
    return fail("set the CUPS queue of " + a[0]);
  }
  return 0;
}

struct Command {
  const char* name;
  const char* usage;
  // Both bounds are inclusive; handlers index words below minArgs without checking.
  std::size_t minArgs;
  std::size_t maxArgs;
  std::vector<std::string> flags;   // options without a value
  std::vector<std::string> valued;  // options with a value
  int (*run)(const Args&);
};

// Large enough to act as no limit. parseArgs also reads maxArgs equal to it as the sign that the
// words after the first belong to a request.
constexpr std::size_t kRest = 1024;  // "and any further words"

// The usage listing follows this order, and main runs the first row whose name equals the command
// word.
const Command kCommands[] = {
    {"root",
     "print the machine root in use (exit status 1 when it cannot be used)",
     0,
     0,
     {},
     {},
     root},
    {"start", "start the Spooler service of the machine root", 0, 0, {}, {}, start},
    {"stop", "stop it", 0, 0, {}, {}, stop},
    {"state", "running or stopped (exit status 0 or 3)", 0, 0, {}, {}, state},
    {"printers", "list printers", 0, 0, {}, {}, printers},
    {"ports", "list ports", 0, 0, {}, {}, ports},
    {"drivers", "list printer drivers", 0, 0, {}, {}, drivers},
    {"monitors", "list language monitors", 0, 0, {}, {}, monitors},
    {"jobs",
     "[--data] [--state printed|failed|aborted]  list the jobs the service handled",
     0,
     0,
     {"--data"},
     {"--state"},
     jobs},
    {"purge-jobs",
     "--all | [--through ID] [--older-than DAYS]  remove records of finished jobs",
     0,
     0,
     {"--all"},
     {"--through", "--older-than"},
     purgeJobs},
    {"install-dll", "FILE  copy a monitor DLL into the system directory", 1, 1, {}, {}, installDll},
    {"add-monitor", "NAME DLL  add a language monitor", 2, 2, {}, {}, addMonitor},
    {"add-driver",
     "NAME [--monitor M] [--data-file F]  add a printer driver",
     1,
     1,
     {},
     {"--monitor", "--data-file"},
     addDriver},
    {"add-printer",
     "NAME PORT DRIVER [--default]  add a printer",
     3,
     3,
     {"--default"},
     {},
     addPrinter},
    {"delete-printer", "NAME  delete a printer", 1, 1, {}, {}, deletePrinter},
    {"control",
     "MONITOR REQUEST...  send a control line to a loaded monitor",
     2,
     kRest,
     {},
     {},
     control},
    {"set-cups",
     "PRINTER QUEUE [SERVER]  send the printer's RAW jobs through a CUPS queue ('' clears)",
     2,
     3,
     {},
     {},
     setCups},
};

std::string usageText() {
  std::string text =
      "usage: vtspool [--root DIR] COMMAND [ARGS]\n"
      "       (machine root: --root, else VELTRANE_ROOT, else root= of\n"
      "       /etc/veltrane310/veltrane310.conf, else ~/.local/state/veltrane)\n"
      "       vtspool --help | --version\n";
  for (const auto& c : kCommands) {
    std::string name = c.name;
    // Names are padded to 15 columns so the usage strings line up; a longer name would be followed
    // by a single blank.
    if (name.size() < 15) name.resize(15, ' ');
    text += "  " + name + " " + c.usage + "\n";
  }
  return text +
         "exit status: 0 done, 1 the spooler refused (its reason is printed), 64 bad usage\n";
}

// The usage text, --help and --version, and usage errors.
const platform::ToolUsage& tool() {
  // Built once, on the first call, and then shared by main's help, version and error paths and by
  // the problem report for --root.
  static const platform::ToolUsage usage("vtspool", "vtspool (K310 kit)", KIT_VERSION, usageText());
  return usage;
}

bool listed(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Empty when the words fit the command, else what is wrong. Words after a control request's
// monitor are the request's own, options included; "--" ends the options of any command.
std::string parseArgs(const Command& c, char** first, char** last, Args* out) {
  // optionsEnd turns every later word into a positional word, and request does the same for
  // control once its monitor word is in. control M -v x gives the words M, -v and x, while control
  // -v M is refused as an unknown option.
  bool optionsEnd = false;
  for (char** p = first; p != last; ++p) {
    const std::string word = *p;
    const bool request = c.maxArgs == kRest && !out->words.empty();
    if (!optionsEnd && !request && word == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && !request && word.size() > 1 && word[0] == '-') {
      if (listed(c.flags, word)) {
        out->options[word];
      } else if (listed(c.valued, word)) {
        // The next word is taken as the value even when it starts with '-'.
        if (p + 1 == last) return word + " needs a value";
        out->options[word] = *++p;
      } else {
        return "unknown option " + word + " for " + c.name;
      }
    } else {
      out->words.push_back(word);
    }
  }
  if (out->words.size() < c.minArgs) return std::string(c.name) + " needs more arguments";
  // The message names the first extra word, the one at index maxArgs.
  if (out->words.size() > c.maxArgs) return "unexpected argument \"" + out->words[c.maxArgs] + "\"";
  return {};
}

// It prints only for the matching row, and the usage status is returned whether or not the name is
// found.
int usageOf(const char* command, const std::string& problem) {
  for (const auto& c : kCommands) {
    if (std::strcmp(c.name, command) == 0) {
      std::fprintf(stderr, "vtspool: %s\nusage: vtspool %s %s\n", problem.c_str(), c.name, c.usage);
    }
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // --root is recognised only as the very first argument. The pointer shift then makes the command
  // the second word again, and argv[2] takes the program name so the new argv[0] still names the
  // tool.
  if (argc >= 2 && std::strcmp(argv[1], "--root") == 0) {
    if (argc < 3 || argv[2][0] == '\0') {
      return tool().problem("--root needs a directory");
    }
    platform::setMachineRoot(argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) return tool().error();
  const std::string first = argv[1];
  // --help and --version are answered here, before the command table is searched.
  if (const auto answered = tool().answer(first, true)) return *answered;
  for (const auto& c : kCommands) {
    if (first != c.name) continue;
    Args args;
    // Arguments are checked before acting as the root's owner, so a bad command line exits with
    // the usage status without touching the root.
    if (std::string problem = parseArgs(c, argv + 2, argv + argc, &args); !problem.empty()) {
      std::fprintf(stderr, "vtspool: %s\nusage: vtspool %s %s\n", problem.c_str(), c.name, c.usage);
      return kExitUsage;
    }
    if (std::string why; !platform::actAsRootOwner(&why)) {
      std::fprintf(stderr, "vtspool: %s\n", why.c_str());
      return 1;
    }
    return c.run(args);
  }
  return tool().error(std::string("unknown command ") + argv[1]);
}
