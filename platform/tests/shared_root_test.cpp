// A machine root shared with a group (VELTRANE_GROUP, as the system root's units set it): the
// Spooler service serves the members of the group, not only its own user, and refuses others.
// Each client is a child process that takes another user id and group list (testsupport).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/internal/spooler_wire.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/spooler.h"
#include "testsupport/shared_root.h"
#include "testsupport/test_machine.h"

namespace {

namespace fs = std::filesystem;
namespace wire = platform::spooler::wire;

using testsupport::Identity;
using testsupport::runAs;
const gid_t kGroup = testsupport::sharedRootGroup();
const uid_t kMember = testsupport::sharedRootMember();
const uid_t kOther = testsupport::sharedRootOutsider();

// A hostile client's view: connect to the socket and ask for the service's pid. 0 answered,
// 1 connected but closed unanswered, 2 could not connect.
int pingService() {
  const int fd = wire::connectUnix(wire::socketPath());
  if (fd < 0) return 2;
  wire::Writer w;
  w.u16(static_cast<uint16_t>(wire::Op::Ping));
  std::vector<uint8_t> reply;
  const bool answered = wire::sendFrame(fd, w.buffer()) && wire::recvFrame(fd, &reply);
  ::close(fd);
  return answered ? 0 : 1;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SharedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<testsupport::TestMachine>();
    if (const std::string why = testsupport::shareRoot(machine_->root()); !why.empty()) GTEST_SKIP() << why;
    machine_->startSpooler();
  }
  void TearDown() override {
    machine_.reset();
    ::unsetenv("VELTRANE_GROUP");
  }

  std::unique_ptr<testsupport::TestMachine> machine_;
};

TEST_F(SharedRoot, FilesOfTheRootBelongToTheGroup) {
  for (const fs::path& file : {machine_->root() / "run", machine_->root() / "run" / "spooler.sock",
                               machine_->root() / "registry.db"}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_gid, kGroup) << file;
    EXPECT_EQ(info.st_mode & 07, 0u) << file << " is open to every user";
    EXPECT_EQ(info.st_mode & 060, 060u) << file << " is closed to the group";
  }
}

// A member uses the service through the library: it adds a port, which the owner then sees.
TEST_F(SharedRoot, AMemberOfTheGroupIsServed) {
  for (const Identity& member : {Identity{kMember, {kGroup}}, Identity{kMember, {kMember, kGroup}}}) {
    const std::string port = "SHARED" + std::to_string(member.groups.size()) + ":";
    EXPECT_EQ(runAs(member, [&] {
                if (!platform::machineRootProblem().empty()) return 1;
                return platform::spooler::addPort(port) ? 0 : 2;
              }),
              0)
        << "primary group " << member.groups.front();
    std::vector<std::string> ports;
    ASSERT_TRUE(platform::spooler::enumPorts(&ports));
    EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end()) << port;
  }
}

// Someone outside the group is refused by the root's permissions, by the library's check of the
// root and, when the socket is reachable all the same, by the service itself.
TEST_F(SharedRoot, AnotherUserIsRefused) {
  const Identity other{kOther, {kOther}};
  EXPECT_EQ(runAs(other, [] { return platform::spooler::addPort("OTHER:") ? 0 : 2; }), 2);

  // Open the way to the socket (as a careless administrator might): the library still refuses
  // the root, and a client that skips the library is closed unanswered.
  const fs::path run = machine_->root() / "run";
  ASSERT_EQ(::chmod(machine_->root().c_str(), 02771), 0);
  ASSERT_EQ(::chmod(run.c_str(), 02771), 0);
  ASSERT_EQ(::chmod((run / "spooler.sock").c_str(), 0666), 0);
  EXPECT_EQ(runAs(other, [] { return platform::machineRootProblem().empty() ? 0 : 1; }), 1);
  EXPECT_EQ(runAs(other, pingService), 1);
  EXPECT_EQ(runAs(Identity{kMember, {kGroup}}, pingService), 0);
  EXPECT_NE(readFile(run / "spoolerd.log").find("refused a client of user " + std::to_string(kOther)),
            std::string::npos);
}

// Members use the service; only its own user and the superuser stop it (members of the group
// are asked for the access they have, and the stop is refused with the access-denied code).
TEST_F(SharedRoot, OnlyTheServicesOwnUserAndTheSuperuserStopIt) {
  EXPECT_EQ(runAs(Identity{kMember, {kGroup}}, [] {
              platform::services::State state{};
              if (!platform::services::queryServiceState("Spooler", &state) ||
                  state != platform::services::State::Running) {
                return 1;
              }
              if (platform::services::stopService("Spooler")) return 2;
              return platform::lastError() == platform::err::kAccessDenied ? 0 : 3;
            }),
            0);
  EXPECT_EQ(runAs(Identity{kMember, {kGroup}}, pingService), 0) << "still serving";
  EXPECT_TRUE(platform::services::stopService("Spooler")) << platform::lastError();
}

