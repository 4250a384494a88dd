// k310ctl: drives the emulated K310 behind the MVL language monitor of a machine root, and
// shows its state and log.
//
//   k310ctl [--root <dir>] [--port <port>] <request> [<argument>...]
//   k310ctl [--root <dir>] log [<lines>]
//   k310ctl [--root <dir>] [--port <port>] printed [save <number> <file.png>]
//
// Exit codes: 0 done, 1 the monitor refused the request, 2 the monitor cannot be reached,
// 64 bad usage.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "control.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "platform/spooler.h"

namespace {

// The name under which monitorControl reaches the monitor; the list request of printed save and
// every other request go through it.
constexpr const char* kMonitorName = "MVL Language Monitor";
constexpr int kExitRefused = 1;
constexpr int kExitUnreachable = 2;
constexpr int kExitUsage = 64;
// The largest count log accepts; at seven digits it also bounds the text parseLineCount lets
// through to stoul.
constexpr std::size_t kMaxLogLines = 1000000;

int usage(std::ostream& out, int code) {
  out << "usage: k310ctl [--root <dir>] [--port <port>] <request> [<argument>...]\n"
         "       k310ctl [--root <dir>] log [<lines>]\n"
         "       k310ctl [--root <dir>] [--port <port>] printed save <number> <file.png>\n"
         "         (saves a printed receipt or slip as PNG, and its text beside it as <file>.txt)\n"
         "       k310ctl --help | --version\n\n"
      << "requests: " << mvlmon::controlHelp()
      << "\nexit status: 0 done, 1 the monitor refused, 2 the monitor cannot be reached, 64 bad "
         "usage\n";
  return code;
}

// Prints the problem, then the full usage, both on standard error, and returns 64 so callers can
// return its result directly.
int usageError(const std::string& problem) {
  std::cerr << "k310ctl: " << problem << "\n";
  return usage(std::cerr, kExitUsage);
}

// A count of lines: decimal digits only, 1 to kMaxLogLines.
bool parseLineCount(const std::string& text, std::size_t* count) {
  // More than seven digits is refused before stoul, so the conversion cannot overflow; seven
  // digits can still exceed the limit, for example 9999999, which the range test below refuses.
  if (text.empty() || text.size() > 7 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *count = std::stoul(text);
  return *count >= 1 && *count <= kMaxLogLines;
}

int showLog(const std::vector<std::string>& args) {
  // Forty lines unless a count follows; args[0] is the word log itself.
  std::size_t count = 40;
  if (args.size() > 2) return usageError("log takes at most a number of lines");
  if (args.size() == 2 && !parseLineCount(args[1], &count)) {
    return usageError("log: the number of lines is 1 to " + std::to_string(kMaxLogLines));
  }
  const auto path = platform::runDirectory() / "mvlmon.log";
  std::ifstream file(path);
  if (!file) {
    std::cerr << "k310ctl: no log at " << path.string() << "\n";
    return kExitUnreachable;
  }
  std::deque<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > count) lines.pop_front();
  }
  for (const std::string& line : lines) std::cout << line << "\n";
  return 0;
}

