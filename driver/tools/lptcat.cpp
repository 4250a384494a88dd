// lptcat: writes a file to an LPT port of the machine root (\\.\LPTn served by a driver host),
// or asks the port for its printer's device ID or parallel status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devicefile/device_file.h"
#include "platform/machine_root.h"
#include "platform/tool_usage.h"

namespace {

// Device-control codes that printStatus and printDeviceId pass to deviceControl.
constexpr uint32_t kParQueryInformation = 0x00160004;
constexpr uint32_t kParQueryDeviceId = 0x0016000C;

// The usage text, --help and --version, and usage errors.
const platform::ToolUsage& tool() {
  // Built once, on the first call, as a function-local static, so every caller shares the same
  // ToolUsage.
  static const platform::ToolUsage usage(
      "lptcat", "lptcat", KIT_VERSION,
      "usage: lptcat [--root DIR] [--block BYTES] PORT [FILE]\n"
      "       lptcat [--root DIR] --device-id PORT\n"
      "       lptcat [--root DIR] --status PORT\n"
      "       lptcat --help | --version\n"
      "Writes FILE (or standard input) to PORT (LPT1 or \\\\.\\LPT1) in writes of BYTES\n"
      "(default 4096, at most 1048576); --device-id prints the printer's IEEE 1284 device ID,\n"
      "--status the parallel status byte (0x80 selected, 0x08 off line, 0x04 paper empty).\n"
      "The machine root is --root, else VELTRANE_ROOT, else the root that\n"
      "/etc/veltrane310/veltrane310.conf names, else ~/.local/state/veltrane.\n"
      "exit status: 0 done, 1 the port refused or cannot be reached, 64 bad usage\n");
  return usage;
}

// Gives refused a sentence for each status listed here. Any other status gets the generic text,
// while refused still prints the raw code.
std::string statusText(int32_t status) {
  switch (static_cast<uint32_t>(status)) {
    case 0xC0000034:
      return "no such port (is the driver host running and the printer plugged in?)";
    case 0xC0000022:
      return "the port is open in another program";
    case 0xC0000010:
      return "the port's printer is unplugged";
    case 0x8000000E:
      return "the printer is out of paper";
    case 0x80000011:
      return "the printer is busy";
    case 0x80000010:
      return "the printer is off line";
    case 0xC0000120:
      return "the request was cancelled";
    case 0xC000009D:
      return "the printer was unplugged";
    case 0xC0000001:
      return "the printer did not answer";
    case 0xC000014B:
      return "the driver host serving the port went away (is its service running?)";
    default:
      return "the driver refused the request";
  }
}

// Prints "lptcat: WHAT: TEXT (status 0x...)" to stderr and returns exit status 1, so callers can
// return its result directly.
int refused(const char* what, int32_t status) {
  std::fprintf(stderr, "lptcat: %s: %s (status 0x%08X)\n", what, statusText(status).c_str(),
               static_cast<unsigned>(status));
  return 1;
}

std::string portName(const std::string& port) {
  return port.rfind("\\", 0) == 0 ? port : "\\\\.\\" + port;
}

// What the command line asks for.
struct Request {
  std::vector<std::string> args;  // PORT [FILE]
  unsigned long block = 4096;
  std::string query;  // "--device-id", "--status" or none
};

// Reads the options; the status to exit with when there is nothing more to do.
std::optional<int> readOptions(Request& request) {
  std::vector<std::string>& args = request.args;
  // Options are read only while the first remaining argument begins with "--", and each is erased
  // once consumed, so args ends up holding just PORT [FILE]; an option placed after PORT is taken
  // as PORT or FILE. A "--root" with no value, or an empty one, falls through to "unknown option".
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (const auto answered = tool().answer(args[0])) return *answered;
    if (args[0] == "--root" && args.size() >= 2 && !args[1].empty()) {
      platform::setMachineRoot(args[1]);
      args.erase(args.begin(), args.begin() + 2);
    } else if (args[0] == "--block" && args.size() >= 2) {
      char* end = nullptr;
      errno = 0;
      // errno is cleared first so that an out-of-range value is caught through errno. end must
      // reach the string's end, so "12k" is refused, and "-1" wraps to a huge value that fails the
      // upper bound.
      request.block = std::strtoul(args[1].c_str(), &end, 10);
      if (args[1].empty() || *end || errno || request.block == 0 || request.block > 1048576) {
        return tool().problem("--block needs a number of bytes from 1 to 1048576");
      }
      args.erase(args.begin(), args.begin() + 2);
    } else if (args[0] == "--device-id" || args[0] == "--status") {
      request.query = args[0];
      args.erase(args.begin());
    } else {
      std::fprintf(stderr, "lptcat: unknown option '%s'\n", args[0].c_str());
      return tool().error();
    }
  }
  // Exactly one or two arguments are accepted, and a query takes PORT alone, so "--status LPT1 x"
  // is a usage error.
  if (args.empty() || args.size() > 2 || (!request.query.empty() && args.size() != 1)) {
    return tool().error();
  }
  return std::nullopt;
}

