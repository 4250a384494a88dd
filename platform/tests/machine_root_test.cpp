/*
 * These tests check how Windows paths map into the machine root and how the root is guarded before
 * use. Each test gets a fresh temporary directory, and the mapping tests expect it to be the root
 * in use until setMachineRoot changes it. A missing root is made only by createMachineRoot, with
 * owner-only permissions; until then, object, registry and write-path calls fail without creating
 * it. A root that other users could write is refused with a stated reason, and every use of it
 * fails.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "testsupport/temporary_root.h"

namespace fs = std::filesystem;

namespace {

class MachineRoot : public ::testing::Test {
 protected:
  testsupport::TemporaryRoot temporary_{"vt-root"};
  // Declared after temporary_, so the referenced path already exists when this member is
  // initialised.
  const fs::path& root_ = temporary_.path();
};

TEST_F(MachineRoot, WindowsPathsMapUnderTheRootAndNeverLeaveTheirDrive) {
  fs::create_directories(root_ / "c" / "WINNT" / "system32");
  struct Case {
    const char* windowsPath;
    fs::path expected;  // relative to the root, or as given for a relative path
  };
  // The drive letter becomes a lower-case directory. Components that already exist keep their
  // on-disk case, and new ones keep the case given. ".." stops at the drive directory, so
  // "C:\..\..\registry.db" maps to c/registry.db. "." and empty components are dropped.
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
  // A relative path is returned unchanged.
  EXPECT_EQ(platform::hostPath("MVLMON.DLL"), fs::path("MVLMON.DLL"));
  EXPECT_EQ(platform::hostPath(platform::systemDirectory()), root_ / "c/WINNT/system32");
}

// Clients never make a root; starting a service does, for its user only.
TEST_F(MachineRoot, OnlyCreatingMakesAMissingRoot) {
  // Against a missing root, event creation fails with kPathNotFound, key creation returns nonzero,
  // and nothing is created on disk.
  const fs::path missing = root_ / "missing";
  platform::setMachineRoot(missing);
  EXPECT_EQ(platform::Event::create("e", platform::Event::ResetMode::Manual, false), nullptr);
  EXPECT_EQ(platform::lastError(), platform::err::kPathNotFound);
  platform::registry::Key key;
  EXPECT_NE(platform::registry::Key::create(platform::registry::Root::LocalMachine, "SOFTWARE", &key), 0u);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_NE(platform::machineRootProblem().find("there is no machine root at " + missing.string()),
            std::string::npos);

  std::string problem;
  // hostPathForWriting returns an empty path and fills problem, without making the root.
  EXPECT_EQ(platform::hostPathForWriting("C:\\WINNT\\system32\\MVLMON.DLL", &problem), fs::path());
  EXPECT_FALSE(fs::exists(missing)) << "a tool's write made the root";

  ASSERT_TRUE(platform::createMachineRoot());
  // The new root is mode 0700.
  EXPECT_EQ(fs::status(missing).permissions(), fs::perms::owner_all);
  EXPECT_EQ(platform::machineRootProblem(), "");
  EXPECT_EQ(platform::hostPathForWriting("C:\\WINNT\\system32\\MVLMON.DLL", &problem),
            missing / "c/WINNT/system32/MVLMON.DLL");
  // Mapping for writing creates the parent directories of the mapped file.
  EXPECT_TRUE(fs::is_directory(missing / "c/WINNT/system32"));
  EXPECT_NE(platform::Event::create("e", platform::Event::ResetMode::Manual, false), nullptr);
}

// A root that someone else could have filled is refused, with the reason, before any use.
TEST_F(MachineRoot, RootOthersCouldWriteIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    const char* reason;
    bool needsRoot;
  };
  // Each case starts from a 0700 directory and spoils it one way. Only the chown case needs euid 0
  // to run, and it is skipped otherwise. An objects directory that is a symlink to a real
  // directory still counts as not a directory.
  const Case cases[] = {
      {"world-writable root", [](const fs::path& r) { ::chmod(r.c_str(), 0777); },
       "can be written by every user", false},
      {"group-writable run directory without a sharing group",
       [](const fs::path& r) { fs::create_directory(r / "run"); ::chmod((r / "run").c_str(), 0770); },
       "can be written by its group, which is not VELTRANE_GROUP", false},
      {"objects directory that is a link",
       [](const fs::path& r) {
         fs::create_directories(r / "elsewhere");
         fs::create_directory(r / "run");
         fs::create_directory_symlink(r / "elsewhere", r / "run" / "objects");
       },
       "is not a directory", false},
      {"root of another user", [](const fs::path& r) { (void)::chown(r.c_str(), 65534, 65534); },
       "belongs to another user (uid 65534)", true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    const fs::path root = root_ / "spoiled";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0700);
    c.spoil(root);
    platform::setMachineRoot(root);
    EXPECT_NE(platform::machineRootProblem().find(c.reason), std::string::npos)
        << c.what << ": " << platform::machineRootProblem();
    // Once the problem is set, creation is refused. Sections fail with kAccessDenied, the registry
    // fails without writing registry.db, and write mapping returns an empty path with the same
    // problem text and makes no drive directory.
    EXPECT_FALSE(platform::createMachineRoot()) << c.what;
    EXPECT_EQ(platform::Section::create("s", 64), nullptr) << c.what;
    EXPECT_EQ(platform::lastError(), platform::err::kAccessDenied) << c.what;
    platform::registry::Key key;
    EXPECT_NE(platform::registry::Key::create(platform::registry::Root::LocalMachine, "SOFTWARE", &key), 0u)
        << c.what;
    EXPECT_FALSE(fs::exists(root / "registry.db")) << c.what;
    std::string problem;
    EXPECT_EQ(platform::hostPathForWriting("C:\\WINNT\\system32\\MVLMON.DLL", &problem), fs::path()) << c.what;
    EXPECT_EQ(problem, platform::machineRootProblem()) << c.what;
    EXPECT_FALSE(fs::exists(root / "c")) << c.what;
    // Removed so that the next case starts from a fresh directory.
    fs::remove_all(root);
  }
}

}  // namespace
