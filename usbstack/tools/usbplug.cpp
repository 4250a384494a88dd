// usbplug: plugs emulated USB printers into a running driver host, pulls them out, lists them
// and shows what each received. A way to try a driver without hardware.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devicefile/device_file.h"
#include "devicefile/wire.h"
#include "platform/machine_root.h"
#include "platform/tool_usage.h"

namespace {

// The usage text, --help and --version, and usage errors.
const platform::ToolUsage& tool() {
  // Built once, on the first call, and shared by every later call.
  static const platform::ToolUsage usage(
      "usbplug", "usbplug", KIT_VERSION,
      "usage: usbplug [--root DIR] [--service NAME] plug LOCATION [FILE] [KEY=VALUE...]\n"
      "       usbplug [--service NAME] unplug ID\n"
      "       usbplug [--service NAME] list\n"
      "       usbplug [--service NAME] received ID [--hex]\n"
      "       usbplug [--service NAME] port-status ID BYTE\n"
      "       usbplug [--service NAME] mode ID take|stall|nak [MILLISECONDS]\n"
      "       usbplug [--service NAME] feed ID TEXT\n"
      "       usbplug --help | --version\n"
      "Talks to the driver host of the machine root (--root, else VELTRANE_ROOT, else the root\n"
      "that /etc/veltrane310/veltrane310.conf names, else ~/.local/state/veltrane); --service "
      "picks one when\n"
      "several run. A printer is described by FILE and KEY=VALUE lines (see docs/usbstack.md):\n"
      "  vendor, product-id, manufacturer, product, serial (none leaves a string out),\n"
      "  device-id, device-id-hex, port-status, mode, nak-ms, read-data, keep-received,\n"
      "  interface.\n"
      "LOCATION names the USB port (at most 19 characters), for example 1.2.\n"
      "exit status: 0 done, 1 the host refused or cannot be reached, 64 bad usage\n");
  return usage;
}

// Base 0 lets "0x30" parse as 48 and "010" as octal 8. Empty text, trailing characters, a range
// error from strtoul and values above max all fail, so "999" with max 0xFF is refused and out is
// left untouched.
bool number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 0);
  if (!*text || *end || errno || v > max) return false;
  *out = v;
  return true;
}

// Prints the failed step and the status as eight hex digits, plus ": message" when a message is
// given. It returns 1, so a handler can return its result directly.
int refused(const char* what, const devicefile::Result& r, const std::string& message = {}) {
  std::fprintf(stderr, "usbplug: %s failed with status 0x%08X%s%s\n", what,
               static_cast<unsigned>(r.status), message.empty() ? "" : ": ", message.c_str());
  return 1;
}

// A command's words (its name first), the device id of the commands that take one, and the
// values of port-status and mode.
struct Command {
  std::vector<std::string> args;
  // Set only for commands that take an id; port-status and mode read it, and so do unplug,
  // received and feed.
  uint32_t id = 0;
  uint8_t portStatus = 0;
  // 0 take, 1 stall, 2 nak, matching the words mode accepts.
  uint8_t dataMode = 0;
  // 0 unless mode gets a fourth word.
  uint32_t nakMs = 0;
};

// Whether the command's words fit its form, checked before talking to the host.
bool wellFormed(Command& c) {
  const std::vector<std::string>& args = c.args;
  const std::string& name = args[0];
  // Needs the name and an id, at most count words, and an id that fits 32 bits. It stores the id
  // in c as it checks.
  auto hasId = [&](size_t count) {
    unsigned long id = 0;
    if (args.size() < 2 || args.size() > count || !number(args[1].c_str(), 0xFFFFFFFFul, &id))
      return false;
    c.id = static_cast<uint32_t>(id);
    return true;
  };
  // Only the location is required; the remaining words are read as files or KEY=VALUE lines later,
  // by plug.
  if (name == "plug") return args.size() >= 2;
  if (name == "list") return args.size() == 1;
  if (name == "unplug") return hasId(2);
  // The optional third word may only be --hex, and received tells the two forms apart by word
  // count alone.
  if (name == "received") return hasId(3) && (args.size() == 2 || args[2] == "--hex");
  if (name == "feed") return hasId(3) && args.size() == 3;
  if (name == "port-status") {
    unsigned long status = 0;
    if (!hasId(3) || args.size() != 3 || !number(args[2].c_str(), 0xFF, &status)) return false;
    c.portStatus = static_cast<uint8_t>(status);
    return true;
  }
  if (name == "mode") {
    if (!hasId(4) || args.size() < 3) return false;
    const std::string& word = args[2];
    // Any other word maps to 255 and fails below. A millisecond count of at most 86400000 is
    // accepted after any of the three words, not only nak.
    c.dataMode = word == "take" ? 0 : word == "stall" ? 1 : word == "nak" ? 2 : 255;
    unsigned long ms = 0;
    if (c.dataMode == 255 || (args.size() == 4 && !number(args[3].c_str(), 86400000ul, &ms)))
      return false;
    c.nakMs = static_cast<uint32_t>(ms);
    return true;
  }
  return false;
}

