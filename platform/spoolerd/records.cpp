/*
 * Checks names against the rules for registry records, and reads printer, driver and monitor
 * records from the HKLM print keys into the spooler's structures. Values that are absent are
 * filled with defaults.
 */
#include "records.h"

#include "monitors.h"
#include "platform/errors.h"

namespace spoolerd {

using platform::registry::Key;
using platform::registry::Root;
namespace err = platform::err;

bool isValidRecordName(std::string_view name, bool printer) {
  // Sizes are counted in bytes; bytes from 0x80 up pass, so UTF-8 names are allowed.
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7F) return false;
    if (printer && c == ',') return false;
  }
  return true;
}

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    // Unlike isValidRecordName, this refuses '/' and ':' but allows 0x7F.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

bool isOurEnvironment(std::string_view environment) {
  // Both sides are ASCII-folded, so "windows nt X86" matches.
  return environment.empty() || foldCase(environment) == foldCase(platform::spooler::kEnvironment);
}

std::optional<std::string> installedMonitorDll(const std::string& monitorName) {
  if (!isValidRecordName(monitorName)) return std::nullopt;
  Key key;
  // A nonzero code from Key::open means the monitor has no key; a key that has no Driver string
  // also gives nullopt.
  if (Key::open(Root::LocalMachine, std::string(kMonitorsKey) + "\\" + monitorName, &key)) {
    return std::nullopt;
  }
  return key.getString("Driver");
}

uint32_t openDriverKey(std::string_view driverName, Key* key, uint32_t* version) {
  if (!isValidRecordName(driverName)) return err::kFileNotFound;
  // v counts down 3, 2, 1, 0, so the first Version-N key that exists, the highest one, is used.
  for (uint32_t v = kMaxDriverVersion + 1; v-- > 0;) {
    std::string path = std::string(kDriversKey) + "\\Version-" + std::to_string(v) + "\\" +
                       std::string(driverName);
    if (Key::open(Root::LocalMachine, path, key) == err::kSuccess) {
      if (version) *version = v;
      return err::kSuccess;
    }
  }
  return err::kFileNotFound;
}

platform::spooler::DriverInfo3 readDriver(const Key& key, uint32_t version,
                                          const std::string& name) {
  platform::spooler::DriverInfo3 d;
  // A Version value stored in the key takes precedence over the version of the path the key was
  // found under.
  d.version = key.getDword("Version").value_or(version);
  d.name = name;
  d.environment = std::string(platform::spooler::kEnvironment);
  d.driverPath = key.getString("Driver").value_or("");
  d.dataFile = key.getString("Data File").value_or("");
  d.configFile = key.getString("Configuration File").value_or("");
  d.helpFile = key.getString("Help File").value_or("");
  d.dependentFiles = key.getMultiString("Dependent Files").value_or(std::vector<std::string>{});
  d.monitorName = key.getString("Monitor").value_or("");
  d.defaultDatatype = key.getString("Datatype").value_or("");
  return d;
}

platform::spooler::PrinterInfo2 readPrinter(const Key& key, const std::string& keyName) {
  platform::spooler::PrinterInfo2 p;
  // The key name is used when the record has no Name value.
  p.printerName = key.getString("Name").value_or(keyName);
  p.portName = key.getString("Port").value_or("");
  p.driverName = key.getString("Printer Driver").value_or("");
  p.printProcessor = key.getString("Print Processor").value_or("");
  p.datatype = key.getString("Datatype").value_or("");
  p.attributes = key.getDword("Attributes").value_or(0);
  p.priority = key.getDword("Priority").value_or(0);
  return p;
}

std::vector<std::string> subkeyNames(const char* path) {
  std::vector<std::string> names;
  Key key;
  if (Key::open(Root::LocalMachine, path, &key)) return names;
  std::string name;
  // Enumeration stops at the first index that does not succeed.
  for (uint32_t i = 0; key.enumSubkey(i, &name) == err::kSuccess; ++i) names.push_back(name);
  return names;
}

}  // namespace spoolerd
