// The service as the tray meets it: the shared-command channel, the device "\\.\USBHUBDRV",
// hot-plug reaching the refresh event, the quit command, and the service manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sys/socket.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "devicefile/device_file.h"
#include "devicefile/wire.h"
#include "hubservice/fixture_tree.h"
#include "hubservice/service.h"
#include "platform/errors.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "testsupport/refused_registry_change.h"
#include "testsupport/service_manager.h"
#include "testsupport/shared_root.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;
using namespace hubservice;
using hubwire::SharedCommandBlock;

namespace {

// The service's log lines, kept for the test to read.
class ServiceLog {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::size_t count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class HubServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureTree::writeStandard(fixture);
    ServiceOptions options;
    options.fixtureTree = fixture;
    options.idsDirectory = machine.root() / "no-ids";
    options.debounce = std::chrono::milliseconds(20);
    std::string error;
    service = Service::start(options, &error);
    ASSERT_TRUE(service) << error;
  }
  uint32_t idOf(const std::string& sysname) {
    const auto topo = service->topology();  // held while its records are read
    for (const auto& [id, rec] : topo->nodes) {
      if (rec.sysname == sysname) return id;
    }
    return 0;
  }
  testsupport::TestMachine machine;
  fs::path fixture = machine.root() / "fixture";
  std::unique_ptr<Service> service;
};

TEST_F(HubServiceTest, AnswersEachSharedCommand) {
  const auto topo = service->topology();
  SharedCommandBlock b{};
  b.command = hubwire::kCommandRootHubCount;
  Service::answer(*topo, &b);
  EXPECT_EQ(b.command, hubwire::kCommandRootHubCount);
  EXPECT_EQ(b.controllerCount, 3u);

  struct Case {
    uint32_t command, index, id;
    bool answered;
  } cases[] = {
      {hubwire::kCommandRootHubId, 1, 0, true},
      {hubwire::kCommandRootHubId, 3, 0, false},
      {hubwire::kCommandRootHubId, 0x10001, 0, true},  // a 16-bit index: the upper half is not read
      {hubwire::kCommandNodeInfo, 0, idOf("2-1"), true},
      {hubwire::kCommandNodeInfo, 0, 0, false},
      {hubwire::kCommandNodeInfo, 0, 0xFFFFFFFF, false},
      {77, 0, 0, false},
  };
  for (const auto& c : cases) {
    SharedCommandBlock q{};
    q.command = c.command;
    q.controllerIndex = c.index;
    std::memcpy(q.data, &c.id, 4);
    Service::answer(*topo, &q);
    EXPECT_EQ(q.command, c.answered ? c.command : hubwire::kCommandFailed) << c.command << " " << c.index << " " << c.id;
  }
  SharedCommandBlock q{};
  q.command = hubwire::kCommandRootHubId;
  q.controllerIndex = 1;
  Service::answer(*topo, &q);
  uint32_t id;
  std::memcpy(&id, q.data, 4);
  EXPECT_EQ(id, idOf("usb2"));
  q = {};
  q.command = hubwire::kCommandNodeInfo;
  id = idOf("2-1");
  std::memcpy(q.data, &id, 4);
  Service::answer(*topo, &q);
  hubwire::UsbNodeInfo info;
  std::memcpy(&info, q.data, sizeof info);
  EXPECT_EQ(info.count, 16);
  EXPECT_STREQ(info.name, "VID_2B3C_PID_0016_2-1");
}

TEST_F(HubServiceTest, HubDriverDeviceAnswersItsControls) {
  std::unique_ptr<devicefile::DeviceFile> dev;
  ASSERT_EQ(devicefile::DeviceFile::open("\\\\.\\USBHUBDRV", &dev), 0);
  hubwire::RootHubQuery q{};
  q.controllerIndex = 2;
  auto r = dev->deviceControl(hubwire::kIoctlGetRootHub, &q, sizeof q, &q, sizeof q);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.information, 8u);
  EXPECT_EQ(q.controllerCount, 3);
  EXPECT_EQ(q.rootHubId, idOf("usb3"));
  q.controllerIndex = 3;
  EXPECT_NE(dev->deviceControl(hubwire::kIoctlGetRootHub, &q, sizeof q, &q, sizeof q).status, 0);
  EXPECT_NE(dev->deviceControl(hubwire::kIoctlGetRootHub, &q, 4, &q, sizeof q).status, 0);  // short input

  hubwire::UsbNodeInfo info{};
  info.nodeId = idOf("1-1.3");
  r = dev->deviceControl(hubwire::kIoctlGetNodeInfo, &info, sizeof info, &info, sizeof info);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(info.type, hubwire::kNodeComposite);
  info.nodeId = 12345;
  EXPECT_NE(dev->deviceControl(hubwire::kIoctlGetNodeInfo, &info, sizeof info, &info, sizeof info).status, 0);
  EXPECT_NE(dev->deviceControl(0x222000, nullptr, 0, nullptr, 0).status, 0);
  char byte;
  EXPECT_NE(dev->read(&byte, 1).status, 0);
  EXPECT_EQ(dev->close(), 0);

  std::unique_ptr<devicefile::DeviceFile> other;
  EXPECT_NE(devicefile::DeviceFile::open("\\\\.\\USBHUBDRV2", &other), 0);
}

