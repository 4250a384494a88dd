// The driver host as a service of the machine root: its devices opened from other processes
// through device files, bad requests answered with the I/O manager's statuses, and clients
// that die mid-request leaving the host healthy.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "devicefile/device_file.h"
#include "devicefile/wire.h"
#include "platform/errors.h"
#include "platform/log_file.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "server.h"
#include "test_driver.h"
#include "testsupport/driver_service.h"
#include "testsupport/service_manager.h"
#include "testsupport/shared_root.h"
#include "testsupport/temporary_root.h"
#include "testsupport/test_machine.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using devicefile::DeviceFile;

constexpr int32_t kInvalidDeviceRequest = static_cast<int32_t>(0xC0000010);

// The driver service TestDrv as an installation leaves it in the machine root.
void installTestDriver() {
  // installDriverService answers with an error text that is empty on success. A failed ASSERT
  // inside this void function only returns from the function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  ASSERT_EQ(testsupport::installDriverService("TestDrv", "System32\\drivers\\TESTDRV.SYS",
                                              testsupport::buildDirectory() / "lib" / "TESTDRV.SYS"),
            "");
}

// machine_ is constructed with the fixture, before SetUp runs, so the service is installed and
// started inside each test's own machine root.
class DriverHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(installTestDriver());
    ASSERT_TRUE(platform::services::startService("TestDrv")) << platform::lastError();
  }
  // Runs after every test body, so every test also proves that its bad or dying clients left the
  // host Running before the stop.
  void TearDown() override {
    platform::services::State state{};
    ASSERT_TRUE(platform::services::queryServiceState("TestDrv", &state));
    EXPECT_EQ(state, platform::services::State::Running) << "the host is still up";
    EXPECT_TRUE(platform::services::stopService("TestDrv"));
    ASSERT_TRUE(platform::services::queryServiceState("TestDrv", &state));
    EXPECT_EQ(state, platform::services::State::Stopped);
    // After the stop, the host's socket file is expected to be gone.
    EXPECT_FALSE(fs::exists(devicefile::wire::socketPath("TestDrv")));
  }

  // Requests the lower device holds, seen through its own (shared) handle.
  static ULONG held() {
    // A failed open returns ~0u, which is also n's starting value. The callers only accept 1 or 0,
    // so eventually keeps polling.
    std::unique_ptr<DeviceFile> lower;
    if (DeviceFile::open("\\Device\\TestLower0", &lower) != 0) return ~0u;
    ULONG n = ~0u;
    lower->deviceControl(IOCTL_TEST_PENDING, nullptr, 0, &n, sizeof n);
    return n;
  }
  // Ends by hand a request that only the driver's timer completes, such as the 600000 case below.
  static void fireTimer() {
    std::unique_ptr<DeviceFile> lower;
    ASSERT_EQ(DeviceFile::open("\\Device\\TestLower0", &lower), 0);
    EXPECT_EQ(lower->deviceControl(IOCTL_TEST_FIRE_TIMER, nullptr, 0, nullptr, 0).status, 0);
  }

  template <class Pred>
  static bool eventually(Pred pred) {
    // Polls every 2 ms for up to 30 s and returns true at the first success. For example, a
    // predicate true on its third call returns after about 4 ms.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  testsupport::TestMachine machine_;
};

// The child leaves through _exit with body's result, so it skips the exit handlers and gtest state
// copied from the parent. Only 0–255 survive as the exit code.
pid_t runChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int exitCodeOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Follows the shell convention: a normal exit gives its code, and death by a signal gives 128
  // plus the signal number. SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(DriverHostTest, AnotherProcessReadsWritesAndControlsTheDevice) {
  // Runs in another process, so every request goes through the device file and the host's socket.
  // The returns 10–14 name the step that failed.
  pid_t child = runChild([] {
    std::unique_ptr<DeviceFile> file;
    if (DeviceFile::open("\\\\.\\TESTDEV0", &file) != 0) return 10;
    std::string payload(4096, 'k');
    auto w = file->write(payload.data(), static_cast<uint32_t>(payload.size()));
    if (w.status != 0 || w.information != 4096) return 11;
    std::string back(4096, '\0');
    auto r = file->read(back.data(), 4096);
    if (r.status != 0 || r.information != 4096 || back != payload) return 12;
    char out[8] = {};
    // out is zeroed first, so std::string(out) stops at the NUL after the four echoed bytes.
    auto c = file->deviceControl(IOCTL_TEST_ECHO, "ping", 4, out, sizeof out);
    if (c.status != 0 || c.information != 4 || std::string(out) != "ping") return 13;
    if (file->cleanup() != 0 || file->close() != 0) return 14;
    return 0;
  });
  EXPECT_EQ(exitCodeOf(child), 0);
}