int plug(devicefile::HostControl& host, const Command& c) {
  // Description files first, then the KEY=VALUE words, which override them.
  std::string description;
  // A word with '=' is a line, and any other word is a file path. Each file's text is put in front
  // of everything gathered so far, with a newline so a file without a final newline does not run
  // into the next line. For "plug 1.1 a=1 f" the description is f's text, "\n", then "a=1\n".
  for (size_t i = 2; i < c.args.size(); ++i) {
    if (c.args[i].find('=') != std::string::npos) {
      description += c.args[i] + "\n";
    } else {
      std::ifstream in(c.args[i]);
      if (!in) {
        std::fprintf(stderr, "usbplug: cannot read the description file %s\n", c.args[i].c_str());
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      description = text.str() + "\n" + description;
    }
  }
  std::string message;
  auto r = host.plug(c.args[1], description, &message);
  // Plugging fails outright only when the status is negative and no id came back. With an id and a
  // nonzero status, the printer exists but did not start: the id is still printed and the exit
  // code is 0.
  if (r.status < 0 && r.information == 0) return refused("plugging", r, message);
  std::printf("%llu\n", static_cast<unsigned long long>(r.information));
  if (r.status != 0) {
    std::fprintf(stderr,
                 "usbplug: plugged as %llu, but the driver did not start it (status 0x%08X)\n",
                 static_cast<unsigned long long>(r.information), static_cast<unsigned>(r.status));
  }
  return 0;
}

int list(devicefile::HostControl& host, const Command&) {
  std::string text;
  auto r = host.list(&text);
  if (r.status != 0) return refused("listing", r);
  // The header line is printed before the host's rows, so the columns line up with its
  // tab-separated fields.
  std::printf("id\tport\tstate\tstart status\tproduct\tserial\tbytes received\n%s", text.c_str());
  return 0;
}

int unplug(devicefile::HostControl& host, const Command& c) {
  auto r = host.unplug(c.id);
  return r.status == 0 ? 0 : refused("unplugging", r);
}

int received(devicefile::HostControl& host, const Command& c) {
  std::vector<uint8_t> bytes;
  auto r = host.received(c.id, &bytes);
  if (r.status != 0) return refused("reading what the device received", r);
  // wellFormed allows three words only with --hex. Bytes go 16 to a line, with a newline after the
  // last byte, so "hello" prints "68 65 6C 6C 6F\n" and no bytes print nothing.
  if (c.args.size() == 3) {
    for (size_t i = 0; i < bytes.size(); ++i)
      std::printf("%02X%s", bytes[i], (i + 1) % 16 && i + 1 < bytes.size() ? " " : "\n");
  } else {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  }
  return 0;
}

int portStatus(devicefile::HostControl& host, const Command& c) {
  auto r = host.setPortStatus(c.id, c.portStatus);
  return r.status == 0 ? 0 : refused("setting the port status", r);
}

int mode(devicefile::HostControl& host, const Command& c) {
  auto r = host.setDataMode(c.id, c.dataMode, c.nakMs);
  return r.status == 0 ? 0 : refused("setting the mode", r);
}

int feed(devicefile::HostControl& host, const Command& c) {
  std::vector<uint8_t> data(c.args[2].begin(), c.args[2].end());
  auto r = host.addReadData(c.id, data);
  // The status for a full read buffer gets its own message saying the waiting data must be read
  // first.
  if (r.status == devicefile::wire::kStatusInsufficientResources) {
    return refused("feeding data", r,
                   "the printer's read buffer is full: what waits there must be read first");
  }
  return r.status == 0 ? 0 : refused("feeding data", r);
}

struct CommandForm {
  const char* name;
  int (*run)(devicefile::HostControl& host, const Command& c);
};
// The names must match the ones wellFormed knows; a name listed here but missing there fails as
// bad usage.
constexpr CommandForm kCommands[] = {
    {"plug", plug},
    {"list", list},
    {"unplug", unplug},
    {"received", received},
    {"port-status", portStatus},
    {"mode", mode},
    {"feed", feed},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A single word such as --help or --version is answered by the usage helper with its exit code.
  if (args.size() == 1) {
    if (const auto answered = tool().answer(args[0])) return *answered;
  }
  // --root is recognised only as the first word, and --service only after it. "--service X --root
  // D" therefore leaves --root as the command and fails as unknown.
  if (!args.empty() && args[0] == "--root") {
    if (args.size() < 2 || args[1].empty()) {
      return tool().problem("--root needs a directory");
    }
    platform::setMachineRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  // This runs for every command, before any parsing of it; if it fails the tool exits with 1.
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(stderr, "usbplug: %s\n", why.c_str());
    return 1;
  }
  std::string service;
  if (args.size() >= 2 && args[0] == "--service") {
    service = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return tool().error();
  const CommandForm* form = nullptr;
  for (const CommandForm& f : kCommands) {
    if (args[0] == f.name) form = &f;
  }
  if (!form) {
    std::fprintf(stderr, "usbplug: unknown command '%s'\n", args[0].c_str());
    return tool().error();
  }
  Command command;
  command.args = std::move(args);
  // The form is checked before connecting, so a usage mistake gives 64 even when no host is
  // running.
  if (!wellFormed(command)) {
    return tool().error();
  }

  std::unique_ptr<devicefile::HostControl> host;
  std::string error;
  // The service name stays empty when --service is not given. Any failure to connect exits with 1.
  if (!devicefile::HostControl::connect(service, &host, &error)) {
    std::fprintf(stderr, "usbplug: %s\n", error.c_str());
    return 1;
  }
  return form->run(*host, command);
}
