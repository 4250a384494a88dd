#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/machine_root.h"

namespace fs = std::filesystem;

namespace {

class MachineRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vt-root-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    platform::setMachineRoot(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(MachineRoot, WindowsPathsMapUnderTheRootAndNeverLeaveTheirDrive) {
  fs::create_directories(root_ / "c" / "WINNT" / "system32");
  struct Case {
    const char* windowsPath;
    fs::path expected;  // relative to the root, or as given for a relative path
  };
  const Case cases[] = {
      {"C:\\WINNT\\system32\\MVLMON.DLL", "c/WINNT/system32/MVLMON.DLL"},
      {"c:/winnt/SYSTEM32/x.dll", "c/WINNT/system32/x.dll"},  // existing letter case kept
      {"C:\\WINNT\\..\\boot.ini", "c/boot.ini"},
      {"C:\\..\\..\\registry.db", "c/registry.db"},
      {"C:\\WINNT\\.\\\\system32", "c/WINNT/system32"},
      {"D:\\data", "d/data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::hostPath(c.windowsPath), root_ / c.expected) << c.windowsPath;
  }
  EXPECT_EQ(platform::hostPath("MVLMON.DLL"), fs::path("MVLMON.DLL"));
  EXPECT_EQ(platform::hostPath(platform::systemDirectory()), root_ / "c/WINNT/system32");
}

}  // namespace
