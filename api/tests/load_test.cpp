// Two processes of eight connections each send counted commands with real-time status requests
// between them, while the printer's status changes every 50 ms and reaches every connection:
// nothing the library reported sent is lost, every status answer completes its own request, and
// the monitor never sees a damaged command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "crossing_load.h"
#include "testing.h"
#include "testsupport/sanitizers.h"
#include "testsupport/test_machine.h"

namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
// Fewer rounds under a sanitizer's slowdown: the crossings it watches for still happen by the
// thousand, and its busy threads do not starve the services other cases start beside it.
constexpr int kRounds = testsupport::kSanitized ? 200 : 1200;

bool readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

TEST(ApiUnderLoad, CommandsAndAnswersCrossingLoseNothing) {
  mvl::testing::setTimeDivisor(20);  // Shutdown's fixed sleeps
  testsupport::TestMachine machine;
  int go[2], result[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  // The second process is forked before this one has used the spooler or the library.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    crossing::Tally t;
    if (::read(go[0], &byte, 1) == 1 && byte == 'g') t = crossing::runThreads(kThreads, kRounds, true);
    const bool sent = ::write(result[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    ::_exit(sent ? 0 : 1);
  }
  ::close(go[0]);
  ::close(result[1]);

  machine.installK310(crossing::kPrinter, crossing::kPort);
  const bool prepared = crossing::preparePrinter();
  const char byte = prepared ? 'g' : 's';
  EXPECT_EQ(::write(go[1], &byte, 1), 1);
  ::close(go[1]);
  ASSERT_TRUE(prepared);

  const auto start = std::chrono::steady_clock::now();
  crossing::Tally all;
  uint64_t pushes = 0;
  {
    crossing::StatusPusher pusher(50ms);
    all = crossing::runThreads(kThreads, kRounds, true);
    pusher.stop();
    pushes = pusher.pushes();
  }
  crossing::Tally other;
  EXPECT_TRUE(readAll(result[0], &other, sizeof other));
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  all += other;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const crossing::PrinterTallies printer = crossing::printerTallies();
  ASSERT_TRUE(printer.read);
  std::printf("%.2f s: knife cuts %llu/%llu, tones %llu/%llu, receipt lines %llu/%llu (printer/returned 0); "
              "status %llu sent, %llu answered, %llu mismatched, %llu missing; %llu calls refused; %llu pushes\n",
              seconds, (unsigned long long)printer.knifeCuts, (unsigned long long)all.knifeCuts,
              (unsigned long long)printer.tones, (unsigned long long)all.tones,
              (unsigned long long)printer.receiptLines, (unsigned long long)all.receiptLines,
              (unsigned long long)all.statusSent, (unsigned long long)all.statusAnswered,
              (unsigned long long)all.statusMismatched, (unsigned long long)all.statusMissing,
              (unsigned long long)all.refused, (unsigned long long)pushes);

  EXPECT_EQ(all.notReady, 0u);
  EXPECT_EQ(printer.knifeCuts, all.knifeCuts);
  EXPECT_EQ(printer.tones, all.tones);
  EXPECT_EQ(printer.receiptLines, all.receiptLines);
  EXPECT_GT(all.knifeCuts + all.tones + all.receiptLines, uint64_t{kThreads} * kRounds) << "most calls went through";
  EXPECT_EQ(all.statusAnswered, all.statusSent);
  EXPECT_EQ(all.statusMismatched, 0u);
  EXPECT_EQ(all.statusMissing, 0u);
  EXPECT_GE(pushes, 2u);

  std::ifstream log(machine.root() / "run" / "mvlmon.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_EQ(text.str().find("malformed"), std::string::npos);
}

}  // namespace
