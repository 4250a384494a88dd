// The verifier: every misuse of the kernel is reported with the caller's position.
#include <cstdio>
#include <filesystem>
#include <utility>

#include "internal.h"
#include "platform/thread_safety.h"

namespace kernel {

namespace {

// Shared by every reporting thread; lock guards both the sink and the kept list.
struct VerifierState {
  platform::sync::Mutex lock;
  std::function<void(const verifier::Violation&)> sink VT_GUARDED_BY(lock);
  std::vector<verifier::Violation> kept VT_GUARDED_BY(lock);
};

VerifierState& V() {
  // Allocated once and never freed, so reports made while static objects are being destroyed still
  // find it alive.
  static VerifierState* v = new VerifierState;
  return *v;
}

}  // namespace

namespace verifier {

// Fixed text per rule for the default stderr line; the return after the switch covers values
// outside the listed rules.
const char* ruleName(Rule rule) {
  switch (rule) {
    case Rule::IrpCompletedTwice:
      return "IRP completed twice";
    case Rule::IrpNeverCompleted:
      return "IRP never completed";
    case Rule::WaitAtRaisedLevel:
      return "wait at raised level";
    case Rule::SpinLockReleasedOutOfOrder:
      return "spin lock released out of order";
    case Rule::SpinLockHeldAcrossWait:
      return "spin lock held across a wait";
    case Rule::PoolLeakedAtUnload:
      return "pool leaked at unload";
    case Rule::CancelRoutineOnCompletedIrp:
      return "cancel routine left on a completed IRP";
    case Rule::DeviceDeletedWithRequestsInFlight:
      return "device deleted with requests in flight";
    case Rule::SpinLockNotHeld:
      return "spin lock released but not held";
    case Rule::SpinLockAcquiredTwice:
      return "spin lock acquired twice";
    case Rule::IrqlMisuse:
      return "level misuse";
    case Rule::CompletedWithPendingStatus:
      return "IRP completed with STATUS_PENDING";
    case Rule::NoMoreStackLocations:
      return "no more IRP stack locations";
    case Rule::PoolFreeInvalid:
      return "free of a block that is not allocated pool";
    case Rule::PagedPoolAtRaisedLevel:
      return "paged pool at raised level";
    case Rule::WorkItemQueuedTwice:
      return "work item queued twice";
    case Rule::DeviceDeletedTwice:
      return "device deleted twice";
  }
  return "unknown rule";
}

// Replaces any earlier sink; an empty function returns reporting to stderr.
void setSink(std::function<void(const Violation&)> sink) {
  platform::sync::LockGuard lock(V().lock);
  V().sink = std::move(sink);
}

std::vector<Violation> take() {
  platform::sync::LockGuard lock(V().lock);
  // Hands back every violation kept so far and leaves the list empty, so each one is returned
  // once.
  return std::exchange(V().kept, {});
}

}  // namespace verifier

namespace detail {

std::string where(const NtCallSite& at) {
  return std::filesystem::path(at.file_name()).filename().string() + ":" +
         std::to_string(at.line());
}

void report(verifier::Rule rule, const NtCallSite& at, std::string what) {
  report(rule, where(at), std::move(what));
}

void report(verifier::Rule rule, std::string at, std::string what) {
  // Every violation is kept for take, whether or not a sink is set.
  verifier::Violation v{rule, std::move(at), std::move(what)};
  std::function<void(const verifier::Violation&)> sink;
  {
    platform::sync::LockGuard lock(V().lock);
    V().kept.push_back(v);
    // The sink is copied under the lock and called after the lock is released, so the sink may
    // itself call setSink or report without waiting on a lock its own thread holds.
    sink = V().sink;
  }
  if (sink) {
    sink(v);
  } else {
    std::fprintf(stderr, "verifier: %s at %s: %s\n", verifier::ruleName(v.rule), v.where.c_str(),
                 v.what.c_str());
  }
}

}  // namespace detail

}  // namespace kernel
