// Modules loaded by name from a directory of the machine (drivers, monitors): a shared object
// under the root that a program calls through its C entry points.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

namespace err {
inline constexpr uint32_t kBadExeFormat = 193;  // a file the loader cannot take as a module
}  // namespace err

class VT_PLATFORM_API Module {
 public:
  // Loads `fileName` (a plain file name) from the Windows directory `directory` of this
  // machine. nullptr when it cannot be, with lastError() kModNotFound (no such file, or a name
  // that is not a plain file name) or kBadExeFormat (a file that is not a loadable module), and
  // the loader's words in *why when given.
  static std::unique_ptr<Module> load(std::string_view directory, std::string_view fileName,
                                      std::string* why = nullptr);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The address of an exported entry point; nullptr with lastError() kProcNotFound.
  void* entry(const char* name) const;
  const std::string& path() const { return path_; }

 private:
  Module(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

}  // namespace platform