TEST_F(DriverHostTest, BadRequestsGetTheStatusTheIoManagerWouldGive) {
  std::unique_ptr<DeviceFile> file, second;
  EXPECT_EQ(DeviceFile::open("\\\\.\\NOSUCH", &file), static_cast<int32_t>(0xC0000034));
  ASSERT_EQ(DeviceFile::open("\\\\.\\TESTDEV0", &file), 0);
  // The first handle is still open, so a second open of the exclusive device is refused.
  EXPECT_EQ(DeviceFile::open("\\\\.\\TESTDEV0", &second), static_cast<int32_t>(0xC0000022)) << "exclusive";
  // 0x00229FFC is none of the test driver's IOCTL names and must get kInvalidDeviceRequest.
  EXPECT_EQ(file->deviceControl(0x00229FFC, nullptr, 0, nullptr, 0).status, kInvalidDeviceRequest);
  char small[2];
  // A 2-byte output buffer for a 4-byte echo must fail with its own status rather than be
  // truncated.
  EXPECT_EQ(file->deviceControl(IOCTL_TEST_ECHO, "four", 4, small, 2).status, static_cast<int32_t>(0xC0000023));
  EXPECT_EQ(file->read(small, 0).status, 0);
  std::vector<char> huge(2 * 1024 * 1024);
  // A 2 MiB read is refused with kStatusInsufficientResources instead of being carried out.
  EXPECT_EQ(file->read(huge.data(), static_cast<uint32_t>(huge.size())).status, devicefile::wire::kStatusInsufficientResources);

  // Frames a well-behaved client never sends.
  int raw = devicefile::wire::connectTo(devicefile::wire::socketPath("TestDrv"));
  // A bare connection, without DeviceFile, so that frames the client library would never build can
  // be sent.
  ASSERT_GE(raw, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    int32_t status;
  } cases[] = {
      {"empty", {}, devicefile::wire::kStatusInvalidParameter},
      {"read before create", {2, 4, 0, 0, 0}, devicefile::wire::kStatusInvalidHandle},
      {"unknown op", {99}, devicefile::wire::kStatusInvalidParameter},
      {"bus request without a bus", {18}, static_cast<int32_t>(0xC00000BB)},
  };
  // All cases share one connection, so each answered bad frame must leave the connection open for
  // the next one.
  for (const auto& c : cases) {
    std::vector<uint8_t> reply;
    ASSERT_TRUE(devicefile::wire::sendFrame(raw, c.frame)) << c.name;
    ASSERT_TRUE(devicefile::wire::recvFrame(raw, &reply)) << c.name;
    devicefile::wire::Reader r(reply);
    uint32_t status = 0;
    // Each reply begins with a u32 status. It is compared as signed, like the statuses above.
    ASSERT_TRUE(r.u32(&status));
    EXPECT_EQ(static_cast<int32_t>(status), c.status) << c.name;
  }
  // An oversized frame ends the connection, nothing else.
  uint8_t header[4] = {0xFF, 0xFF, 0xFF, 0x7F};
  // The bytes are a length header in the little-endian order that header() builds. MSG_NOSIGNAL
  // avoids SIGPIPE if the host has already closed.
  ASSERT_EQ(::send(raw, header, 4, MSG_NOSIGNAL), 4);
  char byte;
  // recv returning 0 is an orderly end of stream: the host closed rather than waited for the
  // announced bytes.
  EXPECT_EQ(::recv(raw, &byte, 1, 0), 0);
  ::close(raw);
  char out[4] = {};
  // The earlier DeviceFile handle is on its own connection and keeps being served.
  EXPECT_EQ(file->deviceControl(IOCTL_TEST_ECHO, "ok", 2, out, 4).status, 0) << "the host serves on";
}

