// hubctl: sets up the hub service of a machine root, makes fixture trees and plays plugs and
// unplugs into them, and sends the service its control commands.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicefile/device_file.h"
#include "devicefile/wire.h"
#include "hubservice/fixture_tree.h"
#include "hubservice/service.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "platform/tool_usage.h"

namespace {

// Besides this named value, service(), the unplug branch in main and the exception handler in main
// also return a literal 1.
constexpr int kExitFailed = 1;
constexpr int kExitCutShort = 2;  // the connection ended before the answer was whole
constexpr int kExitRefused = 3;   // the service does not serve this user
// The usage text, --help and --version, and usage errors.
const platform::ToolUsage& tool() {
  // Built on the first call and kept for the whole run; main relies on it both to answer --help
  // and --version and to report every usage error.
  static const platform::ToolUsage usage(
      "hubctl", "hubctl", KIT_VERSION,
      "usage: hubctl [--root DIR] COMMAND ...\n"
      "  install [--fixture DIR] [--ids DIR]   register the service HubService (reads DIR in place "
      "of /sys)\n"
      "  fixture DIR [--devices N [--controllers M]]\n"
      "                                        write the standard fixture tree (or one of N "
      "devices\n"
      "                                        shared out over M controllers, 256 at most each)\n"
      "  plug DIR NAME [--vendor HEX] [--product HEX] [--text TEXT] [--ports N] [--interfaces N]\n"
      "                                        play a device plugged in at NAME (\"1-1.4\")\n"
      "  unplug DIR NAME                       play the device at NAME and all behind it "
      "unplugged\n"
      "  start | stop                          start or stop the service HubService of the machine "
      "root\n"
      "  tree                                  print the tree the running service answers\n"
      "  refresh                               have the running service read the tree again now\n"
      "  quit                                  have the service ask Hubscope to end\n"
      "  hubctl --help | --version\n"
      "exit status: 0 done, 1 failed (the service does not run or cannot be reached),\n"
      "2 the service stopped answering before its answer was whole (nothing is printed),\n"
      "3 the service refused this user, 64 bad usage\n");
  return usage;
}

// Falls back to the bare number when the user database has no entry for the uid: "uid 1234"
// instead of "name (uid 1234)".
std::string userText(unsigned uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")"
            : "uid " + std::to_string(uid);
}

std::string groupText(unsigned gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? std::string(gr->gr_name) + " (gid " + std::to_string(gid) + ")"
            : "gid " + std::to_string(gid);
}

// Whom the service serves, as its socket shows it: its own user, the superuser and, when the
// socket is its group's, that group's members.
std::string refusedText() {
  // When the socket cannot be stat'ed, only this first sentence is returned, with no account of
  // whom the service serves.
  std::string text = "the hub service refused user " + userText(::getuid());
  struct stat socket {};
  if (::stat(devicefile::wire::socketPath(hubwire::kDeviceHostName).c_str(), &socket) != 0)
    return text;
  text += ": it serves its own user " + userText(socket.st_uid) + ", the superuser";
  // 060 is the group read and write permission bits; if either is set, the socket is taken to be
  // open to its group's members.
  if (socket.st_mode & 060) {
    return text + " and the members of group " + groupText(socket.st_gid) +
           ", and you are not a member";
  }
  return text + " and no one else (its machine root is shared with no group: VELTRANE_GROUP)";
}

// The device, or nullptr with what went wrong said and *exitCode set.
std::unique_ptr<devicefile::DeviceFile> openDevice(int* exitCode) {
  std::unique_ptr<devicefile::DeviceFile> device;
  const int32_t status = devicefile::DeviceFile::open(hubwire::kDeviceName, &device);
  // On success *exitCode is left untouched, so the caller's initial 0 stands.
  if (status == 0) return device;
  *exitCode = kExitFailed;
  const std::string root = platform::machineRoot().string();
  // Access denied maps to exit 3. A broken pipe or any other status keeps exit 1 and differs only
  // in the message printed.
  if (status == devicefile::wire::kStatusAccessDenied) {
    *exitCode = kExitRefused;
    std::fprintf(stderr, "hubctl: %s\n", refusedText().c_str());
  } else if (status == devicefile::wire::kStatusPipeBroken) {
    std::fprintf(stderr,
                 "hubctl: a service of the machine root %s closed the connection without an answer "
                 "(it stopped, or it does not serve user %s)\n",
                 root.c_str(), userText(::getuid()).c_str());
  } else if (const std::string problem = platform::machineRootProblem(); !problem.empty()) {
    // Only when the machine root itself reports a problem; otherwise a failed open is put down to
    // the service not running.
    std::fprintf(stderr, "hubctl: cannot reach the hub service: %s\n", problem.c_str());
  } else {
    std::fprintf(stderr,
                 "hubctl: the hub service does not run in %s; start it with 'hubctl start'\n",
                 root.c_str());
  }
  return nullptr;
}

// `what` finishes the sentence "stopped answering before ...", and the return value is the exit
// status 2.
int connectionLost(const char* what) {
  std::fprintf(stderr,
               "hubctl: the hub service stopped answering before %s (the connection was lost)\n",
               what);
  return kExitCutShort;
}

// Sends a bare control code with no input or output buffer. A connection lost after sending gives
// 2, and any other nonzero status gives 1.
int control(uint32_t code) {
  int exitCode = 0;
  auto device = openDevice(&exitCode);
  if (!device) return exitCode;
  auto r = device->deviceControl(code, nullptr, 0, nullptr, 0);
  if (r.status == devicefile::wire::kStatusPipeBroken)
    return connectionLost("it had done the request");
  if (r.status != 0) {
    std::fprintf(stderr, "hubctl: the service refused the request (status 0x%08X)\n",
                 static_cast<unsigned>(r.status));
    return kExitFailed;
  }
  return 0;
}

// Levels below a controller that are printed (the root hub is the first).
constexpr int kMaxDepth = 8;

// The tree as text, built whole before any of it is printed. false when the connection was lost
// on the way; where the walk stops (a loop, a node the service no longer knows, the depth) says so.
bool printNode(devicefile::DeviceFile& dev, uint32_t id, int depth, std::vector<uint32_t>& path,
               std::string* out) {
  // The same struct is both the input and the output buffer: only nodeId is set going in, and the
  // service fills in the rest.
  hubwire::UsbNodeInfo info{};
  info.nodeId = id;
  char line[256];
  // `path` holds the ids of the hubs from the root down to here, so seeing the id again means a
  // loop. The loop is noted and the walk goes on, returning true.
  if (std::count(path.begin(), path.end(), id)) {
    std::snprintf(line, sizeof line,
                  "%*s(node %u leads back to a hub above it: not printed again)\n", depth * 2, "",
                  id);
    *out += line;
    return true;
  }
  const int32_t status =
      dev.deviceControl(hubwire::kIoctlGetNodeInfo, &info, sizeof info, &info, sizeof info).status;
  // Only a lost connection aborts the walk; an unknown node is written into the text and its
  // siblings are still printed.
  if (status == devicefile::wire::kStatusPipeBroken) return false;
  if (status != 0) {
    std::snprintf(line, sizeof line,
                  "%*s(node %u: the service has no record of it, status 0x%08X)\n", depth * 2, "",
                  id, static_cast<unsigned>(status));
    *out += line;
    return true;
  }
  // The name may fill the whole buffer with no terminator, so strnlen bounds it to sizeof
  // info.name.
  const std::string name(info.name, strnlen(info.name, sizeof info.name));
  const char* kind = info.type == hubwire::kNodeHub         ? "hub"
                     : info.type == hubwire::kNodeComposite ? "composite"
                                                            : "device";
  // "%*s" with an empty string indents by depth*2 spaces, so depth 1 gives 2 spaces. snprintf cuts
  // any line longer than the 256-byte buffer.
  std::snprintf(line, sizeof line, "%*s[Port%u] %s (%s, id %u", depth * 2, "", info.portNumber,
                name.c_str(), kind, id);
  *out += line;
  // For a hub, count is its number of ports; for a composite, its number of interfaces. Plain
  // devices print no count.
  if (info.type == hubwire::kNodeHub || info.type == hubwire::kNodeComposite) {
    *out += ", " + std::to_string(info.count) +
            (info.type == hubwire::kNodeHub ? " ports" : " interfaces");
  }
  *out += ")\n";
  // Only hubs are descended into, so a composite's interfaces are not listed as children.
  if (info.type != hubwire::kNodeHub) return true;
  // At the depth limit the used ports are counted instead of visited. Both 0 and kNoNode mark an
  // empty port, as in the loop below.
  if (depth >= kMaxDepth) {
    unsigned used = 0;
    // The bound uses both count and kMaxChildren, so a reported count larger than the array never
    // indexes past children.
    for (unsigned k = 0; k < info.count && k < hubwire::kMaxChildren; ++k) {
      used += info.children[k] != 0 && info.children[k] != hubwire::kNoNode;
    }
    if (used) {
      std::snprintf(line, sizeof line,
                    "%*s(%u device%s behind this hub not printed: the tree is printed %d levels "
                    "deep at most)\n",
                    (depth + 1) * 2, "", used, used == 1 ? "" : "s", kMaxDepth);
      *out += line;
    }
    return true;
  }
  // Pushed before the recursion and popped after it. If a child fails, the path is left as it is,
  // because the whole walk is abandoned.
  path.push_back(id);
  for (unsigned k = 0; k < info.count && k < hubwire::kMaxChildren; ++k) {
    if (info.children[k] != 0 && info.children[k] != hubwire::kNoNode &&
        !printNode(dev, info.children[k], depth + 1, path, out)) {
      return false;
    }
  }
  path.pop_back();
  return true;
}

// The first query uses a zeroed struct, so it asks about controller index 0; only its
// controllerCount and controllerTotal are used, and the loop asks about index 0 again.
int tree() {
  int exitCode = 0;
  auto dev = openDevice(&exitCode);
  if (!dev) return exitCode;
  // Completes connectionLost's sentence. It holds because nothing is printed until every node has
  // been read.
  const char* cutShort = "the whole tree was read; nothing of it is printed";
  hubwire::RootHubQuery q{};
  const int32_t status =
      dev->deviceControl(hubwire::kIoctlGetRootHub, &q, sizeof q, &q, sizeof q).status;
  if (status == devicefile::wire::kStatusPipeBroken) return connectionLost(cutShort);
  // A refused first query prints no controllers.
  if (status != 0) q.controllerCount = 0;
  std::string out;
  for (unsigned i = 0; i < q.controllerCount; ++i) {
    hubwire::RootHubQuery r{};
    // Indices narrow to uint8_t, the query's field type.
    r.controllerIndex = static_cast<uint8_t>(i);
    const int32_t s =
        dev->deviceControl(hubwire::kIoctlGetRootHub, &r, sizeof r, &r, sizeof r).status;
    if (s == devicefile::wire::kStatusPipeBroken) return connectionLost(cutShort);
    // A controller the service refuses is skipped, but later ones keep their own index i in their
    // UsbHc name.
    if (s != 0) continue;
    out += "UsbHc" + std::to_string(i) + "\n";
    std::vector<uint32_t> path;
    // The root hub is printed at depth 1, indented two spaces below its "UsbHcN" line.
    if (!printNode(*dev, r.rootHubId, 1, path, &out)) return connectionLost(cutShort);
  }
  // For example, controllerCount 2 and controllerTotal 5 add "(UsbHc2 to UsbHc4 not printed ...)".
  if (q.controllerTotal > q.controllerCount) {
    out += "(UsbHc" + std::to_string(q.controllerCount) + " to UsbHc" +
           std::to_string(q.controllerTotal - 1u) + " not printed: the hub driver device reaches " +
           std::to_string(q.controllerCount) + " controllers of " +
           std::to_string(q.controllerTotal) + ")\n";
  }
  // Printed in one piece only after the whole walk has succeeded, so a lost connection leaves
  // stdout empty.
  std::fputs(out.c_str(), stdout);
  return 0;
}

int service(bool start) {
  const bool ok = start ? platform::services::startService(hubwire::kServiceName)
                        : platform::services::stopService(hubwire::kServiceName);
  if (!ok) {
    std::fprintf(stderr, "hubctl: cannot %s HubService: %s\n", start ? "start" : "stop",
                 platform::services::failureText(platform::lastError()).c_str());
    return 1;
  }
  return 0;
}

// Rejects an empty text, trailing characters ("12x"), overflow (errno ERANGE) and values above
// max. For example, "ff" in base 16 gives 255.
bool number(const char* text, int base, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, base);
  if (errno || end == text || *end || v > max) return false;
  *out = v;
  return true;
}

