/*
 * Counts the bytes each client holds and the bytes held in all, and refuses any take that would
 * pass either limit.
 */
#include "spool_budget.h"

namespace spoolerd {

bool SpoolBudget::Hold::take(std::size_t n) {
  if (!budget_.take(client_, n)) return false;
  bytes_ += n;
  return true;
}

bool SpoolBudget::take(uint32_t client, std::size_t n) {
  platform::sync::LockGuard lock(mutex_);
  // operator[] inserts a zero entry for a new client, which is erased again if the take is
  // refused. Example: with a per-client limit of 100, a client holding 80 that takes 30 reaches
  // 110 and is refused.
  std::size_t& mine = byClient_[client];
  if (mine + n > perClient_ || inAllHeld_ + n > inAll_) {
    if (mine == 0) byClient_.erase(client);
    return false;
  }
  mine += n;
  inAllHeld_ += n;
  return true;
}

void SpoolBudget::give(uint32_t client, std::size_t n) {
  if (n == 0) return;
  platform::sync::LockGuard lock(mutex_);
  auto it = byClient_.find(client);
  if (it == byClient_.end()) return;
  it->second -= n;
  inAllHeld_ -= n;
  if (it->second == 0) byClient_.erase(it);
}

std::size_t SpoolBudget::heldBy(uint32_t client) const {
  platform::sync::LockGuard lock(mutex_);
  auto it = byClient_.find(client);
  return it == byClient_.end() ? 0 : it->second;
}

std::size_t SpoolBudget::heldInAll() const {
  platform::sync::LockGuard lock(mutex_);
  return inAllHeld_;
}

}  // namespace spoolerd