TEST_F(DriverHostTest, ClientKilledMidRequestHasItsRequestsEndedAndItsHandleClosed) {
  struct Case {
    const char* name;
    ULONG code;
    ULONG argument;
    bool onlyTheDriverEndsIt;
  } cases[] = {
      {"pending with a cancel routine", IOCTL_TEST_PEND_CANCELABLE, 0, false},
      // Far beyond the test; fired by hand once the client is dead.
      {"pending without a cancel routine", IOCTL_TEST_COMPLETE_LATER, 600000, true},
      {"read waiting for data", 0, 0, false},
  };
  // Every case reuses the exclusive TESTDEV0, so each must leave it closed again for the next
  // case's open.
  for (const auto& c : cases) {
    int ready[2];
    // The child writes one byte after its open succeeds, so the parent only starts polling held()
    // once the device is open.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = runChild([&] {
      std::unique_ptr<DeviceFile> file;
      if (DeviceFile::open("\\\\.\\TESTDEV0", &file) != 0) return 10;
      (void)!::write(ready[1], "x", 1);
      char buffer[16];
      // A code of 0 selects the plain read, which waits because no data was written.
      if (c.code) file->deviceControl(c.code, &c.argument, sizeof c.argument, nullptr, 0);
      else file->read(buffer, sizeof buffer);
      return 11;  // never reached: killed while waiting
    });
    char x;
    // Blocks until the child's byte arrives. A read of 0 bytes would mean the child exited before
    // writing.
    ASSERT_EQ(::read(ready[0], &x, 1), 1) << c.name;
    ::close(ready[0]);
    ::close(ready[1]);
    // Killing only after the driver holds exactly one request makes sure it is the in-flight
    // request that has to be ended.
    ASSERT_TRUE(eventually([] { return held() == 1; })) << c.name;
    ::kill(child, SIGKILL);
    EXPECT_EQ(exitCodeOf(child), 128 + SIGKILL) << c.name;
    // Without a cancel routine the host cannot end the request itself, so the driver's timer is
    // fired to complete it.
    if (c.onlyTheDriverEndsIt) fireTimer();
    EXPECT_TRUE(eventually([] { return held() == 0; })) << c.name << ": the host ended the request";
    std::unique_ptr<DeviceFile> again;
    // Retried because the dead client's handle may be closed a little after its request ends.
    EXPECT_TRUE(eventually([&] { return DeviceFile::open("\\\\.\\TESTDEV0", &again) == 0; }))
        << c.name << ": the exclusive device was closed for the dead client";
    // Writes 5 bytes, then expects the same 5 back on the read, showing the reopened device works
    // normally.
    EXPECT_EQ(again->write("alive", 5).status, 0) << c.name;
    char back[8];
    EXPECT_EQ(again->read(back, 5).information, 5u) << c.name;
  }
}

// Run by systemd (a Type=notify unit) the host says when it serves and when it stops, and its
// log lines reach the journal with their priority.
TEST(DriverHostProgram, TellsTheServiceManagerAndTheJournal) {
  testsupport::TestMachine machine;
  ASSERT_NO_FATAL_FAILURE(installTestDriver());
  testsupport::ServiceManagerStandIn manager(machine.root());
  ASSERT_TRUE(manager.ready());
  const std::string program = (testsupport::buildDirectory() / "bin" / "drvhost").string();
  ASSERT_TRUE(manager.start({program, "--root", machine.root().string(), "TestDrv"}));
  // Waits up to 30000 ms for the Type=notify readiness message.
  ASSERT_EQ(manager.nextNotification(30000), "READY=1");
  std::unique_ptr<DeviceFile> file;
  // The open right after READY=1 shows the host already serves when it reports ready.
  EXPECT_EQ(DeviceFile::open("\\\\.\\TESTDEV0", &file), 0) << "ready means serving";
  file.reset();
  const int status = manager.stop();
  // stop() answers with a waitpid-style status, so a clean exit with code 0 is required.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(manager.nextNotification(5000), "STOPPING=1");
  // "<6>" is the journal's priority prefix for an informational line.
  EXPECT_NE(manager.journal().find("<6>TestDrv runs\n"), std::string::npos) << manager.journal();
}

