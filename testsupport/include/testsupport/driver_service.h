// A kernel-driver service as an installation leaves it in the current machine root. Header-only,
// so that benchmarks use it without the test library.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/machine_root.h"
#include "platform/registry.h"

namespace testsupport {

// Adds the service key `name` (Type 1, ImagePath `imagePath`) and copies the driver `file` into
// the system's drivers directory, where imagePath is to name it. *key, when given, is the
// service's key. Empty, or what failed in words.
inline std::string installDriverService(const std::string& name, const std::string& imagePath,
                                        const std::filesystem::path& file,
                                        platform::registry::Key* key = nullptr) {
  platform::registry::Key service;
  const std::string keyPath = "SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (const uint32_t code = platform::registry::Key::create(platform::registry::Root::LocalMachine,
                                                            keyPath, &service)) {
    return "cannot create the key " + keyPath + ": error " + std::to_string(code);
  }
  if (service.setDword("Type", 1) != 0 || service.setString("ImagePath", imagePath) != 0) {
    return "cannot write the values of " + keyPath;
  }
  const std::filesystem::path target =
      platform::hostPath("C:\\WINNT\\System32\\drivers\\" + file.filename().string());
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (!ec) std::filesystem::copy_file(file, target, ec);
  if (ec) return "cannot copy " + file.string() + " to " + target.string() + ": " + ec.message();
  if (key) *key = std::move(service);
  return {};
}

}  // namespace testsupport
