// File Information: the flags, the file list, and QueryFileInfo over the kit's version resources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include <fstream>

#include "platform/machine_root.h"
#include "platform/version_info.h"
#include "testsupport/test_machine.h"
#include "tray/file_info.h"

namespace fs = std::filesystem;
using namespace tray;

namespace {

// Win9x 4.0 maps to 3, 4.10 and 4.90 map to 5, NT 4.0 maps to 0x30 and NT 5.1 to 0x50. NT 6.0 and
// an unknown platform get back the last argument, 0x77.
TEST(FileInfoTest, PlatformFlagsFromVersions) {
  struct Case {
    int platform;
    unsigned major, minor;
    uint8_t flags;
  } cases[] = {{kPlatformWin9x, 4, 0, 3}, {kPlatformWin9x, 4, 10, 5}, {kPlatformWin9x, 4, 90, 5},
               {kPlatformNT, 4, 0, 0x30}, {kPlatformNT, 5, 1, 0x50},   {kPlatformNT, 6, 0, 0x77}, {0, 4, 0, 0x77}};
  for (const auto& c : cases) EXPECT_EQ(PlatformFlagsFor(c.platform, c.major, c.minor, 0x77), c.flags) << c.major << "." << c.minor;
}

// Each flag value gives its own list, all built on the given directory: 0x30 gives 16 paths, 0x50
// gives 13 and 5 gives 20.
TEST(FileInfoTest, FileListPerPlatform) {
  const std::string s = "C:\\W";
  auto nt4 = FileInfoPaths(0x30, s);
  ASSERT_EQ(nt4.size(), 16u);
  EXPECT_EQ(nt4[0], "C:\\W\\Drivers\\tolveser.sys");
  EXPECT_EQ(nt4[5], "C:\\W\\Drivers\\lptbridge.sys");
  EXPECT_EQ(nt4[6], "C:\\W\\ztvptrmn.dll");
  EXPECT_EQ(nt4[10], "C:\\W\\hublink.dll");
  auto nt5 = FileInfoPaths(0x50, s);
  ASSERT_EQ(nt5.size(), 13u);
  EXPECT_EQ(nt5[2], "C:\\W\\tolvecoinstaller.dll");
  auto w98 = FileInfoPaths(5, s);
  ASSERT_EQ(w98.size(), 20u);
  EXPECT_EQ(w98[0], "C:\\W\\tolveser.sys");
  // The suffix is added to the directory text with no separator, so "C:\W" becomes
  // "C:\W32\Drivers".
  EXPECT_EQ(w98[2], "C:\\W32\\Drivers\\uhcd.sys");
  EXPECT_EQ(w98[6], "C:\\W\\vmm32\\ntkern.vxd");
  EXPECT_EQ(w98[7], "C:\\W\\ztvport.vxd");
  EXPECT_EQ(FileInfoPaths(3, s)[2], "C:\\W\\uhcd.sys");  // neither drivers bit: the system directory
}

TEST(FileInfoTest, KitModulesCarryVersionAndDescription) {
  // Files are put in place through hostPath, the host path behind a machine path, while
  // QueryFileInfo is given the machine path itself.
  testsupport::TestMachine machine;
  const std::string sys = platform::systemDirectory();
  fs::create_directories(platform::hostPath(sys));
  fs::copy_file(testsupport::buildDirectory() / "lib" / "hublink.dll", platform::hostPath(sys + "\\hublink.dll"));
  FileInfo info;
  ASSERT_TRUE(QueryFileInfo(sys + "\\hublink.dll", &info));
  EXPECT_EQ(info.version, "1.0.0");
  EXPECT_EQ(info.description, "USB stack shared-command library");
  // The size is the file's byte count written as decimal text.
  EXPECT_EQ(info.size, std::to_string(fs::file_size(platform::hostPath(sys + "\\hublink.dll"))));
  ASSERT_EQ(info.date.size(), 19u);
  EXPECT_EQ((info.date[18] - '0') % 2, 0);  // 2-second steps

  // A file without resource: a row with empty version and description.
  std::ofstream(platform::hostPath(sys + "\\plain.sys")) << "not an ELF file";
  ::utimensat(AT_FDCWD, platform::hostPath(sys + "\\plain.sys").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1000000001, 0}}.data(), 0);
  // The access time is left alone; the modification time, 1000000001 seconds after the epoch, lies
  // after 1980 and so has a packed form.
  ASSERT_TRUE(QueryFileInfo(sys + "\\plain.sys", &info));
  EXPECT_EQ(info.version, "");
  EXPECT_EQ(info.description, "");
  // "not an ELF file" is 15 bytes.
  EXPECT_EQ(info.size, "15");
  // A date before 1980 has no packed form: no row. A missing file or a directory: no row.
  ::utimensat(AT_FDCWD, platform::hostPath(sys + "\\plain.sys").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{86400 * 365, 0}}.data(), 0);
  // 86400 * 365 seconds is one year after the epoch, before 1980, so the same file no longer gives
  // a row.
  EXPECT_FALSE(QueryFileInfo(sys + "\\plain.sys", &info));
  EXPECT_FALSE(QueryFileInfo(sys + "\\missing.sys", &info));
  // sys is the system directory itself.
  EXPECT_FALSE(QueryFileInfo(sys, &info));
}

