// hubctl from a terminal: usage errors, a fixture with a plug and an unplug, the service
// started, its tree printed, stopped; a service that dies mid-answer, and one that refuses the
// user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "devicefile/wire.h"
#include "hubservice/fixture_tree.h"
#include "hubservice/hub_wire.h"
#include "platform/machine_root.h"
#include "testsupport/shared_root.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;

namespace {

namespace wire = devicefile::wire;

struct Outcome {
  int status;
  std::string out;
};

// Standard error goes to *err when given, else along with the output.
Outcome hubctl(const std::string& args, std::string* err = nullptr) {
  const fs::path errFile = platform::machineRoot() / "hubctl.err";
  const std::string cmd = (testsupport::buildDirectory() / "bin" / "hubctl").string() + " " + args +
                          (err ? " 2>" + errFile.string() : std::string(" 2>&1"));
  Outcome r{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  if (err) {
    std::ifstream in(errFile);
    std::ostringstream text;
    text << in.rdbuf();
    *err = text.str();
  }
  return r;
}

// A stand-in for the hub service on its socket that answers a fixed tree (two controllers; root
// hubs 100 and 101, devices 200 and 201 on the first, 202 on the second) and ends the connection
// unanswered at request number `cutAt` (counted from 1, the open), as a service that dies does.
class DyingService {
 public:
  explicit DyingService(unsigned cutAt) {
    std::string error;
    listenFd_ = platform::listenOnRootSocket(wire::socketPath(hubwire::kDeviceHostName), &error);
    if (listenFd_ >= 0) thread_ = std::thread([this, cutAt] { serve(cutAt); });
  }
  ~DyingService() {
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  bool listening() const { return listenFd_ >= 0; }

 private:
  void serve(unsigned cutAt) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    std::vector<uint8_t> request;
    for (unsigned n = 1; n < cutAt && wire::recvFrame(fd, &request); ++n) {
      wire::Reader r(request);
      uint8_t op = 0;
      uint32_t code = 0, outLength = 0, id = 0;
      std::vector<uint8_t> data;
      r.u8(&op);
      if (op == static_cast<uint8_t>(wire::Op::DeviceControl) && r.u32(&code) && r.u32(&outLength) && r.u32(&id)) {
        if (code == hubwire::kIoctlGetRootHub) {
          hubwire::RootHubQuery q{static_cast<uint8_t>(id & 0xFF), 2, {}, 100 + (id & 0xFF)};
          data.assign(reinterpret_cast<uint8_t*>(&q), reinterpret_cast<uint8_t*>(&q) + sizeof q);
        } else {
          hubwire::UsbNodeInfo info{};
          info.nodeId = id;
          info.type = id < 200 ? hubwire::kNodeHub : hubwire::kNodeDevice;
          std::snprintf(info.name, sizeof info.name, "%s%u", id < 200 ? "HUB" : "DEV", id);
          if (id == 100) info.count = 2, info.children[0] = 200, info.children[1] = 201;
          if (id == 101) info.count = 1, info.children[0] = 202;
          info.portNumber = id < 200 ? 0 : id == 201 ? 2 : 1;
          data.assign(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info) + sizeof info);
        }
      }
      if (!wire::sendFrame(fd, wire::Writer().u32(0).u64(data.size()).bytes(data.data(), data.size()).buffer())) break;
    }
    ::close(fd);
  }
  int listenFd_ = -1;
  std::thread thread_;
};

TEST(HubctlTest, UsageErrorsSayWhatIsWrong) {
  testsupport::TestMachine machine;
  for (const char* args : {"", "bogus", "fixture", "fixture x --devices 0", "plug x 1-1 --ports many", "install --fixture"}) {
    Outcome r = hubctl(args);
    EXPECT_EQ(r.status, 64) << args;
    EXPECT_NE(r.out.find("usage: hubctl"), std::string::npos) << args;
  }
  EXPECT_EQ(hubctl("--help").status, 0);
  EXPECT_NE(hubctl("--version").out.find("hubctl "), std::string::npos);
  Outcome r = hubctl("tree");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("does not run"), std::string::npos);
  EXPECT_EQ(hubctl("unplug " + (machine.root() / "fx").string() + " 9-9").status, 1);
}

