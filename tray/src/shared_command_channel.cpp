/*
 * Carries requests to the USB service through a shared command block and three named events. The
 * library's set entry writes a request and the request event announces it. The response event is
 * then awaited for up to kReplyTimeoutMs through a ReplyClock, and the get entry reads the answer
 * back. The real clock waits on the event itself, while DrivenReplyClock lets tests end waits by
 * advancing a counter. Open or OpenWith must succeed first; until then the queries return their
 * failure values.
 */
#include "tray/shared_command_channel.h"

#include <cstring>

#include "platform/machine_root.h"
#include "platform/thread_safety.h"

namespace tray {

namespace {

class RealReplyClock final : public ReplyClock {
 public:
  platform::WaitStatus wait(platform::Event& event, uint32_t ms) override { return event.wait(ms); }
};

}  // namespace

ReplyClock& realReplyClock() {
  // A single instance, made on first use, is shared by every channel built with the default clock.
  static RealReplyClock clock;
  return clock;
}

// Held through a shared_ptr, so copies of a DrivenReplyClock share one time and one wait count.
struct DrivenReplyClock::State {
  mutable platform::sync::Mutex lock;
  uint64_t now VT_GUARDED_BY(lock) = 0;
  unsigned waiting VT_GUARDED_BY(lock) = 0;
};

std::shared_ptr<DrivenReplyClock::State> DrivenReplyClock::makeState() {
  return std::make_shared<State>();
}

platform::WaitStatus DrivenReplyClock::wait(platform::Event& event, uint32_t ms) {
  uint64_t deadline;
  {
    platform::sync::LockGuard guard(state_->lock);
    // The deadline is fixed in driven time at the start: a 5000 ms wait begun at now 1000 ends
    // once advance brings now to 6000 or more.
    deadline = state_->now + ms;
    ++state_->waiting;
  }
  // Timeout is the result only when the deadline passes before the event reports anything else.
  platform::WaitStatus result = platform::WaitStatus::Timeout;
  for (;;) {
    // The event is looked at in short real slices; only driven time ends the wait.
    auto st = event.wait(2);
    if (st != platform::WaitStatus::Timeout) {
      result = st;
      break;
    }
    platform::sync::LockGuard guard(state_->lock);
    // Checked after each 2 ms slice, so even a wait of 0 looks at the event once before ending.
    if (state_->now >= deadline) break;
  }
  platform::sync::LockGuard guard(state_->lock);
  // Tests read this count through waiting() to know a request is blocked before they advance time.
  --state_->waiting;
  return result;
}

void DrivenReplyClock::advance(uint32_t ms) {
  platform::sync::LockGuard guard(state_->lock);
  state_->now += ms;
}
uint64_t DrivenReplyClock::now() const {
  platform::sync::LockGuard guard(state_->lock);
  return state_->now;
}
unsigned DrivenReplyClock::waiting() const {
  platform::sync::LockGuard guard(state_->lock);
  return state_->waiting;
}

CSharedCommandChannel::CSharedCommandChannel(ReplyClock& clock) : clock_(clock) {}
CSharedCommandChannel::~CSharedCommandChannel() { Close(); }

bool CSharedCommandChannel::Open() {
  // Already open returns true without loading the library again.
  if (open_) return true;
  library_ = platform::Module::load(platform::systemDirectory(), hubwire::kLibraryName);
  if (!library_) return false;
  auto get = reinterpret_cast<hubwire::SharedCommandFn>(library_->entry(hubwire::kGetEntry));
  auto set = reinterpret_cast<hubwire::SharedCommandFn>(library_->entry(hubwire::kSetEntry));
  // A missing entry point or failed event creation unloads the library again through Close.
  if (!get || !set || !OpenWith(set, get)) {
    Close();
    return false;
  }
  return true;
}

bool CSharedCommandChannel::OpenWith(hubwire::SharedCommandFn set, hubwire::SharedCommandFn get) {
  if (open_) return true;
  // Both entry points are required, and nothing is changed when either is null.
  if (!set || !get) return false;
  set_ = set;
  get_ = get;
  // Named objects of the machine root are open to its user only; "everybody" of the original
  // descriptor is not given.
  using platform::Event;
  request_ = Event::create(hubwire::kRequestEvent, Event::ResetMode::Auto, false);
  response_ = Event::create(hubwire::kResponseEvent, Event::ResetMode::Auto, false);
  suicide_ = Event::create(hubwire::kSuicideEvent, Event::ResetMode::Auto, false);
  // The channel opens only when all three events exist; otherwise those that were made are
  // dropped.
  open_ = request_ && response_ && suicide_;
  if (!open_) {
    request_.reset();
    response_.reset();
    suicide_.reset();
  }
  return open_;
}

void CSharedCommandChannel::Close() {
  // Clearing open_ first makes every later Transact fail at once. The library goes last, after the
  // entry pointers taken from it are cleared.
  open_ = false;
  request_.reset();
  response_.reset();
  suicide_.reset();
  set_ = get_ = nullptr;
  library_.reset();
}

bool CSharedCommandChannel::Transact(hubwire::SharedCommandBlock* block) {
  if (!open_) return false;
  // Saved because get_ overwrites the block, and the reply's command is compared against it.
  const uint32_t command = block->command;
  // A reply that came after an earlier request gave up must not answer this one.
  response_->reset();
  // set_ hands the block over, and setting the request event tells the service to read it.
  if (!set_(block) || !request_->set()) return false;
  // Any status but Signaled marks a timeout for TakeTimedOut; a failing set_ or get_ does not.
  if (clock_.wait(*response_, kReplyTimeoutMs) != platform::WaitStatus::Signaled) {
    timedOut_ = true;
    return false;
  }
  if (!get_(block)) return false;
  return block->command == command;  // the service's answer to a request it could not answer
}

int32_t CSharedCommandChannel::RootHubCount() {
  hubwire::SharedCommandBlock b{};
  b.command = hubwire::kCommandRootHubCount;
  if (!Transact(&b)) return -1;
  // A count above 0x7FFFFFFF can't fit int32_t and reads as the same -1 as a failed request.
  return b.controllerCount > 0x7FFFFFFF ? -1 : static_cast<int32_t>(b.controllerCount);
}

uint32_t CSharedCommandChannel::RootHubId(uint16_t index) {
  hubwire::SharedCommandBlock b{};
  b.command = hubwire::kCommandRootHubId;
  b.controllerIndex = index;
  if (!Transact(&b)) return hubwire::kNoNode;
  uint32_t id;
  // The id is the first four bytes of the reply's data, copied to avoid an unaligned read.
  std::memcpy(&id, b.data, sizeof id);
  return id;
}

bool CSharedCommandChannel::NodeInfo(uint32_t id, hubwire::UsbNodeInfo* out) {
  hubwire::SharedCommandBlock b{};
  b.command = hubwire::kCommandNodeInfo;
  // The id goes in the first four bytes of data, and the reply overwrites data with the record.
  std::memcpy(b.data, &id, sizeof id);
  if (!Transact(&b)) return false;
  std::memcpy(out, b.data, sizeof *out);
  return out->nodeId == id;  // a record of another node is no answer
}

bool CSharedCommandChannel::TakeTimedOut() {
  // Reads and clears the flag, so each timeout is reported once.
  bool t = timedOut_;
  timedOut_ = false;
  return t;
}

}  // namespace tray
