// k310ctl: drives the emulated K310 behind the MVL language monitor of a machine root, and
// shows its state and log.
//
//   k310ctl [--root <dir>] [--port <port>] <request> [<argument>...]
//   k310ctl [--root <dir>] log [<lines>]
//
// Exit codes: 0 done, 1 the monitor refused the request, 2 usage or the monitor cannot be reached.
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "control.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/spooler.h"

namespace {

constexpr const char* kMonitorName = "MVL Language Monitor";

int usage(std::ostream& out, int code) {
  out << "usage: k310ctl [--root <dir>] [--port <port>] <request> [<argument>...]\n"
         "       k310ctl [--root <dir>] log [<lines>]\n\n"
      << "requests: " << mvlmon::controlHelp();
  return code;
}

int showLog(const std::vector<std::string>& args) {
  std::size_t count = 40;
  if (args.size() > 1) {
    try {
      count = std::stoul(args[1]);
    } catch (const std::exception&) {
      return usage(std::cerr, 2);
    }
  }
  const auto path = platform::runDirectory() / "mvlmon.log";
  std::ifstream file(path);
  if (!file) {
    std::cerr << "k310ctl: no log at " << path.string() << "\n";
    return 2;
  }
  std::deque<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > count) lines.pop_front();
  }
  for (const std::string& line : lines) std::cout << line << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--root") {
    platform::setMachineRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage(std::cerr, 2);
  if (args[0] == "--help" || args[0] == "-h") return usage(std::cout, 0);
  if (args[0] == "log") return showLog(args);

  std::string line;
  for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
  const mvlmon::ControlParse parsed = mvlmon::parseControlLine(line);
  if (!parsed.request) {
    std::cerr << "k310ctl: " << parsed.error << "\n";
    return usage(std::cerr, 2);
  }
  std::string answer;
  if (!platform::spooler::monitorControl(kMonitorName, line, &answer)) {
    const uint32_t code = platform::lastError();
    std::cerr << "k310ctl: " << platform::systemErrorText(code) << " (" << code << ")\n";
    return 2;
  }
  if (answer.rfind("error: ", 0) == 0) {
    std::cerr << answer;
    return 1;
  }
  std::cout << answer;
  return 0;
}