TEST_F(HubServiceTest, PlugAndUnplugReachTheRefreshEvent) {
  auto refresh = platform::Event::open(hubwire::kRefreshEvent);
  ASSERT_TRUE(refresh);
  refresh->reset();
  const uint64_t before = service->generation();
  FixtureDevice d;
  d.vendor = 0x6f70, d.product = 0x0003;
  FixtureTree(fixture).plug("1-1.2", d);
  ASSERT_EQ(refresh->wait(10000), platform::WaitStatus::Signaled);
  // A refresh of the start may still have been on its way; the plug's own comes soon.
  for (int i = 0; i < 100 && idOf("1-1.2") == 0; ++i) refresh->wait(100);
  EXPECT_GT(service->generation(), before);
  EXPECT_NE(idOf("1-1.2"), 0u);

  FixtureTree(fixture).unplug("1-1");  // the hub and everything behind it
  ASSERT_EQ(refresh->wait(10000), platform::WaitStatus::Signaled);
  // The refresh may have come from the first of the removed links; the last one comes soon.
  for (int i = 0; i < 100 && idOf("1-1.1") != 0; ++i) refresh->wait(100);
  EXPECT_EQ(idOf("1-1"), 0u);
  EXPECT_EQ(idOf("1-1.1"), 0u);
  EXPECT_EQ(service->topology()->node(idOf("usb1"))->info.children[0], hubwire::kNoNode);
}

// The ids live in the machine root's registry: a service started again gives every place the id
// it had, although a device plugged meanwhile sorts before places whose ids a fresh numbering
// would move; stored values that are no ids are passed over.
TEST_F(HubServiceTest, NodeIdsOutliveARestart) {
  std::map<std::string, uint32_t> before;
  for (const auto& [id, rec] : service->topology()->nodes) before[rec.sysname] = id;
  ASSERT_GT(before.count("usb1"), 0u);
  ASSERT_GT(before.count("2-1"), 0u) << "a place after the new device's";
  service.reset();

  FixtureDevice d;
  d.vendor = 0x6f70, d.product = 0x0003;
  FixtureTree(fixture).plug("1-1.2", d);
  {
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::Key::open(platform::registry::Root::LocalMachine,
                                            std::string(hubwire::kServiceKey) + "\\NodeIds", &key), 0u);
    ASSERT_EQ(key.setString("9-9", "7"), 0u);             // not a number
    ASSERT_EQ(key.setDword("9-8", 0), 0u);                // never an id
    ASSERT_EQ(key.setDword("zz", before.at("usb1")), 0u);  // an id another place holds
  }
  ServiceOptions options;
  options.fixtureTree = fixture;
  options.idsDirectory = machine.root() / "no-ids";
  std::string error;
  service = Service::start(options, &error);
  ASSERT_TRUE(service) << error;
  for (const auto& [sysname, id] : before) EXPECT_EQ(idOf(sysname), id) << sysname;
  const uint32_t added = idOf("1-1.2");
  EXPECT_NE(added, 0u);
  for (const auto& [sysname, id] : before) EXPECT_NE(added, id) << sysname;
}

TEST_F(HubServiceTest, ControlCommandsRefreshAndSetTheQuitEvent) {
  auto quit = platform::Event::open(hubwire::kQuitEvent);
  ASSERT_TRUE(quit);
  std::unique_ptr<devicefile::DeviceFile> dev;
  ASSERT_EQ(devicefile::DeviceFile::open(hubwire::kDeviceName, &dev), 0);
  const uint64_t before = service->generation();
  EXPECT_EQ(dev->deviceControl(hubwire::kIoctlRefreshNow, nullptr, 0, nullptr, 0).status, 0);
  EXPECT_EQ(service->generation(), before + 1);
  EXPECT_FALSE(quit->isSet());
  EXPECT_EQ(dev->deviceControl(hubwire::kIoctlSignalQuit, nullptr, 0, nullptr, 0).status, 0);
  EXPECT_EQ(quit->wait(0), platform::WaitStatus::Signaled);
}

