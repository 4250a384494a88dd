// usbplug: plugs emulated USB printers into a running driver host, pulls them out, lists them
// and shows what each received. A way to try a driver without hardware.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devicefile/device_file.h"
#include "platform/machine_root.h"

namespace {

constexpr int kExitUsage = 64;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: usbplug [--root DIR] [--service NAME] plug LOCATION [FILE] [KEY=VALUE...]\n"
               "       usbplug [--service NAME] unplug ID\n"
               "       usbplug [--service NAME] list\n"
               "       usbplug [--service NAME] received ID [--hex]\n"
               "       usbplug [--service NAME] port-status ID BYTE\n"
               "       usbplug [--service NAME] mode ID take|stall|nak [MILLISECONDS]\n"
               "       usbplug [--service NAME] feed ID TEXT\n"
               "       usbplug --help | --version\n"
               "Talks to the driver host of the machine root (--root, else VELTRANE_ROOT, else\n"
               "~/.local/state/veltrane); --service picks one when\n"
               "several run. A printer is described by FILE and KEY=VALUE lines (see docs/usbstack.md):\n"
               "  vendor, product-id, manufacturer, product, serial (none leaves a string out),\n"
               "  device-id, device-id-hex, port-status, mode, nak-ms, read-data, interface.\n"
               "LOCATION names the USB port (at most 19 characters), for example 1.2.\n"
               "exit status: 0 done, 1 the host refused or cannot be reached, 64 bad usage\n");
}

bool number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 0);
  if (!*text || *end || errno || v > max) return false;
  *out = v;
  return true;
}

int refused(const char* what, const devicefile::Result& r, const std::string& message = {}) {
  std::fprintf(stderr, "usbplug: %s failed with status 0x%08X%s%s\n", what, static_cast<unsigned>(r.status),
               message.empty() ? "" : ": ", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") {
    usage(stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("usbplug %s\n", KIT_VERSION);
    return 0;
  }
  if (!args.empty() && args[0] == "--root") {
    if (args.size() < 2 || args[1].empty()) {
      std::fprintf(stderr, "usbplug: --root needs a directory\n");
      return kExitUsage;
    }
    platform::setMachineRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  std::string service;
  if (args.size() >= 2 && args[0] == "--service") {
    service = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    usage(stderr);
    return kExitUsage;
  }
  const std::string command = args[0];
  unsigned long id = 0;
  auto needId = [&](size_t count) {
    if (args.size() < 2 || args.size() > count || !number(args[1].c_str(), 0xFFFFFFFFul, &id)) {
      usage(stderr);
      return false;
    }
    return true;
  };
  // Check the command line before talking to the host.
  if (command == "plug") {
    if (args.size() < 2) return usage(stderr), kExitUsage;
  } else if (command == "list") {
    if (args.size() != 1) return usage(stderr), kExitUsage;
  } else if (command == "unplug") {
    if (!needId(2)) return kExitUsage;
  } else if (command == "received") {
    if (!needId(3) || (args.size() == 3 && args[2] != "--hex")) return usage(stderr), kExitUsage;
  } else if (command == "port-status" || command == "feed") {
    if (!needId(3) || args.size() != 3) return usage(stderr), kExitUsage;
  } else if (command == "mode") {
    if (!needId(4) || args.size() < 3) return usage(stderr), kExitUsage;
  } else {
    std::fprintf(stderr, "usbplug: unknown command '%s'\n", command.c_str());
    usage(stderr);
    return kExitUsage;
  }

  std::unique_ptr<devicefile::HostControl> host;
  std::string error;
  if (!devicefile::HostControl::connect(service, &host, &error)) {
    std::fprintf(stderr, "usbplug: %s\n", error.c_str());
    return 1;
  }

  if (command == "plug") {
    std::string description;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i].find('=') != std::string::npos) {
        description += args[i] + "\n";
      } else {
        std::ifstream in(args[i]);
        if (!in) {
          std::fprintf(stderr, "usbplug: cannot read the description file %s\n", args[i].c_str());
          return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        description = text.str() + "\n" + description;
      }
    }
    std::string message;
    auto r = host->plug(args[1], description, &message);
    if (r.status < 0 && r.information == 0) return refused("plugging", r, message);
    std::printf("%llu\n", static_cast<unsigned long long>(r.information));
    if (r.status != 0) {
      std::fprintf(stderr, "usbplug: plugged as %llu, but the driver did not start it (status 0x%08X)\n",
                   static_cast<unsigned long long>(r.information), static_cast<unsigned>(r.status));
    }
    return 0;
  }
  if (command == "list") {
    std::string text;
    auto r = host->list(&text);
    if (r.status != 0) return refused("listing", r);
    std::printf("id\tport\tstate\tstart status\tproduct\tserial\tbytes received\n%s", text.c_str());
    return 0;
  }
  if (command == "unplug") {
    auto r = host->unplug(static_cast<uint32_t>(id));
    return r.status == 0 ? 0 : refused("unplugging", r);
  }
  if (command == "received") {
    std::vector<uint8_t> bytes;
    auto r = host->received(static_cast<uint32_t>(id), &bytes);
    if (r.status != 0) return refused("reading what the device received", r);
    if (args.size() == 3) {
      for (size_t i = 0; i < bytes.size(); ++i) std::printf("%02X%s", bytes[i], (i + 1) % 16 && i + 1 < bytes.size() ? " " : "\n");
    } else {
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    return 0;
  }
  if (command == "port-status") {
    unsigned long status;
    if (!number(args[2].c_str(), 0xFF, &status)) return usage(stderr), kExitUsage;
    auto r = host->setPortStatus(static_cast<uint32_t>(id), static_cast<uint8_t>(status));
    return r.status == 0 ? 0 : refused("setting the port status", r);
  }
  if (command == "mode") {
    uint8_t mode = args[2] == "take" ? 0 : args[2] == "stall" ? 1 : args[2] == "nak" ? 2 : 255;
    unsigned long ms = 0;
    if (mode == 255 || (args.size() == 4 && !number(args[3].c_str(), 86400000ul, &ms))) return usage(stderr), kExitUsage;
    auto r = host->setDataMode(static_cast<uint32_t>(id), mode, static_cast<uint32_t>(ms));
    return r.status == 0 ? 0 : refused("setting the mode", r);
  }
  // feed
  std::vector<uint8_t> data(args[2].begin(), args[2].end());
  auto r = host->addReadData(static_cast<uint32_t>(id), data);
  return r.status == 0 ? 0 : refused("feeding data", r);
}
