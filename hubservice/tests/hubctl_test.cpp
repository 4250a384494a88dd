// hubctl from a terminal: usage errors, a fixture with a plug and an unplug, the service
// started, its tree printed, stopped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "testsupport/test_machine.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome hubctl(const std::string& args) {
  const std::string cmd = (testsupport::buildDirectory() / "bin" / "hubctl").string() + " " + args + " 2>&1";
  Outcome r{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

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

}  // namespace