TEST(HubServiceProgramTest, RunsUnderTheServiceManager) {
  testsupport::TestMachine machine;
  FixtureTree::writeStandard(machine.root() / "fixture");
  ServiceOptions options;
  options.fixtureTree = machine.root() / "fixture";
  ASSERT_EQ(installService(options), 0u);
  ASSERT_TRUE(platform::services::startService(hubwire::kServiceName)) << platform::lastError();
  platform::services::State state{};
  EXPECT_TRUE(platform::services::queryServiceState(hubwire::kServiceName, &state));
  EXPECT_EQ(state, platform::services::State::Running);
  EXPECT_FALSE(platform::services::startService(hubwire::kServiceName));
  EXPECT_TRUE(fs::exists(platform::hostPath("C:\\WINNT\\system32\\hublink.dll")));
  std::unique_ptr<devicefile::DeviceFile> dev;
  ASSERT_EQ(devicefile::DeviceFile::open(hubwire::kDeviceName, &dev), 0);
  hubwire::RootHubQuery q{};
  ASSERT_EQ(dev->deviceControl(hubwire::kIoctlGetRootHub, &q, sizeof q, &q, sizeof q).status, 0);
  EXPECT_EQ(q.controllerCount, 3);
  dev.reset();
  EXPECT_TRUE(platform::services::stopService(hubwire::kServiceName));
  EXPECT_TRUE(platform::services::queryServiceState(hubwire::kServiceName, &state));
  EXPECT_EQ(state, platform::services::State::Stopped);
}

// An install that cannot write its options says so: a fixture tree left from an earlier install
// would otherwise stay the service's source.
TEST(HubServiceProgramTest, AnInstallThatCannotWriteItsOptionsSaysSo) {
  testsupport::TestMachine machine;
  ServiceOptions withFixture;
  withFixture.fixtureTree = machine.root() / "fixture";
  ASSERT_EQ(installService(withFixture), 0u);
  {
    using Refused = testsupport::RefusedRegistryChange;
    Refused refused(Refused::Change::RemoveValue, "FixtureTree");
    EXPECT_EQ(installService(ServiceOptions{}), platform::err::kCantWrite);
  }
  ASSERT_EQ(installService(ServiceOptions{}), 0u);
  EXPECT_EQ(optionsFromRegistry().fixtureTree, fs::path());
}

// Run by systemd (a Type=notify unit) the service says when it serves and when it stops, and its
// log lines reach the journal with their priority.
TEST(HubServiceProgramTest, TellsTheSystemServiceManagerAndTheJournal) {
  testsupport::TestMachine machine;
  const fs::path fixture = machine.root() / "fixture";
  FixtureTree::writeStandard(fixture);
  testsupport::ServiceManagerStandIn manager(machine.root());
  ASSERT_TRUE(manager.ready());
  const std::string program = (testsupport::buildDirectory() / "bin" / "hubserviced").string();
  ASSERT_TRUE(manager.start({program, "--root", machine.root().string(), "--fixture", fixture.string(), "--ids",
                             (machine.root() / "no-ids").string()}));
  ASSERT_EQ(manager.nextNotification(30000), "READY=1");
  std::unique_ptr<devicefile::DeviceFile> dev;
  EXPECT_EQ(devicefile::DeviceFile::open(hubwire::kDeviceName, &dev), 0) << "ready means serving";
  dev.reset();
  const int status = manager.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(manager.nextNotification(5000), "STOPPING=1");
  EXPECT_NE(manager.journal().find("<6>serving 3 host controllers and "), std::string::npos) << manager.journal();
}

