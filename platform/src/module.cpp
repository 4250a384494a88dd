/*
 * Loads a shared module from a directory by its bare file name, and looks up entry addresses in
 * it. Each failure is reported through the platform's last-error code. A Module owns the OS handle
 * and unloads it when destroyed, so its entry addresses are only usable while it lives.
 */
#include "platform/module.h"

#include <filesystem>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/machine_root.h"

namespace platform {
namespace {

// Rejects names that could leave the directory: empty, longer than 255 bytes, "." or "..", control
// bytes, backslash, slash or colon. For example, "a/b.so" fails.
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Module> Module::load(std::string_view directory, std::string_view fileName,
                                     std::string* why) {
  if (!isPlainFileName(fileName)) {
    if (why) *why = "\"" + std::string(fileName) + "\" is not a file name";
    setLastError(err::kModNotFound);
    return nullptr;
  }
  const std::filesystem::path path =
      hostPath(std::string(directory) + "\\" + std::string(fileName));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    if (why) *why = path.string() + ": no such file";
    setLastError(err::kModNotFound);
    return nullptr;
  }
  void* handle = os::loadModule(path, why);
  if (!handle) {
    setLastError(err::kBadExeFormat);
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(handle, path.string()));
}

Module::~Module() { os::unloadModule(handle_); }

void* Module::entry(const char* name) const {
  void* address = os::moduleEntry(handle_, name);
  if (!address) setLastError(err::kProcNotFound);
  return address;
}

}  // namespace platform