// Every module the kit builds carries its resource: the row shows its version and description,
// and the resource names the file as built.
TEST(FileInfoTest, EveryKitModuleHasItsResource) {
  struct Module {
    const char* built;  // below the build tree
    const char* description;
  } modules[] = {
      {"lib/libVeltrane310.so", "K310 printer API library"},
      {"lib/libveltrane_platform.so", "Host platform services"},
      {"lib/libveltrane_kernel.so", "Kernel host services for drivers"},
      {"lib/libveltrane_usbstack.so", "USB stack for drivers"},
      {"lib/MVLMON.DLL", "MVL language monitor for the K310"},
      {"lib/drivers/RASDD.DLL", "K310 printer driver"},
      {"lib/drivers/RASDDUI.DLL", "K310 printer driver settings"},
      {"lib/LPTBRIDGE.SYS", "USB printer class driver"},
      {"lib/hublink.dll", "USB stack shared-command library"},
      {"lib/cups/backend/veltrane", "CUPS backend for the K310 ports"},
      {"bin/spoolerd", "Spooler service"},
      {"bin/vtspool", "Spooler service command-line tool"},
      {"bin/drvhost", "Driver host"},
      {"bin/lptcat", "LPT port writer"},
      {"bin/usbplug", "Emulated USB printer tool"},
      {"bin/mvl", "K310 command-line tool"},
      {"bin/k310ctl", "Emulated K310 control tool"},
      {"bin/setup", "K310 installer"},
      {"bin/Stationcheck", "K310 test program"},
      {"bin/hubserviced", "USB stack services for Hubscope"},
      {"bin/hubctl", "Hub service set-up and fixture tool"},
      {"bin/Hubscope", "USB tree viewer for the notification area"},
  };
  testsupport::TestMachine machine;
  const std::string sys = platform::systemDirectory();
  fs::create_directories(platform::hostPath(sys));
  for (const auto& m : modules) {
    // Every failure in this pass is tagged with the module's build path.
    SCOPED_TRACE(m.built);
    const fs::path built = testsupport::buildDirectory() / m.built;
    const std::string name = built.filename().string();
    // The module is reached through a symlink, and the size must match the built file, so
    // QueryFileInfo reads what the link points to.
    fs::create_symlink(built, platform::hostPath(sys + "\\" + name));
    FileInfo info;
    ASSERT_TRUE(QueryFileInfo(sys + "\\" + name, &info));
    EXPECT_EQ(info.version, "1.0.0");
    EXPECT_EQ(info.description, m.description);
    EXPECT_EQ(info.size, std::to_string(fs::file_size(built)));

    std::vector<uint8_t> block;
    // The version block is read straight from the built file, and its strings are looked up under
    // translation 040904B0.
    ASSERT_TRUE(platform::version::fileVersionInfo(built, &block));
    std::string text;
    EXPECT_TRUE(platform::version::queryValue(block, "\\StringFileInfo\\040904B0\\OriginalFilename", &text));
    EXPECT_EQ(text, name);
    EXPECT_TRUE(platform::version::queryValue(block, "\\StringFileInfo\\040904B0\\ProductName", &text));
    EXPECT_EQ(text, "K310 host kit");
  }
}

// As the good sample shows, a block is "KVER1" and a zero, a translation in 8 hex digits, then
// keys and values, each ending in a zero.
TEST(FileInfoTest, DamagedResourcesReadAsNone) {
  auto block = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::string text;
  // The 30 bytes stop right after "2.1", so a value that ends at the end of the block without its
  // zero still reads.
  const auto good = block(std::string("KVER1\0" "040904B0\0" "FileVersion\0" "2.1\0", 30));
  ASSERT_EQ(platform::version::translations(good).size(), 1u);
  EXPECT_EQ(platform::version::translations(good)[0], (std::pair<uint16_t, uint16_t>{0x0409, 0x04B0}));
  // The translation in a path matches without regard to case, so "040904b0" finds "040904B0",
  // while "04090000" finds nothing.
  EXPECT_TRUE(platform::version::queryValue(good, "\\StringFileInfo\\040904b0\\FileVersion", &text));
  EXPECT_EQ(text, "2.1");
  EXPECT_FALSE(platform::version::queryValue(good, "\\StringFileInfo\\04090000\\FileVersion", &text));
  EXPECT_FALSE(platform::version::queryValue(good, "\\StringFileInfo\\040904b0\\FileDescription", &text));
  // A block that is too short, has the wrong version, has a cut-off translation or has non-hex
  // digits gives no translation.
  for (const auto& bad : {block("KVER"), block("KVER2\0x"), block(std::string("KVER1\0" "0409", 10)),
                          block(std::string("KVER1\0" "zz0904B0\0", 15))}) {
    EXPECT_TRUE(platform::version::translations(bad).empty());
  }
  // A key without its value, at the very end.
  EXPECT_FALSE(platform::version::queryValue(block(std::string("KVER1\0" "040904B0\0" "FileVersion", 26)),
                                             "\\StringFileInfo\\040904B0\\FileVersion", &text));
  // A missing file has a version-info size of 0.
  EXPECT_EQ(platform::version::fileVersionInfoSize("/nonexistent"), 0u);
}

}  // namespace