// A root shared with a group: the device serves the group's members as it serves its own user,
// and refuses everyone else even when the way to its socket is opened: answered "access denied"
// (so the client can tell its user) and logged.
TEST(HubServiceSharedRoot, AMemberIsServedAnotherUserRefused) {
  testsupport::TestMachine machine;
  struct Unset {
    ~Unset() { ::unsetenv("VELTRANE_GROUP"); }
  } unset;
  if (const std::string why = testsupport::shareRoot(machine.root()); !why.empty()) GTEST_SKIP() << why;
  const fs::path fixture = machine.root() / "fixture";
  FixtureTree::writeStandard(fixture);
  ServiceLog log;
  ServiceOptions options;
  options.fixtureTree = fixture;
  options.idsDirectory = machine.root() / "no-ids";
  options.log = log.sink();
  std::string error;
  auto service = Service::start(options, &error);
  ASSERT_TRUE(service) << error;

  const auto openAs = [](const testsupport::Identity& who) {
    return testsupport::runAs(who, [] {
      std::unique_ptr<devicefile::DeviceFile> dev;
      const int32_t status = devicefile::DeviceFile::open(hubwire::kDeviceName, &dev);
      return status == 0 ? 0 : status == devicefile::wire::kStatusObjectNameNotFound ? 1
                             : status == devicefile::wire::kStatusPipeBroken         ? 2
                             : status == devicefile::wire::kStatusAccessDenied       ? 4
                                                                                     : 3;
    });
  };
  const gid_t group = testsupport::sharedRootGroup();
  const uid_t member = testsupport::sharedRootMember(), other = testsupport::sharedRootOutsider();
  EXPECT_EQ(openAs({member, {group}}), 0) << "primary group";
  EXPECT_EQ(openAs({member, {member, group}}), 0) << "supplementary group";
  EXPECT_EQ(openAs({other, {other}}), 1) << "the socket is not even reachable";
  EXPECT_EQ(log.count("refused"), 0u) << log.text();

  const fs::path socket = devicefile::wire::socketPath(hubwire::kDeviceHostName);
  for (const fs::path& dir : {machine.root(), machine.root() / "run"}) ASSERT_EQ(::chmod(dir.c_str(), 02771), 0);
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 02775), 0);  // clients list the hosts' sockets
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  EXPECT_EQ(openAs({other, {other}}), 4) << "answered access denied";
  EXPECT_EQ(openAs({member, {group}}), 0);
  EXPECT_EQ(log.count("refused a client of user " + std::to_string(other) + " (pid "), 1u) << log.text();
  EXPECT_EQ(log.count("a member of group " + std::to_string(group)), 1u) << log.text();
  EXPECT_EQ(log.count("refused"), 1u) << log.text();
}

// Clients that misbehave on the device's socket: one sends its request a byte at a time, one
// never reads its replies, one connects and says nothing.
class MisbehavingClients : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds deadline) {
    FixtureTree::writeStandard(machine.root() / "fixture");
    ServiceOptions options;
    options.fixtureTree = machine.root() / "fixture";
    options.idsDirectory = machine.root() / "no-ids";
    options.frameDeadline = options.replyDeadline = deadline;
    options.log = log.sink();
    std::string error;
    service = Service::start(options, &error);
    ASSERT_TRUE(service) << error;
  }
  void TearDown() override {
    stopDripping = true;
    if (drip.joinable()) drip.join();
    for (int fd : {slow, deaf, silent}) {
      if (fd >= 0) ::close(fd);
    }
    service.reset();
  }
  static int connectRaw() {
    return devicefile::wire::connectTo(devicefile::wire::socketPath(hubwire::kDeviceHostName));
  }
  static std::vector<uint8_t> frame(const devicefile::wire::Writer& payload) {
    const auto& p = payload.buffer();
    return devicefile::wire::Writer().u32(static_cast<uint32_t>(p.size())).bytes(p.data(), p.size()).buffer();
  }
  // A frame of 1000 bytes announced, then one byte every 50 ms: never whole.
  void startSlowClient() {
    slow = connectRaw();
    ASSERT_GE(slow, 0);
    drip = std::thread([this] {
      const uint8_t header[4] = {0xE8, 0x03, 0, 0};
      ssize_t sent = ::send(slow, header, sizeof header, MSG_NOSIGNAL);
      for (int i = 0; i < 200 && sent > 0 && !stopDripping; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sent = ::send(slow, "\1", 1, MSG_NOSIGNAL);
      }
      dripEnded = true;
    });
  }
  // Opens the device, then sends node requests without reading a reply until the service no
  // longer takes them: it is then stuck on this client's replies.
  void startDeafClient() {
    deaf = connectRaw();
    ASSERT_GE(deaf, 0);
    namespace wire = devicefile::wire;
    const auto create = frame(wire::Writer().u8(static_cast<uint8_t>(wire::Op::Create)).text(hubwire::kDeviceName));
    ASSERT_EQ(::send(deaf, create.data(), create.size(), MSG_NOSIGNAL), static_cast<ssize_t>(create.size()));
    hubwire::UsbNodeInfo info{};
    info.nodeId = service->topology()->controllers.at(0).rootHubId;
    const auto request = frame(wire::Writer()
                                   .u8(static_cast<uint8_t>(wire::Op::DeviceControl))
                                   .u32(hubwire::kIoctlGetNodeInfo)
                                   .u32(sizeof info)
                                   .bytes(&info, sizeof info));
    for (int stalls = 0; stalls < 3;) {
      if (::send(deaf, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) continue;
      if (errno != EAGAIN) return;  // dropped by a short deadline already
      pollfd p{deaf, POLLOUT, 0};
      stalls = ::poll(&p, 1, 100) == 0 ? stalls + 1 : 0;
    }
  }
  // Whether the service closed the connection within `ms`.
  static bool closedByService(int fd, int ms) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  // A well-behaved client: the device's root hub count and a node, and another device asked
  // of every socket in turn (as lptcat does); false when one of them was not answered right.
  bool wellBehavedClientIsServed() {
    std::unique_ptr<devicefile::DeviceFile> dev;
    if (devicefile::DeviceFile::open(hubwire::kDeviceName, &dev) != 0) return false;
    hubwire::RootHubQuery q{};
    if (dev->deviceControl(hubwire::kIoctlGetRootHub, &q, sizeof q, &q, sizeof q).status != 0 || q.controllerCount != 3) {
      return false;
    }
    hubwire::UsbNodeInfo info{};
    info.nodeId = q.rootHubId;
    if (dev->deviceControl(hubwire::kIoctlGetNodeInfo, &info, sizeof info, &info, sizeof info).status != 0) return false;
    std::unique_ptr<devicefile::DeviceFile> lpt;
    return devicefile::DeviceFile::open("\\\\.\\LPT9", &lpt) == devicefile::wire::kStatusObjectNameNotFound;
  }

  testsupport::TestMachine machine;
  ServiceLog log;
  std::unique_ptr<Service> service;
  int slow = -1, deaf = -1, silent = -1;
  std::thread drip;
  std::atomic<bool> stopDripping{false}, dripEnded{false};
};

