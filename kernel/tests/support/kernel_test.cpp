/*
 * Gives every kernel test its own booted kernel, and turns each verifier violation the test did
 * not take into a failure. SetUp attaches a sink that appends violations to a locked list before
 * booting. TearDown unloads the driver, shuts down, detaches the sink, then reports whatever is
 * left in the list.
 */
#include "kernel_test.h"

void KernelTest::SetUp() {
  kernel::verifier::setSink([this](const kernel::verifier::Violation& v) {
    std::lock_guard lock(lock_);
    seen_.push_back(v);
  });
  kernel::verifier::take();
  kernel::boot({.drivenClock = drivenClock_});
}

void KernelTest::unloadDriver() {
  kernel::settle();
  kernel::verifier::checkIdle();
  driver_.reset();
}

void KernelTest::TearDown() {
  unloadDriver();
  kernel::shutdown();
  kernel::verifier::setSink(nullptr);
  kernel::verifier::take();
  for (const auto& v : takeViolations()) {
    ADD_FAILURE() << "verifier: " << kernel::verifier::ruleName(v.rule) << " at " << v.where << ": " << v.what;
  }
}

std::vector<kernel::verifier::Violation> KernelTest::takeViolations() {
  std::lock_guard lock(lock_);
  return std::exchange(seen_, {});
}

std::string describe(const std::vector<kernel::verifier::Violation>& violations) {
  std::string s;
  for (const auto& v : violations) {
    s += std::string(kernel::verifier::ruleName(v.rule)) + " at " + v.where + ": " + v.what + "\n";
  }
  return s.empty() ? "(none)" : s;
}
