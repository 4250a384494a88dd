// usbplug against a running driver host: plug a printer, use it through a device file from
// this process, see what it received, pull it out.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devicefile/device_file.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "testsupport/driver_service.h"
#include "testsupport/test_machine.h"
#include "usbstack/printer.h"
#include "usb_test_driver.h"

namespace {

struct Outcome {
  int exitCode;
  std::string out;
};

// Runs the built tool through the shell with stderr merged into stdout and collects all output up
// to end of file. The wait status becomes the exit code, or -1 when the tool did not exit
// normally.
Outcome usbplug(const std::string& arguments) {
  std::string command = (testsupport::buildDirectory() / "bin" / "usbplug").string() + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  Outcome run{-1, {}};
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class UsbplugTest : public ::testing::Test {
 protected:
  // Installs the built USBTEST.SYS as the UsbTest service and starts it; an empty string from
  // installDriverService means success. machine_ is built before SetUp runs and destroyed after
  // TearDown.
  void SetUp() override {
    ASSERT_EQ(testsupport::installDriverService("UsbTest", "\\SystemRoot\\System32\\drivers\\USBTEST.SYS",
                                                testsupport::buildDirectory() / "lib" / "USBTEST.SYS"),
              "");
    ASSERT_TRUE(platform::services::startService("UsbTest")) << platform::lastError();
  }
  void TearDown() override { EXPECT_TRUE(platform::services::stopService("UsbTest")); }
  testsupport::TestMachine machine_;
};

TEST_F(UsbplugTest, PlugWriteSeeWhatItReceivedAndUnplug) {
  // plug prints the new printer's id, here 1, on a line of its own.
  Outcome plug = usbplug("plug 1.4 serial=ABC123 port-status=0x30");
  ASSERT_EQ(plug.exitCode, 0) << plug.out;
  EXPECT_EQ(plug.out, "1\n");
  Outcome list = usbplug("list");
  EXPECT_EQ(list.exitCode, 0);
  // The columns follow the tool's header: id, port, state, start status, product, serial, bytes
  // received.
  EXPECT_NE(list.out.find("1\t1.4\tstarted\t0x00000000\tK310\tABC123\t0\n"), std::string::npos) << list.out;
  {
    std::unique_ptr<devicefile::DeviceFile> file;
    ASSERT_EQ(devicefile::DeviceFile::open("\\\\.\\USBTEST1", &file), 0);
    EXPECT_EQ(file->write("hello", 5).information, 5u);
    unsigned char status = 0;
    EXPECT_EQ(file->deviceControl(IOCTL_USBTEST_PORT_STATUS, nullptr, 0, &status, 1).status, 0);
    EXPECT_EQ(status, 0x30);
    EXPECT_EQ(usbplug("port-status 1 0x18").exitCode, 0);
    file->deviceControl(IOCTL_USBTEST_PORT_STATUS, nullptr, 0, &status, 1);
    EXPECT_EQ(status, 0x18);
    // The printer's read buffer is bounded: a feed that would not fit is refused whole.
    const std::string half(usbstack::EmulatedPrinter::kReadBufferSize / 2, 'x');
    // A feed of half the buffer plus one more byte no longer fits after the first half. It exits
    // with 1, and the drain below reads back exactly the first half, so nothing of the refused
    // feed was added.
    EXPECT_EQ(usbplug("feed 1 " + half).exitCode, 0);
    const Outcome full = usbplug("feed 1 " + half + "y");
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_NE(full.out.find("the printer's read buffer is full"), std::string::npos) << full.out;
    std::vector<char> drained(half.size());
    // Reads at most 4096 bytes a call and stops once half is read or a read returns 0 bytes.
    for (size_t got = 0, n = 1; got < half.size() && n > 0; got += n) {
      n = file->read(drained.data() + got, static_cast<uint32_t>(std::min<size_t>(half.size() - got, 4096))).information;
    }
    EXPECT_EQ(std::string(drained.begin(), drained.end()), half);
    EXPECT_EQ(usbplug("feed 1 OK").exitCode, 0);
    char back[4] = {};
    // The 4-byte read ends short, with the 2 bytes fed.
    EXPECT_EQ(file->read(back, sizeof back).information, 2u);
    EXPECT_EQ(std::string(back), "OK");
  }
  // The printer keeps what it received after the file is closed. --hex prints the same bytes as
  // uppercase hex separated by spaces, ending with a newline.
  Outcome received = usbplug("received 1");
  EXPECT_EQ(received.exitCode, 0);
  EXPECT_EQ(received.out, "hello");
  EXPECT_EQ(usbplug("received 1 --hex").out, "68 65 6C 6C 6F\n");
  EXPECT_EQ(usbplug("unplug 1").exitCode, 0);
  std::unique_ptr<devicefile::DeviceFile> gone;
  // Once the printer is unplugged, its link no longer opens, and the open returns this NT status.
  EXPECT_EQ(devicefile::DeviceFile::open("\\\\.\\USBTEST1", &gone), static_cast<int32_t>(0xC0000034));
}

// Exit code 64 means a usage mistake, 1 means the host refused or could not be reached, and 0 is
// for --help. The --service Nothing cases show that the form is checked before any host is asked:
// a bad byte or mode gives 64, while a well-formed list gives 1.
TEST_F(UsbplugTest, CommandLineMistakesAndRefusalsAreSaidInWords) {
  struct Case {
    const char* arguments;
    int exitCode;
    const char* says;
  } cases[] = {
      {"", 64, "usage:"},
      {"dance", 64, "unknown command 'dance'"},
      {"unplug", 64, "usage:"},
      {"unplug x", 64, "usage:"},
      {"mode 1 sometimes", 64, "usage:"},
      {"unplug 9", 1, "unplugging failed with status 0xC000000E"},
      {"plug 1.1 colour=red", 1, "line 1: unknown key 'colour'"},
      {"plug 1.1 /no/such/file", 1, "cannot read the description file /no/such/file"},
      {"--service Nothing list", 1, "no driver host answers"},
      // A mistake is said before any host is asked for.
      {"--service Nothing port-status 1 999", 64, "usage:"},
      {"--service Nothing mode 1 bogus", 64, "usage:"},
      {"--service Nothing mode 1 nak soon", 64, "usage:"},
      {"--help", 0, "usage:"},
      {"--root", 64, "--root needs a directory"},
  };
  for (const auto& c : cases) {
    Outcome run = usbplug(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.arguments << ": " << run.out;
  }
  // A class-255 interface still plugs and gets an id, so the exit code is 0. The driver starts
  // only on a printer-class interface, so the tool reports that the driver did not start it.
  Outcome vendor = usbplug("plug 2 interface=0,0,255,0,0,0x01:bulk");
  EXPECT_EQ(vendor.exitCode, 0) << vendor.out;
  EXPECT_NE(vendor.out.find("did not start it (status 0xC0000001)"), std::string::npos) << vendor.out;
}

}  // namespace
