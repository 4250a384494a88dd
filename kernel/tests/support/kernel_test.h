// The fixture of every kernel test: a private machine, a kernel booted on the driven clock,
// and the verifier's violations, each of which fails the test unless the test takes it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel/host.h"
#include "testsupport/test_machine.h"

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The violations so far; taken ones no longer fail the test.
  std::vector<kernel::verifier::Violation> takeViolations();
  // Unloads the driver (its pool check runs) and reports requests never completed.
  void unloadDriver();

  testsupport::TestMachine machine_;
  std::unique_ptr<kernel::Driver> driver_;
  bool drivenClock_ = true;

 private:
  std::mutex lock_;
  std::vector<kernel::verifier::Violation> seen_;
};

std::string describe(const std::vector<kernel::verifier::Violation>& violations);
