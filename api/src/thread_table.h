// The process's list of calling threads and each thread's private connection table.
//
// A thread's table lives in a platform thread-local slot that the thread allocates when it
// registers. The list holds 50 threads. A thread that ends without Shutdown releases its
// connections and its entry on the way out (a thread-exit hook), so ended threads never fill
// the list.
#pragma once
#include <cstdint>
#include <vector>

namespace mvl {

class PortLink;

inline constexpr std::size_t kRegistryCapacity = 50;
inline constexpr std::size_t kFirstHandle = 10;

struct ThreadTable {
  uint32_t threadId = 0;
  uint32_t tlsSlot = 0;
  std::vector<PortLink*> entries = std::vector<PortLink*>(kFirstHandle, nullptr);
};

// Registers the calling thread and makes sure it has a table: nullptr when the list is
// full of live threads or no thread-local slot is free (then nothing stays registered).
ThreadTable* registerCurrentThread();
// The calling thread's table, or nullptr.
ThreadTable* currentTable();
// The calling thread's live connection for handle, or nullptr.
PortLink* findConnection(int handle);

// Releases the connection at handle of the calling thread's table: stops its workers (with
// the fixed sleeps, or as soon as they are done), hands back every attached block, frees the
// record and unregisters the thread when its table holds no connection any more.
void releaseConnection(ThreadTable* table, int handle, bool fixedSleeps);

}  // namespace mvl