TEST_F(MisbehavingClients, HoldNoOtherClientHostage) {
  ASSERT_NO_FATAL_FAILURE(start(std::chrono::milliseconds(60'000)));  // no deadline passes here
  ASSERT_NO_FATAL_FAILURE(startSlowClient());
  ASSERT_NO_FATAL_FAILURE(startDeafClient());
  silent = connectRaw();
  // Asked on a thread of its own: a service held hostage would keep this test waiting for good.
  auto served = std::async(std::launch::async, [this] { return wellBehavedClientIsServed(); });
  const bool answered = served.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a well-behaved client was not answered while the others were connected";
  EXPECT_FALSE(dripEnded) << "answered only once the slow client had given up";
  if (!answered) {  // set the service free, so that the test ends
    stopDripping = true;
    ::shutdown(deaf, SHUT_RDWR);
  }
  EXPECT_TRUE(served.get());
  EXPECT_FALSE(closedByService(slow, 0));
  EXPECT_FALSE(closedByService(deaf, 0));
  EXPECT_EQ(log.text(), "");
}

TEST_F(MisbehavingClients, LoseTheirConnectionsPastADeadlineAndAreLogged) {
  ASSERT_NO_FATAL_FAILURE(start(std::chrono::milliseconds(300)));
  // The tray program's way: the device opened, then no request for a while. Not dropped.
  std::unique_ptr<devicefile::DeviceFile> idle;
  ASSERT_EQ(devicefile::DeviceFile::open(hubwire::kDeviceName, &idle), 0);
  ASSERT_NO_FATAL_FAILURE(startSlowClient());
  ASSERT_NO_FATAL_FAILURE(startDeafClient());
  silent = connectRaw();
  for (int fd : {slow, deaf, silent}) EXPECT_TRUE(closedByService(fd, 10'000)) << fd;
  EXPECT_TRUE(wellBehavedClientIsServed());
  hubwire::RootHubQuery q{};
  EXPECT_EQ(idle->deviceControl(hubwire::kIoctlGetRootHub, &q, sizeof q, &q, sizeof q).status, 0) << "idle is no fault";
  const std::string who = "dropped the connection of user " + std::to_string(::geteuid()) + " (pid " + std::to_string(::getpid()) + ")";
  EXPECT_EQ(log.count(who + ": no whole request came within 300 ms"), 2u) << log.text();  // the slow and the silent
  EXPECT_EQ(log.count(who + ": it took no reply within 300 ms"), 1u) << log.text();
}

}  // namespace

namespace {

TEST(HubServiceMachineTreeTest, ReadsTheMachinesOwnTreeByDefault) {
  testsupport::TestMachine machine;
  std::string error;
  auto service = Service::start(ServiceOptions{}, &error);
  ASSERT_TRUE(service) << error;
  std::size_t roots = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/bus/usb/devices", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    roots += n.rfind("usb", 0) == 0;
  }
  EXPECT_EQ(service->topology()->controllers.size(), roots);  // none in a container without USB
}

}  // namespace
