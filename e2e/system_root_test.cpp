// The machine's shared root as an administrator sets it up: which root a program without --root
// reaches (VELTRANE_ROOT, then /etc/veltrane310/veltrane310.conf, then the user's own), the
// superuser acting in the service account's root as that account, and what the tools say on a
// terminal where the Windows words alone would leave a Linux user guessing.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/shared_root.h"
#include "testsupport/temporary_root.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: unset

struct Launch {
  Launch(std::vector<std::string> argv_, Environment env_ = {}, fs::path directory_ = {},
         std::optional<testsupport::Identity> as_ = std::nullopt)
      : argv(std::move(argv_)), env(std::move(env_)), directory(std::move(directory_)), as(std::move(as_)) {}
  std::vector<std::string> argv;
  Environment env;
  fs::path directory;  // empty: ours
  std::optional<testsupport::Identity> as;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs a program to its end with the environment changed as asked; stdout and stderr apart.
Finished run(const Launch& l) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : l.env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : l.env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = l.argv;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!l.directory.empty() && ::chdir(l.directory.c_str()) != 0) ::_exit(125);
    if (l.as) {
      const std::vector<gid_t> extra(l.as->groups.begin() + 1, l.as->groups.end());
      if (::setgroups(extra.size(), extra.data()) != 0 || ::setgid(l.as->groups.front()) != 0 ||
          ::setuid(l.as->uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Finished f;
  // The error stream is small; reading stdout first cannot block the child for long.
  f.out = drain(out[0]);
  f.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

std::string tool(const std::string& name) { return (testsupport::buildDirectory() / "bin" / name).string(); }
std::string setupProgram() { return (testsupport::buildDirectory() / "kit" / "setup").string(); }

void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// The real user id of a running process, from /proc.
uid_t userOfProcess(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return static_cast<uid_t>(-1);
}

std::string pidIn(const fs::path& pidFile) {
  std::ifstream in(pidFile);
  std::string pid;
  in >> pid;
  return pid;
}

// A root, the home of a user, and the configuration file, in one temporary directory.
class MachineConfigTest : public testing::Test {
 protected:
  testsupport::TemporaryRoot scratch{"k310-config"};
  fs::path config = scratch.path() / "veltrane310.conf";
  fs::path home = scratch.path() / "home";
  fs::path named = scratch.path() / "named";
  fs::path configured = scratch.path() / "configured";

  void SetUp() override {
    for (const auto& dir : {home, named, configured}) fs::create_directories(dir);
    fs::permissions(named, fs::perms::owner_all);
    fs::permissions(configured, fs::perms::owner_all);
  }

  Finished root(std::optional<std::string> veltraneRoot, std::optional<testsupport::Identity> as = {},
                std::optional<std::string> group = {}) {
    return run({{tool("vtspool"), "root"},
                {{"VELTRANE_ROOT", veltraneRoot},
                 {"VELTRANE_GROUP", group},
                 {"VELTRANE_CONFIG", config.string()},
                 {"HOME", home.string()},
                 {"XDG_STATE_HOME", std::nullopt}},
                {},
                as});
  }
};

TEST_F(MachineConfigTest, VeltraneRootThenTheConfigurationThenTheUsersOwn) {
  struct Case {
    const char* what;
    std::optional<std::string> configText;  // nullopt: no file
    bool veltraneRoot;
    fs::path expected;
  };
  const std::string rootLine = "# the till's shared root\n  root = " + configured.string() + "  \n\n";
  const Case cases[] = {
      {"VELTRANE_ROOT first", rootLine, true, named},
      {"then the configuration", rootLine, false, configured},
      {"then the user's own", std::nullopt, false, home / ".local" / "state" / "veltrane"},
      {"a broken configuration is not read under VELTRANE_ROOT", std::string("nonsense\n"), true, named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config);
    if (c.configText) write(config, *c.configText);
    Finished f = root(c.veltraneRoot ? std::optional<std::string>(named.string()) : std::nullopt);
    EXPECT_EQ(f.out, c.expected.string() + "\n") << f.err;
  }
}

TEST_F(MachineConfigTest, ABrokenConfigurationIsRefusedWithItsFileAndLine) {
  struct Case {
    std::string text;
    std::string said;
  };
  const Case cases[] = {
      {"root=relative/path\n", "line 1: root must be an absolute path"},
      {"root=" + configured.string() + "\ncolour=blue\n", "line 2: unknown setting \"colour\""},
      {"# nothing but a comment\n", "names no root"},
      {"root\n", "line 1: \"root\" is not NAME=VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(config, c.text);
    Finished f = root(std::nullopt);
    EXPECT_EQ(f.status, 1);
    EXPECT_THAT(f.err, HasSubstr(config.string()));
    EXPECT_THAT(f.err, HasSubstr(c.said));
    // Never a quiet fall back to a private root: the services refuse it too.
    Finished start = run({{tool("vtspool"), "start"},
                          {{"VELTRANE_ROOT", std::nullopt}, {"VELTRANE_CONFIG", config.string()}, {"HOME", home.string()}}});
    EXPECT_EQ(start.status, 1) << start.out;
    EXPECT_THAT(start.err, HasSubstr(c.said));
    EXPECT_FALSE(fs::exists(home / ".local" / "state" / "veltrane"));
  }
}

// The group line shares the configured root with its members, as VELTRANE_GROUP would.
TEST_F(MachineConfigTest, ItsGroupSharesTheConfiguredRootWithTheMembers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the root to another user needs root";
  const gid_t group = testsupport::sharedRootGroup();
  const testsupport::Identity member{testsupport::sharedRootMember(), {group}};
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::others_exec);
  if (std::string why = testsupport::unreachableFor(member, {tool("vtspool"), scratch.path()}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(::chown(configured.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(configured.c_str(), 02770), 0);

  write(config, "root=" + configured.string() + "\n");
  Finished alone = root(std::nullopt, member);
  EXPECT_EQ(alone.status, 1) << alone.out;
  EXPECT_THAT(alone.err, HasSubstr("belongs to another user"));

  write(config, "root=" + configured.string() + "\ngroup=" + std::to_string(group) + "\n");
  ::chmod(config.c_str(), 0644);
  Finished shared = root(std::nullopt, member);
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(shared.out, configured.string() + "\n");
}

// The superuser in the service account's root (setup --install on the till, vtspool start) acts
// as that account: the service it starts and every file it makes are the account's.
TEST(SystemRoot, TheSuperuserActsAsTheRootsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  testsupport::TemporaryRoot scratch{"k310-system"};
  const gid_t group = testsupport::sharedRootGroup();
  const uid_t account = testsupport::sharedRootMember();
  const testsupport::Identity service{account, {group}};
  const fs::path kit = testsupport::buildDirectory() / "kit";
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::others_exec);
  if (std::string why = testsupport::unreachableFor(
          service, {tool("vtspool"), tool("spoolerd"), testsupport::buildDirectory() / "lib" / "libveltrane_platform.so.1",
                    kit / "MVLMON.DLL", kit / "K310.DLL", kit / "RASDD.DLL", scratch.path()});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  const fs::path root = scratch.path() / "veltrane310";
  fs::create_directory(root);
  ASSERT_EQ(::chown(root.c_str(), account, group), 0);
  ASSERT_EQ(::chmod(root.c_str(), 02770), 0);
  const Environment env{
      {"VELTRANE_ROOT", root.string()}, {"VELTRANE_GROUP", std::to_string(group)}};

  Finished start = run({{tool("vtspool"), "start"}, env});
  ASSERT_EQ(start.status, 0) << start.err;
  const fs::path pidFile = root / "run" / "spoolerd.pid";
  EXPECT_EQ(userOfProcess(pidIn(pidFile)), account);
  for (const char* file : {"run", "run/spoolerd.pid", "run/spoolerd.log", "registry.db"}) {
    EXPECT_EQ(ownerOf(root / file), account) << file;
  }

  // setup stops the service, copies the monitor and starts the service again.
  Finished install = run({{setupProgram(), "--install", "--port", "LPT1:", "--printer", "K310"}, env, kit});
  EXPECT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(userOfProcess(pidIn(pidFile)), account);
  EXPECT_EQ(ownerOf(root / "c" / "WINNT" / "system32" / "MVLMON.DLL"), account);
  EXPECT_EQ(ownerOf(root / "c" / "WINNT" / "system32"), account);

  // The monitor, loaded by the restarted service, can keep its log.
  Finished printed = run({{tool("k310ctl"), "status"}, env});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(ownerOf(root / "run" / "mvlmon.log"), account);
  EXPECT_EQ(run({{tool("vtspool"), "stop"}, env}).status, 0);
}

// The system's own words stay where the dialogs show them; the terminal also says what they
// mean here: the path on disk, the service that is not running and how to start it, the
// directory the user cannot write.
TEST(LinuxWords, SetupAndVtspoolSayWhatTheWindowsTextsMeanHere) {
  // Made in this order, the running machine is the process's root last, so that it is the one
  // stopped at the end.
  testsupport::TemporaryRoot scratch{"k310-words"};
  testsupport::TestMachine stopped;
  stopped.startSpooler();
  stopped.stopSpooler();
  testsupport::TestMachine running;
  running.startSpooler();
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // A root under a directory only the superuser may write.
  const fs::path closed = scratch.path() / "closed";
  fs::create_directories(closed);
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(closed, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  const fs::path unmade = closed / "pos" / "root";
  const testsupport::Identity outsider{testsupport::sharedRootOutsider(), {testsupport::sharedRootOutsider()}};

  struct Case {
    const char* what;
    Launch launch;
    bool asOtherUser;
    std::vector<std::string> said;  // the system's text first, then what it means here
  };
  const std::vector<Case> cases{
      {"setup outside its installation directory",
       {{setupProgram(), "--install", "--port", "LPT1:"}, {{"VELTRANE_ROOT", running.root().string()}}, elsewhere},
       false,
       {"There may have been an error updating C:\\WINNT\\system32\\Mvlmon.dll",
        "C:\\WINNT\\system32\\Mvlmon.dll is " + (running.root() / "c" / "WINNT" / "system32").string(),
        (elsewhere / "MVLMON.DLL").string() + " does not exist",
        "run it in its installation directory, where setup is (" + (testsupport::buildDirectory() / "kit").string()}},
      {"setup with the Spooler service stopped",
       {{setupProgram(), "--install", "--port", "LPT1:"}, {{"VELTRANE_ROOT", stopped.root().string()}},
        testsupport::buildDirectory() / "kit"},
       false,
       {"The RPC server is unavailable.", "the Spooler service of the machine root " + stopped.root().string() +
                                              " is not running; start it with 'vtspool --root"}},
      {"vtspool start where the root cannot be made",
       {{tool("vtspool"), "start"}, {{"VELTRANE_ROOT", unmade.string()}}, {}, outsider},
       true,
       {"The system cannot find the path specified. (3)",
        "you (uid " + std::to_string(outsider.uid) + ") cannot make it: " + closed.string() + " is not writable for you"}},
  };
  std::string notRun;  // a row that needs another user where none can be taken or reach the kit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asOtherUser) {
      std::string why = ::geteuid() != 0 ? "taking another user's id needs root"
                                         : testsupport::unreachableFor(outsider, {tool("vtspool"), closed});
      if (!why.empty()) {
        notRun += std::string(c.what) + ": " + why + "; ";
        continue;
      }
    }
    Finished f = run(c.launch);
    EXPECT_NE(f.status, 0);
    for (const std::string& words : c.said) EXPECT_THAT(f.err, HasSubstr(words)) << f.out;
  }
  if (!notRun.empty()) GTEST_SKIP() << "not run: " << notRun;
}

}  // namespace
