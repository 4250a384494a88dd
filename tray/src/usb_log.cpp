/*
 * Writes a text log of the USB tree reached through the hub driver device. WriteUsbLog reads the
 * controller count from the root-hub record, then for each controller writes its registry values
 * and model and walks its tree with WriteNode. WriteNode fetches each node's record by id, appends
 * its line and registry values, then recurses into hub ports or composite interfaces, adding 3
 * columns of indentation per level. path_ids_ holds the ids of the nodes above the current one and
 * is cleared before each walk.
 */
#include "tray/usb_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devicefile/device_file.h"
#include "tray/usb_topology.h"

namespace tray {

namespace reg = platform::registry;

namespace {

class DeviceFileHub final : public HubDriverDevice {
 public:
  explicit DeviceFileHub(std::unique_ptr<devicefile::DeviceFile> file) : file_(std::move(file)) {}
  // The record is both the input and the output buffer; success needs a zero status and exactly
  // one whole record back, so a short reply counts as failure.
  bool GetRootHub(hubwire::RootHubQuery* q) override {
    auto r = file_->deviceControl(hubwire::kIoctlGetRootHub, q, sizeof *q, q, sizeof *q);
    return r.status == 0 && r.information == sizeof *q;
  }
  bool GetNodeInfo(hubwire::UsbNodeInfo* info) override {
    auto r =
        file_->deviceControl(hubwire::kIoctlGetNodeInfo, info, sizeof *info, info, sizeof *info);
    return r.status == 0 && r.information == sizeof *info;
  }

 private:
  std::unique_ptr<devicefile::DeviceFile> file_;
};

// Fills one %s and then one %d, in that order, so every format passed here must take a string
// first and an int second; output past 511 characters is cut off.
std::string printf1(const char* fmt, const std::string& a, int n) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, a.c_str(), n);
  return buf;
}

}  // namespace

std::unique_ptr<HubDriverDevice> OpenHubDriverDevice() {
  std::unique_ptr<devicefile::DeviceFile> file;
  if (devicefile::DeviceFile::open(hubwire::kDeviceName, &file) != 0) return nullptr;
  return std::make_unique<DeviceFileHub>(std::move(file));
}