// Every usage error goes through the shared ToolUsage, so it is reported the same way as in main.
int bad(const std::string& why) { return tool().error(why); }

// install [--fixture DIR] [--ids DIR]
int installCommand(const std::vector<std::string>& args) {
  hubservice::ServiceOptions options;
  // Options come in name/value pairs after the command word; a name with no value after it is a
  // usage error.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return bad(args[i] + " needs a directory");
    if (args[i] == "--fixture")
      options.fixtureTree = std::filesystem::absolute(args[i + 1]);
    else if (args[i] == "--ids")
      options.idsDirectory = std::filesystem::absolute(args[i + 1]);
    else
      return bad("unknown option " + args[i]);
  }
  // A nonzero return is an error code, which is turned into text by failureText.
  if (uint32_t rc = hubservice::installService(options)) {
    std::fprintf(stderr, "hubctl: cannot write the service's registry key: %s\n",
                 platform::services::failureText(rc).c_str());
    return 1;
  }
  return 0;
}

// fixture DIR [--devices N [--controllers N]]
int fixtureCommand(const std::vector<std::string>& args) {
  // devices 0 means the standard tree is written, and the controller count defaults to 1.
  unsigned long devices = 0, controllers = 1;
  // The pairs start at index 2, after the command word and DIR.
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return bad(args[i] + " needs a number");
    if (args[i] == "--devices") {
      if (!number(args[i + 1].c_str(), 10, 1000000, &devices) || devices == 0)
        return bad("--devices takes a number from 1 to 1000000");
    } else if (args[i] == "--controllers") {
      if (!number(args[i + 1].c_str(), 10, 65535, &controllers) || controllers == 0)
        return bad("--controllers takes a number from 1 to 65535");
    } else {
      return bad("unknown option " + args[i]);
    }
  }
  // The controller count is rounded up: with the 256 per controller named in the usage text, 600
  // devices need (600 + 255) / 256 = 3 controllers.
  if (devices > controllers * hubservice::FixtureTree::kMaxLargeDevicesPerController) {
    return bad(
        std::to_string(devices) + " devices need at least " +
        std::to_string((devices + hubservice::FixtureTree::kMaxLargeDevicesPerController - 1) /
                       hubservice::FixtureTree::kMaxLargeDevicesPerController) +
        " controllers (--controllers): a controller holds " +
        std::to_string(hubservice::FixtureTree::kMaxLargeDevicesPerController) + " at most");
  }
  // With no --devices, any extra argument can only be --controllers, because any other option has
  // already been rejected above.
  if (devices)
    hubservice::FixtureTree::writeLarge(args[1], static_cast<unsigned>(devices),
                                        static_cast<unsigned>(controllers));
  else if (args.size() > 2)
    return bad("--controllers goes with --devices");
  else
    hubservice::FixtureTree::writeStandard(args[1]);
  return 0;
}