// A client of a member of the group, kept running: each 'w' it reads makes it use the registry
// (write, read, open) and answer 'k'; 'q' ends it. The registry's results do not matter here.
class MemberClient {
 public:
  explicit MemberClient(const Identity& who) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      const std::vector<gid_t> extra(who.groups.begin() + 1, who.groups.end());
      if (::setgroups(extra.size(), extra.data()) != 0 || ::setgid(who.groups.front()) != 0 ||
          ::setuid(who.uid) != 0) {
        ::_exit(100);
      }
      namespace reg = platform::registry;
      char command = 0;
      uint32_t round = 0;
      while (::read(toChild[0], &command, 1) == 1 && command == 'w') {
        reg::Key key;
        if (reg::Key::create(reg::Root::LocalMachine, "SOFTWARE\\Member", &key) == 0) {
          // The registry may be damaged on purpose: the member must outlive the calls, whatever
          // they answer.
          static_cast<void>(key.setDword("Round", ++round));
          reg::Value value;
          static_cast<void>(key.queryValue("Round", &value));
        }
        reg::Key print;
        static_cast<void>(reg::Key::open(reg::Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Print", &print));
        if (::write(fromChild[1], "k", 1) != 1) ::_exit(101);
      }
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
  }
  ~MemberClient() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool useRegistry() {
    char answer = 0;
    return ::write(to_, "w", 1) == 1 && ::read(from_, &answer, 1) == 1 && answer == 'k';
  }
  // How the client ended once told to: "exit 0", or the signal that killed it.
  std::string end() {
    if (::write(to_, "q", 1) != 1) {
      // It is gone already; its status says how.
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Every regular file of the root that the member may open for writing, each passed to change.
int damageAsMember(const fs::path& root, void (*change)(int fd)) {
  return runAs(Identity{kMember, {kGroup}}, [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const int fd = ::open(it->path().c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      change(fd);
      ::close(fd);
    }
    return 0;
  });
}

// A member of the group may write the root's databases. Cutting them short or filling them
// with garbage may make calls fail; it must never kill the service or another user's program
// with a signal, as a file mapped into their memory would.
TEST_F(SharedRoot, AMemberDamagingTheRootsFilesKillsNoProcess) {
  MemberClient client(Identity{kMember, {kGroup}});
  ASSERT_TRUE(client.useRegistry());
  ASSERT_TRUE(platform::spooler::addPort("BEFORE:")) << platform::lastError();

  std::vector<std::string> mapped;
  for (const auto& entry : fs::recursive_directory_iterator(machine_->root())) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0) mapped.push_back(name);
  }
  EXPECT_TRUE(mapped.empty()) << "shared-memory files in the root: " << ::testing::PrintToString(mapped);

  struct Damage {
    const char* what;
    void (*change)(int fd);
  };
  const Damage damages[] = {
      // The bytes of a database header that say WAL, and a new change counter that makes every
      // connection read them again.
      {"switched to WAL", [](int fd) {
         (void)!::pwrite(fd, "\x02\x02", 2, 18);
         (void)!::pwrite(fd, "\x7f\x00\x00\x01", 4, 24);
       }},
      {"cut to nothing", [](int fd) { (void)!::ftruncate(fd, 0); }},
      {"filled with garbage", [](int fd) {
         const std::string garbage(64 * 1024, '\xA5');
         (void)!::write(fd, garbage.data(), garbage.size());
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    ASSERT_EQ(damageAsMember(machine_->root(), damage.change), 0);
    // The service meets the damage in the registry; it may refuse the call.
    static_cast<void>(platform::spooler::addPort(std::string("AFTER") + damage.what[0] + ":"));
    std::vector<std::string> ports;
    static_cast<void>(platform::spooler::enumPorts(&ports));
    EXPECT_EQ(pingService(), 0) << "the service is gone";
    EXPECT_TRUE(client.useRegistry()) << "the member's client is gone: " << client.end();
    EXPECT_FALSE(fs::exists(machine_->root() / "registry.db-shm"));
  }
  EXPECT_EQ(client.end(), "exit 0");
}

// Without VELTRANE_GROUP in the service, a root shared on disk serves its owner only.
TEST(SharedRootUnset, TheServiceServesOnlyItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's id in a client needs root";
  ::unsetenv("VELTRANE_GROUP");
  testsupport::TestMachine machine;
  machine.startSpooler();
  const fs::path run = machine.root() / "run";
  ASSERT_EQ(::chmod(machine.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((run / "spooler.sock").c_str(), 0666), 0);
  const Identity stranger{kMember, {kGroup}};
  EXPECT_EQ(runAs(stranger, pingService), 1);
}

}  // namespace
