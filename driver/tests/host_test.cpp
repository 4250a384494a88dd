// Lptbridge as a user runs it: the driver host started for the service, a printer plugged with
// usbplug, a file written to \\.\LPT1 by lptcat, the device ID read, the printer unplugged with
// the port open (parked), plugged again and written again.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "devicefile/device_file.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "testsupport/test_machine.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode;
  std::string out;
};

Outcome run(const std::string& tool, const std::string& arguments) {
  std::string command = (testsupport::buildDirectory() / "bin" / tool).string() + " --root '" +
                        platform::machineRoot().string() + "' " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  Outcome outcome{-1, {}};
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
  int status = ::pclose(pipe);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class LptbridgeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::Key::create(platform::registry::Root::LocalMachine,
                                              "SYSTEM\\CurrentControlSet\\Services\\Lptbridge", &key), 0u);
    key.setDword("Type", 1);
    key.setString("ImagePath", "System32\\drivers\\LPTBRIDGE.SYS");
    // The printer in USB port 1.4 is wanted as LPT1.
    platform::registry::Key printer;
    ASSERT_EQ(key.createSubkey("Parameters\\Port-1.4", &printer), 0u);
    printer.setString("LptSetup", "1");
    auto target = platform::hostPath("C:\\WINNT\\System32\\drivers\\LPTBRIDGE.SYS");
    fs::create_directories(target.parent_path());
    fs::copy_file(testsupport::buildDirectory() / "lib" / "LPTBRIDGE.SYS", target);
    ASSERT_TRUE(platform::services::startService("Lptbridge")) << platform::lastError();
  }
  void TearDown() override {
    EXPECT_TRUE(platform::services::stopService("Lptbridge"));
    std::ifstream log(platform::machineRoot() / "run" / "drvhost-lptbridge.log");
    EXPECT_TRUE(log.is_open()) << "the host's log";
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("verifier"), std::string::npos) << text;
  }
  testsupport::TestMachine machine_;
};

TEST_F(LptbridgeHostTest, PlugWriteReadTheIdUnplugParkPlugAgainWriteAgain) {
  auto plugged = run("usbplug", "plug 1.4 serial=ABC123");
  ASSERT_EQ(plugged.exitCode, 0) << plugged.out;
  EXPECT_EQ(plugged.out, "1\n");

  const fs::path file = machine_.root() / "receipt.txt";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  std::ofstream(file) << text;
  auto written = run("lptcat", "LPT1 '" + file.string() + "'");
  ASSERT_EQ(written.exitCode, 0) << written.out;
  auto received = run("usbplug", "received 1");
  EXPECT_EQ(received.out, text);

  auto id = run("lptcat", "--device-id LPT1");
  EXPECT_EQ(id.exitCode, 0);
  EXPECT_EQ(id.out, "MFG:Tolve;CMD:MVL;MDL:K310;CLS:PRINTER;\n");

  // An application keeps the port open over unplugging.
  std::unique_ptr<devicefile::DeviceFile> port;
  ASSERT_EQ(devicefile::DeviceFile::open("\\\\.\\LPT1", &port), 0);
  ASSERT_EQ(run("usbplug", "unplug 1").exitCode, 0);
  EXPECT_EQ(static_cast<uint32_t>(port->write("x", 1).status), 0xC0000010u) << "parked";
  auto busy = run("lptcat", "LPT1 /dev/null");
  EXPECT_EQ(busy.exitCode, 1) << "the parked port is still open";
  EXPECT_NE(busy.out.find("open in another program"), std::string::npos) << busy.out;

  plugged = run("usbplug", "plug 1.4 serial=ABC123");
  ASSERT_EQ(plugged.exitCode, 0) << plugged.out;
  EXPECT_EQ(port->write("again", 5).status, 0);
  EXPECT_EQ(run("usbplug", "received 2").out, "again");
  EXPECT_EQ(port->close(), 0);
  written = run("lptcat", "LPT1 '" + file.string() + "'");
  EXPECT_EQ(written.exitCode, 0) << written.out;
  EXPECT_EQ(run("usbplug", "received 2").out, "again" + text);
}

TEST_F(LptbridgeHostTest, LptcatSaysWhatWentWrong) {
  auto missing = run("lptcat", "LPT9 /dev/null");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("no such port"), std::string::npos) << missing.out;
  EXPECT_EQ(run("lptcat", "").exitCode, 64);
  EXPECT_EQ(run("lptcat", "--block 0 LPT1").exitCode, 64);
  EXPECT_EQ(run("lptcat", "--help").exitCode, 0);
}

}  // namespace
