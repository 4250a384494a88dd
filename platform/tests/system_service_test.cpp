// A service run by systemd: readiness and stopping on $NOTIFY_SOCKET, log lines on the journal's
// stream with their priorities.
#include "platform/system_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/log_file.h"
#include "platform/machine_root.h"
#include "platform/service_pid_file.h"
#include "testsupport/service_manager.h"
#include "testsupport/test_machine.h"

namespace {

namespace fs = std::filesystem;

TEST(SystemService, NotifiesOnlyWhenTheServiceManagerAsks) {
  testsupport::TestMachine machine;
  testsupport::ServiceManagerStandIn manager(machine.root());
  ASSERT_TRUE(manager.ready());

  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(platform::system_service::notify("READY=1"));
  for (const char* bad : {"", "relative/path", (machine.root() / "missing").c_str()}) {
    ::setenv("NOTIFY_SOCKET", bad, 1);
    EXPECT_FALSE(platform::system_service::notify("READY=1")) << bad;
  }
  ::setenv("NOTIFY_SOCKET", (machine.root() / "notify").c_str(), 1);
  EXPECT_TRUE(platform::system_service::notify("READY=1"));
  EXPECT_EQ(manager.nextNotification(5000), "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
}

// The Spooler service says when it is ready (a Type=notify unit waits for that) and when it stops;
// its log lines reach the journal.
TEST(SystemService, TheSpoolerServiceTellsTheServiceManager) {
  testsupport::TestMachine machine;
  testsupport::ServiceManagerStandIn manager(machine.root());
  ASSERT_TRUE(manager.ready());
  const std::string program = (testsupport::buildDirectory() / "bin" / "spoolerd").string();
  ASSERT_TRUE(manager.start({program, "--root", machine.root().string()}));
  EXPECT_EQ(manager.nextNotification(30000), "READY=1");
  EXPECT_TRUE(fs::exists(machine.root() / "run" / "spooler.sock"));
  const int status = manager.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(manager.nextNotification(5000), "STOPPING=1");
  EXPECT_NE(manager.journal().find("<6>Spooler service started for " + machine.root().string()), std::string::npos)
      << manager.journal();
}

// A service that cannot run says why as an error, before any log is open.
TEST(SystemService, AServiceThatCannotRunSaysWhyAsAnError) {
  testsupport::TestMachine machine;
  ASSERT_TRUE(platform::createMachineRoot());
  platform::ServicePidFile holder;  // the root's Spooler service runs already, as far as it can tell
  ASSERT_TRUE(holder.take(platform::runDirectory() / "spoolerd.pid"));
  testsupport::ServiceManagerStandIn manager(machine.root());
  ASSERT_TRUE(manager.ready());
  const std::string program = (testsupport::buildDirectory() / "bin" / "spoolerd").string();
  ASSERT_TRUE(manager.start({program, "--root", machine.root().string()}));
  const int status = manager.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(manager.journal().rfind("<3>spoolerd: the Spooler service of ", 0), 0u) << manager.journal();
}

// What a LogFile writes on standard error when it is the journal's stream (run in a child, whose
// standard error is a pipe).
std::string journalLinesOf(const fs::path& log, bool streamMatches) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    struct stat st {};
    ::fstat(2, &st);
    const std::string stream = streamMatches ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                             : std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    {
      platform::LogFile file(log);
      file.line("Spooler service started for /var/lib/veltrane310");
      file.line("the registry database is damaged: registry.db: not a database");
      file.line("refused a client of user 1001");
      file.line(std::string("a line with\na break"));
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

TEST(SystemService, LogLinesGoToTheJournalWithTheirPriority) {
  testsupport::TestMachine machine;
  const fs::path log = machine.root() / "service.log";
  EXPECT_EQ(journalLinesOf(log, true),
            "<6>Spooler service started for /var/lib/veltrane310\n"
            "<3>the registry database is damaged: registry.db: not a database\n"
            "<4>refused a client of user 1001\n"
            "<6>a line with a break\n");
  // The file keeps every line, with its time and process id, as always.
  std::ifstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // "2026-12-13 08:30:58.123 [4242] text"
    EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[10] == ' ' && line[23] == ' ' &&
                line.find("] ") != std::string::npos)
        << line;
  }
  EXPECT_EQ(lines, 4);
  // Standard error that is not the journal's stream gets nothing.
  EXPECT_EQ(journalLinesOf(machine.root() / "other.log", false), "");
}

}  // namespace
