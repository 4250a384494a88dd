/*
 * These tests cover platform::LogFile: holding back repeated, alike and excess lines within a time
 * window and reporting their counts, bounded rotation, one sanitised and truncated line per event,
 * stderr following rotation, whole lines from many threads, and logging nowhere when the file
 * cannot open. limits() gives each log a clock that reads the fixture's now_, so pass() moves time
 * without sleeping. Each log lives in its own scope, so its destructor has run, and written any
 * pending report, before the file is read back.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fork_child.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LogFile : public ::testing::Test {
 protected:
  // A clock the test moves by hand.
  platform::LogLimits limits() {
    platform::LogLimits l;
    // The clock captures this, so the fixture must outlive every LogFile built from these limits.
    // now_ starts at the clock's zero point.
    l.clock = [this] { return now_; };
    return l;
  }
  void pass(std::chrono::milliseconds d) { now_ += d; }

  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::size_t countContaining(const std::vector<std::string>& all, std::string_view what) {
    std::size_t n = 0;
    // The bool adds 1 for each line that contains the text.
    for (const auto& line : all) n += line.find(what) != std::string::npos;
    return n;
  }
  // The number in "... N line(s) not logged" lines, summed.
  static std::uint64_t reportedHeldBack(const std::vector<std::string>& all) {
    std::uint64_t n = 0;
    for (const auto& line : all) {
      // at + 6 skips the six characters "] ... ", so stoull reads N and stops at the next space.
      // For example, "[42] ... 7 line(s) not logged" adds 7.
      const auto at = line.find("] ... ");
      if (at != std::string::npos && line.find("not logged") != std::string::npos) {
        n += std::stoull(line.substr(at + 6));
      }
    }
    return n;
  }

  testsupport::TestMachine machine_;
  fs::path file_ = machine_.root() / "test.log";
  std::chrono::steady_clock::time_point now_{};
};

// In each case, the flood lines written plus the counts reported must equal all the lines sent.
// Example: 200 identical lines with similar 50 gives 50 written and 150 reported. 300 different
// lines with a budget of 100 gives 100 written and 200 reported. Two alternating kinds of 40 lines
// each stay under 50, so all 80 are written. The line after 1100 ms falls in a new window, and it
// must come last, after the report.
TEST_F(LogFile, LinesAlikeAndFloodsAreHeldBackCountedAndReported) {
  struct Case {
    const char* what;
    std::function<std::string(int)> text;  // the i-th line of the flood
    int count;
    unsigned similar, perWindow;
    std::size_t written;  // lines of the flood in the file
  };
  // Writes i in base 26, least significant digit first, as letters only, so the lines never differ
  // only by numbers. For example, 0 gives "a" and 27 gives "bb".
  auto letters = [](int i) {
    std::string s;
    for (; i > 0 || s.empty(); i /= 26) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  };
  const Case cases[] = {
      {"one line again and again", [](int) { return std::string("flood same line"); }, 200, 50,
       2000, 50},
      {"lines that differ only in their numbers",
       [](int i) { return "flood malformed command from " + std::to_string(i) + " length 17"; },
       200, 50, 2000, 50},
      {"lines all different: the window's budget",
       [&](int i) { return "flood kind " + letters(i); }, 300, 50, 100, 100},
      {"two kinds interleaved, both under their bound",
       [](int i) { return std::string(i % 2 ? "flood tone" : "flood knife cut"); }, 80, 50, 2000,
       80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty file.
    fs::remove(file_);
    {
      auto l = limits();
      l.similarPerWindow = c.similar;
      l.linesPerWindow = c.perWindow;
      platform::LogFile log(file_, l);
      for (int i = 0; i < c.count; ++i) log.line(c.text(i));
      pass(1100ms);
      log.line("after the window");
    }
    const auto all = lines(file_);
    EXPECT_EQ(countContaining(all, "flood"), c.written);
    EXPECT_EQ(reportedHeldBack(all), c.count - c.written);
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.back().find("after the window"), std::string::npos);
  }
}

// With a bound of 3, the first three "same" lines are written and seven are held. "another kind"
// forces the report of 7 before itself. The five later "same" lines are all held, since the window
// already has three, and the destructor reports them. That gives six lines.
TEST_F(LogFile, WhatWasHeldBackIsReportedBeforeTheNextLineAndWhenTheLogCloses) {
  auto l = limits();
  l.similarPerWindow = 3;
  {
    platform::LogFile log(file_, l);
    for (int i = 0; i < 10; ++i) log.line("same");
    log.line("another kind");  // same window: the report comes first
    for (int i = 0; i < 5; ++i) log.line("same");
  }
  const auto all = lines(file_);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_NE(all[3].find("... 7 line(s) not logged"), std::string::npos) << all[3];
  EXPECT_NE(all[4].find("another kind"), std::string::npos);
  EXPECT_NE(all[5].find("... 5 line(s) not logged"), std::string::npos) << all[5];
}

// With 16 KiB files and keepFiles 2, only the file, .1 and .2 may exist. Each must stay within the
// bound, so together they hold at most 48 KiB. The final line must still be in the current file.
TEST_F(LogFile, AHostileWriterCannotGrowTheFilesPastTheirBound) {
  // Many lines in one window, and hundreds of windows of floods: the files stay bounded.
  auto l = limits();
  l.maxFileBytes = 16u << 10;
  l.keepFiles = 2;
  {
    platform::LogFile log(file_, l);
    const std::string payload(180, 'x');
    for (int i = 0; i < 50000; ++i) log.line("in one window " + payload);
    for (int w = 0; w < 300; ++w) {
      pass(1001ms);
      for (int i = 0; i < 100; ++i) log.line("window " + std::to_string(w) + " kind " + std::to_string(i % 7) + payload);
    }
    log.line("the last line");
  }
  std::uintmax_t total = 0;
  for (const fs::path& f : {file_, fs::path(file_.string() + ".1"), fs::path(file_.string() + ".2")}) {
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_LE(fs::file_size(f), l.maxFileBytes) << f;
    total += fs::file_size(f);
  }
  EXPECT_FALSE(fs::exists(file_.string() + ".3"));
  EXPECT_LE(total, 3 * l.maxFileBytes);
  EXPECT_NE(read(file_).find("the last line"), std::string::npos);
}

// Newline, carriage return and tab each become a space. The 100 'y' bytes keep 64, and the suffix
// counts the other 36. An empty event still makes a line.
TEST_F(LogFile, OneEventIsOneBoundedLine) {
  auto l = limits();
  l.maxLineBytes = 64;
  {
    platform::LogFile log(file_, l);
    log.line("two\nlines\rand a\ttab");
    log.line(std::string(100, 'y'));
    log.line("");
  }
  const auto all = lines(file_);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[0].find("two lines and a tab"), std::string::npos) << all[0];
  EXPECT_NE(all[1].find(std::string(64, 'y') + " [36 more bytes]"), std::string::npos) << all[1];
  EXPECT_EQ(all[1].find(std::string(65, 'y')), std::string::npos);
  // Time and process id lead every line.
  const std::string pid = "[" + std::to_string(::getpid()) + "] ";
  for (const auto& line : all) EXPECT_NE(line.find(pid), std::string::npos) << line;
}

TEST_F(LogFile, StandardErrorOnTheLogFollowsItToTheNewFile) {
  // The work runs in a forked child, so redirecting fd 2 leaves the test process alone. The exit
  // codes 10 and 11 name the step that failed.
  const pid_t child = forkChild([&] {
    auto l = limits();
    l.maxFileBytes = 4096;
    platform::LogFile log(file_, l);
    // The daemon's stderr appended to its log, as the service control starts it.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 10;
    ::close(fd);
    for (int i = 0; i < 200; ++i) {
      // One line per window, so the rate limits hold nothing back.
      pass(1001ms);
      log.line("line " + std::string(60, 'z'));
    }
    const char marker[] = "written to stderr\n";
    return ::write(2, marker, sizeof marker - 1) > 0 ? 0 : 11;
  });
  ASSERT_EQ(exitCodeOf(child), 0);
  EXPECT_NE(read(file_).find("written to stderr"), std::string::npos);
  EXPECT_EQ(read(file_.string() + ".1").find("written to stderr"), std::string::npos);
}

// The limits are raised so that no line is held back. There must be exactly 2000 lines, each
// ending in " end", so no line was split or interleaved with another.
TEST_F(LogFile, LinesFromManyThreadsArriveWhole) {
  auto l = limits();
  l.similarPerWindow = 100000;
  l.linesPerWindow = 100000;
  constexpr int kThreads = 4, kLines = 500;
  {
    platform::LogFile log(file_, l);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log.line("thread " + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t)) + " end");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const auto all = lines(file_);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : all) {
    ASSERT_TRUE(line.size() > 4 && line.compare(line.size() - 4, 4, " end") == 0) << line;
  }
}

// An empty path, or a path under missing directories, leaves the log closed, and line() may still
// be called on it.
TEST_F(LogFile, AnEmptyPathOrAnUnwritableFileLogsNowhere) {
  platform::LogFile none("", limits());
  EXPECT_FALSE(none.isOpen());
  none.line("goes nowhere");
  platform::LogFile missing(machine_.root() / "no" / "such" / "dir" / "x.log", limits());
  EXPECT_FALSE(missing.isOpen());
  missing.line("goes nowhere");
  platform::LogFile real(file_, limits());
  EXPECT_TRUE(real.isOpen());
}

}  // namespace