// A root shared with a group: the host serves the group's members as it serves its own user,
// and refuses everyone else even when the way to its socket is opened.
class SharedRootDriverHost : public DriverHostTest {
 protected:
  void SetUp() override {
    // shareRoot answers with an empty text on success; otherwise the test is skipped before the
    // base SetUp starts any service.
    if (const std::string why = testsupport::shareRoot(machine_.root()); !why.empty()) GTEST_SKIP() << why;
    DriverHostTest::SetUp();
  }
  void TearDown() override {
    // A skipped test never started the service, so the base checks would fail on it.
    if (!IsSkipped()) DriverHostTest::TearDown();
    ::unsetenv("VELTRANE_GROUP");
  }
  // What a client gets for opening the test device.
  static int32_t openAs(const testsupport::Identity& who) {
    // runAs hands back the lambda's small result code. For example, kStatusPipeBroken maps to 2,
    // and any other failure to 3.
    const int code = testsupport::runAs(who, [] {
      std::unique_ptr<DeviceFile> file;
      const int32_t status = DeviceFile::open("\\\\.\\TESTDEV0", &file);
      return status == 0 ? 0 : status == devicefile::wire::kStatusObjectNameNotFound ? 1
                             : status == devicefile::wire::kStatusPipeBroken         ? 2
                                                                                     : 3;
    });
    return code;
  }
};

TEST_F(SharedRootDriverHost, AMemberIsServedAnotherUserRefused) {
  const gid_t group = testsupport::sharedRootGroup();
  const uid_t member = testsupport::sharedRootMember(), other = testsupport::sharedRootOutsider();
  const fs::path socket = devicefile::wire::socketPath("TestDrv");
  for (const fs::path& file : {socket.parent_path(), socket}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_gid, group) << file;
    // No permission bits for others (mask 07), and read and write for the group (060).
    EXPECT_EQ(info.st_mode & 07, 0u) << file << " is open to every user";
    EXPECT_EQ(info.st_mode & 060, 060u) << file << " is closed to the group";
  }
  EXPECT_EQ(openAs({member, {group}}), 0) << "primary group";
  EXPECT_EQ(openAs({member, {member, group}}), 0) << "supplementary group";
  // The outsider cannot reach the socket at all, so the open reports kStatusObjectNameNotFound
  // (1).
  EXPECT_EQ(openAs({other, {other}}), 1) << "the socket is not even reachable";

  // Open the way to the socket (as a careless administrator might): the host itself refuses.
  for (const fs::path& dir : {machine_.root(), machine_.root() / "run"}) {
    // 02771 keeps setgid and lets others traverse the directory without listing it.
    ASSERT_EQ(::chmod(dir.c_str(), 02771), 0) << dir;
  }
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 02775), 0);  // clients list the hosts' sockets
  // The socket is now connectable by anyone, so the refusal (2, a broken pipe) must come from the
  // host itself.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  EXPECT_EQ(openAs({other, {other}}), 2) << "closed unanswered";
  EXPECT_EQ(openAs({member, {group}}), 0);
}

}  // namespace

namespace {

namespace wire = devicefile::wire;

// A frame's header announcing `length` bytes.
std::vector<uint8_t> header(uint32_t length) {
  // Little-endian length. For example, 300 × 1024 = 307200 = 0x4B000 gives the bytes 0x00, 0xB0,
  // 0x04, 0x00.
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24)};
}

bool sendRaw(int fd, const std::vector<uint8_t>& bytes) {
  // True only when a single send call took every byte.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The status of the host's answer to a List request (no bus here: STATUS_NOT_SUPPORTED).
int32_t listStatus(int fd) {
  std::vector<uint8_t> reply;
  // -1 separates a transport failure from any status the host sends.
  if (!wire::sendFrame(fd, {static_cast<uint8_t>(wire::Op::List)}) || !wire::recvFrame(fd, &reply)) return -1;
  wire::Reader r(reply);
  uint32_t status = 0;
  return r.u32(&status) ? static_cast<int32_t>(status) : -1;
}

}  // namespace