int printDeviceId(devicefile::DeviceFile& port) {
  std::vector<uint8_t> id(1000);
  auto r = port.deviceControl(kParQueryDeviceId, nullptr, 0, id.data(),
                              static_cast<uint32_t>(id.size()));
  if (r.status != 0) return refused("reading the device ID", r.status);
  // The ID's length counts its own two bytes: the text ends before the last two.
  size_t n = r.information >= 2 ? r.information - 2 : 0;
  std::string text(reinterpret_cast<const char*>(id.data()), n);
  std::printf("%s\n", text.c_str());
  return 0;
}

int printStatus(devicefile::DeviceFile& port) {
  uint8_t answer = 0;
  auto r = port.deviceControl(kParQueryInformation, nullptr, 0, &answer, 1);
  if (r.status != 0) return refused("reading the status", r.status);
  std::printf("0x%02X\n", answer);
  return 0;
}

// Writes all of `in` in writes of at most `block` bytes; the exit status.
int copy(FILE* in, devicefile::DeviceFile& port, const std::string& portText, unsigned long block) {
  // The buffer is sized once to block, so no single write offers more than block bytes.
  std::vector<uint8_t> buffer(block);
  size_t n;
  // The loop ends when fread returns 0, at end of file or on a read error.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    size_t done = 0;
    // The port may take fewer bytes than offered; the rest of the chunk is offered again from
    // done. For example, a 4096-byte chunk taken as 1000 bytes and then 3096.
    while (done < n) {
      auto r = port.write(buffer.data() + done, static_cast<uint32_t>(n - done));
      if (r.status != 0) return refused(("writing to " + portText).c_str(), r.status);
      // A write that succeeds but takes nothing is reported with the status that statusText calls
      // "did not answer", rather than being retried for ever.
      if (r.information == 0)
        return refused(("writing to " + portText).c_str(), static_cast<int32_t>(0xC0000001));
      done += r.information;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Request request;
  request.args.assign(argv + 1, argv + argc);
  const std::vector<std::string>& args = request.args;
  // A lone argument is offered to tool().answer first, so that "lptcat --help" is answered before
  // anything else runs.
  if (args.size() == 1) {
    if (const auto answered = tool().answer(args[0])) return *answered;
  }
  if (const std::optional<int> exit = readOptions(request)) return *exit;
  // Runs after readOptions, so a --root given there is already in effect.
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(stderr, "lptcat: %s\n", why.c_str());
    return 1;
  }

  std::unique_ptr<devicefile::DeviceFile> port;
  int32_t status = devicefile::DeviceFile::open(portName(args[0]), &port);
  if (status != 0) return refused(("cannot open " + args[0]).c_str(), status);
  // Queries return before any input is opened, so FILE is never read with them.
  if (request.query == "--device-id") return printDeviceId(*port);
  if (request.query == "--status") return printStatus(*port);

  FILE* in = stdin;
  // With no FILE, or with "-", standard input is copied.
  if (args.size() == 2 && args[1] != "-") {
    in = std::fopen(args[1].c_str(), "rb");
    if (!in) {
      std::fprintf(stderr, "lptcat: cannot read %s: %s\n", args[1].c_str(), std::strerror(errno));
      return 1;
    }
  }
  const int result = copy(in, *port, args[0], request.block);
  // Standard input is left open; only a file opened here is closed.
  if (in != stdin) std::fclose(in);
  return result;
}
