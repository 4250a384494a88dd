/*
 * Test hooks that reach the calling thread's connections through findConnection, or build a
 * PortLink on the stack that exists only in memory. dispatchBatch attaches the given blocks, runs
 * one batch through the dispatcher, then copies the posted blocks and the connection's status
 * cache into a plain result.
 */
#include "testing.h"

#include "port_link.h"
#include "thread_table.h"

namespace mvl::testing {

void handOver(int handle) {
  if (PortLink* c = findConnection(handle)) c->handOver();
}

uint64_t batchesHandled(int handle) {
  PortLink* c = findConnection(handle);
  return c ? c->batchesHandled.load(std::memory_order_acquire) : 0;
}

DispatchResult dispatchBatch(std::span<const uint8_t> batch, std::span<MVL_REQUEST* const> pending,
                             std::span<MVL_REQUEST* const> statusAnswers,
                             std::span<MVL_REQUEST* const> easb, uint32_t threadId) {
  // Lives only for this call, so every atomic the caller needs is copied into the result before it
  // goes out of scope.
  PortLink c;
  c.threadId = threadId;
  c.threadIdText = std::to_string(threadId);
  c.queueIdentificationRequests();
  for (MVL_REQUEST* b : pending) c.attachPending(b);
  for (MVL_REQUEST* b : statusAnswers) c.attachStatusAnswer(b);
  c.holdSubscriptions(easb);

  PostList posts;
  DispatchResult result;
  c.dispatch(batch, posts, &result.monitorShutdown);
  for (const Post& p : posts) result.posted.push_back(p.block);
  result.statusInvalid = c.statusInvalid.load();
  result.initialized = c.initialized.load();
  for (std::size_t i = 0; i < 4; ++i) result.status[i] = c.status[i].load();
  result.modelId = c.modelId.load();
  result.typeId = c.typeId.load();
  result.romVersion = c.romVersion.load();
  return result;
}

}  // namespace mvl::testing