// A frame that only announces its size costs the reader nothing it has not received, and one
// that stops arriving ends at the deadline; one that arrives in pieces in time is whole.
TEST(DeviceFileWire, AFrameIsCommittedAsItArrivesAndEndsAtItsDeadline) {
  int pair[2];
  // pair[0] plays the sender and pair[1] is read by recvFrame.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Announces kMaxTransfer bytes but then supplies only 1000.
  std::vector<uint8_t> announced = header(wire::kMaxTransfer);
  announced.resize(announced.size() + 1000, 'x');
  ASSERT_TRUE(sendRaw(pair[0], announced));
  std::vector<uint8_t> payload;
  bool late = false;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(wire::recvFrame(pair[1], &payload, 100ms, &late));
  EXPECT_TRUE(late);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);
  // The capacity limit checks that the reader grows its buffer as bytes arrive rather than
  // reserving the announced size up front.
  EXPECT_LE(payload.capacity(), 128u * 1024) << "memory taken for bytes that never came";

  // Pieces with pauses shorter than the deadline make one frame.
  std::vector<uint8_t> sent(300 * 1024);
  // i*7 truncated to a byte gives a changing pattern, so chunks that are lost or reordered fail
  // the final comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> frame = header(static_cast<uint32_t>(sent.size()));
  frame.insert(frame.end(), sent.begin(), sent.end());
  std::thread writer([&] {
    // The 307200-byte payload plus the 4-byte header goes out as 102400, 102400, 102400 and 4
    // bytes, with 5 ms pauses between them.
    for (size_t at = 0; at < frame.size(); at += 100 * 1024) {
      const size_t n = std::min<size_t>(100 * 1024, frame.size() - at);
      ASSERT_TRUE(sendRaw(pair[0], std::vector<uint8_t>(frame.begin() + static_cast<long>(at),
                                                          frame.begin() + static_cast<long>(at + n))));
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(wire::recvFrame(pair[1], &payload, 10s, &late));
  writer.join();
  EXPECT_FALSE(late);
  EXPECT_EQ(payload, sent);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A client that stalls in the middle of a request loses its connection at the deadline, logged;
// meanwhile others are served, and a handle idle between requests (however long) is kept.
TEST(DriverHostServer, AClientStalledMidRequestIsDroppedOthersAreServed) {
  testsupport::TemporaryRoot root("k310-drvhost");
  ASSERT_TRUE(platform::createMachineRoot());
  const fs::path logPath = platform::runDirectory() / "stall.log";
  constexpr auto kDeadline = 300ms;
  std::optional<platform::LogFile> log(std::in_place, logPath);
  // Both are optionals so the server can be destroyed first, then the log it writes to, before the
  // file is read.
  std::optional<drvhost::Server> server(std::in_place, nullptr, &*log, kDeadline);
  std::string error;
  const fs::path socket = wire::socketPath("Stall");
  ASSERT_TRUE(server->listen(socket, &error)) << error;

  // idle connects and sends nothing; stalled sends only a header announcing kMaxTransfer bytes.
  const int idle = wire::connectTo(socket);
  const int stalled = wire::connectTo(socket);
  ASSERT_GE(idle, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(sendRaw(stalled, header(wire::kMaxTransfer)));
  const auto begun = std::chrono::steady_clock::now();

  const int other = wire::connectTo(socket);
  ASSERT_GE(other, 0);
  // This answer arrives while stalled's frame is still incomplete.
  EXPECT_EQ(listStatus(other), static_cast<int32_t>(0xC00000BB)) << "served while another stalls";

  timeval wait{5, 0};
  // A 5-second receive timeout keeps the recv below from hanging if the host never drops the
  // stalled client.
  ASSERT_EQ(::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  char byte;
  EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0) << "the stalled client still holds its slot";
  // The drop must not come before the deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kDeadline);
  // idle has by now been quiet longer than kDeadline, yet it is still served because it was
  // between requests.
  EXPECT_EQ(listStatus(idle), static_cast<int32_t>(0xC00000BB)) << "an idle handle is kept";
  EXPECT_EQ(listStatus(other), static_cast<int32_t>(0xC00000BB));
  for (int fd : {idle, stalled, other}) ::close(fd);

  // Destroying the server, then the log, makes sure the stall message is written before the file
  // is read.
  server.reset();
  log.reset();
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("its request did not arrive within 300 ms"), std::string::npos) << text.str();
}
