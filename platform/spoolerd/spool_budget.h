// The spooled data the service holds in memory (documents being written), bounded for each
// client process and for all of them together, so that no client can take the service's
// memory. A Hold gives its bytes back when it goes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>

#include "platform/thread_safety.h"

namespace spoolerd {

class SpoolBudget {
 public:
  static constexpr uint32_t kPerClient = 16u << 20;
  static constexpr uint32_t kInAll = 64u << 20;

  explicit SpoolBudget(std::size_t perClient = kPerClient, std::size_t inAll = kInAll)
      : perClient_(perClient), inAll_(inAll) {}

  // What one document holds.
  class Hold {
   public:
    Hold(SpoolBudget& budget, uint32_t client) : budget_(budget), client_(client) {}
    ~Hold() { budget_.give(client_, bytes_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // False, taking nothing, when n more bytes would pass a bound.
    bool take(std::size_t n);

   private:
    SpoolBudget& budget_;
    uint32_t client_;
    std::size_t bytes_ = 0;
  };

  std::size_t heldBy(uint32_t client) const;
  std::size_t heldInAll() const;

 private:
  bool take(uint32_t client, std::size_t n);
  void give(uint32_t client, std::size_t n);

  const std::size_t perClient_;
  const std::size_t inAll_;
  mutable platform::sync::Mutex mutex_;
  std::map<uint32_t, std::size_t> byClient_ VT_GUARDED_BY(mutex_);
  std::size_t inAllHeld_ VT_GUARDED_BY(mutex_) = 0;
};

}  // namespace spoolerd
