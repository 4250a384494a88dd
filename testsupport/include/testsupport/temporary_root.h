// A fresh private machine root under $TMPDIR for one test, benchmark or fuzz run: made the
// process's root, removed with everything in it at the end. Header-only, so that benchmarks and
// fuzz targets use it without the test library.
#pragma once
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/machine_root.h"

namespace testsupport {

class TemporaryRoot {
 public:
  explicit TemporaryRoot(std::string_view prefix = "k310-machine") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      throw std::runtime_error("cannot make a machine root " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
    platform::setMachineRoot(path_);
  }
  ~TemporaryRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