// The port must be one the spooler has, spelt as the spooler spells it: the monitor makes a
// printer for any port name it is told. *port becomes the spooler's spelling.
int checkPort(std::string* port) {
  std::vector<std::string> ports;
  if (!platform::spooler::enumPorts(&ports)) {
    std::cerr << "k310ctl: " << platform::services::failureText(platform::lastError()) << "\n";
    return kExitUnreachable;
  }
  // Ports compare without regard to ASCII case and only at equal length, so a name differing only
  // in case matches and is then replaced by the spooler's own spelling.
  auto same = [&](const std::string& p) {
    return p.size() == port->size() &&
           std::equal(p.begin(), p.end(), port->begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (auto it = std::find_if(ports.begin(), ports.end(), same); it != ports.end()) {
    *port = *it;
    return 0;
  }
  std::string known;
  // Lists every port, comma separated, so the usage error shows what could have been meant.
  for (const auto& p : ports) known += (known.empty() ? "" : ", ") + p;
  return usageError("the spooler has no port \"" + *port + "\" (its ports: " + known + ")");
}

// "printed save <n> <file.png>": finds entry n in the printer's list and copies its image and
// text files.
int savePrinted(const std::string& listRequest, const std::vector<std::string>& words) {
  if (words.size() != 4) return usageError("printed save takes a number and a file name");
  const std::string& number = words[2];
  // At most nine digits, so the stoul below cannot overflow.
  if (number.empty() || number.size() > 9 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return usageError("printed save: \"" + number + "\" is not a number");
  }
  std::string answer;
  // The entries come from the monitor's answer to the ordinary printed request, which for --port
  // carries that port as well.
  if (!platform::spooler::monitorControl(kMonitorName, listRequest, &answer)) {
    std::cerr << "k310ctl: " << platform::services::failureText(platform::lastError()) << "\n";
    return kExitUnreachable;
  }
  // The monitor reports a refusal as an answer starting with "error: " rather than as a failed
  // call, so both must be checked.
  if (answer.rfind("error: ", 0) == 0) {
    std::cerr << answer;
    return kExitRefused;
  }
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string n, kind, size, image, text;
    // Each answer line is read as five blank-separated fields: number, kind, size, image path and
    // text path; lines with fewer fields are passed over, and the number is compared after stoul
    // so that 007 finds entry 7.
    if (!(fields >> n >> kind >> size >> image >> text) || n != std::to_string(std::stoul(number)))
      continue;
    // A dash in the image field marks an entry whose files the printer did not keep.
    if (image == "-") {
      std::cerr << "k310ctl: printed " << n << " was not saved by the printer\n";
      return kExitRefused;
    }
    const std::filesystem::path target = words[3];
    std::filesystem::path textTarget = target;
    // The text lands beside the image with the extension swapped: shots/r.png gives shots/r.txt.
    textTarget.replace_extension(".txt");
    std::error_code ec;
    std::filesystem::copy_file(image, target, std::filesystem::copy_options::overwrite_existing,
                               ec);
    // The text is copied only when the image copy succeeded, and one error code reports whichever
    // failed first.
    if (!ec)
      std::filesystem::copy_file(text, textTarget,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::cerr << "k310ctl: cannot save printed " << n << " as " << target.string() << ": "
                << ec.message() << "\n";
      return kExitRefused;
    }
    std::cout << kind << " " << size << " saved as " << target.string() << " and "
              << textTarget.string() << "\n";
    return 0;
  }
  std::cerr << "k310ctl: the printer has no printed " << number << " (see: k310ctl printed)\n";
  return kExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped; every later index counts from the first real argument.
  std::vector<std::string> args(argv + 1, argv + argc);
  // --help anywhere is a request for help, never an argument (a cheque's MICR line included).
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return usage(std::cout, 0);
    if (arg == "--version") {
      std::cout << "k310ctl (K310 kit) " << KIT_VERSION << "\n";
      return 0;
    }
  }
  // --root is honoured only as the very first word and is removed, so the rest of the parsing sees
  // the line as if it were absent.
  if (!args.empty() && args[0] == "--root") {
    if (args.size() < 2 || args[1].empty()) return usageError("--root needs a directory");
    platform::setMachineRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usageError("no request");
  // The switch to the root's owner comes after the root is known and before the log is read or the
  // monitor is contacted.
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(stderr, "k310ctl: %s\n", why.c_str());
    return 1;
  }
  // log is answered before the option checks below, so it takes no --port and needs no monitor
  // connection.
  if (args[0] == "log") return showLog(args);

  // Options go before the request; a word like an option after it is a mistake.
  const std::size_t firstWord = args[0] == "--port" ? 2 : 0;
  // firstWord is 2 when --port leads, so args[1] is the port and args[2] the request; --port alone
  // or with only a port leaves no request.
  if (args.size() <= firstWord)
    return usageError(firstWord ? "--port needs a port and a request" : "no request");
  // Any word from the request on that starts with two dashes is refused, so --root after --port,
  // for example, is an unknown option.
  for (std::size_t i = firstWord; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) return usageError("unknown option " + args[i]);
  }
  if (firstWord == 2) {
    // checkPort rewrites args[1] in place, so the spooler's spelling is what the monitor later
    // receives.
    if (int rc = checkPort(&args[1])) return rc;
  }
  if (args.size() > firstWord + 1 && args[firstWord] == "printed" &&
      args[firstWord + 1] == "save") {
    // savePrinted asks for the list itself and needs the same port, so the --port prefix is
    // rebuilt for it.
    const std::string listRequest = firstWord == 2 ? "--port " + args[1] + " printed" : "printed";
    return savePrinted(listRequest, std::vector<std::string>(
                                        args.begin() + static_cast<long>(firstWord), args.end()));
  }
  std::string line;
  // The monitor receives the words rejoined with single blanks, --port and its port included.
  for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
  // The line is parsed locally first, so a malformed request is reported as usage error 64 without
  // contacting the monitor.
  const mvlmon::ControlParse parsed = mvlmon::parseControlLine(line);
  if (!parsed.request) return usageError(parsed.error);
  std::string answer;
  if (!platform::spooler::monitorControl(kMonitorName, line, &answer)) {
    std::cerr << "k310ctl: " << platform::services::failureText(platform::lastError()) << "\n";
    return kExitUnreachable;
  }
  if (answer.rfind("error: ", 0) == 0) {
    std::cerr << answer;
    return kExitRefused;
  }
  // The answer is printed as the monitor wrote it, with no newline added.
  std::cout << answer;
  return 0;
}
