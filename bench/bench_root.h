// A private machine root for a benchmark run, removed at the end.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/machine_root.h"

struct BenchRoot {
  std::filesystem::path path;
  BenchRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    platform::setMachineRoot(path);
  }
  ~BenchRoot() { std::filesystem::remove_all(path); }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;
};