TEST(HubctlTest, PlaysAFixtureUnderARunningService) {
  testsupport::TestMachine machine;
  const std::string fx = (machine.root() / "fx").string();
  ASSERT_EQ(hubctl("fixture " + fx).status, 0);
  ASSERT_EQ(hubctl("install --fixture " + fx).status, 0);
  ASSERT_EQ(hubctl("start").status, 0);
  ASSERT_EQ(hubctl("plug " + fx + " 1-1.2 --vendor 6f70 --product 0042 --interfaces 2").status, 0);
  ASSERT_EQ(hubctl("refresh").status, 0);
  Outcome tree = hubctl("tree");
  EXPECT_EQ(tree.status, 0);
  EXPECT_NE(tree.out.find("      [Port2] VID_6F70_PID_0042_1-1.2 (composite"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("UsbHc2"), std::string::npos);
  ASSERT_EQ(hubctl("unplug " + fx + " 1-1").status, 0);
  ASSERT_EQ(hubctl("refresh").status, 0);
  tree = hubctl("tree");
  EXPECT_EQ(tree.out.find("1-1.2"), std::string::npos) << tree.out;
  EXPECT_EQ(hubctl("quit").status, 0);
  EXPECT_EQ(hubctl("stop").status, 0);
  EXPECT_EQ(hubctl("stop").status, 1);
}

// The requests of a whole tree: the open, the count, then per controller its root hub and its
// nodes (1 open, 2 count, 3 root hub 0, 4-6 nodes 100, 200, 201, 7 root hub 1, 8-9 nodes 101, 202).
TEST(HubctlTest, ATreeCutShortByTheServiceDyingIsNotPrinted) {
  testsupport::TestMachine machine;
  for (unsigned cutAt : {2u, 3u, 5u, 9u}) {
    DyingService service(cutAt);
    ASSERT_TRUE(service.listening());
    std::string err;
    Outcome r = hubctl("tree", &err);
    EXPECT_EQ(r.status, 2) << cutAt << ": " << r.out << err;
    EXPECT_EQ(r.out, "") << cutAt << ": nothing of a partial tree";
    EXPECT_NE(err.find("hubctl: the hub service stopped answering before the whole tree was read"), std::string::npos)
        << cutAt << ": " << err;
  }
  DyingService whole(10);
  ASSERT_TRUE(whole.listening());
  std::string err;
  Outcome r = hubctl("tree", &err);
  EXPECT_EQ(r.status, 0) << err;
  EXPECT_EQ(r.out,
            "UsbHc0\n  [Port0] HUB100 (hub, id 100, 2 ports)\n    [Port1] DEV200 (device, id 200)\n"
            "    [Port2] DEV201 (device, id 201)\nUsbHc1\n  [Port0] HUB101 (hub, id 101, 1 ports)\n"
            "    [Port1] DEV202 (device, id 202)\n");
}

// A user the service does not serve is told so, not that it does not run, and the service logs
// the refusal. Needs root's power to run hubctl as another user.
TEST(HubctlTest, ARefusedUserIsToldSoAndTheServiceLogsIt) {
  testsupport::TestMachine machine;
  struct Unset {
    ~Unset() { ::unsetenv("VELTRANE_GROUP"); }
  } unset;
  if (const std::string why = testsupport::shareRoot(machine.root()); !why.empty()) GTEST_SKIP() << why;
  const uid_t other = testsupport::sharedRootOutsider();
  const fs::path build = testsupport::buildDirectory();
  std::vector<fs::path> needed{build / "bin" / "hubctl"};
  for (const auto& entry : fs::directory_iterator(build / "lib")) {
    if (entry.is_regular_file() && entry.path().string().find(".so") != std::string::npos) needed.push_back(entry.path());
  }
  if (const std::string why = testsupport::unreachableFor({other, {other}}, needed); !why.empty()) GTEST_SKIP() << why;

  const std::string fx = (machine.root() / "fx").string();
  ASSERT_EQ(hubctl("fixture " + fx).status, 0);
  ASSERT_EQ(hubctl("install --fixture " + fx).status, 0);
  ASSERT_EQ(hubctl("start").status, 0);
  // Open the way to the socket (as a careless administrator might): the service itself refuses.
  const fs::path socket = wire::socketPath(hubwire::kDeviceHostName);
  for (const fs::path& dir : {machine.root(), machine.root() / "run"}) ASSERT_EQ(::chmod(dir.c_str(), 02771), 0);
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 02775), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string program = (build / "bin" / "hubctl").string();
  const int status = testsupport::runAs({other, {other}}, [&] {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execl(program.c_str(), program.c_str(), "tree", static_cast<char*>(nullptr));
    return 99;
  });
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(status, 3) << text;
  const std::string group = std::to_string(testsupport::sharedRootGroup());
  EXPECT_NE(text.find("hubctl: the hub service refused user uid " + std::to_string(other) +
                      ": it serves its own user root (uid 0), the superuser and the members of group gid " + group +
                      ", and you are not a member"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("does not run"), std::string::npos) << text;

  std::ifstream logFile(machine.root() / "run" / "hubservice.log");
  std::ostringstream log;
  log << logFile.rdbuf();
  EXPECT_NE(log.str().find("refused a client of user " + std::to_string(other) + " (pid "), std::string::npos) << log.str();
  for (const fs::path& dir : {machine.root(), machine.root() / "run"}) ::chmod(dir.c_str(), 02770);
  EXPECT_EQ(hubctl("stop").status, 0);
}

// What the tree cannot print is said where it stops: hubs past the depth printed, and host
// controllers past the 255 the hub driver device reaches.
TEST(HubctlTest, TreeSaysWhereItStops) {
  testsupport::TestMachine machine;
  const fs::path fx = machine.root() / "fx";
  hubservice::FixtureTree::writeStandard(fx);
  hubservice::FixtureTree tree(fx);
  hubservice::FixtureDevice hub;
  hub.vendor = 0x1a2b, hub.product = 0x0001, hub.ports = 1;
  hubservice::FixtureDevice device;
  device.vendor = 0x6f70, device.product = 0x0009;
  std::string chain = "1-1.2";  // the hub at 1-1 is the second level, this the third
  for (int level = 3; level <= 8; ++level, chain += ".1") tree.plug(chain, hub);
  tree.plug(chain, device);  // the ninth level
  for (unsigned bus = 4; bus <= 257; ++bus) {
    hubservice::FixtureController c;
    c.slot = "0000:01:" + std::to_string(bus) + ".0";
    tree.addController(bus, c);
  }
  ASSERT_EQ(hubctl("install --fixture " + fx.string()).status, 0);
  ASSERT_EQ(hubctl("start").status, 0);
  const Outcome r = hubctl("tree");
  EXPECT_EQ(hubctl("stop").status, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n                [Port1] VID_1A2B_PID_0001_1-1.2.1.1.1.1.1 (hub, id"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("VID_6F70_PID_0009"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n                  (1 device behind this hub not printed: the tree is printed 8 levels deep at most)\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nUsbHc254\n"), std::string::npos);
  EXPECT_EQ(r.out.find("\nUsbHc255\n"), std::string::npos);
  EXPECT_NE(r.out.find("(UsbHc255 to UsbHc256 not printed: the hub driver device reaches 255 controllers of 257)"), std::string::npos);
}

}  // namespace
