// CSharedCommandChannel: the tray's side of the USB stack's shared-command channel: hublink.dll
// loaded by name with its two entry points, and the events "RequestPendingEvent",
// "ResponsePendingEvent" and "TimeForSuicideEvent". Every request waits up to 5000 ms.
#pragma once
#include <cstdint>
#include <memory>

#include "hubservice/hub_wire.h"
#include "platform/kernel_objects.h"
#include "platform/module.h"

namespace tray {

// The time the reply waits are measured in. Tests drive it; the program uses the real one.
class ReplyClock {
 public:
  virtual ~ReplyClock() = default;
  virtual platform::WaitStatus wait(platform::Event& event, uint32_t ms) = 0;
};

ReplyClock& realReplyClock();

// Time moves only when advance() moves it; a wait ends when its event is set or its time is up.
class DrivenReplyClock final : public ReplyClock {
 public:
  platform::WaitStatus wait(platform::Event& event, uint32_t ms) override;
  void advance(uint32_t ms);
  uint64_t now() const;
  unsigned waiting() const;  // waits under way

 private:
  struct State;
  std::shared_ptr<State> state_ = makeState();
  static std::shared_ptr<State> makeState();
};

class CSharedCommandChannel {
 public:
  static constexpr uint32_t kReplyTimeoutMs = 5000;

  explicit CSharedCommandChannel(ReplyClock& clock = realReplyClock());
  ~CSharedCommandChannel();
  CSharedCommandChannel(const CSharedCommandChannel&) = delete;
  CSharedCommandChannel& operator=(const CSharedCommandChannel&) = delete;

  // Loads "hublink.dll" from the system directory; false leaves the channel closed.
  bool Open();
  // The same with entry points given directly (no library).
  bool OpenWith(hubwire::SharedCommandFn set, hubwire::SharedCommandFn get);
  void Close();
  bool IsOpen() const { return open_; }

  int32_t RootHubCount();              // -1 on failure
  uint32_t RootHubId(uint16_t index);  // hubwire::kNoNode (-1) on failure
  bool NodeInfo(uint32_t id, hubwire::UsbNodeInfo* out);

  // Whether a request found no reply in time since the last call of this.
  bool TakeTimedOut();

 private:
  bool Transact(hubwire::SharedCommandBlock* block);
  bool OpenEvents();

  ReplyClock& clock_;
  std::unique_ptr<platform::Module> library_;
  hubwire::SharedCommandFn set_ = nullptr;
  hubwire::SharedCommandFn get_ = nullptr;
  std::unique_ptr<platform::Event> request_, response_, suicide_;
  bool open_ = false;
  bool timedOut_ = false;
};

}  // namespace tray
