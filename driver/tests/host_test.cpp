// Lptbridge as a user runs it: the driver host started for the service, a printer plugged with
// usbplug, a file written to \\.\LPT1 by lptcat, the device ID read, the printer unplugged with
// the port open (parked), plugged again and written again; and printers unplugged and plugged
// by usbplug while two other processes write and read their ports.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devicefile/device_file.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "testsupport/driver_service.h"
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

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LptbridgeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::Key key;
    ASSERT_EQ(testsupport::installDriverService("Lptbridge", "System32\\drivers\\LPTBRIDGE.SYS",
                                                testsupport::buildDirectory() / "lib" / "LPTBRIDGE.SYS", &key),
              "");
    // The printer in USB port 1.4 is wanted as LPT1.
    platform::registry::Key printer;
    ASSERT_EQ(key.createSubkey("Parameters\\Port-1.4", &printer), 0u);
    ASSERT_EQ(printer.setString("LptSetup", "1"), 0u);
    ASSERT_TRUE(platform::services::startService("Lptbridge"))
        << platform::lastError() << "\n" << fileText(platform::machineRoot() / "run" / "drvhost-lptbridge.log");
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

// A stress client process (stress_client.cpp) on some ports: started, told to stop by the end of
// its standard input, its exit status and messages collected.
class StressClient {
 public:
  StressClient(const fs::path& outDir, const std::vector<std::string>& ports) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string program = (testsupport::buildDirectory() / "bin" / "lptbridge_stress_client").string();
    std::vector<std::string> args = {program, platform::machineRoot().string(), outDir.string()};
    args.insert(args.end(), ports.begin(), ports.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~StressClient() {
    if (pid_ > 0) finish();
    if (stdout_ >= 0) ::close(stdout_);
  }
  // Waits for its ports to be open: true when it said so.
  bool ready() {
    std::string line;
    char c;
    while (line.size() < 256 && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    output_ += line;
    return line == "ready";
  }
  // Ends its input and waits for it: its exit status (-1 when it did not exit).
  int finish() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    char buffer[256];
    ssize_t n;
    while ((n = ::read(stdout_, buffer, sizeof buffer)) > 0) output_.append(buffer, static_cast<size_t>(n));
    int status = 0;
    if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// Four printers unplugged and plugged by usbplug while two processes write and read their ports
// through the driver host, a thread per port: every request ends once with a status the
// unplugging explains (the clients check), the verifier reports nothing and no pool is left at
// unload (the host's log), and the bytes each printer took, over all its pluggings, are exactly
// the writes that succeeded on its port, in order.
TEST_F(LptbridgeHostTest, PlugAndUnplugUnderWritesAndReadsOfTwoProcesses) {
  constexpr int kPrinters = 4;
  constexpr int kCycles = 16;
  auto plugPrinter = [](int i) {
    auto r = run("usbplug", "plug 2." + std::to_string(i) + " serial=P" + std::to_string(i) + " read-data=" + std::string(256, 'r'));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out.substr(0, r.out.find('\n'));
  };
  std::vector<std::vector<std::string>> ids(kPrinters);  // each printer's bus ids, in plugging order
  for (int i = 0; i < kPrinters; ++i) ids[i].push_back(plugPrinter(i));
  const fs::path outDir = machine_.root() / "stress";
  fs::create_directories(outDir);
  // Printer i is LPT(i + 2).
  StressClient first(outDir, {"LPT2", "LPT3"});
  StressClient second(outDir, {"LPT4", "LPT5"});
  ASSERT_TRUE(first.ready()) << first.output();
  ASSERT_TRUE(second.ready()) << second.output();

  std::mt19937 random(11);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const int i = static_cast<int>(random() % kPrinters);
    EXPECT_EQ(run("usbplug", "feed " + ids[i].back() + " rrrrrrrr").exitCode, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
    auto unplugged = run("usbplug", "unplug " + ids[i].back());
    EXPECT_EQ(unplugged.exitCode, 0) << unplugged.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
    ids[i].push_back(plugPrinter(i));
  }
  // Every printer takes writes once more after the last plugging.
  for (int i = 0; i < kPrinters; ++i) {
    for (int tries = 0; tries < 2000 && run("usbplug", "received " + ids[i].back()).out.empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(first.finish(), 0) << first.output();
  EXPECT_EQ(second.finish(), 0) << second.output();

  std::string allRead;
  for (int i = 0; i < kPrinters; ++i) {
    const std::string port = "LPT" + std::to_string(i + 2);
    std::string received;
    for (const auto& id : ids[i]) {
      auto r = run("usbplug", "received " + id);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      received += r.out;
    }
    const std::string written = fileText(outDir / (port + ".written"));
    EXPECT_FALSE(written.empty()) << port;
    EXPECT_EQ(received, written) << port << ": what its printers took is what was written, in order";
    allRead += fileText(outDir / (port + ".read"));
    std::printf("%s: %zu bytes written over %zu pluggings\n", port.c_str(), written.size(), ids[i].size());
  }
  std::printf("%zu bytes read\n", allRead.size());
  EXPECT_EQ(allRead.find_first_not_of('r'), std::string::npos) << allRead;
  EXPECT_FALSE(allRead.empty()) << "reads met data";
}

TEST_F(LptbridgeHostTest, LptcatSaysWhatWentWrong) {
  auto missing = run("lptcat", "LPT9 /dev/null");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("no such port"), std::string::npos) << missing.out;
  EXPECT_EQ(run("lptcat", "").exitCode, 64);
  EXPECT_EQ(run("lptcat", "--block 0 LPT1").exitCode, 64);
  EXPECT_EQ(run("lptcat", "--help").exitCode, 0);

  // The host goes away while lptcat writes to one of its ports.
  ASSERT_EQ(run("usbplug", "plug 1.4").exitCode, 0);
  const fs::path said = machine_.root() / "lptcat.out";
  const std::string command = (testsupport::buildDirectory() / "bin" / "lptcat").string() + " --root '" +
                              platform::machineRoot().string() + "' --block 6 LPT1 >'" + said.string() + "' 2>&1";
  FILE* in = ::popen(command.c_str(), "w");
  ASSERT_NE(in, nullptr);
  std::fputs("first\n", in);
  std::fflush(in);
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = run("usbplug", "received 1").out == "first\n";
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(taken) << "lptcat's first write reached the printer";
  EXPECT_TRUE(platform::services::stopService("Lptbridge"));
  std::fputs("second\n", in);
  const int status = ::pclose(in);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_NE(fileText(said).find("the driver host serving the port went away"), std::string::npos) << fileText(said);
  ASSERT_TRUE(platform::services::startService("Lptbridge")) << "for the teardown";
}

}  // namespace
