// A machine root shared with a group (VELTRANE_GROUP, as the system root's units set it): the
// Spooler service serves the members of the group, not only its own user, and refuses others.
// Each client is a child process that takes another user id and group list; the group is named
// by a numeric id no one uses, so no account or group is made on the machine.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/internal/spooler_wire.h"
#include "platform/machine_root.h"
#include "platform/spooler.h"
#include "testsupport/test_machine.h"

namespace {

namespace fs = std::filesystem;
namespace wire = platform::spooler::wire;

// Ids far above any account of the machine, distinct per test process (tests run in parallel).
const gid_t kGroup = 3'000'000 + static_cast<gid_t>(::getpid() % 100'000) * 4;
const uid_t kMember = kGroup + 1;
const uid_t kOther = kGroup + 2;

struct Identity {
  uid_t uid;
  std::vector<gid_t> groups;  // the first is the primary group
};

// Runs body in a child process as the identity; its exit status.
template <typename Body>
int runAs(const Identity& who, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::vector<gid_t> extra(who.groups.begin() + 1, who.groups.end());
    if (::setgroups(extra.size(), extra.data()) != 0 || ::setgid(who.groups.front()) != 0 ||
        ::setuid(who.uid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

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
    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's id in a client needs root";
    ::setenv("VELTRANE_GROUP", std::to_string(kGroup).c_str(), 1);
    machine_ = std::make_unique<testsupport::TestMachine>();
    // The root as the system units leave it: the service user's, shared with the group.
    ASSERT_EQ(::chown(machine_->root().c_str(), static_cast<uid_t>(-1), kGroup), 0);
    ASSERT_EQ(::chmod(machine_->root().c_str(), 02770), 0);
    // Every directory above the root must let the clients through.
    for (fs::path dir = machine_->root().parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
      struct stat info {};
      ASSERT_EQ(::stat(dir.c_str(), &info), 0);
      if ((info.st_mode & S_IXOTH) == 0) GTEST_SKIP() << dir << " does not let other users through";
    }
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