std::optional<std::string> FormatValueText(const reg::Value& v) {
  switch (v.type) {
    case reg::kNone:
    case reg::kBinary: {
      std::string text;
      char hex[3];
      // Two uppercase hex digits per byte, so {0x0A, 0xFF} gives "0AFF" and empty data gives an
      // empty text.
      for (uint8_t b : v.data) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
      }
      return text;
    }
    case reg::kString:
    case reg::kExpandString:
    case reg::kMultiString: {
      const auto* p = reinterpret_cast<const char*>(v.data.data());
      // The text stops at the first zero or at the end of the data, whichever comes first, so a
      // multi-string shows only its first string.
      return std::string(p, strnlen(p, v.data.size()));
    }
    case reg::kDword: {
      uint32_t n = 0;
      // n starts at zero and takes at most 4 bytes, so shorter data leaves the rest zero; the same
      // bits are printed signed and in hex, e.g. FF FF FF FF gives "-1  (0xFFFFFFFF)".
      std::memcpy(&n, v.data.data(), std::min<std::size_t>(4, v.data.size()));
      char buf[40];
      std::snprintf(buf, sizeof buf, "%d  (0x%X)", static_cast<int32_t>(n), n);
      return std::string(buf);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> FormatValueLine(const std::string& prefix, const std::string& name,
                                           const reg::Value& v) {
  std::optional<std::string> text = FormatValueText(v);
  if (!text) return std::nullopt;
  return prefix + name + ": " + *text;
}

std::string NodePrefix(int width) {
  // A bar goes at each multiple of 3 below width; the last of them, or column 0 if there is none,
  // becomes '+' and the rest become dashes. Width 9 gives "   |  +--", width 3 gives "+--", and 0
  // or less gives an empty prefix.
  std::string p(static_cast<std::size_t>(std::max(width, 0)), ' ');
  int last = 0;
  for (int i = 1; i < width; ++i) {
    if (i % 3 == 0) {
      p[static_cast<std::size_t>(i)] = '|';
      last = i;
    }
  }
  if (width > 0) {
    p[static_cast<std::size_t>(last)] = '+';
    for (int i = last + 1; i < width; ++i) p[static_cast<std::size_t>(i)] = '-';
  }
  return p;
}

std::string LogTimeText(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[128];
  std::strftime(buf, sizeof buf, "%A, %B %d, %Y  %H:%M:%S", &local);
  return buf;
}

bool UsbLogWriter::AppendLogLine(const std::string& text) {
  // The file is opened in append mode and closed again for each line, so one failure costs one
  // line and one complaint; text holding '\n' becomes several lines in one call.
  FILE* f = std::fopen(path_.c_str(), "a+");
  if (!f) {
    if (complain_) complain_("Can't update Log file");
    return false;
  }
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fclose(f);
  return true;
}

void UsbLogWriter::WriteValues(const std::string& keyPath, const std::string& prefix,
                               std::string* pciId, std::string* type) {
  reg::Key key;
  if (reg::Key::open(reg::Root::LocalMachine, keyPath, &key) != 0) return;
  // Every value, however long: a long one does not end the list.
  std::string name;
  reg::Value value;
  for (uint32_t i = 0; key.enumValue(i, &name, &value) == 0; ++i) {
    if (auto line = FormatValueLine(prefix, name, value)) AppendLogLine(*line);
    const bool text = value.type == reg::kString || value.type == reg::kExpandString ||
                      value.type == reg::kMultiString;
    // Only string types are captured; PciID matches as a prefix of the value name and Type must
    // match exactly, and a later match overwrites an earlier one.
    if (text && pciId && name.rfind("PciID", 0) == 0) {
      const auto* p = reinterpret_cast<const char*>(value.data.data());
      *pciId = std::string(p, strnlen(p, value.data.size()));
    }
    if (text && type && name == "Type") {
      const auto* p = reinterpret_cast<const char*>(value.data.data());
      *type = std::string(p, strnlen(p, value.data.size()));
    }
  }
}

bool UsbLogWriter::WriteUsbLog(HubDriverDevice* device, const std::string& timeText) {
  // With no device nothing is written, so the log file is not even created.
  if (!device) return false;
  hubwire::RootHubQuery q{};
  if (!device->GetRootHub(&q)) return false;
  const int count = q.controllerCount;
  AppendLogLine("Hubscope Log File: " + timeText + "\n");
  AppendLogLine(printf1("%sNumber of USB Host Controllers: %d", "", count));
  for (int i = 0; i < count; ++i) {
    hubwire::RootHubQuery r{};
    r.controllerIndex = static_cast<uint8_t>(i);
    if (!device->GetRootHub(&r)) continue;
    AppendLogLine(printf1("%s\nUsbHc%d", "", i));
    const std::string prefix = "|     ";
    std::string pciId, type;
    WriteValues(printf1("%s\\UsbHc%d", hubwire::kControllerKeyBase, i), prefix, &pciId, &type);
    char model[260];
    uint32_t size = sizeof model;
    if (LookupControllerModel(pciId, type, model, &size)) AppendLogLine(prefix + "Model: " + model);
    // Ids left over from the previous controller's walk must not count as ancestors here.
    path_ids_.clear();
    WriteNode(*device, r.rootHubId, 3, 1, false);
  }
  // Controllers past controllerCount get a single line and are not walked, e.g. count 2 of total 5
  // names UsbHc2 to UsbHc4.
  if (q.controllerTotal > q.controllerCount) {
    AppendLogLine("\nUsbHc" + std::to_string(q.controllerCount) + " to UsbHc" +
                  std::to_string(q.controllerTotal - 1) +
                  " are not written: the hub driver device reaches " +
                  std::to_string(q.controllerCount) + " host controllers of " +
                  std::to_string(q.controllerTotal));
  }
  AppendLogLine("\n  ***** End of Log *****\n\n");
  return true;
}

void UsbLogWriter::WriteLogNode(HubDriverDevice& device, uint32_t id, int width, int position,
                                bool asInterface) {
  path_ids_.clear();
  WriteNode(device, id, width, position, asInterface);
}

void UsbLogWriter::WriteNode(HubDriverDevice& device, uint32_t id, int width, int position,
                             bool asInterface) {
  const std::string prefix = NodePrefix(width);
  // 0 means nothing connected, as it does in the tree.
  if (id == hubwire::kNoNode || id == 0) {
    AppendLogLine(printf1("%s[Port%d] - Device Not Connected", prefix, position));
    return;
  }
  // An id already among the ancestors leads back up the tree and is dropped without a line.
  // Interfaces are exempt because they carry their composite's own id, which is on the path.
  if (!asInterface && std::count(path_ids_.begin(), path_ids_.end(), id)) return;
  hubwire::UsbNodeInfo info{};
  info.nodeId = id;
  if (!device.GetNodeInfo(&info)) return;
  info.count = static_cast<uint8_t>(std::min<unsigned>(info.count, hubwire::kMaxChildren));
  std::string name = NodeName(info);
  if (asInterface) {
    info.count = 0;
    info.type = hubwire::kNodeInterface;
    // An interface is named after its composite with a zero-based suffix, so position 1 gives
    // _Multi0.
    name = printf1("%s_Multi%d", name, position - 1);
  }
  std::string line;
  // Width 3 is the root hub, drawn as a bare name; hubs and devices take their port number from
  // the record, and interfaces take their position.
  if (width <= 3)
    line = prefix + name;
  else if (info.type == hubwire::kNodeHub)
    line = printf1("%s[Port%d] - ", prefix, static_cast<int>(info.portNumber)) + name + " **HUB**";
  else if (info.type == hubwire::kNodeInterface)
    line = printf1("%s[Interface%d] - ", prefix, position) + name;
  else
    line = printf1("%s[Port%d] - ", prefix, static_cast<int>(info.portNumber)) + name;
  AppendLogLine(line);

  std::string params(static_cast<std::size_t>(width + 6), ' ');
  // Hubs and composites continue the bar of their own column to width+3 so that it joins their
  // children below. Other nodes stop at width; the root hub at width 3 gives "   |     ".
  const int bars =
      info.type == hubwire::kNodeHub || info.type == hubwire::kNodeComposite ? width + 3 : width;
  for (int p = 1; p < bars; ++p) {
    if (p % 3 == 0) params[static_cast<std::size_t>(p)] = '|';
  }
  WriteValues(std::string(hubwire::kNodeKeyBase) + "\\" + name, params, nullptr, nullptr);

  const bool hub = info.type == hubwire::kNodeHub;
  const int below = hub || info.type == hubwire::kNodeComposite ? info.count : 0;
  // This check comes after the node's values are written, so a cut node still shows its line and
  // values before the stop line. In the depth test, a hub at width 57 gets its stop line at width
  // 60.
  if (below > 0 && width + 3 > kMaxNodeWidth) {
    // Said where the walk stops, so that the cut is seen in the log.
    char what[48];
    std::snprintf(what, sizeof what, "%d %s%s", below, hub ? "port" : "interface",
                  below == 1 ? "" : "s");
    AppendLogLine(NodePrefix(width + 3) + "The walk stops here: " + what +
                  " not written, the log goes " + std::to_string(kMaxLevels) +
                  " levels below a root hub at most");
    return;
  }
  path_ids_.push_back(id);
  if (info.type == hubwire::kNodeHub) {
    for (int k = 0; k < info.count; ++k)
      WriteNode(device, info.children[k], width + 3, k + 1, false);
  } else if (info.type == hubwire::kNodeComposite) {
    // A composite's interfaces are walked by the composite's own id, once for each interface
    // position.
    for (int j = 1; j <= info.count; ++j) WriteNode(device, id, width + 3, j, true);
  }
  path_ids_.pop_back();
}

}  // namespace tray
