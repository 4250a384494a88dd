// "Create Log File": the USB topology read straight from the hub driver device, written as
// indented text with each node's registry values, appended to the log path.
#pragma once
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hubservice/hub_wire.h"
#include "platform/registry.h"

namespace tray {

// "\\.\USBHUBDRV" and its two requests.
class HubDriverDevice {
 public:
  virtual ~HubDriverDevice() = default;
  virtual bool GetRootHub(hubwire::RootHubQuery* query) = 0;
  virtual bool GetNodeInfo(hubwire::UsbNodeInfo* info) = 0;
};

// Opens the device of the machine root; nullptr when no one serves it.
std::unique_ptr<HubDriverDevice> OpenHubDriverDevice();

// A registry value as the views and the log show it (hexadecimal bytes, the text, or the number
// as "%d  (0x%X)"): none for types that are not shown.
std::optional<std::string> FormatValueText(const platform::registry::Value& value);
// One line of a registry value by the value rules: none for types without a line.
std::optional<std::string> FormatValueLine(const std::string& prefix, const std::string& name,
                                           const platform::registry::Value& value);

// The node prefix of a width: "+--", "   +--", "   |  +--"...
std::string NodePrefix(int width);

// "Monday, December 14, 2026  05:55:01"
std::string LogTimeText(std::time_t when);

class UsbLogWriter {
 public:
  // A line's prefix fits a field of 64 characters with its zero, and a node's parameter lines
  // indent 6 past its own prefix: nodes are drawn down to width 57, 18 levels below a root hub.
  // Where the ports or interfaces of a node would go deeper, one line says they are left out and
  // why. The walk never goes back to a node on its own path.
  static constexpr int kPrefixField = 64;
  static constexpr int kMaxNodeWidth = kPrefixField - 1 - 6;
  static constexpr int kMaxLevels = (kMaxNodeWidth - 3) / 3;

  // `complain` shows "Can't update Log file" (a message box with the stop icon in the program).
  UsbLogWriter(std::filesystem::path logPath, std::function<void(const std::string&)> complain)
      : path_(std::move(logPath)), complain_(std::move(complain)) {}

  // Writes the log; false when the device could not be opened or did not answer the count.
  bool WriteUsbLog(HubDriverDevice* device, const std::string& timeText);
  void WriteLogNode(HubDriverDevice& device, uint32_t id, int width, int position,
                    bool asInterface);
  bool AppendLogLine(const std::string& text);

 private:
  void WriteNode(HubDriverDevice& device, uint32_t id, int width, int position, bool asInterface);
  void WriteValues(const std::string& keyPath, const std::string& prefix, std::string* pciId,
                   std::string* type);

  std::filesystem::path path_;
  std::function<void(const std::string&)> complain_;
  std::vector<uint32_t> path_ids_;
};

}  // namespace tray
