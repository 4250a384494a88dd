// When the Spooler service cannot be used, every tool says why (no kit in the root, the service
// not running, the root or its service closed to this user), names the root and what to run.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/shared_root.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

struct Finished {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a tool of the build tree with --root, as another user when `uid` is given.
Finished run(const std::string& name, const fs::path& root, std::vector<std::string> args,
             std::optional<uid_t> uid = std::nullopt) {
  std::vector<std::string> words{(testsupport::buildDirectory() / "bin" / name).string(), "--root",
                                 root.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Finished f;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) f.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

// A socket file whose service has ended: connecting to it is refused.
void leaveStaleSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

TEST(UnreachableService, EveryToolSaysWhyNamesTheRootAndWhatToRun) {
  testsupport::TestMachine machine;
  const fs::path root = machine.root();
  const std::string rootText = "the machine root " + root.string();

  // A root in which no kit was ever set up.
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"mvl", {"status"}}, {"vtspool", {"printers"}}, {"k310ctl", {"status"}}}) {
    SCOPED_TRACE(tool);
    const Finished f = run(tool, empty, args);
    EXPECT_NE(f.status, 0) << f.output;
    EXPECT_THAT(f.output, HasSubstr("no kit is set up in the machine root " + empty.string()));
    EXPECT_THAT(f.output, testing::Not(HasSubstr("RPC server")));
  }

  // The kit is set up but its service stopped; then stopped with its socket left behind.
  machine.installK310();
  machine.stopSpooler();
  const std::string start = "start it with 'vtspool --root " + root.string() + " start'";
  Finished stopped = run("mvl", root, {"drawer", "1"});
  EXPECT_EQ(stopped.status, 1) << stopped.output;
  EXPECT_THAT(stopped.output, HasSubstr("no default printer: the Spooler service of " + rootText +
                                        " is not running; " + start));
  leaveStaleSocket(root / "run" / "spooler.sock");
  Finished stale = run("vtspool", root, {"printers"});
  EXPECT_EQ(stale.status, 1) << stale.output;
  EXPECT_THAT(stale.output, HasSubstr("is not running (an earlier run left its socket behind); " + start));
  fs::remove(root / "run" / "spooler.sock");

  // The advice works: the service started that way serves the next run.
  ASSERT_EQ(run("vtspool", root, {"start"}).status, 0);
  Finished served = run("vtspool", root, {"printers"});
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_THAT(served.output, HasSubstr("K310"));
}

// Needs root's power to run a tool as another user.
TEST(UnreachableService, AnotherUserIsToldTheRootOrItsServiceIsClosedToThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run the tool as another user";
  testsupport::TestMachine machine;
  machine.installK310();
  const fs::path root = machine.root();
  constexpr uid_t kNobody = 65534;
  // That user must reach the tools, the libraries they load and the way to the root: a clone
  // in a directory closed to others (root's home) cannot run this case.
  const fs::path build = testsupport::buildDirectory();
  std::vector<fs::path> needed{root.parent_path(), build / "lib"};
  for (const char* tool : {"mvl", "vtspool", "k310ctl"}) needed.push_back(build / "bin" / tool);
  for (const auto& entry : fs::directory_iterator(build / "lib")) {
    if (entry.is_regular_file() && entry.path().string().find(".so") != std::string::npos) needed.push_back(entry.path());
  }
  if (const std::string why = testsupport::unreachableFor({kNobody, {kNobody}}, needed); !why.empty()) {
    GTEST_SKIP() << why;
  }

  // Another user's root is refused before anything in it is used, however open it is: its
  // owner could have put their own socket, objects or monitor there.
  const std::string refusedText = "the machine root " + root.string() + " is refused: " +
                                  root.string() + " belongs to another user (uid 0)";
  Finished closedRoot = run("mvl", root, {"status"}, kNobody);
  EXPECT_EQ(closedRoot.status, 1) << closedRoot.output;
  EXPECT_THAT(closedRoot.output, HasSubstr(refusedText));

  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "run", fs::perms::all);
  fs::permissions(root / "run" / "spooler.sock", fs::perms::all);
  for (const char* tool : {"vtspool", "k310ctl"}) {
    Finished opened = run(tool, root, {tool == std::string("vtspool") ? "printers" : "status"}, kNobody);
    EXPECT_NE(opened.status, 0) << opened.output;
    EXPECT_THAT(opened.output, HasSubstr(refusedText)) << tool;
  }
  // Closed again, so that the machine's own teardown may use the root to stop its service.
  fs::permissions(root / "run", fs::perms::owner_all);
  fs::permissions(root, fs::perms::owner_all);
}

}  // namespace
