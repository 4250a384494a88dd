#include "thread_table.h"

#include <array>

#include "clock.h"
#include "platform/kernel_objects.h"
#include "platform/thread_safety.h"
#include "port_link.h"
#include "testing.h"

namespace mvl {
namespace {

struct Entry {
  uint32_t threadId = 0;  // 0: free
  uint32_t tlsSlot = 0;
  ThreadTable* table = nullptr;
};

struct CallingThreads {
  platform::sync::Mutex mutex;
  int count VT_GUARDED_BY(mutex) = 0;
  std::array<Entry, kRegistryCapacity> entries VT_GUARDED_BY(mutex){};
};

// Never destroyed: threads may still end after the library's static objects are gone.
CallingThreads& callingThreads() {
  static CallingThreads* r = new CallingThreads;
  return *r;
}

void unregister(ThreadTable* table);

// Releases a thread's connections when it ends without Shutdown, on the thread itself.
struct ExitHook {
  ThreadTable* table = nullptr;
  ~ExitHook() {
    ThreadTable* t = table;
    if (!t) return;
    for (std::size_t h = 0; table == t && h < t->entries.size(); ++h) {
      PortLink* c = t->entries[h];
      if (!c) continue;
      // The monitor ends its side too (and frees a MICR claim) rather than wait for the process.
      if (c->live()) c->sayShutdown();
      releaseConnection(t, static_cast<int>(h), false);
    }
    if (table == t) unregister(t);
  }
};
thread_local ExitHook t_hook;

void unregister(ThreadTable* table) {
  {
    platform::sync::LockGuard lock(callingThreads().mutex);
    for (Entry& e : callingThreads().entries) {
      if (e.table == table) {
        e = Entry{};
        --callingThreads().count;
        break;
      }
    }
  }
  // The slot was allocated for this table and is freed once, here.
  static_cast<void>(platform::tlsFree(table->tlsSlot));
  if (t_hook.table == table) t_hook.table = nullptr;
  delete table;
}

}  // namespace

ThreadTable* currentTable() {
  ThreadTable* mine = t_hook.table;
  if (!mine) return nullptr;
  // The table itself is reached through the thread's slot.
  return static_cast<ThreadTable*>(platform::tlsGetValue(mine->tlsSlot));
}

ThreadTable* registerCurrentThread() {
  if (ThreadTable* t = currentTable()) return t;
  const uint32_t tid = platform::currentThreadId();
  CallingThreads& r = callingThreads();
  platform::sync::UniqueLock lock(r.mutex);
  Entry* entry = nullptr;
  for (Entry& e : r.entries) {
    if (e.threadId == tid) {
      // Registered, but this thread has no table: an earlier thread with the same id, or a
      // registration whose slot could not be had. The entry is taken over.
      if (e.table) static_cast<void>(platform::tlsFree(e.tlsSlot));  // its own, allocated slot
      e.table = nullptr;  // that thread's own exit hook no longer finds it here
      entry = &e;
      break;
    }
  }
  if (!entry) {
    for (Entry& e : r.entries) {
      if (e.threadId == 0) {
        entry = &e;
        ++r.count;
        break;
      }
    }
  }
  if (!entry) return nullptr;  // 50 live threads fill the list

  const uint32_t slot = platform::tlsAlloc();
  if (slot == platform::kTlsOutOfIndexes) {
    *entry = Entry{};
    --r.count;
    return nullptr;
  }
  auto* table = new ThreadTable;
  table->threadId = tid;
  table->tlsSlot = slot;
  static_cast<void>(platform::tlsSetValue(slot, table));  // a slot just allocated takes any value
  *entry = Entry{tid, slot, table};
  lock.unlock();
  t_hook.table = table;
  return table;
}

PortLink* findConnection(int handle) {
  ThreadTable* t = currentTable();
  if (!t || handle < 0 || static_cast<std::size_t>(handle) >= t->entries.size()) return nullptr;
  PortLink* c = t->entries[static_cast<std::size_t>(handle)];
  return c && c->live() ? c : nullptr;
}

void releaseConnection(ThreadTable* table, int handle, bool fixedSleeps) {
  if (!table || handle < 0 || static_cast<std::size_t>(handle) >= table->entries.size()) return;
  PortLink* c = table->entries[static_cast<std::size_t>(handle)];
  if (!c || !c->live()) return;

  c->requestStop();
  if (c->workersStarted()) {
    if (fixedSleeps) clock::sleepMs(500);
    while (!(c->listenerDone.load() && c->watcherDone.load())) {
      if (fixedSleeps) {
        clock::sleepMs(50);
      } else {
        clock::pause();
      }
    }
    c->joinWorkers();
  }
  PostList posts;
  c->handBackAll(posts);
  table->entries[static_cast<std::size_t>(handle)] = nullptr;
  delete c;
  postAll(posts);

  for (PortLink* other : table->entries) {
    if (other) return;
  }
  unregister(table);
}

namespace testing {

int registeredThreads() {
  platform::sync::LockGuard lock(callingThreads().mutex);
  return callingThreads().count;
}

bool registerWithoutTable() {
  const uint32_t tid = platform::currentThreadId();
  platform::sync::LockGuard lock(callingThreads().mutex);
  for (Entry& e : callingThreads().entries) {
    if (e.threadId == tid) return false;
  }
  for (Entry& e : callingThreads().entries) {
    if (e.threadId == 0) {
      e = Entry{tid, 0, nullptr};
      ++callingThreads().count;
      return true;
    }
  }
  return false;
}

}  // namespace testing
}  // namespace mvl