// plug DIR LOCATION [--vendor HEX] [--product HEX] [--text TEXT] [--ports N] [--interfaces N]
int plugCommand(const std::vector<std::string>& args) {
  hubservice::FixtureDevice d;
  // Defaults for a bare "plug DIR NAME"; ports and interfaces keep FixtureDevice's own defaults.
  d.vendor = 0x6f70, d.product = 0x0001, d.productText = "Device";
  for (std::size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return bad(args[i] + " needs a value");
    unsigned long v = 0;
    const std::string& o = args[i];
    const char* val = args[i + 1].c_str();
    // Each branch also parses its value, so an out-of-range value falls through to the final
    // bad(). Hex ids go up to FFFF, ports up to 31, and interfaces from 1 to 32, each a usbhid
    // class-3 interface with empty text.
    if (o == "--vendor" && number(val, 16, 0xFFFF, &v))
      d.vendor = static_cast<uint16_t>(v);
    else if (o == "--product" && number(val, 16, 0xFFFF, &v))
      d.product = static_cast<uint16_t>(v);
    else if (o == "--text")
      d.productText = val;
    else if (o == "--ports" && number(val, 10, 31, &v))
      d.ports = static_cast<unsigned>(v);
    else if (o == "--interfaces" && number(val, 10, 32, &v) && v > 0)
      d.interfaces.assign(v, {"usbhid", 3, ""});
    else
      return bad("bad option or value: " + o + " " + val);
  }
  // args[1] is the fixture directory and args[2] the location name, such as "1-1.4".
  hubservice::FixtureTree(args[1]).plug(args[2], d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --root is accepted only as the first argument and is applied before anything that consults the
  // machine root: the device open, the services and the socket path.
  if (args.size() >= 2 && args[0] == "--root") {
    platform::setMachineRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return tool().error();
  const std::string cmd = args[0];
  // --help and --version are answered before actAsRootOwner, so they work even when that step
  // would fail.
  if (const auto answered = tool().answer(cmd)) return *answered;
  // Every other command, including fixture, plug and unplug on plain directories, runs only after
  // this succeeds.
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(stderr, "hubctl: %s\n", why.c_str());
    return 1;
  }
  // Exceptions from the commands below, such as errors while writing fixture trees, become exit 1
  // with their message.
  try {
    if (cmd == "start" && args.size() == 1) return service(true);
    if (cmd == "stop" && args.size() == 1) return service(false);
    if (cmd == "tree" && args.size() == 1) return tree();
    if (cmd == "refresh" && args.size() == 1) return control(hubwire::kIoctlRefreshNow);
    if (cmd == "quit" && args.size() == 1) return control(hubwire::kIoctlSignalQuit);
    if (cmd == "install") return installCommand(args);
    if (cmd == "fixture" && args.size() >= 2) return fixtureCommand(args);
    if (cmd == "unplug" && args.size() == 3) {
      hubservice::FixtureTree tree(args[1]);
      // false means there is no device at that name in the tree.
      if (!tree.unplug(args[2])) {
        std::fprintf(stderr, "hubctl: no device %s in %s\n", args[2].c_str(), args[1].c_str());
        return 1;
      }
      return 0;
    }
    if (cmd == "plug" && args.size() >= 3) return plugCommand(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hubctl: %s\n", e.what());
    return 1;
  }
  // This is also reached when a known command has the wrong number of arguments, such as "tree
  // extra" or "unplug DIR".
  return bad("unknown command or wrong arguments: " + cmd);
}
